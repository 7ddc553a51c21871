// GUID text and random GUIDs.
#include <combaseapi.h>

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr int kGuidChars = 38;  // without the terminator

// Writes 38 characters and a terminator without checking for room, so each caller must supply at
// least 39 units.
template <class Char>
void FormatGuid(REFGUID g, Char* out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Emits the highest digit first and keeps leading zeros: put(0x1F, 4) writes 001F.
  auto put = [&out](uint32_t v, int digits) {
    for (int i = digits - 1; i >= 0; --i) *out++ = static_cast<Char>(kHex[(v >> (4 * i)) & 0xF]);
  };
  *out++ = '{';
  put(g.Data1, 8);
  *out++ = '-';
  put(g.Data2, 4);
  *out++ = '-';
  put(g.Data3, 4);
  *out++ = '-';
  put(g.Data4[0], 2);
  put(g.Data4[1], 2);
  *out++ = '-';
  for (int i = 2; i < 8; ++i) put(g.Data4[i], 2);
  *out++ = '}';
  *out = 0;
}

int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// Accepts just the braced 38-character form, with hyphens at 9, 14, 19 and 24; hex digits may be
// in either case. The length test comes first, so the fixed offsets below stay inside the text.
template <class Char>
std::optional<GUID> ParseGuid(std::basic_string_view<Char> s) {
  if (s.size() != kGuidChars || s.front() != '{' || s.back() != '}') return std::nullopt;
  if (s[9] != '-' || s[14] != '-' || s[19] != '-' || s[24] != '-') return std::nullopt;
  bool ok = true;
  auto hex = [&](size_t at, int digits) {
    uint32_t v = 0;
    for (int i = 0; i < digits; ++i) {
      int d = HexValue(static_cast<char16_t>(static_cast<std::make_unsigned_t<Char>>(s[at + i])));
      // A bad digit only clears the flag; the scan goes on and the value is thrown away at the
      // end.
      if (d < 0) ok = false;
      v = (v << 4) | static_cast<uint32_t>(d & 0xF);
    }
    return v;
  };
  GUID g{};
  g.Data1 = hex(1, 8);
  g.Data2 = static_cast<uint16_t>(hex(10, 4));
  g.Data3 = static_cast<uint16_t>(hex(15, 4));
  g.Data4[0] = static_cast<uint8_t>(hex(20, 2));
  g.Data4[1] = static_cast<uint8_t>(hex(22, 2));
  // The last six bytes start at offset 25, so the final pair sits at 35 and 36, just before the
  // closing brace.
  for (int i = 0; i < 6; ++i) g.Data4[2 + i] = static_cast<uint8_t>(hex(25 + 2 * i, 2));
  if (!ok) return std::nullopt;
  return g;
}

// The caller owns the returned text and frees it with CoTaskMemFree.
HRESULT StringFromGuidAlloc(REFGUID g, LPOLESTR* out) {
  if (!out) return E_INVALIDARG;
  *out = static_cast<LPOLESTR>(CoTaskMemAlloc((kGuidChars + 1) * sizeof(OLECHAR)));
  if (!*out) return E_OUTOFMEMORY;
  FormatGuid(g, *out);
  return S_OK;
}

// Null text counts as GUID_NULL and succeeds, while malformed text leaves the output untouched.
// The caller passes the error code because class and interface parsing report different ones.
HRESULT GuidFromText(LPCOLESTR text, GUID* out, HRESULT malformed) {
  if (!out) return E_INVALIDARG;
  if (!text) {
    *out = GUID_NULL;
    return S_OK;
  }
  // Bounded scan: anything longer than a GUID is malformed, however long it is.
  size_t n = 0;
  while (n <= kGuidChars && text[n]) ++n;
  auto g = ParseGuid(std::u16string_view(text, n));
  if (!g) return malformed;
  *out = *g;
  return S_OK;
}

}  // namespace

namespace zek {
std::u16string GuidToString(REFGUID guid) {
  char16_t buf[kGuidChars + 1];
  FormatGuid(guid, buf);
  return std::u16string(buf, kGuidChars);
}
std::string GuidToNarrowString(REFGUID guid) {
  char buf[kGuidChars + 1];
  FormatGuid(guid, buf);
  return std::string(buf, kGuidChars);
}
std::optional<GUID> GuidFromString(std::u16string_view text) { return ParseGuid(text); }
std::optional<GUID> GuidFromNarrowString(std::string_view text) { return ParseGuid(text); }
}  // namespace zek

// The result counts the terminator, so success gives 39. A buffer that is too small gives 0 and is
// not written.
STDAPI_(int) StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax) {
  if (!lpsz || cchMax < kGuidChars + 1) return 0;
  FormatGuid(rguid, lpsz);
  return kGuidChars + 1;
}

STDAPI StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz) { return StringFromGuidAlloc(rclsid, lplpsz); }
STDAPI StringFromIID(REFIID riid, LPOLESTR* lplpsz) { return StringFromGuidAlloc(riid, lplpsz); }

STDAPI CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid) { return GuidFromText(lpsz, pclsid, CO_E_CLASSSTRING); }
STDAPI IIDFromString(LPCOLESTR lpsz, LPIID lpiid) { return GuidFromText(lpsz, lpiid, E_INVALIDARG); }

STDAPI CoCreateGuid(GUID* pguid) {
  if (!pguid) return E_INVALIDARG;
  unsigned char bytes[sizeof(GUID)];
  size_t got = 0;
  // getrandom may be interrupted by a signal or return fewer bytes than asked, so the loop carries
  // on after those already received.
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return E_FAIL;
    }
    got += static_cast<size_t>(n);
  }
  // Copied only once all bytes are there, so a failure leaves the caller's GUID unchanged.
  std::memcpy(pguid, bytes, sizeof bytes);
  // Replaces the top four bits: 0xABCD becomes 0x4BCD, so the third group of the text begins with
  // 4.
  pguid->Data3 = static_cast<uint16_t>((pguid->Data3 & 0x0FFF) | 0x4000);  // version 4
  pguid->Data4[0] = static_cast<uint8_t>((pguid->Data4[0] & 0x3F) | 0x80);  // RFC 4122 variant
  return S_OK;
}
