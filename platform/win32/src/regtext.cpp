/*
 * Holds a registry tree in memory and turns it into line-based UTF-8 text and back. SerializeHive
 * walks the tree through AppendKey and AppendValue, giving each key a bracketed path header
 * followed by its values. ParseHive goes the other way: a header selects the current key, and
 * ReadValueLine stores the lines after it there, so line order carries meaning. Names are UTF-16
 * that may hold lone surrogates or control characters, and value data is raw bytes. Escapes and a
 * hex fallback keep both exact across a round trip, so a change to a writer needs the matching
 * change in its reader.
 */
#include "regtext.h"

#include <algorithm>
#include <cstdio>

#include <win32/registry.h>

#include "fold.h"

namespace zek::detail {

// Takes the tree apart with a list instead of letting each unique_ptr destroy its children
// recursively, which would use stack in proportion to the depth of the tree.
RegKey::~RegKey() {
  std::vector<std::unique_ptr<RegKey>> pending;
  for (auto& [folded, sub] : subkeys)
    if (sub) pending.push_back(std::move(sub));
  while (!pending.empty()) {
    std::unique_ptr<RegKey> k = std::move(pending.back());
    pending.pop_back();
    // The children must move out before k dies at the end of this pass; its own destructor then
    // finds only null pointers and does no further work.
    for (auto& [folded, sub] : k->subkeys)
      if (sub) pending.push_back(std::move(sub));
  }  // each key goes with its subkeys already taken
}

// Looks up by the upper-cased name, the same form FindOrAdd stores under. The parent keeps
// ownership of the key returned.
RegKey* RegKey::Find(std::u16string_view n) const {
  auto it = subkeys.find(Upcase(n));
  return it == subkeys.end() ? nullptr : it->second.get();
}

// An existing key keeps the spelling it was first added with. The flag is set to true on creation
// but left untouched otherwise, so the caller must initialise it to false.
RegKey* RegKey::FindOrAdd(std::u16string_view n, bool* created) {
  auto [it, fresh] = subkeys.try_emplace(Upcase(n));
  if (fresh) {
    it->second = std::make_unique<RegKey>();
    it->second->name = std::u16string(n);
    if (created) *created = true;
  }
  return it->second.get();
}

// The result points into the values list, so it may go stale once SetValue or RemoveValue changes
// that list.
const RegValue* RegKey::FindValue(std::u16string_view n) const {
  for (const auto& v : values)
    if (EqualNoCase(v.name, n)) return &v;
  return nullptr;
}

// Replacing a value keeps its position and the original spelling of its name; a new one goes at
// the end.
void RegKey::SetValue(std::u16string_view n, DWORD type, std::vector<BYTE> data) {
  for (auto& v : values) {
    if (EqualNoCase(v.name, n)) {
      v.type = type;
      v.data = std::move(data);
      return;
    }
  }
  values.push_back(RegValue{std::u16string(n), type, std::move(data)});
}

bool RegKey::RemoveValue(std::u16string_view n) {
  auto it = std::find_if(values.begin(), values.end(), [&](const RegValue& v) { return EqualNoCase(v.name, n); });
  if (it == values.end()) return false;
  values.erase(it);
  return true;
}

namespace {

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

void AppendHex4(std::string& out, char prefix1, char prefix2, char16_t c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(c));
  out += prefix1;
  if (prefix2) out += prefix2;
  out += buf;
}

bool IsHigh(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLow(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Walks UTF-16 text, giving whole code points and lone surrogates.
template <typename Raw, typename Special>
void EachUnit(std::u16string_view s, Raw raw, Special special) {
  for (size_t i = 0; i < s.size(); ++i) {
    char16_t c = s[i];
    if (IsHigh(c) && i + 1 < s.size() && IsLow(s[i + 1])) {
      // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      raw(0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (s[i + 1] - 0xDC00));
      ++i;
    } else if (IsHigh(c) || IsLow(c) || c < 0x20 || c == 0x7F) {
      special(c);
    } else {
      raw(c);
    }
  }
}

void AppendQuoted(std::string& out, std::u16string_view s) {
  out += '"';
  EachUnit(
      s,
      [&](char32_t cp) {
        if (cp == U'\\') {
          out += "\\\\";
        } else if (cp == U'"') {
          out += "\\\"";
        } else {
          AppendUtf8(out, cp);
        }
      },
      [&](char16_t c) {
        if (c == u'\n') {
          out += "\\n";
        } else if (c == u'\r') {
          out += "\\r";
        } else if (c == u'\t') {
          out += "\\t";
        } else {
          AppendHex4(out, '\\', 'u', c);
        }
      });
  out += '"';
}

// The percent sign is escaped because it starts an escape itself. A closing bracket can stay as it
// is, since ParseHive takes just the last character of the line as the end of the header.
void AppendKeyName(std::string& out, std::u16string_view s) {
  EachUnit(
      s,
      [&](char32_t cp) {
        // A backslash inside a name (read from %005C) must not become a separator.
        if (cp == U'%' || cp == U'\\') {
          AppendHex4(out, '%', 0, static_cast<char16_t>(cp));
        } else {
          AppendUtf8(out, cp);
        }
      },
      [&](char16_t c) { AppendHex4(out, '%', 0, c); });
}

// Joins bytes low byte first, so 41 00 becomes 0x0041. An odd last byte would be dropped;
// AppendValue calls this only for even, non-empty data.
std::u16string UnitsOf(const std::vector<BYTE>& d) {
  std::u16string u(d.size() / 2, u'\0');
  for (size_t i = 0; i < u.size(); ++i) u[i] = static_cast<char16_t>(d[2 * i] | (d[2 * i + 1] << 8));
  return u;
}

// A list of non-empty strings, each ended by NUL, and one more NUL (just NUL when
// the list is empty): the form the text "multi:" stands for.
bool IsCanonicalMulti(std::u16string_view u) {
  if (u.empty() || u.back() != 0) return false;
  if (u.size() == 1) return true;
  // For "a" the units are a, 0, 0: the first double NUL is at index 1, which is size - 2. An
  // earlier one would mean an empty string inside the list, which the text form cannot express.
  return u[0] != 0 && u[u.size() - 2] == 0 && u.find(std::u16string_view(u"\0\0", 2)) == u.size() - 2;
}

// Picks a readable form only when reading it back gives the same bytes, and otherwise falls to hex
// with the type number. A REG_SZ without its closing NUL, for example, is written as hex(1): and
// its bytes.
void AppendValue(std::string& out, const RegValue& v) {
  if (v.name.empty()) {
    out += '@';
  } else {
    AppendQuoted(out, v.name);
  }
  out += '=';
  const auto& d = v.data;
  bool even = d.size() % 2 == 0 && !d.empty();
  std::u16string u = even ? UnitsOf(d) : std::u16string();
  // The first NUL must also be the last unit, because the reader adds exactly one NUL after the
  // quoted text.
  if ((v.type == REG_SZ || v.type == REG_EXPAND_SZ) && even && u.back() == 0 &&
      u.find(u'\0') == u.size() - 1) {
    out += v.type == REG_SZ ? "sz:" : "expand:";
    AppendQuoted(out, std::u16string_view(u).substr(0, u.size() - 1));
  } else if (v.type == REG_MULTI_SZ && even && u.back() == 0 &&
             IsCanonicalMulti(u)) {
    out += "multi:";
    std::u16string_view body(u);
    // Drops the list's closing NUL, so that what remains is strings each ended by their own NUL;
    // an empty list leaves nothing and is written as a bare "multi:".
    body.remove_suffix(1);
    bool first = true;
    while (!body.empty()) {
      size_t z = body.find(u'\0');
      if (!first) out += ',';
      first = false;
      AppendQuoted(out, body.substr(0, z));
      body.remove_prefix(z + 1);
    }
  } else if (v.type == REG_DWORD && d.size() == 4) {
    char buf[16];
    // Little-endian: bytes 78 56 34 12 give 12345678. The top byte is made unsigned first, since
    // shifting it by 24 as an int could reach the sign bit.
    unsigned value = d[0] | (d[1] << 8) | (d[2] << 16) | (static_cast<unsigned>(d[3]) << 24);
    std::snprintf(buf, sizeof buf, "dword:%08x", value);
    out += buf;
  } else {
    if (v.type == REG_BINARY) {
      out += "hex:";
    } else {
      out += "hex(" + std::to_string(v.type) + "):";
    }
    // Exactly enough for a comma, two digits and the terminating NUL.
    char buf[4];
    for (size_t i = 0; i < d.size(); ++i) {
      std::snprintf(buf, sizeof buf, i ? ",%02x" : "%02x", d[i]);
      out += buf;
    }
  }
  out += '\n';
}

void AppendKey(std::string& out, const RegKey& k, const std::string& path) {
  out += '[';
  out += path;
  out += "]\n";
  // Values must come before the subkeys, because the reader assigns a value line to the latest
  // header. A key without values still gets its header, so it survives the round trip.
  for (const auto& v : k.values) AppendValue(out, v);
  out += '\n';
  for (const auto& [folded, sub] : k.subkeys) {
    std::string child = path;
    if (!child.empty()) child += '\\';
    AppendKeyName(child, sub->name);
    AppendKey(out, *sub, child);
  }
}

// ---- reading ----

class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool AtEnd() const { return i_ >= s_.size(); }
  char Peek() const { return AtEnd() ? '\0' : s_[i_]; }
  // The AtEnd test matters for a NUL argument, as Peek also returns NUL at the end of the text.
  bool Take(char c) {
    if (Peek() != c || AtEnd()) return false;
    ++i_;
    return true;
  }
  // One code point of UTF-8, strictly.
  bool CodePoint(char32_t& cp) {
    if (AtEnd()) return false;
    auto b = static_cast<unsigned char>(s_[i_++]);
    int extra = 0;
    if (b < 0x80) {
      cp = b;
      return true;
    } else if ((b & 0xE0) == 0xC0) {
      cp = b & 0x1F;
      extra = 1;
    } else if ((b & 0xF0) == 0xE0) {
      cp = b & 0x0F;
      extra = 2;
    } else if ((b & 0xF8) == 0xF0) {
      cp = b & 0x07;
      extra = 3;
    } else {
      return false;
    }
    for (int k = 0; k < extra; ++k) {
      if (AtEnd()) return false;
      auto c = static_cast<unsigned char>(s_[i_++]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Smallest code point for each count of extra bytes, used to refuse overlong forms: C0 AF
    // decodes to 0x2F, below 0x80, and fails.
    static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    return cp >= kMin[extra] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
  }
  // Needs exactly the given number of digits, in either case, and leaves any that follow. Digits
  // read before a failure stay consumed. Eight is the most that fits a 32-bit value.
  bool Hex(int digits, unsigned& value) {
    value = 0;
    for (int k = 0; k < digits; ++k) {
      char c = Peek();
      unsigned d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return false;
      }
      ++i_;
      value = value * 16 + d;
    }
    return true;
  }
  std::string_view Rest() const { return s_.substr(std::min(i_, s_.size())); }
  void Skip(size_t n) { i_ += n; }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

void PushCodePoint(std::u16string& out, char32_t cp) {
  if (cp >= 0x10000) {
    cp -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (cp >> 10));
    out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  } else {
    out += static_cast<char16_t>(cp);
  }
}

// Appends to out and stops just past the closing quote, leaving the caller to judge what follows.
// Unknown escapes and a missing closing quote fail.
bool ReadQuoted(Cursor& c, std::u16string& out) {
  if (!c.Take('"')) return false;
  while (true) {
    if (c.AtEnd()) return false;
    if (c.Take('"')) return true;
    if (c.Take('\\')) {
      unsigned v;
      if (c.Take('\\')) {
        out += u'\\';
      } else if (c.Take('"')) {
        out += u'"';
      } else if (c.Take('n')) {
        out += u'\n';
      } else if (c.Take('r')) {
        out += u'\r';
      } else if (c.Take('t')) {
        out += u'\t';
      } else if (c.Take('u') && c.Hex(4, v)) {
        out += static_cast<char16_t>(v);
      } else {
        return false;
      }
      continue;
    }
    char32_t cp;
    if (!c.CodePoint(cp)) return false;
    PushCodePoint(out, cp);
  }
}

// Decodes one path component, already split at the backslashes, so %005C can yield a backslash
// within the name. An empty component is refused.
bool ReadKeyName(std::string_view text, std::u16string& out) {
  Cursor c(text);
  while (!c.AtEnd()) {
    if (c.Take('%')) {
      unsigned v;
      if (!c.Hex(4, v)) return false;
      out += static_cast<char16_t>(v);
      continue;
    }
    char32_t cp;
    if (!c.CodePoint(cp)) return false;
    PushCodePoint(out, cp);
  }
  return !out.empty();
}

void PushUnits(std::vector<BYTE>& d, std::u16string_view u) {
  for (char16_t c : u) {
    d.push_back(static_cast<BYTE>(c & 0xFF));
    d.push_back(static_cast<BYTE>(c >> 8));
  }
}

// Builds the value aside and stores it only once the whole line has been accepted, so a bad line
// leaves the key unchanged.
bool ReadValueLine(Cursor& c, RegKey& key) {
  std::u16string name;
  if (!c.Take('@') && !ReadQuoted(c, name)) return false;
  if (!c.Take('=')) return false;
  std::string_view rest = c.Rest();
  // The name is already consumed, so the first colon ends the tag, and colons inside quoted data
  // come later.
  size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return false;
  std::string tag(rest.substr(0, colon));
  c.Skip(colon + 1);
  RegValue v;
  v.name = std::move(name);
  if (tag == "sz" || tag == "expand") {
    std::u16string s;
    if (!ReadQuoted(c, s)) return false;
    v.type = tag == "sz" ? REG_SZ : REG_EXPAND_SZ;
    PushUnits(v.data, s);
    PushUnits(v.data, std::u16string(1, u'\0'));
  } else if (tag == "multi") {
    v.type = REG_MULTI_SZ;
    bool first = true;
    while (!c.AtEnd()) {
      if (!first && !c.Take(',')) return false;
      first = false;
      std::u16string s;
      // An empty string would put two NULs together and look like the end of the list, so it is
      // refused.
      if (!ReadQuoted(c, s) || s.empty()) return false;
      s += u'\0';
      PushUnits(v.data, s);
    }
    // Closes the list: "a","b" becomes the units a, 0, b, 0, 0, and a bare "multi:" becomes a
    // single NUL, matching IsCanonicalMulti.
    PushUnits(v.data, std::u16string(1, u'\0'));
  } else if (tag == "dword") {
    unsigned x;
    if (!c.Hex(8, x)) return false;
    v.type = REG_DWORD;
    for (int k = 0; k < 4; ++k) v.data.push_back(static_cast<BYTE>(x >> (8 * k)));
  } else if (tag.rfind("hex", 0) == 0) {
    if (tag == "hex") {
      v.type = REG_BINARY;
    } else if (tag.size() > 5 && tag[3] == '(' && tag.back() == ')') {
      // Cuts out what lies between the parentheses: "hex(7)" has size 6, so one character from
      // index 4, the 7.
      std::string num = tag.substr(4, tag.size() - 5);
      if (num.empty() || num.size() > 10 || num.find_first_not_of("0123456789") != std::string::npos) return false;
      unsigned long t = std::stoul(num);
      if (t > 0xFFFFFFFFul) return false;
      v.type = static_cast<DWORD>(t);
    } else {
      return false;
    }
    bool first = true;
    while (!c.AtEnd()) {
      if (!first && !c.Take(',')) return false;
      first = false;
      unsigned b;
      if (!c.Hex(2, b)) return false;
      v.data.push_back(static_cast<BYTE>(b));
    }
  } else {
    return false;
  }
  // Refuses text left over after a quoted string or the eight dword digits.
  if (!c.AtEnd()) return false;
  key.SetValue(v.name, v.type, std::move(v.data));
  return true;
}

}  // namespace

std::string SerializeHive(const RegKey& root) {
  std::string out = "; zek registry hive, version 1. Edit only while no program uses it.\n\n";
  // Only a root with values of its own needs the empty "[]" header. Otherwise the top-level keys
  // are written directly, and reading them creates the same tree.
  if (!root.values.empty()) {
    AppendKey(out, root, "");
    return out;
  }
  for (const auto& [folded, sub] : root.subkeys) {
    std::string path;
    AppendKeyName(path, sub->name);
    AppendKey(out, *sub, path);
  }
  return out;
}

// Adds to whatever root already holds, and a repeated value name replaces the earlier one. On
// failure the keys and values from earlier lines remain in root.
bool ParseHive(std::string_view text, RegKey& root) {
  // Value lines ahead of the first header belong to the root.
  RegKey* current = &root;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    // Accepts CRLF line ends. No data is lost, as the writer escapes carriage returns in names and
    // strings.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      if (line.back() != ']') return false;
      std::string_view path = line.substr(1, line.size() - 2);
      // Paths start from the root each time, and missing parents are created on the way, so
      // headers may come in any order or repeat.
      current = &root;
      size_t depth = 0;
      while (!path.empty()) {
        if (++depth > kMaxKeyDepth) return false;
        size_t sep = path.find('\\');
        std::u16string name;
        if (!ReadKeyName(path.substr(0, sep), name)) return false;
        current = current->FindOrAdd(name, nullptr);
        path = sep == std::string_view::npos ? std::string_view() : path.substr(sep + 1);
        // A trailing backslash would otherwise pass unnoticed, because the empty remainder ends
        // the loop.
        if (sep != std::string_view::npos && path.empty()) return false;
      }
      continue;
    }
    Cursor c(line);
    if (!ReadValueLine(c, *current)) return false;
  }
  return true;
}

}  // namespace zek::detail
