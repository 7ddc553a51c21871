// The seam answered by the program's own server object: while no other server
// is published (tests publish fakes), the running CVyKSalServer serves the
// study and patient objects. Each call asks for the server anew, so an object
// that outlives the server gets failures, never a dangling pointer.
#include <Kalvorn/SalStudy.h>
#include <Kalvorn/Server.h>
#include <Kalvorn/UserDirectory.h>

#include <objbase.h>

#include <atomic>
#include <memory>

namespace {

// Answers the seam's calls from a published implementation if there is one, otherwise from a
// stateless adapter over the running server. SalServerServices makes that choice on each call, so
// a pointer obtained earlier does not follow a later publish or revoke. Records travel as opaque
// handles: a lookup allocates one, the getters read through it, and the matching release deletes
// it. The published pointer is not owned here, so its publisher must keep the object alive while
// callers may still use it.
std::atomic<ISalServerServices*> g_pPublished{nullptr};

template <class Auto>
using Held = KalvornRecordHandle<Auto>;  // a handle of the seam is a heap copy of one of these

class CServerServices final : public ISalServerServices {
 public:
  HRESULT GetConnectionString(BSTR* out) override {
    *out = nullptr;
    CVyKSalServer* server = SalServer();
    if (server == nullptr) return E_FAIL;
    // S_FALSE is a success code with a null string, so callers must not take SUCCEEDED as proof of
    // a string.
    if (server->ConnectionParameters() == nullptr) return S_FALSE;
    *out = ::SysAllocString(server->ConnectionParameters());
    return *out ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT GetDatabaseSal(IKalvornDatabase** out) override {
    CVyKSalServer* server = SalServer();
    return server ? server->GetDatabaseSal(out) : E_FAIL;
  }
  HRESULT GetBackendPacs(IVyKSalBackendPacs** iopp) override { return Backend(iopp, &CVyKSalServer::GetBackendPacs); }
  HRESULT GetBackendDb(IVyKSalBackendDb** iopp) override { return Backend(iopp, &CVyKSalServer::GetBackendDb); }
  HRESULT GetBackendDiagramDb(IVyKSalBackendDiagramDb** iopp) override {
    return Backend(iopp, &CVyKSalServer::GetBackendDiagramDb);
  }
  HRESULT GetSalAsyncNotify(IVyKSalAsyncNotification** out) override {
    *out = nullptr;
    CVyKSalServer* server = SalServer();
    if (server == nullptr) return E_FAIL;
    ATL::CComPtr<IVyKSalAsyncNotification> notify;
    HRESULT hr = server->QueueAsyncEvent(notify);
    *out = notify.Detach();
    return hr;
  }
  HRESULT LookupStudyRecord(LONG id, SalRecordHandle* out) override {
    return Lookup<CVyKStudyAuto>(id, out, &CVyKSalServer::StudyExistsInCache);
  }
  HRESULT GetStudyRecord(SalRecordHandle handle, tagVyKStudy** out) override { return RecordOf<CVyKStudyAuto>(handle, out); }
  // The cast trusts the handle's origin: only one from LookupStudyRecord may come here, once. Null
  // is harmless to delete.
  void ReleaseStudyRecord(SalRecordHandle handle) override { delete static_cast<Held<CVyKStudyAuto>*>(handle); }
  HRESULT LookupPatientRecord(LONG id, SalRecordHandle* out) override {
    return Lookup<CVyKPatientAuto>(id, out, &CVyKSalServer::PatientExistsInCache);
  }
  HRESULT GetPatientRecord(SalRecordHandle handle, tagVyKPatient** out) override {
    return RecordOf<CVyKPatientAuto>(handle, out);
  }
  void ReleasePatientRecord(SalRecordHandle handle) override { delete static_cast<Held<CVyKPatientAuto>*>(handle); }

  // The database's studies of the patient, each put into the study cache and
  // made a study object.
  HRESULT GetStudiesForPatient(LONG patientId, ULONG* opnCount, IVyKSalStudy*** out) override {
    CVyKSalServer* server = SalServer();
    if (server == nullptr) return E_FAIL;
    return server->GetStudiesForPatient(patientId, opnCount, out);
  }

  HRESULT GetSessionUser(IVyKSalSession* session, IVyKSalUser** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    ISalUserDirectory* directory = SalUserDirectory();
    ATL::CComPtr<IUnknown> user;
    HRESULT hr = directory ? directory->GetSessionUser(session, &user) : E_FAIL;
    // Success without a user becomes E_FAIL, so the query below has an object to work on.
    if (FAILED(hr) || !user) return FAILED(hr) ? hr : E_FAIL;
    return user->QueryInterface(__uuidof(IVyKSalUser), reinterpret_cast<void**>(out));
  }

  HRESULT GetSalServer(IVyKSalServer** out) override {
    *out = nullptr;
    CVyKSalServer* server = SalServer();
    if (server == nullptr) return E_FAIL;
    return server->QueryInterface(__uuidof(IVyKSalServer), reinterpret_cast<void**>(out));
  }

 private:
  // *iopp is read as well as written, so it must hold null or a reference the caller owns. If it
  // holds A and the server gives B, A is released and B's reference moves in. With no back end the
  // old one is released and null stored, still with S_OK, so callers test the pointer.
  template <class Itf>
  static HRESULT Backend(Itf** iopp, HRESULT (CVyKSalServer::*get)(ATL::CComPtr<Itf>&)) {
    CVyKSalServer* server = SalServer();
    ATL::CComPtr<Itf> backend;
    if (server) (server->*get)(backend);
    // The caller's reference stays as it is; the extra one just fetched goes with the local smart
    // pointer.
    if (*iopp == backend.p) return S_OK;
    if (*iopp) (*iopp)->Release();
    *iopp = backend.Detach();
    return S_OK;
  }

  template <class Auto>
  static HRESULT Lookup(LONG id, SalRecordHandle* out,
                        HRESULT (CVyKSalServer::*exists)(LONG, bool*, Auto**, KalvornRecordHandle<Auto>*)) {
    *out = nullptr;
    CVyKSalServer* server = SalServer();
    if (server == nullptr) return E_FAIL;
    bool found = false;
    Auto* record = nullptr;
    Held<Auto> handle;
    HRESULT hr = (server->*exists)(id, &found, &record, &handle);
    // A successful search that finds nothing is reported as E_FAIL, so S_OK means a handle was
    // made.
    if (FAILED(hr) || !found) return FAILED(hr) ? hr : E_FAIL;
    *out = new (std::nothrow) Held<Auto>(std::move(handle));
    return *out ? S_OK : E_OUTOFMEMORY;
  }

  // Lends a plain pointer without making another handle; use it only until the handle is released.
  template <class Auto, class Plain>
  static HRESULT RecordOf(SalRecordHandle handle, Plain** out) {
    if (out == nullptr || handle == nullptr) return E_INVALIDARG;
    *out = static_cast<Held<Auto>*>(handle)->get();
    return *out ? S_OK : E_INVALIDARG;
  }
};

CServerServices& ProgramServer() {
  static CServerServices* services = new CServerServices();  // outlives every static study
  return *services;
}

}  // namespace

ISalServerServices* SalServerServices() {
  // Acquire pairs with the release store in PublishSalServerServices, making the object's prior
  // setup visible to this thread.
  if (ISalServerServices* published = g_pPublished.load(std::memory_order_acquire)) return published;
  return SalServer() ? &ProgramServer() : nullptr;
}

void PublishSalServerServices(ISalServerServices* services) {
  g_pPublished.store(services, std::memory_order_release);
}

void RevokeSalServerServices(ISalServerServices* services) {
  // Clears the slot only if it still holds this object: after publishing A then B, revoking A
  // leaves B. The exchange overwrites its expected value on failure, hence the local copy.
  ISalServerServices* expected = services;
  g_pPublished.compare_exchange_strong(expected, nullptr);
}
