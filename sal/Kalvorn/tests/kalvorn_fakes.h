/*
 * Puts fake COM classes in front of the server by registering class objects in the test's own
 * process. RunningClass registers a CFakeClassObject for its lifetime, and each CreateInstance on
 * that object runs a supplied function, unless the test has set a failure code. FakeBackends uses
 * this to build a new empty object per request, while FakeDatabaseClass hands out the same
 * CFakeDatabase each time, so rows set by the test are seen by every client. Heap objects here
 * start with a count of zero and delete themselves on the last Release; the database is a plain
 * member and ignores its count.
 */
#pragma once
// Stand-ins the server tests register as running class objects (found before
// the registered servers): the seven back ends (objects that answer only
// IUnknown and the interface asked at creation, enough for a server that only
// holds them), whose creation a test can make fail, and a database SAL whose
// study and patient rows a test sets.
#include <atlbase.h>
#include <atlcom.h>

#include <Pelmaro.h>
#include <Tosharn.h>
#include <framework/create_running.h>

#include <array>
#include <functional>
#include <memory>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

// QueryInterface of an object that answers IUnknown and `iid` with `self`.
template <class Itf>
HRESULT AnswerOne(Itf* self, REFIID riid, const IID& iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // Both identifiers lead to the same pointer, so the object keeps one COM identity whichever way
  // it is asked.
  if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, iid)) return E_NOINTERFACE;
  self->AddRef();
  *out = self;
  return S_OK;
}

// An object that answers IUnknown and one interface, nothing else.
class CFakeBackendObject : public IUnknown {
 public:
  explicit CFakeBackendObject(const IID& iid) : m_iid(iid) {}
  // The pointer given for m_iid is really a plain IUnknown, so a holder may call only
  // QueryInterface, AddRef and Release on it.
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override { return AnswerOne<IUnknown>(this, riid, m_iid, out); }
  STDMETHOD_(ULONG, AddRef)() override { return ++m_ref; }
  STDMETHOD_(ULONG, Release)() override {
    // The new count is kept in a local because m_ref is gone once the object has deleted itself.
    ULONG l = --m_ref;
    if (l == 0) delete this;
    return l;
  }

 private:
  // Private, so the object can't live on the stack or be deleted from outside; Release is the way
  // it ends.
  virtual ~CFakeBackendObject() = default;
  IID m_iid;
  // Starts at zero, so whoever creates the object must take a reference before anything can
  // release one.
  std::atomic<ULONG> m_ref{0};
};

// A class object that makes objects through `make`, or fails with `fail`.
class CFakeClassObject : public IClassFactory {
 public:
  using Make = std::function<HRESULT(REFIID, void**)>;
  explicit CFakeClassObject(Make make) : m_make(std::move(make)) {}
  virtual ~CFakeClassObject() = default;
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override {
    return AnswerOne<IClassFactory>(this, riid, IID_IClassFactory, out);
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++m_ref; }
  STDMETHOD_(ULONG, Release)() override {
    ULONG l = --m_ref;
    if (l == 0) delete this;
    return l;
  }
  STDMETHOD(CreateInstance)(IUnknown* outer, REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // Refused before the counter moves, so attempts at aggregation are not counted in created.
    if (outer) return CLASS_E_NOAGGREGATION;
    // Counted before the failure check, so a creation that is made to fail still shows up in
    // created.
    ++created;
    if (FAILED(fail.load())) return fail.load();
    return m_make(riid, out);
  }
  STDMETHOD(LockServer)(BOOL) override { return S_OK; }

  std::atomic<int> created{0};
  // Any failing HRESULT stored here is returned by CreateInstance until a test puts a success code
  // back; with S_OK, objects are made as usual.
  std::atomic<HRESULT> fail{S_OK};

 private:
  Make m_make;
  std::atomic<ULONG> m_ref{0};
};

// Registers a class object while it lives.
class RunningClass {
 public:
  RunningClass(const CLSID& clsid, CFakeClassObject::Make make) : m_object(new CFakeClassObject(std::move(make))) {
    // This is the wrapper's own reference, taken before registration, so m_object stays valid
    // until the destructor whatever COM does with its references.
    m_object->AddRef();
    CoRegisterClassObject(clsid, m_object, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &m_cookie);
  }
  ~RunningClass() {
    // Revoking comes first so that no new client can reach the class object; only then is the
    // wrapper's reference given up.
    CoRevokeClassObject(m_cookie);
    m_object->Release();
  }
  // A copy would revoke the same cookie and release the same reference a second time.
  RunningClass(const RunningClass&) = delete;
  RunningClass& operator=(const RunningClass&) = delete;
  // Gives tests the counters and the failure switch, for example (*backends.classes[1])->fail =
  // E_FAIL to make the database back end fail.
  CFakeClassObject* operator->() const { return m_object; }

