#pragma once
// Fixed text fields of records (WCHAR name[N], char name[N]). A record read
// from a file or received from another process need not hold a terminator in
// them: every reader of such a record measures them here.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace zek {

// Length of a text held in at most `max` units: up to its first zero unit, or
// `max` when there is none. Wide text is scanned four units at a time while
// they lie within the bound (image lists hold many paths).
template <class Char>
size_t BoundedLength(const Char* text, size_t max) {
  static_assert(sizeof(Char) == 1 || sizeof(Char) == 2);
  if constexpr (sizeof(Char) == 1) {
    const void* end = max ? std::memchr(text, 0, max) : nullptr;
    return end ? static_cast<size_t>(static_cast<const Char*>(end) - text) : max;
  } else {
    size_t n = 0;
    for (; n + 4 <= max; n += 4) {
      uint64_t w;
      std::memcpy(&w, text + n, 8);
      if ((w - 0x0001000100010001u) & ~w & 0x8000800080008000u) break;  // a zero unit among the four
    }
    while (n < max && text[n]) ++n;
    return n;
  }
}
// A fixed text field of a record, read up to its terminator and never past its
// array: a record from a file or from another process need not hold one.
template <class Char, size_t N>
size_t FieldLength(const Char (&field)[N]) {
  return BoundedLength(field, N);
}
template <class Char, size_t N>
std::basic_string_view<Char> FieldView(const Char (&field)[N]) {
  return std::basic_string_view<Char>(field, FieldLength(field));
}

}  // namespace zek
