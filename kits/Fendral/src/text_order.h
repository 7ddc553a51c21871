#pragma once
// The literal order of texts with case ignored (the platform's case-insensitive
// compare option): UTF-16 units compared after simple lower-casing.
#include <win32/text.h>

#include <algorithm>
#include <string_view>

namespace zek::fendral {

inline int CompareIgnoringCase(std::u16string_view a, std::u16string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    char16_t x = zek::ToLowerUnit(a[i]), y = zek::ToLowerUnit(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

}  // namespace zek::fendral
