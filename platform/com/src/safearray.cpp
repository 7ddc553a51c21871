// SAFEARRAY: descriptor with the element type stored before it (as Windows does),
// data in one zeroed task-allocator block.
#include <oleauto.h>

#include <atomic>
#include <cstring>
#include <utility>

#include "variant_detail.h"

namespace {
using namespace zek::com_detail;

// The element type lives in the last 4 bytes of this prefix, just before the descriptor.
constexpr size_t kPrefix = 16;
// With one of these flags set, SafeArrayDestroy still empties the elements but frees neither data
// nor descriptor. SafeArrayCopy strips them, since its result is allocated here.
constexpr USHORT kNotOwned = FADF_AUTO | FADF_STATIC | FADF_EMBEDDED;
constexpr uint64_t kMaxDataBytes = 0xFFFFFFFFull;

// The flag returned here later selects how elements are released and copied; 0 means they are
// plain bytes.
USHORT FeaturesFor(VARTYPE vt) {
  switch (vt) {
    case VT_BSTR:
      return FADF_BSTR;
    case VT_UNKNOWN:
      return FADF_UNKNOWN;
    case VT_DISPATCH:
      return FADF_DISPATCH;
    case VT_VARIANT:
      return FADF_VARIANT;
    default:
      return 0;
  }
}

// Multiplies the bounds, failing once the data would pass kMaxDataBytes. Dividing the limit avoids
// overflow in the test itself: for 8-byte elements, 65536 x 65536 gives n = 4294967296, above
// 536870911, so it returns false.
bool ElementCount(const SAFEARRAY* psa, uint64_t* count) {
  uint64_t n = 1;
  for (USHORT d = 0; d < psa->cDims; ++d) {
    n *= psa->rgsabound[d].cElements;
    if (psa->cbElements && n > kMaxDataBytes / psa->cbElements) return false;
  }
  *count = n;
  return true;
}

// The returned pointer lies kPrefix bytes into the block, so only FreeDescriptor may free it.
// Zeroing leaves the lock count at 0 and pvData null.
SAFEARRAY* AllocDescriptor(UINT cDims, VARTYPE vt) {
  size_t size = kPrefix + offsetof(SAFEARRAY, rgsabound) + cDims * sizeof(SAFEARRAYBOUND);
  auto* block = static_cast<unsigned char*>(CoTaskMemAlloc(size));
  if (!block) return nullptr;
  std::memset(block, 0, size);
  DWORD stored = vt;
  std::memcpy(block + kPrefix - sizeof stored, &stored, sizeof stored);
  return reinterpret_cast<SAFEARRAY*>(block + kPrefix);
}

void FreeDescriptor(SAFEARRAY* psa) { CoTaskMemFree(reinterpret_cast<unsigned char*>(psa) - kPrefix); }

// Needs cDims, cbElements and the bounds set beforehand. The zeroed block makes each element a
// valid empty one, so ClearElements can run on an array that was only partly filled. On failure
// the descriptor remains the caller's to free.
HRESULT AllocData(SAFEARRAY* psa) {
  uint64_t count;
  if (!ElementCount(psa, &count)) return E_OUTOFMEMORY;
  size_t bytes = static_cast<size_t>(count * psa->cbElements);
  psa->pvData = CoTaskMemAlloc(bytes);
  if (!psa->pvData) return E_OUTOFMEMORY;
  std::memset(psa->pvData, 0, bytes);
  return S_OK;
}

// Releases what the elements own and zeroes them.
void ClearElements(SAFEARRAY* psa) {
  uint64_t count;
  if (!psa->pvData || !ElementCount(psa, &count)) return;
  if (psa->fFeatures & FADF_BSTR) {
    auto* items = static_cast<BSTR*>(psa->pvData);
    // Each slot is nulled as its string is freed, so clearing again finds nothing to free.
    for (uint64_t i = 0; i < count; ++i) SysFreeString(std::exchange(items[i], nullptr));
  } else if (psa->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
    auto* items = static_cast<IUnknown**>(psa->pvData);
    for (uint64_t i = 0; i < count; ++i)
      if (IUnknown* p = std::exchange(items[i], nullptr)) p->Release();
  } else if (psa->fFeatures & FADF_VARIANT) {
    auto* items = static_cast<VARIANT*>(psa->pvData);
    for (uint64_t i = 0; i < count; ++i) VariantClear(&items[i]);
  }
}

// Copies by byte length, which keeps embedded nulls and odd lengths. A null string stays null and
// counts as success.
HRESULT CopyBstr(BSTR src, BSTR* out) {
  *out = src ? SysAllocStringByteLen(reinterpret_cast<LPCSTR>(src), SysStringByteLen(src)) : nullptr;
  return src && !*out ? E_OUTOFMEMORY : S_OK;
}

// The first index varies fastest. With bounds of 2 elements from 0 and 3 from 1, indices {1, 3}
// give 1 + 2 * 2 = cell 5, or byte 20 for 4-byte elements.
HRESULT CellOffset(SAFEARRAY* psa, const LONG* rgIndices, size_t* offset) {
  if (!psa || !rgIndices) return E_INVALIDARG;
  uint64_t cell = 0, stride = 1;
  for (USHORT d = 0; d < psa->cDims; ++d) {
    // Bounds are stored last dimension first while indices come first dimension first, hence the
    // reversed subscript.
    const SAFEARRAYBOUND& b = psa->rgsabound[psa->cDims - 1 - d];
    // Widened to 64 bits because an index minus a negative lower bound can exceed a LONG. A
    // dimension of no elements rejects every index.
    int64_t rel = int64_t{rgIndices[d]} - b.lLbound;
    if (rel < 0 || rel >= int64_t{b.cElements}) return DISP_E_BADINDEX;
    cell += static_cast<uint64_t>(rel) * stride;
    stride *= b.cElements;
  }
  *offset = static_cast<size_t>(cell * psa->cbElements);
  return S_OK;
}

// The count is a plain ULONG in the public structure; going through atomic_ref lets threads lock
// and unlock concurrently.
std::atomic_ref<ULONG> Locks(SAFEARRAY* psa) { return std::atomic_ref<ULONG>(psa->cLocks); }

// Holds the array locked for the duration of an element access.
class LockGuard {
 public:
  explicit LockGuard(SAFEARRAY* psa) : psa_(psa), hr_(SafeArrayLock(psa)) {}
  ~LockGuard() {
    // Unlocks only what the constructor locked; after a failed lock, an unlock would take away
    // another holder's count.
    if (SUCCEEDED(hr_)) SafeArrayUnlock(psa_);
  }
  HRESULT result() const { return hr_; }

