// BSTR allocation, laid out as Windows lays it out.
#include <oleauto.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <pthread.h>

#include "alloc_seams.h"

namespace {
using namespace zek::com_detail;

constexpr size_t kPrefix = sizeof(DWORD);
// The byte count is stored in 32 bits; keep room for the prefix and terminator.
constexpr uint64_t kMaxBytes = 0xFFFFFFFFull - 16;

// Size of the block holding `byteLen` bytes of text: the prefix, the text and
// two NUL bytes, and a third for an odd count so that the wide character
// straddling the end and the next one are both zero.
inline size_t BlockSize(uint64_t byteLen) {
  return kPrefix + static_cast<size_t>(byteLen) + sizeof(OLECHAR) + (byteLen & 1);
}

// Small blocks freed on a thread are kept for its next allocations of the same
// class (16 bytes each, up to 256): the heap's own free and allocation cost
// several times the rest of a BSTR's making. A few per class, given back to the
// heap when the thread ends. Off under AddressSanitizer, which could not tell a
// use after free of a kept block.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kKeepBlocks = false;
#else
constexpr bool kKeepBlocks = true;
#endif
constexpr size_t kClassBytes = 16, kClasses = 16, kKeptPerClass = 4;

struct KeptBlocks {
  void* head[kClasses];  // a kept block's first bytes point at the next
  unsigned char count[kClasses];
  unsigned char state;  // 0 fresh, 1 given back at thread end, 2 thread ended
};
// Initial-exec: one register-relative access, no call, on every allocation.
__attribute__((tls_model("initial-exec"))) thread_local KeptBlocks t_kept;

pthread_key_t g_keptKey;

void GiveBackKept(void* kept) {
  auto* k = static_cast<KeptBlocks*>(kept);
  k->state = 2;  // frees after this (later thread-end work) go to the heap
  for (size_t c = 0; c < kClasses; ++c) {
    while (void* block = k->head[c]) {
      std::memcpy(&k->head[c], block, sizeof(void*));
      std::free(block);
    }
    k->count[c] = 0;
  }
}

// Keeps `block` of class `c` on this thread; false when it is the heap's.
bool Keep(void* block, size_t c) {
  KeptBlocks& k = t_kept;
  if (k.count[c] >= kKeptPerClass) return false;
  if (k.state != 1) [[unlikely]] {
    if (k.state == 2) return false;
    static const bool keyed = pthread_key_create(&g_keptKey, GiveBackKept) == 0;
    if (!keyed || pthread_setspecific(g_keptKey, &k) != 0) return false;
    k.state = 1;
  }
  std::memcpy(block, &k.head[c], sizeof(void*));
  k.head[c] = block;
  ++k.count[c];
  return true;
}

void* TakeBlock(size_t size) {
  if (kKeepBlocks && size <= kClasses * kClassBytes) {
    size_t c = (size - 1) / kClassBytes;
    KeptBlocks& k = t_kept;
    if (void* block = k.head[c]) {
      std::memcpy(&k.head[c], block, sizeof(void*));
      --k.count[c];
      return block;
    }
    return std::malloc((c + 1) * kClassBytes);
  }
  return std::malloc(size);
}

void GiveBlock(void* block, size_t size) {
  if (kKeepBlocks && size <= kClasses * kClassBytes && Keep(block, (size - 1) / kClassBytes)) return;
  std::free(block);
}

// A block for `byteLen` bytes of text with its prefix set; the text and its
// terminator are left to the caller.
unsigned char* NewBlock(uint64_t byteLen) {
  if (byteLen > kMaxBytes) return nullptr;
  if (ShouldFail(zek::testing::kBstrAlloc)) return nullptr;
  auto* block = static_cast<unsigned char*>(TakeBlock(BlockSize(byteLen)));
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
  auto* block = reinterpret_cast<unsigned char*>(bstrString) - kPrefix;
  DWORD stored;
  std::memcpy(&stored, block, sizeof stored);
  GiveBlock(block, BlockSize(stored));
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
