/*
 * Keeps study and patient records in memory and serves them, along with mock backends, to the
 * objects under test. Construction publishes the object as the server services and destruction
 * revokes it. A lookup by id returns a handle and raises its held count; reading and releasing go
 * by handle, so a replaced or removed record stays readable until its last release. One mutex
 * guards both caches and the patient-to-study lists.
 */
#include <Kalvorn/SalStudy.h>
#include <Kalvorn/testing/FakeSalServer.h>

#include <objbase.h>

STDMETHODIMP CQueuedNotification::Notify(IVyKSalAsyncEvent* ipEvent) {
  if (ipEvent == nullptr) return E_POINTER;
  ATL::CComPtr<IVyKSalAsyncEvent> event(ipEvent);  // holds it even when refused, as a queue that failed would
  if (FAILED(failNotify)) return failNotify;
  std::lock_guard<std::mutex> lock(m_lock);
  m_events.push_back(event);
  return S_OK;
}

// Takes the whole queue under the lock but fires outside it, since an event that calls Notify
// would otherwise block on the same mutex. Events queued meanwhile wait for the next run: if one
// of two events queues another, this returns 2 and Pending gives 1.
size_t CQueuedNotification::RunQueued() {
  std::vector<ATL::CComPtr<IVyKSalAsyncEvent>> events;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    events.swap(m_events);
  }
  for (auto& e : events) e->Fire();
  return events.size();
}

size_t CQueuedNotification::Pending() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_events.size();
}

FakeSalServer::FakeSalServer() {
  server.Also<IVyKSalInterfaceConfiguration>(&configuration);
  PublishSalServerServices(this);
}

FakeSalServer::~FakeSalServer() { RevokeSalServerServices(this); }

void FakeSalServer::PutStudy(const tagVyKStudy& record) {
  auto entry = std::make_shared<Entry<CVyKStudyAuto>>();
  entry->record = std::make_unique<CVyKStudyAuto>(record);
  std::lock_guard<std::mutex> lock(m_lock);
  // Replacing an id installs a new entry with nothing held. Handles to the old entry still read
  // the old record.
  m_studies.entries[static_cast<LONG>(record.pkStudyId_)] = entry;
}

void FakeSalServer::PutPatient(const tagVyKPatient& record) {
  auto entry = std::make_shared<Entry<CVyKPatientAuto>>();
  entry->record = std::make_unique<CVyKPatientAuto>(record);
  std::lock_guard<std::mutex> lock(m_lock);
  m_patients.entries[static_cast<LONG>(record.pkPatientId_)] = entry;
}

void FakeSalServer::RemoveStudy(LONG id) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_studies.entries.erase(id);
}

void FakeSalServer::RemovePatient(LONG id) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_patients.entries.erase(id);
}

// Counts unreleased lookups, not records: one study looked up twice counts 2.
int FakeSalServer::HeldStudyHandles() {
  std::lock_guard<std::mutex> lock(m_lock);
  int n = 0;
  for (auto& [p, e] : m_studies.handles) n += e->held;
  return n;
}

int FakeSalServer::HeldPatientHandles() {
  std::lock_guard<std::mutex> lock(m_lock);
  int n = 0;
  for (auto& [p, e] : m_patients.handles) n += e->held;
  return n;
}

void FakeSalServer::SetStudiesOfPatient(LONG patientId, std::vector<LONG> studyIds) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_studiesOfPatient[patientId] = std::move(studyIds);
}

template <class Record>
HRESULT FakeSalServer::Lookup(Cache<Record>& cache, LONG id, SalRecordHandle* out) {
  *out = nullptr;
  std::lock_guard<std::mutex> lock(m_lock);
  auto it = cache.entries.find(id);
  if (it == cache.entries.end()) return E_FAIL;
  ++it->second->held;
  // The shared pointer stored here keeps the entry alive after Put or Remove drops it from
  // entries.
  cache.handles[it->second.get()] = it->second;
  *out = it->second.get();
  return S_OK;
}

template <class Record, class Plain>
HRESULT FakeSalServer::RecordOf(Cache<Record>& cache, SalRecordHandle handle, Plain** out) {
  if (out == nullptr) return E_INVALIDARG;
  std::lock_guard<std::mutex> lock(m_lock);
  // The handle is searched for by address before anything is read through it, so an unknown or
  // fully released one gives E_INVALIDARG. The pointer returned is borrowed and must not be used
  // after the release.
  auto it = cache.handles.find(static_cast<Entry<Record>*>(handle));
  if (it == cache.handles.end() || it->second->held == 0) return E_INVALIDARG;
  *out = it->second->record.get();
  return S_OK;
}

template <class Record>
void FakeSalServer::Release(Cache<Record>& cache, SalRecordHandle handle) {
  std::lock_guard<std::mutex> lock(m_lock);
  auto it = cache.handles.find(static_cast<Entry<Record>*>(handle));
  if (it == cache.handles.end() || it->second->held == 0) return;
  if (--it->second->held == 0) cache.handles.erase(it);
}

HRESULT FakeSalServer::GetConnectionString(BSTR* opbstrConnection) {
  *opbstrConnection = ::SysAllocString(u"disc");
  return *opbstrConnection ? S_OK : E_OUTOFMEMORY;
}