 private:
  SAFEARRAY* psa_;
  HRESULT hr_;
};

}  // namespace

STDAPI_(SAFEARRAY*) SafeArrayCreate(VARTYPE vt, UINT cDims, const SAFEARRAYBOUND* rgsabound) {
  size_t size = ValueSize(vt);
  // The dimension count must fit the descriptor's USHORT, and a type for which ValueSize gives 0
  // cannot be an element.
  if (!cDims || cDims > 0xFFFF || !rgsabound || !size) return nullptr;
  SAFEARRAY* psa = AllocDescriptor(cDims, vt);
  if (!psa) return nullptr;
  psa->cDims = static_cast<USHORT>(cDims);
  psa->fFeatures = static_cast<USHORT>(FADF_HAVEVARTYPE | FeaturesFor(vt));
  psa->cbElements = static_cast<ULONG>(size);
  for (UINT d = 0; d < cDims; ++d) psa->rgsabound[cDims - 1 - d] = rgsabound[d];
  if (FAILED(AllocData(psa))) {
    FreeDescriptor(psa);
    return nullptr;
  }
  return psa;
}

STDAPI_(SAFEARRAY*) SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements) {
  SAFEARRAYBOUND bound{cElements, lLbound};
  return SafeArrayCreate(vt, 1, &bound);
}

// A null array is a success, and a locked one is refused before anything is touched.
STDAPI SafeArrayDestroy(SAFEARRAY* psa) {
  if (!psa) return S_OK;
  if (Locks(psa).load() > 0) return DISP_E_ARRAYISLOCKED;
  ClearElements(psa);
  if (!(psa->fFeatures & kNotOwned)) {
    CoTaskMemFree(psa->pvData);
    FreeDescriptor(psa);
  }
  return S_OK;
}