 private:
  CFakeClassObject* m_object;
  DWORD m_cookie = 0;
};

// The seven back ends in the server's order of creation.
struct BackendClass {
  const char* name;
  CLSID clsid;
  IID iid;
};
// FakeBackends registers in this order, so an index here is also the index in its classes vector.
inline const std::array<BackendClass, 7> kBackends = {{
    {"PACS", __uuidof(VyKSalBackendPacs), __uuidof(IVyKSalBackendPacs)},
    {"database", __uuidof(VyKSalBackendDb), __uuidof(IVyKSalBackendDb)},
    {"diagram database", __uuidof(VyKSalBackendDiagramDb), __uuidof(IVyKSalBackendDiagramDb)},
    {"event log", __uuidof(VyKSalBackendEv), __uuidof(IVyKSalBackendEv)},
    {"interface configuration", __uuidof(VyKSalBackendInterface), __uuidof(IVyKSalBackendInterface)},
    {"scripts configuration", __uuidof(VyKSalBackendScriptsConfig), __uuidof(IVyKSalBackendScriptsConfig)},
    {"authorisation", __uuidof(VyKSalBackendAuth), __uuidof(IVyKSalBackendAuth)},
}};

class FakeBackends {
 public:
  FakeBackends() {
    for (const BackendClass& b : kBackends) {
      // The function runs long after the loop has ended, so it captures its own copy of the
      // identifier.
      IID iid = b.iid;
      classes.push_back(std::make_unique<RunningClass>(b.clsid, [iid](REFIID riid, void** out) {
        auto* p = new CFakeBackendObject(iid);
        // Holds the object through the query. On success the count goes 1, 2, then back to 1,
        // which is the caller's reference; on E_NOINTERFACE it falls from 1 to 0 and the object
        // deletes itself.
        p->AddRef();
        HRESULT hr = p->QueryInterface(riid, out);
        p->Release();
        return hr;
      }));
    }
  }
  std::vector<std::unique_ptr<RunningClass>> classes;
};

// A database SAL whose rows a test sets; it holds no contexts, facilities or
// sources, and every other method answers E_NOTIMPL.
class CFakeDatabase : public IKalvornDatabase {
 public:
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override {
    return AnswerOne<IKalvornDatabase>(this, riid, __uuidof(IKalvornDatabase), out);
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++m_ref; }
  // Reaching zero deletes nothing, so the database must outlive every pointer given out to it.
  STDMETHOD_(ULONG, Release)() override { return --m_ref; }  // owned by the test

