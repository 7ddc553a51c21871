#pragma once
// Text helpers of the kit over ICU: case mapping and case-blind comparison of
// UTF-16 texts (root locale).
#include <string>
#include <string_view>

namespace zek::fendral::text {

std::u16string Upper(std::u16string_view s);
std::u16string Lower(std::u16string_view s);
// Full case folding.
std::u16string Fold(std::u16string_view s);
// Full case folding, then code-unit order: -1, 0, 1.
int CaseFoldedCompare(std::u16string_view a, std::u16string_view b);
inline bool CaseFoldedEqual(std::u16string_view a, std::u16string_view b) { return CaseFoldedCompare(a, b) == 0; }

}  // namespace zek::fendral::text

namespace zek::fendral {
using text::CaseFoldedEqual;
}
