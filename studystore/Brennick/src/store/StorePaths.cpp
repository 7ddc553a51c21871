/*
 * Holds the store's process-wide trace sink and the rules for names read from a disc. A folder
 * name is turned into a study id, and a stored path is checked to stay inside its folder before a
 * prefix is joined to it.
 */
#include <Brennick/StudyStorageRepository.h>

#include <win32/path.h>
#include <win32/text.h>

#include <mutex>

namespace {
std::mutex g_traceMutex;
StoreTraceSink g_traceSink;
}  // namespace

StoreTraceSink SetStoreTraceSink(StoreTraceSink sink) {
  std::lock_guard<std::mutex> guard(g_traceMutex);
  std::swap(g_traceSink, sink);
  return sink;
}

void StoreTrace(uint32_t category, const std::u16string& text) {
  StoreTraceSink sink;
  {
    std::lock_guard<std::mutex> guard(g_traceMutex);
    // The sink is copied under the lock and called outside it, so a sink that itself traces or
    // sets a new sink does not deadlock.
    sink = g_traceSink;
  }
  if (sink) sink(category, text);
}

namespace store_path {

bool ParseStudyFolderName(std::u16string_view name, int32_t* id) {
  size_t i = 0;
  while (i < name.size() && (name[i] == u' ' || (name[i] >= u'\t' && name[i] <= u'\r'))) ++i;
  bool negative = false;
  if (i < name.size() && (name[i] == u'+' || name[i] == u'-')) negative = name[i++] == u'-';
  const size_t firstDigit = i;
  int64_t value = 0;
  while (i < name.size() && name[i] >= u'0' && name[i] <= u'9') {
    value = value * 10 + (name[i] - u'0');
    // A stream extraction fails on overflow; anything past 32 bits is no study.
    if (value > INT32_MAX) return false;
    ++i;
  }
  // Text after the digits is ignored: " 23" gives 23 and "12abc" gives 12, while "-5", "0" and
  // "abc" are refused.
  if (i == firstDigit || negative || value <= 0) return false;
  *id = static_cast<int32_t>(value);
  return true;
}

bool IsSafeRelativePath(std::u16string_view stored) {
  // Only separators, drives, ".." and NUL decide, all ASCII, so the narrowing
  // need not be lossless for the check.
  return zek::PathInside("", zek::Utf16ToUtf8(stored)).has_value();
}

size_t FindSiteDataMarker(std::u16string_view name) {
  static constexpr std::u16string_view kMarker = u"site\\data\\";
  static_assert(kMarker.size() == kSiteDataMarkerLength);
  // Either kind of separator matches, but letters must match in case: "x/site/data/y" is found at
  // 2, "Site/data/" is not.
  for (size_t at = 0; at + kMarker.size() <= name.size(); ++at) {
    bool same = true;
    for (size_t i = 0; i < kMarker.size() && same; ++i)
      same = zek::IsPathSeparator(kMarker[i]) ? zek::IsPathSeparator(name[at + i]) : name[at + i] == kMarker[i];
    if (same) return at;
  }
  return std::u16string_view::npos;
}

std::u16string MakePathAbsolute(std::u16string_view prefix, std::u16string_view stored, bool fixedField) {
  if (stored.empty()) return {};
  std::u16string result(prefix);
  result += stored;
  // For a fixed field, a 200-character prefix and 60 stored ones are cut from 260 to 254.
  if (fixedField && result.size() > 254) result.resize(254);
  return result;
}

std::u16string NativeSeparators(std::u16string_view path) {
  std::u16string result(path);
  for (char16_t& c : result)
    if (c == u'\\') c = u'/';
  return result;
}

}  // namespace store_path
