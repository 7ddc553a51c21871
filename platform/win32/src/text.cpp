#include <win32/text.h>

#include <unicode/ustring.h>

namespace zek {
namespace {
// U+FFFD stands in for anything that cannot be converted.
constexpr UChar32 kSubstitute = 0xFFFD;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  if (text.empty()) return out;
  UErrorCode status = U_ZERO_ERROR;
  int32_t needed = 0;
  int32_t subs = 0;
  u_strToUTF8WithSub(nullptr, 0, &needed, text.data(), static_cast<int32_t>(text.size()), kSubstitute, &subs,
                     &status);
  out.resize(static_cast<size_t>(needed));
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), needed, &needed, text.data(), static_cast<int32_t>(text.size()), kSubstitute,
                     &subs, &status);
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return {};
  return out;
}

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  if (text.empty()) return out;
  UErrorCode status = U_ZERO_ERROR;
  int32_t needed = 0;
  int32_t subs = 0;
  u_strFromUTF8WithSub(nullptr, 0, &needed, text.data(), static_cast<int32_t>(text.size()), kSubstitute, &subs,
                       &status);
  out.resize(static_cast<size_t>(needed));
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(out.data(), needed, &needed, text.data(), static_cast<int32_t>(text.size()), kSubstitute,
                       &subs, &status);
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return {};
  return out;
}

std::optional<std::string> Utf16ToUtf8Exact(std::u16string_view text) {
  std::string out;
  if (text.empty()) return out;
  UErrorCode status = U_ZERO_ERROR;
  int32_t needed = 0;
  u_strToUTF8(nullptr, 0, &needed, text.data(), static_cast<int32_t>(text.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  out.resize(static_cast<size_t>(needed));
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), needed, &needed, text.data(), static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return std::nullopt;
  return out;
}

}  // namespace zek

namespace zek {
int CollateCompare(std::u16string_view a, std::u16string_view b, bool ignoreCase) {
  // Placeholder order by code unit; the collator replaces it.
  auto fold = [&](char16_t c) -> char16_t { return ignoreCase && c >= u'A' && c <= u'Z' ? c + 32 : c; };
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    char16_t x = fold(a[i]), y = fold(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}
}  // namespace zek
