// Memory streams (CreateStreamOnHGlobal) and the stream persistence helpers.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include <objbase.h>
#include <com/stream.h>

namespace {

// Keeps stream contents in a growable byte vector behind IStream, and saves or loads COM objects
// on a stream as a class id followed by the object's own data. One mutex guards both the bytes and
// the position, so everyone holding the stream shares a single cursor. OleSaveToStream and
// OleLoadFromStream mirror each other through WriteClassStm and ReadClassStm, and accept any
// IStream. Loading creates only classes counted in a shared list, so AllowStreamClass has to run
// for a class before OleLoadFromStream meets it.
class MemoryStream final : public IStream {
 public:
  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, __uuidof(ISequentialStream)) ||
        IsEqualIID(riid, __uuidof(IStream))) {
      *ppv = static_cast<IStream*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs_; }
  STDMETHOD_(ULONG, Release)() override {
    // The new count goes into a local because refs_ no longer exists once the object has deleted
    // itself.
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

  STDMETHOD(Read)(void* pv, ULONG cb, ULONG* pcbRead) override {
    if (pv == nullptr && cb != 0) return STG_E_INVALIDPOINTER;
    std::lock_guard lock(mu_);
    // A short read still returns S_OK: with 10 bytes, position 8 and cb 4, n is 2, and at or past
    // the end it is 0. Callers must compare the count, as ReadClassStm does.
    size_t n = pos_ < bytes_.size() ? std::min<size_t>(cb, bytes_.size() - pos_) : 0;
    if (n != 0) std::memcpy(pv, bytes_.data() + pos_, n);
    pos_ += n;
    if (pcbRead) *pcbRead = static_cast<ULONG>(n);
    return S_OK;
  }
  STDMETHOD(Write)(const void* pv, ULONG cb, ULONG* pcbWritten) override {
    if (pcbWritten) *pcbWritten = 0;
    if (pv == nullptr && cb != 0) return STG_E_INVALIDPOINTER;
    std::lock_guard lock(mu_);
    const BYTE* from = static_cast<const BYTE*>(pv);
    try {
      if (pos_ + cb > bytes_.size()) {
        // Room is obtained before anything changes, so a bad_alloc here leaves contents and
        // position as they were, and the resize and insert below need no reallocation.
        Reserve(pos_ + cb);
        // The bytes past the old end are appended, not zeroed first and then
        // overwritten (a large recordset is one write).
        const size_t inside = pos_ < bytes_.size() ? bytes_.size() - pos_ : 0;
        if (pos_ > bytes_.size()) bytes_.resize(pos_);  // a gap left by a seek past the end reads as zeros
        if (inside != 0) std::memcpy(bytes_.data() + pos_, from, inside);
        // With 10 bytes, position 8 and cb 5, inside is 2: two bytes overwrite the tail, three are
        // appended, and the size becomes 13.
        bytes_.insert(bytes_.end(), from + inside, from + cb);
      } else if (cb != 0) {
        std::memcpy(bytes_.data() + pos_, from, cb);
      }
    } catch (const std::bad_alloc&) {
      return STG_E_MEDIUMFULL;
    }
    pos_ += cb;
    if (pcbWritten) *pcbWritten = cb;
    return S_OK;
  }
  STDMETHOD(Seek)(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPos) override {
    std::lock_guard lock(mu_);
    LONGLONG base = 0;
    switch (origin) {
      case STREAM_SEEK_SET: base = 0; break;
      case STREAM_SEEK_CUR: base = static_cast<LONGLONG>(pos_); break;
      case STREAM_SEEK_END: base = static_cast<LONGLONG>(bytes_.size()); break;
      default: return STG_E_INVALIDFUNCTION;
    }
    LONGLONG target = 0;
    // Only overflow and negative targets are refused. A target past the end is accepted without
    // changing the size; Read then gives 0 bytes.
    if (__builtin_add_overflow(base, move.QuadPart, &target) || target < 0) return STG_E_INVALIDFUNCTION;
    pos_ = static_cast<size_t>(target);
    if (newPos) newPos->QuadPart = pos_;
    return S_OK;
  }
  STDMETHOD(SetSize)(ULARGE_INTEGER size) override {
    std::lock_guard lock(mu_);
    try {
      // Past max_size, resize would throw std::length_error, which the bad_alloc handler below
      // does not catch.
      if (size.QuadPart > bytes_.max_size()) return STG_E_MEDIUMFULL;
      // Growth is filled with zeros. The position stays where it is, even if the stream shrinks
      // below it.
      bytes_.resize(static_cast<size_t>(size.QuadPart));
    } catch (const std::bad_alloc&) {
      return STG_E_MEDIUMFULL;
    }
    return S_OK;
  }
  STDMETHOD(CopyTo)(IStream* to, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead, ULARGE_INTEGER* pcbWritten) override {
    if (to == nullptr) return STG_E_INVALIDPOINTER;
    std::vector<BYTE> chunk;
    {
      // The lock covers only the copy into chunk. Held across the Write below, it would deadlock
      // when `to` is this same stream, since mu_ is not recursive.
      std::lock_guard lock(mu_);
      size_t n = pos_ < bytes_.size() ? static_cast<size_t>(std::min<ULONGLONG>(cb.QuadPart, bytes_.size() - pos_)) : 0;
      chunk.assign(bytes_.begin() + static_cast<ptrdiff_t>(std::min(pos_, bytes_.size())),
                   bytes_.begin() + static_cast<ptrdiff_t>(std::min(pos_, bytes_.size()) + n));
      // The position moves by what was read, whether or not the target accepts it.
      pos_ += n;
    }
    if (pcbRead) pcbRead->QuadPart = chunk.size();
    ULONG written = 0;
    HRESULT hr = to->Write(chunk.data(), static_cast<ULONG>(chunk.size()), &written);
    if (pcbWritten) pcbWritten->QuadPart = written;
    return hr;
  }
  // Writes take effect at once, so there is nothing to commit, and Revert undoes nothing.
  STDMETHOD(Commit)(DWORD) override { return S_OK; }
  STDMETHOD(Revert)() override { return S_OK; }
  STDMETHOD(LockRegion)(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  STDMETHOD(UnlockRegion)(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  STDMETHOD(Stat)(STATSTG* st, DWORD) override {
    if (st == nullptr) return STG_E_INVALIDPOINTER;
    // Zeroing leaves pwcsName null, so the caller has no name to free whatever flag it passed.
    std::memset(st, 0, sizeof *st);
    std::lock_guard lock(mu_);
    st->type = STGTY_STREAM;
    st->cbSize.QuadPart = bytes_.size();
    return S_OK;
  }
  STDMETHOD(Clone)(IStream** out) override {
    if (out == nullptr) return STG_E_INVALIDPOINTER;
    *out = nullptr;
    return E_NOTIMPL;
  }

 private:
  // Doubling growth, so a recordset saved in many small writes costs linear time.
  void Reserve(size_t need) {
    if (need > bytes_.capacity()) bytes_.reserve(std::max(need, bytes_.capacity() * 2));
  }

  // Starts at 1: that reference belongs to the caller of CreateStreamOnHGlobal, which therefore
  // does not call AddRef.
  std::atomic<ULONG> refs_{1};
  std::mutex mu_;
  std::vector<BYTE> bytes_;
  // May lie beyond bytes_.size() after Seek or SetSize, so each use compares it with the size
  // first.
  size_t pos_ = 0;
};

struct GuidLess {
  // Byte order is not the numeric order of a GUID, but the map only needs a consistent one.
  bool operator()(const CLSID& a, const CLSID& b) const { return std::memcmp(&a, &b, sizeof a) < 0; }
};

std::mutex& AllowMutex() {
  static std::mutex mu;
  return mu;
}
std::map<CLSID, int, GuidLess>& AllowList() {
  // Allocated once and not destroyed, so the list stays usable while other statics are torn down.
  // Callers hold AllowMutex while they use it.
  static auto* list = new std::map<CLSID, int, GuidLess>();
  return *list;
}

bool Allowed(const CLSID& clsid) {
  std::lock_guard lock(AllowMutex());
  return AllowList().contains(clsid);
}

}  // namespace

STDAPI CreateStreamOnHGlobal(HGLOBAL hGlobal, BOOL, LPSTREAM* ppstm) {
  if (ppstm == nullptr) return E_INVALIDARG;
  *ppstm = nullptr;
  if (hGlobal != nullptr) return E_INVALIDARG;
  auto* stream = new (std::nothrow) MemoryStream();
  if (stream == nullptr) return E_OUTOFMEMORY;
  *ppstm = stream;
  return S_OK;
}

STDAPI WriteClassStm(LPSTREAM pStm, REFCLSID rclsid) {
  if (pStm == nullptr) return E_INVALIDARG;
  ULONG written = 0;
  HRESULT hr = pStm->Write(&rclsid, sizeof(CLSID), &written);
  // A stream may report success after a partial write; a truncated class id has to count as
  // failure.
  if (SUCCEEDED(hr) && written != sizeof(CLSID)) hr = STG_E_MEDIUMFULL;
  return FAILED(hr) ? hr : S_OK;
}

STDAPI ReadClassStm(LPSTREAM pStm, CLSID* pclsid) {
  if (pStm == nullptr || pclsid == nullptr) return E_INVALIDARG;
  *pclsid = CLSID_NULL;
  ULONG read = 0;
  HRESULT hr = pStm->Read(pclsid, sizeof(CLSID), &read);
  if (FAILED(hr)) return hr;
  // Wipes a partly filled id, so the caller sees CLSID_NULL rather than a mix of read and zero
  // bytes.
  if (read != sizeof(CLSID)) {
    *pclsid = CLSID_NULL;
    return STG_E_READFAULT;
  }
  return S_OK;
}

STDAPI OleSaveToStream(LPPERSISTSTREAM pPStm, LPSTREAM pStm) {
  if (pStm == nullptr) return E_INVALIDARG;
  if (pPStm == nullptr) {
    // A null object is recorded as CLSID_NULL, and S_FALSE tells the caller that no object data
    // follows.
    HRESULT hr = WriteClassStm(pStm, CLSID_NULL);
    return FAILED(hr) ? hr : S_FALSE;
  }
  CLSID clsid = CLSID_NULL;
  HRESULT hr = pPStm->GetClassID(&clsid);
  if (FAILED(hr)) return hr;
  // The class id goes first because OleLoadFromStream must know the class before it can create an
  // object to read the rest.
  hr = WriteClassStm(pStm, clsid);
  if (FAILED(hr)) return hr;
  return pPStm->Save(pStm, TRUE);
}

STDAPI OleLoadFromStream(LPSTREAM pStm, REFIID iidInterface, LPVOID* ppvObj) {
  if (ppvObj == nullptr) return E_INVALIDARG;
  *ppvObj = nullptr;
  if (pStm == nullptr) return E_INVALIDARG;
  CLSID clsid = CLSID_NULL;
  HRESULT hr = ReadClassStm(pStm, &clsid);
  if (FAILED(hr)) return hr;
  // Tested before CoCreateInstance, so an unlisted class is never instantiated. The stream has
  // already moved past the id by then.
  if (!Allowed(clsid)) return REGDB_E_CLASSNOTREG;
  IPersistStream* persist = nullptr;
  hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER,
                        __uuidof(IPersistStream), reinterpret_cast<void**>(&persist));
  if (FAILED(hr)) return hr;
  if (persist == nullptr) return E_NOINTERFACE;
  hr = persist->Load(pStm);
  if (SUCCEEDED(hr)) hr = persist->QueryInterface(iidInterface, ppvObj);
  // Drops only the local reference. After a successful QueryInterface the caller holds its own;
  // after a failure nothing here keeps the object.
  persist->Release();
  return hr;
}

void zek::AllowStreamClass(REFCLSID clsid) {
  std::lock_guard lock(AllowMutex());
  // Counted, so two callers can allow the same class and it stays listed until both have
  // disallowed it.
  ++AllowList()[clsid];
}

void zek::DisallowStreamClass(REFCLSID clsid) {
  std::lock_guard lock(AllowMutex());
  auto& list = AllowList();
  auto it = list.find(clsid);
  // Erasing at zero matters because Allowed tests for presence, not for the count. A call for an
  // unlisted class does nothing.
  if (it != list.end() && --it->second == 0) list.erase(it);
}