HRESULT FakeSalServer::GetDatabaseSal(IKalvornDatabase** oppSalDatabase) {
  if (oppSalDatabase == nullptr) return E_INVALIDARG;
  *oppSalDatabase = nullptr;
  if (FAILED(failDatabaseSal)) return failDatabaseSal;
  *oppSalDatabase = &database;
  database.AddRef();
  return S_OK;
}

namespace {
// The slot must hold null or an owned reference, because its old content is released. A null
// `mine` clears it, and an unchanged pointer keeps its count.
template <class Itf>
HRESULT Replace(Itf** iopp, Itf* mine) {
  if (*iopp == mine) return S_OK;
  if (mine) mine->AddRef();
  if (*iopp) (*iopp)->Release();
  *iopp = mine;
  return S_OK;
}
}  // namespace

HRESULT FakeSalServer::GetBackendPacs(IVyKSalBackendPacs** iopp) { return Replace<IVyKSalBackendPacs>(iopp, hasPacs ? &pacs : nullptr); }
HRESULT FakeSalServer::GetBackendDb(IVyKSalBackendDb** iopp) { return Replace<IVyKSalBackendDb>(iopp, hasDb ? &db : nullptr); }
HRESULT FakeSalServer::GetBackendDiagramDb(IVyKSalBackendDiagramDb** iopp) {
  return Replace<IVyKSalBackendDiagramDb>(iopp, hasDiagramDb ? &diagramDb : nullptr);
}

HRESULT FakeSalServer::GetSalAsyncNotify(IVyKSalAsyncNotification** oppNotify) {
  *oppNotify = nullptr;
  IVyKSalAsyncNotification* n = notificationOverride ? notificationOverride : &notification;
  // With hasNotification off the caller gets S_OK and null, even if an override is set.
  if (!hasNotification) return S_OK;
  n->AddRef();
  *oppNotify = n;
  return S_OK;
}

HRESULT FakeSalServer::LookupStudyRecord(LONG id, SalRecordHandle* out) {
  if (FAILED(failStudyLookup)) return failStudyLookup;
  return Lookup(m_studies, id, out);
}
HRESULT FakeSalServer::GetStudyRecord(SalRecordHandle h, tagVyKStudy** out) { return RecordOf(m_studies, h, out); }
void FakeSalServer::ReleaseStudyRecord(SalRecordHandle h) { Release(m_studies, h); }
HRESULT FakeSalServer::LookupPatientRecord(LONG id, SalRecordHandle* out) {
  if (FAILED(failPatientLookup)) return failPatientLookup;
  return Lookup(m_patients, id, out);
}
HRESULT FakeSalServer::GetPatientRecord(SalRecordHandle h, tagVyKPatient** out) { return RecordOf(m_patients, h, out); }
void FakeSalServer::ReleasePatientRecord(SalRecordHandle h) { Release(m_patients, h); }

HRESULT FakeSalServer::GetStudiesForPatient(LONG inPatientId, ULONG* opnCount, IVyKSalStudy*** opppStudies) {
  if (inPatientId < 1 || opnCount == nullptr || opppStudies == nullptr) return E_INVALIDARG;
  *opnCount = 0;
  *opppStudies = nullptr;
  ++studiesForPatientCalls;
  if (FAILED(failStudiesForPatient)) return failStudiesForPatient;
  std::vector<LONG> ids;
  {
    // The ids are copied so that the lock is free during CreateSalStudy; a record lookup on this
    // server takes the same mutex.
    std::lock_guard<std::mutex> lock(m_lock);
    ids = m_studiesOfPatient[inPatientId];
  }
  if (ids.empty()) return S_OK;
  auto** array = static_cast<IVyKSalStudy**>(::CoTaskMemAlloc(sizeof(IVyKSalStudy*) * ids.size()));
  if (array == nullptr) return E_OUTOFMEMORY;
  ULONG n = 0;
  for (LONG id : ids) {
    IVyKSalStudy* study = nullptr;
    // Studies that cannot be created are left out without a gap: for 5, 6, 7 with 6 failing, the
    // count is 2 and the array holds 5 and 7.
    if (SUCCEEDED(CreateSalStudy(id, __uuidof(IVyKSalStudy), reinterpret_cast<void**>(&study))) && study)
      array[n++] = study;
  }
  *opnCount = n;
  *opppStudies = array;
  return S_OK;
}

HRESULT FakeSalServer::GetSalServer(IVyKSalServer** oppServer) {
  *oppServer = &server;
  server.AddRef();
  return S_OK;
}

HRESULT FakeSalServer::GetSessionUser(IVyKSalSession* ipSession, IVyKSalUser** oppUser) {
  *oppUser = nullptr;
  if (FAILED(refuseSessions)) return refuseSessions;
  return ipSession ? ipSession->GetSessionUser(oppUser) : E_INVALIDARG;
}

// Returns the address of a static byte, good only for null and identity checks. No method may be
// called through it, as FakeSalServer::GetSessionUser does unless refuseSessions holds a failure.
IVyKSalSession* TestSession() {
  static char session;
  return reinterpret_cast<IVyKSalSession*>(&session);
}
