#pragma once
// The seam's fake server: small record caches, a notification queue run on
// demand, and GoogleMock back ends, database adapter and server interface that
// a test sets up (each may fail). It publishes itself while it lives.
//
//   FakeSalServer server;                 // published; a PACS back end is set
//   server.PutStudy(study); server.PutPatient(patient);
//   CComPtr<IVyKSalStudy> s;
//   CreateSalStudy(id, __uuidof(IVyKSalStudy), reinterpret_cast<void**>(&s));
//   EXPECT_CALL(server.pacs, GetImageInfoForStudy(id, 0, _, _)).WillOnce(...);
#include <Kalvorn/RecordAuto.h>
#include <Kalvorn/SalServerServices.h>
#include <Kalvorn/testing/SalMocks.h>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

// An asynchronous-notification object whose events wait until RunQueued.
class CQueuedNotification : public CComMock<IVyKSalAsyncNotification> {
 public:
  STDMETHOD(Notify)(IVyKSalAsyncEvent* ipEvent) override;
  // Fires and drops every queued event in arrival order; the number fired.
  size_t RunQueued();
  size_t Pending();
  HRESULT failNotify = S_OK;

 private:
  std::mutex m_lock;
  std::vector<ATL::CComPtr<IVyKSalAsyncEvent>> m_events;
};

class FakeSalServer : public ISalServerServices {
 public:
  FakeSalServer();
  ~FakeSalServer();
  FakeSalServer(const FakeSalServer&) = delete;
  FakeSalServer& operator=(const FakeSalServer&) = delete;

  // The caches' contents, as the server fills them from its database: a deep
  // copy of the record; replacing an entry leaves held handles on the old one.
  void PutStudy(const tagVyKStudy& record);
  void PutPatient(const tagVyKPatient& record);
  void RemoveStudy(LONG id);
  void RemovePatient(LONG id);
  // Entries held by a handle right now (0 once every holder let go).
  int HeldStudyHandles();
  int HeldPatientHandles();
  // The studies GetStudiesForPatient answers for a patient, in order.
  void SetStudiesOfPatient(LONG patientId, std::vector<LONG> studyIds);
  int studiesForPatientCalls = 0;

  // What the server hands out; null members are "none".
  testing::NiceMock<MockVyKSalBackendPacs> pacs;
  testing::NiceMock<MockVyKSalBackendDb> db;
  testing::NiceMock<MockVyKSalBackendDiagramDb> diagramDb;
  testing::NiceMock<MockKalvornDatabase> database;
  testing::NiceMock<MockVyKSalServer> server;
  testing::NiceMock<MockVyKSalInterfaceConfiguration> configuration;
  CQueuedNotification notification;
  bool hasPacs = true, hasDb = true, hasDiagramDb = true, hasNotification = true;
  IVyKSalAsyncNotification* notificationOverride = nullptr;  // e.g. a real worker
  HRESULT failDatabaseSal = S_OK, failStudyLookup = S_OK, failPatientLookup = S_OK, failStudiesForPatient = S_OK;

  // ISalServerServices
  HRESULT GetConnectionString(BSTR* opbstrConnection) override;
  HRESULT GetDatabaseSal(IKalvornDatabase** oppSalDatabase) override;
  HRESULT GetBackendPacs(IVyKSalBackendPacs** iopp) override;
  HRESULT GetBackendDb(IVyKSalBackendDb** iopp) override;
  HRESULT GetBackendDiagramDb(IVyKSalBackendDiagramDb** iopp) override;
  HRESULT GetSalAsyncNotify(IVyKSalAsyncNotification** oppNotify) override;
  HRESULT LookupStudyRecord(LONG inStudyId, SalRecordHandle* opHandle) override;
  HRESULT GetStudyRecord(SalRecordHandle iHandle, tagVyKStudy** oppRecord) override;
  void ReleaseStudyRecord(SalRecordHandle iHandle) override;
  HRESULT LookupPatientRecord(LONG inPatientId, SalRecordHandle* opHandle) override;
  HRESULT GetPatientRecord(SalRecordHandle iHandle, tagVyKPatient** oppRecord) override;
  void ReleasePatientRecord(SalRecordHandle iHandle) override;
  HRESULT GetStudiesForPatient(LONG inPatientId, ULONG* opnCount, IVyKSalStudy*** opppStudies) override;
  HRESULT GetSalServer(IVyKSalServer** oppServer) override;
  // The session's own answer (the real server answers for its own sessions
  // only), or `refuseSessions` when that is a failure.
  HRESULT GetSessionUser(IVyKSalSession* ipSession, IVyKSalUser** oppUser) override;
  HRESULT refuseSessions = S_OK;

 private:
  template <class Record>
  struct Entry {
    std::unique_ptr<Record> record;
    int held = 0;
  };
  template <class Record>
  struct Cache {
    std::map<LONG, std::shared_ptr<Entry<Record>>> entries;
    std::map<Entry<Record>*, std::shared_ptr<Entry<Record>>> handles;  // keeps handed-out entries alive
  };
  template <class Record>
  HRESULT Lookup(Cache<Record>& cache, LONG id, SalRecordHandle* out);
  template <class Record, class Plain>
  HRESULT RecordOf(Cache<Record>& cache, SalRecordHandle handle, Plain** out);
  template <class Record>
  void Release(Cache<Record>& cache, SalRecordHandle handle);

  std::mutex m_lock;  // the caches' lock
  Cache<CVyKStudyAuto> m_studies;
  Cache<CVyKPatientAuto> m_patients;
  std::map<LONG, std::vector<LONG>> m_studiesOfPatient;
};

// A non-null session: the objects only test it for null.
IVyKSalSession* TestSession();
