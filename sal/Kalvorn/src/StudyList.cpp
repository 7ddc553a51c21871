/*
 * Forwards SQL text to a database study list object, together with a connection text the client
 * sets beforehand. FinalConstruct obtains that object and FinalRelease lets it go. Execute and
 * GetRecordset each copy the connection under the object's lock, call the database object without
 * the lock, and turn a failure into an exception that their own handlers report as a COM error.
 */
#include <Kalvorn/Registration.h>
#include <Kalvorn/StudyList.h>

#include <framework/create_running.h>
#include <framework/fenwith_module.h>
#include <framework/util.h>

namespace {

// The format must hold exactly one %s, which text fills.
HRESULT Report(HRESULT hr, const char* source, const char* format, const char* text) {
  return FenwithModule()->ErrorA(hr, __uuidof(IVyKSalStudyList), source, format, text);
}

using ObjectLock = ATL::CComObjectLockT<ATL::CComMultiThreadModel>;

// The connection text a call passes on, as a copy of its own taken under the
// object's lock: another thread may set a new text (and free the old one)
// while the database object still reads it.
HRESULT CopyConnection(ATL::CComObjectRootEx<ATL::CComMultiThreadModel>* object, const ATL::CComBSTR& connection,
                       ATL::CComBSTR& copy) {
  ObjectLock lock(object);
  copy = connection;
  // A null connection gives a null copy and is no error. Only a null copy of a text that exists
  // means the allocation failed.
  return !connection || copy ? S_OK : E_OUTOFMEMORY;
}

}  // namespace

HRESULT WINAPI CVyKSalStudyList::UpdateRegistry(BOOL bRegister) {
  return KalvornUpdateRegistry(CLSID_VyKSalStudyList, bRegister);
}

HRESULT CVyKSalStudyList::FinalConstruct() {
  // The creation call writes straight into the raw pointer, so an interface held before must be
  // released first or it would leak.
  pStudyListDb_.Release();
  HRESULT hr = framework::CreateRunningInstance(CLSID_VyKSalDatabaseStudyListObject, &pStudyListDb_.p);
  if (FAILED(hr)) {
    pStudyListDb_.p = nullptr;
    FenwithModule()->TraceA(eCatError, "%s",
                            "CVyKSalStudyList::FinalConstruct: Error in creating Database Sal Study List object.");
  }
  // ATL gives up creating the object when this returns a failure.
  return hr;
}

void CVyKSalStudyList::FinalRelease() {
  pStudyListDb_.Release();
  m_connection.Empty();
}

STDMETHODIMP CVyKSalStudyList::InterfaceSupportsErrorInfo(REFIID riid) {
  return ::IsEqualIID(riid, __uuidof(IVyKSalStudyList)) ? S_OK : S_FALSE;
}

STDMETHODIMP CVyKSalStudyList::SetConnectionParameters(BSTR ibstrConnection) {
  // SysStringLen is 0 for a null BSTR as well, so null and empty both return S_FALSE and keep the
  // connection set earlier.
  if (::SysStringLen(ibstrConnection) == 0) return S_FALSE;
  // Allocated before the lock is taken, so running out of memory leaves the old text in place and
  // the lock covers only the swap.
  BSTR copy = ::SysAllocStringLen(ibstrConnection, ::SysStringLen(ibstrConnection));
  if (copy == nullptr) return E_OUTOFMEMORY;
  ObjectLock lock(this);
  // Attach frees the previous text and takes ownership of the copy, which must not be freed here.
  m_connection.Attach(copy);
  return S_OK;
}

STDMETHODIMP CVyKSalStudyList::Execute(IVyKSalSession* ipSession, BSTR ibstrSQL) {
  constexpr const char* source = "CVyKSalStudyList::Execute";
  if (ipSession == nullptr) return Report(E_INVALIDARG, source, "%s", "Invalid argument ipSession. Null pointer.");
  if (!pStudyListDb_)
    return Report(E_POINTER, source, "%s", "pStudyListDb_ is not initialized. Null pointer.");
  try {
    ATL::CComBSTR connection;
    util::ThrowIfFailed(CopyConnection(this, m_connection, connection), "Out of memory");
    HRESULT hr = pStudyListDb_->Execute(connection, ibstrSQL);
    // Throws only to reach the handler below, which adds the message. A success code other than
    // S_OK passes through and is returned.
    util::ThrowIfFailed(hr, "VyKSalDatabaseStudyList failed");
    return hr;
  } catch (const util::com_exception& e) {
    return Report(e.hresult(), source, "Failed to execute SQL: %s.", e.what());
  } catch (...) {
    return Report(E_FAIL, source, "%s", "Failed to execute SQL: Unknown Error.");
  }
}

STDMETHODIMP CVyKSalStudyList::GetRecordset(IVyKSalSession* ipSession, BSTR ibstrSQL, REFIID riid,
                                            IUnknown** oppRecordsetUnk) {
  constexpr const char* source = "CVyKSalStudyList::GetRecordset";
  if (ipSession == nullptr) return Report(E_INVALIDARG, source, "%s", "Invalid argument ipSession. Null pointer.");
  if (!pStudyListDb_)
    return Report(E_POINTER, source, "%s", "pStudyListDb_ is not initialized. Null pointer.");
  if (oppRecordsetUnk == nullptr)
    return Report(E_INVALIDARG, source, "%s", "Invalid argument oppRecordsetUnk. Null pointer.");
  *oppRecordsetUnk = nullptr;
  try {
    ATL::CComBSTR connection;
    util::ThrowIfFailed(CopyConnection(this, m_connection, connection), "Out of memory");
    HRESULT hr = pStudyListDb_->GetRecordset(connection, ibstrSQL, riid, oppRecordsetUnk);
    if (FAILED(hr) && *oppRecordsetUnk != nullptr) {  // a failure hands nothing out
      (*oppRecordsetUnk)->Release();
      *oppRecordsetUnk = nullptr;
    }
    // Comes after the cleanup above, because the throw leaves the block and the caller's pointer
    // must already be null by then.
    util::ThrowIfFailed(hr, "VyKSalDatabaseStudyList failed");
    return hr;
  } catch (const util::com_exception& e) {
    return Report(e.hresult(), source, "call to VyKSalDatabaseStudyList failed: %s.", e.what());
  } catch (...) {
    return Report(E_FAIL, source, "%s", "call to VyKSalDatabaseStudyList failed: Unknown Error.");
  }
}
