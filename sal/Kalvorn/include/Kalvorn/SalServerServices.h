#pragma once
// What the study and patient objects use of the SAL server: one narrow seam the
// server implements (and tests fake), so that these objects never see the
// server class itself.
//
//   class CFakeServer : public ISalServerServices { ... };   // tests
//   PublishSalServerServices(&fake); ... RevokeSalServerServices(&fake);
//
// The program's own server object answers whenever it runs and no other
// server was published; with neither, a study or patient refuses to exist
// (E_FAIL). No reference is held on the server.
#include <Pelmaro.h>
#include <Tosharn.h>
#include <VyKRecords.h>
#include <VyKSalAsync.h>
#include <VyKSalServer.h>
#include <VyKSalUsers.h>

struct IVyKSalStudy;

// An entry of one of the server's record caches, held by its taker until it
// hands it back; while held, the entry's record stays alive.
using SalRecordHandle = void*;

class ISalServerServices {
 public:
  // A new copy of the server's database connection string (the caller frees it).
  virtual HRESULT GetConnectionString(BSTR* opbstrConnection) = 0;
  // The database adapter with a reference for the caller.
  virtual HRESULT GetDatabaseSal(IKalvornDatabase** oppSalDatabase) = 0;
  // Replace *iopp by the server's back end (reference added to the new one,
  // the old one released); null when the server holds none. S_OK.
  virtual HRESULT GetBackendPacs(IVyKSalBackendPacs** iopp) = 0;
  virtual HRESULT GetBackendDb(IVyKSalBackendDb** iopp) = 0;
  virtual HRESULT GetBackendDiagramDb(IVyKSalBackendDiagramDb** iopp) = 0;
  // The asynchronous-notification object with a reference, or null.
  virtual HRESULT GetSalAsyncNotify(IVyKSalAsyncNotification** oppNotify) = 0;

  // The record caches: look-up gives a held handle (failure, or a null handle,
  // when the cache has no entry of the id); the record of a held handle is the
  // cache's, read and written by the holder; release hands the handle back.
  virtual HRESULT LookupStudyRecord(LONG inStudyId, SalRecordHandle* opHandle) = 0;
  virtual HRESULT GetStudyRecord(SalRecordHandle iHandle, tagVyKStudy** oppRecord) = 0;
  virtual void ReleaseStudyRecord(SalRecordHandle iHandle) = 0;
  virtual HRESULT LookupPatientRecord(LONG inPatientId, SalRecordHandle* opHandle) = 0;
  virtual HRESULT GetPatientRecord(SalRecordHandle iHandle, tagVyKPatient** oppRecord) = 0;
  virtual void ReleasePatientRecord(SalRecordHandle iHandle) = 0;

  // The patient's study objects: a task-allocator array of counted references
  // that the caller releases and frees.
  virtual HRESULT GetStudiesForPatient(LONG inPatientId, ULONG* opnCount, IVyKSalStudy*** opppStudies) = 0;

  // The server's own COM face (collections, patients, configuration), with a
  // reference for the caller.
  virtual HRESULT GetSalServer(IVyKSalServer** oppServer) = 0;

  // The user of one of the server's own sessions, with a reference for the
  // caller; a failure for any other object. The session object is never
  // called: who a caller is comes from the server, not from what it passed.
  virtual HRESULT GetSessionUser(IVyKSalSession* ipSession, IVyKSalUser** oppUser) = 0;

 protected:
  ~ISalServerServices() = default;
};

// The published server, or null.
ISalServerServices* SalServerServices();
// Makes `services` the published server (it replaces any other).
void PublishSalServerServices(ISalServerServices* services);
// Clears the published server when it is still `services`.
void RevokeSalServerServices(ISalServerServices* services);