// Makes a deep, unlocked copy: strings are duplicated, interface pointers gain a reference and
// variants go through VariantCopy. A null source succeeds with a null result.
STDAPI SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut) {
  if (!ppsaOut) return E_INVALIDARG;
  *ppsaOut = nullptr;
  if (!psa) return S_OK;
  VARTYPE vt = VT_EMPTY;
  // The result is ignored: if no type can be determined, vt stays VT_EMPTY, and the copy lacks
  // FADF_HAVEVARTYPE just as the source does.
  SafeArrayGetVartype(psa, &vt);
  SAFEARRAY* copy = AllocDescriptor(psa->cDims, vt);
  if (!copy) return E_OUTOFMEMORY;
  copy->cDims = psa->cDims;
  copy->fFeatures = static_cast<USHORT>(psa->fFeatures & ~kNotOwned);
  copy->cbElements = psa->cbElements;
  std::memcpy(copy->rgsabound, psa->rgsabound, psa->cDims * sizeof(SAFEARRAYBOUND));
  HRESULT hr = AllocData(copy);
  if (FAILED(hr)) {
    FreeDescriptor(copy);
    return hr;
  }
  uint64_t count = 0;
  // Cannot fail here, as AllocData has already accepted the same bounds and element size.
  ElementCount(psa, &count);
  if (psa->fFeatures & FADF_BSTR) {
    auto* from = static_cast<BSTR*>(psa->pvData);
    auto* to = static_cast<BSTR*>(copy->pvData);
    for (uint64_t i = 0; i < count && SUCCEEDED(hr); ++i) hr = CopyBstr(from[i], &to[i]);
  } else if (psa->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
    auto* from = static_cast<IUnknown**>(psa->pvData);
    auto* to = static_cast<IUnknown**>(copy->pvData);
    for (uint64_t i = 0; i < count; ++i)
      if ((to[i] = from[i])) to[i]->AddRef();
  } else if (psa->fFeatures & FADF_VARIANT) {
    auto* from = static_cast<VARIANT*>(psa->pvData);
    auto* to = static_cast<VARIANT*>(copy->pvData);
    for (uint64_t i = 0; i < count && SUCCEEDED(hr); ++i) hr = VariantCopy(&to[i], &from[i]);
  } else if (count) {
    std::memcpy(copy->pvData, psa->pvData, static_cast<size_t>(count * psa->cbElements));
  }
  if (FAILED(hr)) {
    // Elements not reached by the failed loop are still zero, so destroying the copy releases
    // exactly what was copied.
    SafeArrayDestroy(copy);
    return hr;
  }
  *ppsaOut = copy;
  return S_OK;
}

STDAPI_(UINT) SafeArrayGetDim(SAFEARRAY* psa) { return psa ? psa->cDims : 0; }
STDAPI_(UINT) SafeArrayGetElemsize(SAFEARRAY* psa) { return psa ? psa->cbElements : 0; }

STDAPI SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound) {
  if (!psa || !plLbound) return E_INVALIDARG;
  // Dimensions count from 1: in a two-dimensional array, dimension 1 is rgsabound[1].
  if (nDim < 1 || nDim > psa->cDims) return DISP_E_BADINDEX;
  *plLbound = psa->rgsabound[psa->cDims - nDim].lLbound;
  return S_OK;
}

STDAPI SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound) {
  if (!psa || !plUbound) return E_INVALIDARG;
  if (nDim < 1 || nDim > psa->cDims) return DISP_E_BADINDEX;
  // The upper bound is inclusive: 3 elements from 1 end at 3, and an empty dimension reports its
  // lower bound minus 1.
  const SAFEARRAYBOUND& b = psa->rgsabound[psa->cDims - nDim];
  *plUbound = static_cast<LONG>(int64_t{b.lLbound} + int64_t{b.cElements} - 1);
  return S_OK;
}

STDAPI SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt) {
  if (!psa || !pvt) return E_INVALIDARG;
  // Only this flag promises a type stored before the descriptor; without it that memory must not
  // be read, and the type is inferred from the element flags.
  if (psa->fFeatures & FADF_HAVEVARTYPE) {
    DWORD stored;
    std::memcpy(&stored, reinterpret_cast<unsigned char*>(psa) - sizeof stored, sizeof stored);
    *pvt = static_cast<VARTYPE>(stored);
  } else if (psa->fFeatures & FADF_BSTR) {
    *pvt = VT_BSTR;
  } else if (psa->fFeatures & FADF_UNKNOWN) {
    *pvt = VT_UNKNOWN;
  } else if (psa->fFeatures & FADF_DISPATCH) {
    *pvt = VT_DISPATCH;
  } else if (psa->fFeatures & FADF_VARIANT) {
    *pvt = VT_VARIANT;
  } else {
    return E_INVALIDARG;
  }
  return S_OK;
}

STDAPI SafeArrayLock(SAFEARRAY* psa) {
  if (!psa) return E_INVALIDARG;
  // fetch_add returns the previous count, so 65535 locks can be held; the next attempt is undone
  // and fails.
  if (Locks(psa).fetch_add(1) >= 0xFFFF) {
    Locks(psa).fetch_sub(1);
    return E_UNEXPECTED;
  }
  return S_OK;
}