  STDMETHOD(GetStudyWithId)(BSTR, LONG id, tagVyKStudy* record, CHAR) override {
    // Counts each call, including those for studies that don't exist.
    ++studyReads;
    std::lock_guard<std::mutex> lock(m_lock);
    // Clearing first means that fields not set below read as zero or null, and that a missing
    // study leaves an all-zero record.
    std::memset(static_cast<void*>(record), 0, sizeof *record);
    auto it = studies.find(id);
    if (it == studies.end()) return S_FALSE;
    record->pkStudyId_ = static_cast<ULONG>(id);
    // A new string for each read, which the receiver of the record has to free. After SetStudy(5,
    // u"chest"), reading id 5 gives "chest" with S_OK, while id 6 gives S_FALSE.
    record->lpwsIndications_ = SysAllocString(it->second.c_str());
    return S_OK;
  }
  STDMETHOD(GetPatientWithId)(BSTR, LONG id, tagVyKPatient* record) override {
    std::lock_guard<std::mutex> lock(m_lock);
    std::memset(static_cast<void*>(record), 0, sizeof *record);
    // Works as for studies, with its own table, but without a read counter.
    auto it = patients.find(id);
    if (it == patients.end()) return S_FALSE;
    record->pkPatientId_ = static_cast<ULONG>(id);
    record->lpwsCustomField1_ = SysAllocString(it->second.c_str());
    return S_OK;
  }
  STDMETHOD(GetAllProcedureTypes)(BSTR, LONG*, tagVyKProcedureType**) override { return E_NOTIMPL; }
  STDMETHOD(GetAllBodyParts)(BSTR, LONG*, tagVyKBodyPart**) override { return E_NOTIMPL; }
  STDMETHOD(GetAllContexts)(BSTR, LONG* count, tagVyKContext** records) override { return NoRecords(count, records); }
  STDMETHOD(GetAllDiagnosisWithStatus)(BSTR, tagEVyKBSDiagnosisStatus, LONG*, tagVyKDiagnosis**) override { return E_NOTIMPL; }
  STDMETHOD(GetDiagnosisWithId)(BSTR, LONG, tagVyKDiagnosis*) override { return E_NOTIMPL; }
  STDMETHOD(GetPatientForStudyId)(BSTR, LONG, tagVyKPatient*) override { return E_NOTIMPL; }
  STDMETHOD(GetStudiesForPatientId)(BSTR, LONG, LONG*, tagVyKStudy**) override { return E_NOTIMPL; }
  STDMETHOD(GetStudyStatus)(BSTR, LONG, StudyStateEnum*) override { return E_NOTIMPL; }
  // No users: the server's construction loads the user collection.
  STDMETHOD(GetAllPersonUserAndDomain)(BSTR, CHAR, LONG* domainCount, tagVyKBSDomain** domains, LONG* userCount,
                                       tagVyKBSPersonUser** users) override {
    *domainCount = *userCount = 0;
    *domains = nullptr;
    *users = nullptr;
    return S_OK;
  }
  STDMETHOD(GetUserStudyLocked)(BSTR, LONG, LONG*) override { return E_NOTIMPL; }
  STDMETHOD(GetAllFacilities)(BSTR, LONG* count, tagVyKFacility** records) override { return NoRecords(count, records); }
  STDMETHOD(GetAllSources)(BSTR, LONG* count, tagVyKSource** records) override { return NoRecords(count, records); }
  STDMETHOD(GetSourceContexts)(BSTR, BSTR, LONG*, LONG*) override { return E_NOTIMPL; }
  STDMETHOD(GetStudyProcedureTypes)(BSTR, LONG, LONG*, tagVyKProcedureType**) override { return E_NOTIMPL; }
  STDMETHOD(GetAlbumTeachingNotes)(BSTR, LONG, BSTR*) override { return E_NOTIMPL; }
  STDMETHOD(GetPatientIdFromPublicId)(BSTR, BSTR, BSTR, LONG*) override { return E_NOTIMPL; }
  STDMETHOD(GetStudyIdFromAccNo)(BSTR, BSTR, BSTR, LONG*) override { return E_NOTIMPL; }
  STDMETHOD(GetStudyIDFromUid)(BSTR, BSTR, LONG*) override { return E_NOTIMPL; }
  STDMETHOD(GetStudyIDFromAccessionAndPatientMRN)(BSTR, BSTR, BSTR, BSTR, BSTR, LONG, LONG*) override { return E_NOTIMPL; }
  STDMETHOD(GetPersonWithId)(BSTR, LONG, tagVyKPerson*) override { return E_NOTIMPL; }

  // Replaces the text of an id that is already there; the next read sees the new one.
  void SetStudy(LONG id, std::u16string indications) {
    std::lock_guard<std::mutex> lock(m_lock);
    studies[id] = std::move(indications);
  }
  void RemoveStudy(LONG id) {
    std::lock_guard<std::mutex> lock(m_lock);
    studies.erase(id);
  }
  void SetPatient(LONG id, std::u16string field) {
    std::lock_guard<std::mutex> lock(m_lock);
    patients[id] = std::move(field);
  }
  std::atomic<int> studyReads{0};

 private:
  // Success with a zero count and a null array tells the caller that the list was read and is
  // empty, where E_NOTIMPL would be a failure.
  template <class Record>
  static HRESULT NoRecords(LONG* count, Record** records) {
    *count = 0;
    *records = nullptr;
    return S_OK;
  }
  std::mutex m_lock;
  std::map<LONG, std::u16string> studies, patients;
  std::atomic<ULONG> m_ref{0};
};

// The fake database registered as KalvornDatabase while it lives.
class FakeDatabaseClass {
 public:
  // The function captures this and returns the one db member, so creating the class twice gives
  // the same object twice.
  FakeDatabaseClass()
      : m_class(__uuidof(KalvornDatabase), [this](REFIID riid, void** out) { return db.QueryInterface(riid, out); }) {}
  CFakeDatabase db;

 private:
  // Declared after db so that it is destroyed first: the class is revoked while the database still
  // exists.
  RunningClass m_class;
};
