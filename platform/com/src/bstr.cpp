// BSTR allocation, laid out as Windows lays it out.
#include <oleauto.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "alloc_seams.h"

namespace {
using namespace zek::com_detail;

constexpr size_t kPrefix = sizeof(DWORD);
// The byte count is stored in 32 bits; keep room for the prefix and terminator.
constexpr uint64_t kMaxBytes = 0xFFFFFFFFull - 16;

// A block of the prefix, `byteLen` bytes of text and the terminator. Two NUL
// bytes end the text; an odd count gets a third so that the wide character
// straddling the end and the next one are both zero. The text is left to the
// caller.
unsigned char* NewBlock(uint64_t byteLen) {
  if (byteLen > kMaxBytes) return nullptr;
  if (ShouldFail(zek::testing::kBstrAlloc)) return nullptr;
  size_t total = kPrefix + static_cast<size_t>(byteLen) + sizeof(OLECHAR) + (byteLen & 1);
  auto* block = static_cast<unsigned char*>(std::malloc(total));
  if (!block) return nullptr;
  DWORD stored = static_cast<DWORD>(byteLen);
  std::memcpy(block, &stored, sizeof stored);
  BlockAllocated();
  return block + kPrefix;
}

BSTR AllocBytes(const void* src, uint64_t byteLen) {
  unsigned char* text = NewBlock(byteLen);
  if (!text) return nullptr;
  if (src)
    std::memmove(text, src, static_cast<size_t>(byteLen));
  else
    std::memset(text, 0, static_cast<size_t>(byteLen));
  text[byteLen] = text[byteLen + 1] = 0;
  if (byteLen & 1) text[byteLen + 2] = 0;
  return reinterpret_cast<BSTR>(text);
}

// Length of a NUL-terminated wide text: the per-character loop cost more than
// the allocation itself. Aligned reads never cross a page, so reading past the
// terminator (or before the text) within one is harmless, though the sanitizers
// would see it as reading outside the block.
__attribute__((no_sanitize("address", "thread"))) size_t TextLength(const OLECHAR* psz) {
#if defined(__SSE2__)
  const auto start = reinterpret_cast<uintptr_t>(psz);
  // Eight characters a step. A text at an odd address (its characters would
  // straddle the lanes) takes the plain loop below.
  if (start % sizeof(OLECHAR) == 0) {
    const __m128i zero = _mm_setzero_si128();
    auto* chunk = reinterpret_cast<const __m128i*>(start & ~uintptr_t{15});
    // Two mask bits per character; drop those of the characters before the text.
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_load_si128(chunk), zero)));
    mask &= ~0u << (start & 15);
    while (!mask)
      mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_load_si128(++chunk), zero)));
    auto end = reinterpret_cast<uintptr_t>(chunk) + static_cast<unsigned>(__builtin_ctz(mask));
    return (end - start) / sizeof(OLECHAR);
  }
  const OLECHAR* p = psz;
  while (*p) ++p;
  return static_cast<size_t>(p - psz);
#else
  const OLECHAR* p = psz;
  while (reinterpret_cast<uintptr_t>(p) % sizeof(uint64_t) != 0) {
    if (!*p) return static_cast<size_t>(p - psz);
    ++p;
  }
  constexpr uint64_t kLow = 0x0001000100010001ull, kHigh = 0x8000800080008000ull;
  for (;; p += 4) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    if ((word - kLow) & ~word & kHigh) break;  // some 16-bit lane is zero
  }
  while (*p) ++p;
  return static_cast<size_t>(p - psz);
#endif
}

}  // namespace

STDAPI_(BSTR) SysAllocString(const OLECHAR* psz) {
  if (!psz) return nullptr;
  uint64_t byteLen = uint64_t{TextLength(psz)} * sizeof(OLECHAR);
  unsigned char* text = NewBlock(byteLen);
  if (!text) return nullptr;
  // The source's own terminator ends the copy: one copy, nothing to clear.
  std::memcpy(text, psz, static_cast<size_t>(byteLen) + sizeof(OLECHAR));
  return reinterpret_cast<BSTR>(text);
}

STDAPI_(BSTR) SysAllocStringLen(const OLECHAR* strIn, UINT ui) {
  return AllocBytes(strIn, uint64_t{ui} * sizeof(OLECHAR));
}

STDAPI_(BSTR) SysAllocStringByteLen(LPCSTR psz, UINT len) { return AllocBytes(psz, len); }

STDAPI_(INT) SysReAllocString(BSTR* pbstr, const OLECHAR* psz) {
  if (!pbstr) return FALSE;
  if (!psz) {
    SysFreeString(*pbstr);
    *pbstr = nullptr;
    return TRUE;
  }
  return SysReAllocStringLen(pbstr, psz, static_cast<UINT>(zek::WideLength(psz)));
}

STDAPI_(INT) SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT len) {
  if (!pbstr) return FALSE;
  // Copy before freeing: the source may lie inside the old text.
  BSTR fresh = SysAllocStringLen(psz, len);
  if (!fresh) return FALSE;
  SysFreeString(*pbstr);
  *pbstr = fresh;
  return TRUE;
}

STDAPI_(void) SysFreeString(BSTR bstrString) {
  if (!bstrString) return;
  BlockFreed();
  std::free(reinterpret_cast<unsigned char*>(bstrString) - kPrefix);
}

STDAPI_(UINT) SysStringByteLen(BSTR bstr) {
  if (!bstr) return 0;
  DWORD stored;
  std::memcpy(&stored, reinterpret_cast<const unsigned char*>(bstr) - kPrefix, sizeof stored);
  return stored;
}

STDAPI_(UINT) SysStringLen(BSTR pbstr) { return SysStringByteLen(pbstr) / sizeof(OLECHAR); }

STDAPI VarBstrCmp(BSTR bstrLeft, BSTR bstrRight, LCID, ULONG dwFlags) {
  std::u16string_view left(bstrLeft ? bstrLeft : u"", SysStringLen(bstrLeft));
  std::u16string_view right(bstrRight ? bstrRight : u"", SysStringLen(bstrRight));
  int order = zek::CollateCompareFlags(left, right, dwFlags);
  return order < 0 ? VARCMP_LT : order > 0 ? VARCMP_GT : VARCMP_EQ;
}

STDAPI VarBstrCat(BSTR bstrLeft, BSTR bstrRight, LPBSTR pbstrResult) {
  if (!pbstrResult) return E_INVALIDARG;
  uint64_t left = SysStringByteLen(bstrLeft), right = SysStringByteLen(bstrRight);
  BSTR joined = AllocBytes(nullptr, left + right);
  if (!joined) return E_OUTOFMEMORY;
  auto* bytes = reinterpret_cast<unsigned char*>(joined);
  if (left) std::memcpy(bytes, bstrLeft, static_cast<size_t>(left));
  if (right) std::memcpy(bytes + left, bstrRight, static_cast<size_t>(right));
  *pbstrResult = joined;
  return S_OK;
}
