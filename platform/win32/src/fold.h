#pragma once
// Case folding as Windows does it for file and key names: every UTF-16 unit is
// upper-cased on its own (simple mapping), so names compare the same way here as
// they did on the system's own file systems and registry.
#include <string>
#include <string_view>

#include <win32/text.h>

namespace zek::detail {

inline char16_t UpcaseUnit(char16_t c) { return zek::ToUpperUnit(c); }

inline std::u16string Upcase(std::u16string_view s) {
  std::u16string out(s);
  for (auto& c : out) c = UpcaseUnit(c);
  return out;
}

inline bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && UpcaseUnit(a[i]) != UpcaseUnit(b[i])) return false;
  return true;
}

}  // namespace zek::detail