STDAPI SafeArrayUnlock(SAFEARRAY* psa) {
  if (!psa) return E_INVALIDARG;
  auto locks = Locks(psa);
  // A failed exchange reloads n, so the zero test is repeated and the count cannot wrap below
  // zero.
  ULONG n = locks.load();
  do {
    if (n == 0) return E_UNEXPECTED;
  } while (!locks.compare_exchange_weak(n, n - 1));
  return S_OK;
}

STDAPI SafeArrayAccessData(SAFEARRAY* psa, void** ppvData) {
  if (!psa || !ppvData) return E_INVALIDARG;
  HRESULT hr = SafeArrayLock(psa);
  *ppvData = SUCCEEDED(hr) ? psa->pvData : nullptr;
  return hr;
}

STDAPI SafeArrayUnaccessData(SAFEARRAY* psa) { return SafeArrayUnlock(psa); }

// Takes no lock: the caller must hold one for SafeArrayDestroy to be refused while the pointer is
// in use.
STDAPI SafeArrayPtrOfIndex(SAFEARRAY* psa, const LONG* rgIndices, void** ppvData) {
  if (!ppvData) return E_INVALIDARG;
  size_t offset;
  HRESULT hr = CellOffset(psa, rgIndices, &offset);
  if (FAILED(hr)) return hr;
  *ppvData = static_cast<unsigned char*>(psa->pvData) + offset;
  return S_OK;
}

// The caller owns what lands in pv: a new string, an added reference or a variant copy.
STDAPI SafeArrayGetElement(SAFEARRAY* psa, const LONG* rgIndices, void* pv) {
  if (!pv) return E_INVALIDARG;
  size_t offset;
  HRESULT hr = CellOffset(psa, rgIndices, &offset);
  if (FAILED(hr)) return hr;
  LockGuard lock(psa);
  if (FAILED(lock.result())) return lock.result();
  void* cell = static_cast<unsigned char*>(psa->pvData) + offset;
  if (psa->fFeatures & FADF_BSTR) return CopyBstr(*static_cast<BSTR*>(cell), static_cast<BSTR*>(pv));
  if (psa->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
    IUnknown* p = *static_cast<IUnknown**>(cell);
    if (p) p->AddRef();
    *static_cast<IUnknown**>(pv) = p;
    return S_OK;
  }
  if (psa->fFeatures & FADF_VARIANT) {
    // pv is treated as uninitialised, because VariantCopy would otherwise clear whatever it held.
    VariantInit(static_cast<VARIANT*>(pv));
    return VariantCopy(static_cast<VARIANT*>(pv), static_cast<VARIANT*>(cell));
  }
  std::memcpy(pv, cell, psa->cbElements);
  return S_OK;
}

// For strings and interfaces pv is the BSTR or pointer itself, and null stores an empty element;
// for other types it points to the value.
STDAPI SafeArrayPutElement(SAFEARRAY* psa, const LONG* rgIndices, const void* pv) {
  size_t offset;
  HRESULT hr = CellOffset(psa, rgIndices, &offset);
  if (FAILED(hr)) return hr;
  LockGuard lock(psa);
  if (FAILED(lock.result())) return lock.result();
  void* cell = static_cast<unsigned char*>(psa->pvData) + offset;
  if (psa->fFeatures & FADF_BSTR) {
    BSTR copy;
    hr = CopyBstr(static_cast<BSTR>(const_cast<void*>(pv)), &copy);
    if (FAILED(hr)) return hr;
    // The copy exists before the old string is freed, so a failure keeps the old element, and
    // storing an element's own string works.
    SysFreeString(std::exchange(*static_cast<BSTR*>(cell), copy));
    return S_OK;
  }
  if (psa->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
    auto* p = static_cast<IUnknown*>(const_cast<void*>(pv));
    // The new reference comes first, so storing the pointer already in the cell cannot release its
    // last reference.
    if (p) p->AddRef();
    if (IUnknown* old = std::exchange(*static_cast<IUnknown**>(cell), p)) old->Release();
    return S_OK;
  }
  if (!pv) return E_INVALIDARG;
  if (psa->fFeatures & FADF_VARIANT) {
    // Copy first so that a failed copy leaves the old element in place.
    VARIANT copy;
    VariantInit(&copy);
    hr = VariantCopy(&copy, static_cast<const VARIANT*>(pv));
    if (FAILED(hr)) return hr;
    VariantClear(static_cast<VARIANT*>(cell));
    // Ownership moves to the cell with the bytes, so the local copy must not be cleared.
    std::memcpy(cell, &copy, sizeof copy);
    return S_OK;
  }
  std::memcpy(cell, pv, psa->cbElements);
  return S_OK;
}
