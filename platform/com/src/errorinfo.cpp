// Error objects and the per-thread error slot.
#include <oleauto.h>

#include <atomic>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "alloc_seams.h"

namespace {
using namespace zek::com_detail;

// One reference-counted object with two faces: a creator fills it in through ICreateErrorInfo, and
// a reader gets the same fields through IErrorInfo. The lock guards the fields, since both sides
// may use the object from different threads.
class ErrorObject final : public IErrorInfo, public ICreateErrorInfo {
 public:
  ErrorObject() { ErrorObjectMade(); }
  ~ErrorObject() { ErrorObjectGone(); }
  ErrorObject(const ErrorObject&) = delete;
  ErrorObject& operator=(const ErrorObject&) = delete;

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    // Both bases derive from IUnknown, so IUnknown is answered through the IErrorInfo base
    // whichever pointer was asked. COM compares these pointers to tell whether two interfaces
    // belong to one object.
    if (riid == IID_IUnknown || riid == IID_IErrorInfo)
      *ppv = static_cast<IErrorInfo*>(this);
    else if (riid == IID_ICreateErrorInfo)
      *ppv = static_cast<ICreateErrorInfo*>(this);
    else {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  STDMETHODIMP_(ULONG) Release() override {
    // The count is kept in a local because the members are gone after the delete. The
    // acquire-release order makes other threads' earlier writes visible to the thread that
    // deletes.
    ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

  // IErrorInfo
  STDMETHODIMP GetGUID(GUID* pGUID) override {
    if (!pGUID) return E_INVALIDARG;
    std::lock_guard guard(lock_);
    *pGUID = guid_;
    return S_OK;
  }
  STDMETHODIMP GetSource(BSTR* out) override { return Get(source_, out); }
  STDMETHODIMP GetDescription(BSTR* out) override { return Get(description_, out); }
  STDMETHODIMP GetHelpFile(BSTR* out) override { return Get(helpFile_, out); }
  STDMETHODIMP GetHelpContext(DWORD* out) override {
    if (!out) return E_INVALIDARG;
    std::lock_guard guard(lock_);
    *out = helpContext_;
    return S_OK;
  }

  // ICreateErrorInfo
  STDMETHODIMP SetGUID(REFGUID rguid) override {
    std::lock_guard guard(lock_);
    guid_ = rguid;
    return S_OK;
  }
  STDMETHODIMP SetSource(LPOLESTR text) override { return Set(source_, text); }
  STDMETHODIMP SetDescription(LPOLESTR text) override { return Set(description_, text); }
  STDMETHODIMP SetHelpFile(LPOLESTR text) override { return Set(helpFile_, text); }
  STDMETHODIMP SetHelpContext(DWORD context) override {
    std::lock_guard guard(lock_);
    helpContext_ = context;
    return S_OK;
  }

 private:
  using Text = std::optional<std::u16string>;

  // A text that was never set, or was set to null, reads as a null BSTR with S_OK. Otherwise the
  // caller gets its own copy to free with SysFreeString.
  HRESULT Get(const Text& field, BSTR* out) {
    if (!out) return E_INVALIDARG;
    std::lock_guard guard(lock_);
    if (!field) {
      *out = nullptr;
      return S_OK;
    }
    *out = SysAllocStringLen(field->data(), static_cast<UINT>(field->size()));
    return *out ? S_OK : E_OUTOFMEMORY;
  }

  HRESULT Set(Text& field, LPCOLESTR text) {
    try {
      // The copy is made before the lock is taken and the field is changed, so running out of
      // memory leaves the old text in place. Null leaves the optional empty, which clears the
      // field.
      Text value;
      if (text) value.emplace(text);
      std::lock_guard guard(lock_);
      field = std::move(value);
      return S_OK;
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }

  // Starts at 1, the reference CreateErrorInfo hands to its caller.
  std::atomic<ULONG> refs_{1};
  std::mutex lock_;
  GUID guid_ = GUID_NULL;
  Text source_, description_, helpFile_;
  DWORD helpContext_ = 0;
};

// The calling thread's error object; released when the thread ends.
struct ThreadErrorSlot {
  IErrorInfo* info = nullptr;
  ~ThreadErrorSlot() {
    if (info) std::exchange(info, nullptr)->Release();
  }
};
thread_local ThreadErrorSlot t_errorSlot;

}  // namespace

STDAPI CreateErrorInfo(ICreateErrorInfo** pperrinfo) {
  if (!pperrinfo) return E_INVALIDARG;
  *pperrinfo = nullptr;
  if (ShouldFail(zek::testing::kErrorObjectAlloc)) return E_OUTOFMEMORY;
  auto* object = new (std::nothrow) ErrorObject;
  if (!object) return E_OUTOFMEMORY;
  *pperrinfo = object;
  return S_OK;
}

STDAPI SetErrorInfo(ULONG, IErrorInfo* perrinfo) {
  // The new reference is taken before the old one is dropped, so setting the object already in the
  // slot cannot destroy it. Null just empties the slot.
  if (perrinfo) perrinfo->AddRef();
  // Release after the slot is updated: the old object's release may set a new one.
  if (IErrorInfo* old = std::exchange(t_errorSlot.info, perrinfo)) old->Release();
  return S_OK;
}

// Moves the slot's reference to the caller without an AddRef and leaves the slot empty, so a
// second call in a row gives null and S_FALSE.
STDAPI GetErrorInfo(ULONG, IErrorInfo** pperrinfo) {
  if (!pperrinfo) return E_INVALIDARG;
  *pperrinfo = std::exchange(t_errorSlot.info, nullptr);
  return *pperrinfo ? S_OK : S_FALSE;
}
