// The string tally and its file.
#include <Fendral/ZEKStringTally.h>

#include <druvelle/druvelle.h>
#include <win32/file.h>
#include <win32/mediafile.h>
#include <win32/text.h>

#include <algorithm>
#include <optional>

#include "text_order.h"
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

using namespace zek::pdo;

namespace {

constexpr const char* kBegin = "BeginStringTally";
constexpr const char* kEnd = "EndStringTally";

int CompareCounts(uint32_t ca, std::u16string_view sa, uint32_t cb, std::u16string_view sb, bool reverse) {
  if (ca != cb) return (ca > cb) != reverse ? -1 : 1;
  return zek::fendral::CompareIgnoringCase(sa, sb);
}

#define TALLY_ERROR(...) tr_error("Fendral", __LINE__, 201, "", "Fendral", __VA_ARGS__)

// Fields separated by tab, line feed or carriage return, each after skipped
// white space and line ends.
class FieldScanner {
 public:
  explicit FieldScanner(std::string_view text) : t_(text) {}
  bool next(std::string_view* field) {
    while (p_ < t_.size() && IsSpace(t_[p_])) ++p_;
    if (p_ >= t_.size()) return false;
    size_t start = p_;
    while (p_ < t_.size() && t_[p_] != '\t' && t_[p_] != '\n' && t_[p_] != '\r') ++p_;
    *field = t_.substr(start, p_ - start);
    return true;
  }

 private:
  static bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

 public:
  // A string the scanner reads back as it was, as a field of its own: not
  // empty, not starting with white space (skipped before a field, so " x"
  // would read back as "x" and merge with it), and without a field end.
  static bool Readable(std::u16string_view s) {
    if (s.empty() || (s.front() <= 0x7F && IsSpace(static_cast<char>(s.front())))) return false;
    return s.find_first_of(u"\t\n\r") == std::u16string_view::npos;
  }

 private:
  std::string_view t_;
  size_t p_ = 0;
};

}  // namespace

std::u16string _ZEKStringTallyEntry::description() const {
  return myString + u" (" + zek::WidenLatin1(std::to_string(static_cast<int32_t>(myCount))) + u")";
}
int _ZEKStringTallyEntry::compareEntry(const _ZEKStringTallyEntry& o) const {
  return CompareCounts(myCount, myString, o.myCount, o.myString, false);
}
int _ZEKStringTallyEntry::reverseCompareEntry(const _ZEKStringTallyEntry& o) const {
  return CompareCounts(myCount, myString, o.myCount, o.myString, true);
}

namespace {
// The most a tally file may hold.
constexpr size_t kMaxTallyFileBytes = size_t{256} << 20;
}  // namespace

ZEKStringTally::ZEKStringTally() = default;
ZEKStringTally::~ZEKStringTally() = default;

std::shared_ptr<ZEKStringTally> ZEKStringTally::initFromFileNamed(const std::string& path) {
  auto t = std::make_shared<ZEKStringTally>();
  if (!t->readFileNamed(path)) return nullptr;
  t->myIsEdited = false;
  return t;
}

void ZEKStringTally::invalidateOrder() {
  myStrings.reset();
  myReverseStrings.reset();
  myStringsStale = myReverseStringsStale = true;
  myIsEdited = true;
}

void ZEKStringTally::incrementCountForString(std::u16string_view s) {
  auto it = myDictionary.find(s);
  if (it == myDictionary.end())
    myDictionary.emplace(std::u16string(s), 1);
  else
    ++it->second;
  invalidateOrder();
}

uint32_t ZEKStringTally::countForString(std::u16string_view s) const {
  auto it = myDictionary.find(s);
  return it == myDictionary.end() ? 0 : it->second;
}

void ZEKStringTally::setCount(uint32_t count, std::u16string_view s) {
  auto it = myDictionary.find(s);
  if (it == myDictionary.end()) {
    myDictionary.emplace(std::u16string(s), count);
  } else {
    if (it->second == count) return;
    it->second = count;
  }
  invalidateOrder();
}

bool ZEKStringTally::containsString(std::u16string_view s) const { return myDictionary.find(s) != myDictionary.end(); }

void ZEKStringTally::removeString(std::u16string_view s) {
  auto it = myDictionary.find(s);
  if (it == myDictionary.end()) return;
  myDictionary.erase(it);
  invalidateOrder();
}

ArrayPtr ZEKStringTally::buildOrder(bool reverse) const {
  std::vector<const std::pair<const std::u16string, uint32_t>*> entries;
  entries.reserve(myDictionary.size());
  for (auto& e : myDictionary) entries.push_back(&e);
  std::sort(entries.begin(), entries.end(), [reverse](auto* a, auto* b) {
    return CompareCounts(a->second, a->first, b->second, b->first, reverse) < 0;
  });
  // Mapping an empty array gives nil.
  if (entries.empty()) return nullptr;
  auto out = Array::make();
  for (auto* e : entries) out->add(String::make(e->first));
  return out;
}

