// Text helpers over ICU.
#include "text_util.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

namespace zek::fendral::text {
namespace {

// Runs an ICU case mapping that may lengthen the text, with one retry at the exact size. If the
// mapping fails, the text comes back unchanged.
template <class Map>
std::u16string MapCase(std::u16string_view s, Map map) {
  // The 8 spare units let short texts grow without a retry: "ß" upper-cased needs 2 units and has
  // 9.
  std::u16string out(s.size() + 8, u'\0');
  for (int tries = 0; tries < 2; ++tries) {
    // Reset for each try, because ICU functions return at once when handed a failure code.
    UErrorCode ec = U_ZERO_ERROR;
    int32_t n = map(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
                    reinterpret_cast<const UChar*>(s.data()), static_cast<int32_t>(s.size()), &ec);
    // On overflow ICU answers the full length needed. Twenty "ß" have room for 28 units but need
    // 40, so the second try gets exactly 40; the missing terminator is then a warning, not a
    // failure.
    if (ec == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<size_t>(n), u'\0');
      continue;
    }
    if (U_FAILURE(ec)) return std::u16string(s);
    out.resize(static_cast<size_t>(n));
    return out;
  }
  return std::u16string(s);
}

}  // namespace

std::u16string Upper(std::u16string_view s) {
  return MapCase(s, [](UChar* d, int32_t cap, const UChar* src, int32_t n, UErrorCode* ec) {
    return u_strToUpper(d, cap, src, n, "", ec);
  });
}

std::u16string Lower(std::u16string_view s) {
  return MapCase(s, [](UChar* d, int32_t cap, const UChar* src, int32_t n, UErrorCode* ec) {
    return u_strToLower(d, cap, src, n, "", ec);
  });
}

std::u16string Fold(std::u16string_view s) {
  return MapCase(s, [](UChar* d, int32_t cap, const UChar* src, int32_t n, UErrorCode* ec) {
    return u_strFoldCase(d, cap, src, n, U_FOLD_CASE_DEFAULT, ec);
  });
}

// Reduces ICU's result to its sign. With the code point option, characters beyond U+FFFF sort
// after U+FF5E, although their surrogate units are smaller.
int CaseFoldedCompare(std::u16string_view a, std::u16string_view b) {
  UErrorCode ec = U_ZERO_ERROR;
  int32_t r = u_strCaseCompare(reinterpret_cast<const UChar*>(a.data()), static_cast<int32_t>(a.size()),
                               reinterpret_cast<const UChar*>(b.data()), static_cast<int32_t>(b.size()),
                               U_FOLD_CASE_DEFAULT | U_COMPARE_CODE_POINT_ORDER, &ec);
  return r < 0 ? -1 : r > 0 ? 1 : 0;
}

}  // namespace zek::fendral::text
