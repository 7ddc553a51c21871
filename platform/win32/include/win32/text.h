#pragma once
// Text conversions between UTF-16 (the system's wide text) and UTF-8 (its narrow
// text and every native path).
#include <optional>
#include <string>
#include <string_view>

#include <win32/types.h>

namespace zek {

// UTF-16 to UTF-8 for message texts: a lone surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);
// UTF-8 to UTF-16: invalid sequences become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);
// Lossless UTF-16 to UTF-8 for paths: nothing when the text holds a lone surrogate.
std::optional<std::string> Utf16ToUtf8Exact(std::u16string_view text);

// Length of a NUL-terminated wide text; 0 for a null pointer.
inline size_t WideLength(const char16_t* s) {
  if (!s) return 0;
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

}  // namespace zek

namespace zek {
// Compares two texts in the user locale's order (the order VarBstrCmp and
// CompareStringW give): negative, 0 or positive.
int CollateCompare(std::u16string_view a, std::u16string_view b, bool ignoreCase);
}  // namespace zek