ArrayPtr ZEKStringTally::orderedStrings() {
  if (myStringsStale) {
    myStrings = buildOrder(false);
    myStringsStale = false;
  }
  return myStrings;
}

ArrayPtr ZEKStringTally::reverseOrderedStrings() {
  if (myReverseStringsStale) {
    myReverseStrings = buildOrder(true);
    myReverseStringsStale = false;
  }
  return myReverseStrings;
}

bool ZEKStringTally::readFileNamed(const std::string& path) {
  // A FIFO or a device at the name is not waited on, a link not followed, and
  // a file past the cap not read.
  std::optional<std::string> bytes = zek::ReadWholeMediumFile(path, zek::FileCap(kMaxTallyFileBytes));
  if (!bytes) {
    tr_trace("Fendral", __LINE__, 101, "Unable to open file \"%s\" for reading", path.c_str());
    return false;
  }
  std::string text = std::move(*bytes);
  FieldScanner scan(text);
  std::string_view field;
  if (!scan.next(&field) || field != kBegin) {
    TALLY_ERROR("Unable to interpret file \"%s\" as a tally file - should start with %s\n", path.c_str(), kBegin);
    return false;
  }
  std::string_view versionField;
  bool haveVersion = scan.next(&versionField);
  std::string versionText(haveVersion ? versionField : std::string_view());
  long version = std::strtol(versionText.c_str(), nullptr, 10);
  if (!haveVersion || version == 0) {
    TALLY_ERROR("Unable to interpret tally file \"%s\" -- found \"%s\" when expecting version number (> 1).",
                path.c_str(), versionText.c_str());
    return false;
  }
  if (version > 1) {
    TALLY_ERROR("Unable to interpret tally file \"%s\".  File format %d is newer than software (%s).\n",
                path.c_str(), static_cast<int>(version), "1");
    return false;
  }
  std::set<std::u16string> readHere;
  for (;;) {
    if (!scan.next(&field)) {
      TALLY_ERROR("Unable to interpret tally file \"%s\" -- unexpected end of input.", path.c_str());
      return false;
    }
    if (field == kEnd) return true;
    std::string countText(field);
    if (!tk_is_int(countText.c_str())) {
      TALLY_ERROR("Unable to interpret tally file \"%s\" -- found \"%s\" when expecting count.", path.c_str(),
                  countText.c_str());
      return false;
    }
    auto count = static_cast<uint32_t>(std::strtoll(countText.c_str(), nullptr, 10));
    if (!scan.next(&field)) {
      TALLY_ERROR("Unable to interpret tally file \"%s\" -- unexpected end of input.", path.c_str());
      return false;
    }
    // A string already in the tally takes the file's count. Leading blanks are
    // skipped with the white space before a field, so "  x" and "x" of one file
    // read back as one string: their counts add up (held at the largest count),
    // and nothing counted is lost.
    std::u16string text = zek::Utf8ToUtf16(field);
    uint64_t sum = count;
    if (!readHere.insert(text).second) sum += countForString(text);
    setCount(static_cast<uint32_t>(std::min<uint64_t>(sum, UINT32_MAX)), text);
  }
}

bool ZEKStringTally::saveToFileNamed(const std::string& path) {
  std::string out = std::string(kBegin) + "\t1\n";
  for (auto& [s, count] : myDictionary) {
    // A tab or line break would end the field early, and an empty or blank
    // string would be skipped as white space so that the next count took its
    // place: either way the entries after it would be lost. Leading white
    // space would be lost on reading, the string merged with its trimmed twin.
    if (!FieldScanner::Readable(s)) {
      TALLY_ERROR("Unable to save tally file: %s -- the string \"%s\" is empty, starts with white space or holds a "
                  "tab, line feed or carriage return.",
                  path.c_str(), zek::Utf16ToUtf8(s).c_str());
      return false;
    }
    // UTF-8 cannot carry a lone surrogate: written as U+FFFD, two strings
    // would read back as one. The file has no escapes that older readers
    // know, so such a string is refused as the ones above.
    const std::optional<std::string> utf8 = zek::Utf16ToUtf8Exact(s);
    if (!utf8) {
      TALLY_ERROR("Unable to save tally file: %s -- the string \"%s\" holds a lone surrogate, which the file cannot "
                  "carry.",
                  path.c_str(), zek::Utf16ToUtf8(s).c_str());
      return false;
    }
    out += std::to_string(static_cast<int32_t>(count));
    out += '\t';
    out += *utf8;
    out += '\n';
  }
  out += kEnd;
  out += '\n';
  // Nor a file its reader would refuse for its size.
  if (out.size() > zek::FileCap(kMaxTallyFileBytes)) {
    TALLY_ERROR("Unable to save tally file: %s -- it would be longer than the %zu bytes a tally file may hold.",
                path.c_str(), zek::FileCap(kMaxTallyFileBytes));
    return false;
  }
  if (zek::AtomicWriteFile(path, out) != 0) {
    TALLY_ERROR("Unable to save tally file: %s", path.c_str());
    return false;
  }
  myIsEdited = false;
  return true;
}
