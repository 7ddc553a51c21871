#pragma once
// The pure rules of Orsine's resource loading (also used by its tests).
#include <optional>
#include <string>
#include <string_view>

namespace orsine {

inline char16_t Lower(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }

inline std::u16string Lowered(std::u16string_view text) {
  std::u16string out(text);
  for (char16_t& c : out) c = Lower(c);
  return out;
}

// No language resources while a program is registered or installed.
inline bool CanLoadFor(std::u16string_view commandLine, std::u16string_view programPath) {
  const std::u16string line = Lowered(commandLine);
  if (line.find(u"regsvr32") != std::u16string::npos || line.find(u"regserver") != std::u16string::npos) return false;
  return Lowered(programPath).find(u"msiexe") == std::u16string::npos;
}

// A language code names a folder beside the program: [A-Za-z0-9_-]{1,16}.
inline bool IsLanguageCode(std::u16string_view code) {
  if (code.empty() || code.size() > 16) return false;
  for (char16_t c : code)
    if (!((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'_' ||
          c == u'-'))
      return false;
  return true;
}

// "X.dll" (or "X") -> "X.txt": the string table standing in for the library.
// Nothing for a name holding a folder, a drive, a control character, or
// naming "." or "..".
inline std::optional<std::u16string> TableFileName(std::u16string_view name) {
  if (name.empty() || name.size() > 255 || name == u"." || name == u"..") return std::nullopt;
  for (char16_t c : name)
    if (c < 0x20 || c == u'/' || c == u'\\' || c == u':') return std::nullopt;
  std::u16string stem(name);
  if (stem.size() > 4 && Lowered(std::u16string_view(stem).substr(stem.size() - 4)) == u".dll")
    stem.resize(stem.size() - 4);
  if (stem == u"." || stem == u"..") return std::nullopt;
  return stem + u".txt";
}

}  // namespace orsine
