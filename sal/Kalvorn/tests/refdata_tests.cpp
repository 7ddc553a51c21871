// Reference-data collections and their items over a database SAL stand-in.
#include <Kalvorn/RefData.h>

#include <gtest/gtest.h>

#include <Kalvorn/testing/SalMocks.h>
#include <zek/testing/com_alloc.h>

#include "kalvorn_fakes.h"
#include "kalvorn_test_util.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// One row in a form that fits all six kinds. The Fill overloads turn it into the record of a kind,
// so the same rows can be loaded into every collection.
struct Row {
  ULONG id;
  std::u16string code, description;
};

template <size_t N>
void SetText(OLECHAR (&field)[N], const std::u16string& text) {
  // Copies at most N - 1 units and writes no terminator, so the field must be zeroed beforehand.
  // With N = 4, "abcde" leaves "abc" and the zero already in the last place ends it.
  std::char_traits<char16_t>::copy(field, text.c_str(), std::min(text.size(), N - 1));
}

// One row as each kind's record: `description` goes to the kind's second text
// (a context's name), numbers are derived from the id.
void Fill(tagVyKProcedureType& r, const Row& row) {
  // Id 4 gives status 5 and priority 6. The values differ from the id and from each other, so a
  // getter that reads the wrong field is caught.
  r.pkProcedureTypeId_ = row.id;
  SetText(r.wsCode_, row.code);
  SetText(r.wsDescription_, row.description);
  r.nStatus_ = static_cast<LONG>(row.id) + 1;
  r.nPriorityOrder_ = static_cast<LONG>(row.id) + 2;
}
void Fill(tagVyKBodyPart& r, const Row& row) {
  r.pkBodyPartId_ = row.id;
  SetText(r.wsCode_, row.code);
  SetText(r.wsDescription_, row.description);
}
void Fill(tagVyKContext& r, const Row& row) {
  r.pkContextId_ = row.id;
  SetText(r.wsCode_, row.code);
  SetText(r.wsName_, row.description);
  // A value other than 0 or 1, which shows that GetVisible passes the number on as stored.
  r.nIsVisible_ = -1;
}
void Fill(tagVyKDiagnosis& r, const Row& row) {
  r.pkDiagnosisId_ = row.id;
  SetText(r.wsDescription_, row.description);
  r.eStatus_ = eDiagnosisActive;
  r.nPriorityOrder_ = 3;
  // Id 9 gives parent 109 and procedure type 209, far enough from the id and the priority that
  // mixed-up fields stand out.
  r.fkParentId_ = row.id + 100;
  r.fkProcedureTypeId_ = row.id + 200;
}
void Fill(tagVyKFacility& r, const Row& row) {
  r.pkFacilityId_ = row.id;
  SetText(r.wsCode_, row.code);
  SetText(r.wsDescription_, row.description);
}
void Fill(tagVyKSource& r, const Row& row) {
  r.pkSourceId_ = row.id;
  SetText(r.wsCode_, row.code);
  SetText(r.wsDescription_, row.description);
  SetText(r.wsAeTitle_, u"AE_" + row.code);
  // The four references are the id plus 1, 2, 3 and 4, so id 9 must come back as 10, 11, 12 and 13
  // from the matching getters.
  r.fkFacilityId_ = row.id + 1;
  r.fkQueryContextId_ = row.id + 2;
  r.fkAccessorContextId_ = row.id + 3;
  r.fkPatientLocationId_ = row.id + 4;
}

template <class Record>
Record* MakeRecords(const std::vector<Row>& rows) {
  // At least one record is allocated, so an answer with no rows still carries a real block with a
  // count of 0. The receiver of the block frees it with CoTaskMemFree.
  auto* records = static_cast<Record*>(::CoTaskMemAlloc(std::max<size_t>(rows.size(), 1) * sizeof(Record)));
  for (size_t i = 0; i < rows.size(); ++i) {
    // CoTaskMemAlloc leaves the memory as it was. Zeroing it gives the texts their terminators and
    // the fields that Fill skips a known value.
    std::memset(static_cast<void*>(&records[i]), 0, sizeof(Record));
    Fill(records[i], rows[i]);
  }
  return records;
}

// Answers the rows set (or `fail`) to every loader and counts the calls.
class CRefDatabase : public CFakeDatabase {
 public:
  STDMETHOD(GetAllProcedureTypes)(BSTR, LONG* count, tagVyKProcedureType** records) override {
    return Answer(count, records);
  }
  STDMETHOD(GetAllBodyParts)(BSTR, LONG* count, tagVyKBodyPart** records) override { return Answer(count, records); }
  STDMETHOD(GetAllContexts)(BSTR, LONG* count, tagVyKContext** records) override { return Answer(count, records); }
  STDMETHOD(GetAllDiagnosisWithStatus)(BSTR, tagEVyKBSDiagnosisStatus status, LONG* count,
                                       tagVyKDiagnosis** records) override {
    // The fake filters nothing by status; it just notes what was asked for, so a test can check
    // the request.
    askedStatus = status;
    return Answer(count, records);
  }
  STDMETHOD(GetAllFacilities)(BSTR, LONG* count, tagVyKFacility** records) override { return Answer(count, records); }
  STDMETHOD(GetAllSources)(BSTR, LONG* count, tagVyKSource** records) override { return Answer(count, records); }
  // Read anew at each call. Tests change it after a collection has loaded to play a database whose
  // content has moved on.
  std::vector<Row> rows;
  // While this is a failure code, the loaders return it and leave both output arguments untouched.
  HRESULT fail = S_OK;
  int calls = 0;
  int askedStatus = -1;

 private:
  template <class Record>
  HRESULT Answer(LONG* count, Record** records) {
    // Counted before the failure check, so a failed load counts as a call too. One failed load and
    // one good one make 2.
    ++calls;
    if (FAILED(fail)) return fail;
    *count = static_cast<LONG>(rows.size());
    *records = MakeRecords<Record>(rows);
    return S_OK;
  }
};



// The six kinds behind one face, so one table of cases runs over them all.
struct Kind {
  const char* name;
  // The pointer owns the collection outright. Resetting it deletes the object even while an
  // enumerator is still out, which CommonBehaviourOfEveryKind uses.
  std::function<std::unique_ptr<IUnknown, void (*)(IUnknown*)>()> make;
  std::function<HRESULT(IUnknown*, BSTR, IKalvornDatabase*)> initialize;
  std::function<HRESULT(IUnknown*, IVyKSalSession*, LONG, REFIID, void**)> lookUp;
  std::function<HRESULT(IUnknown*, IVyKSalSession*, REFIID, void**)> enumerate;
  IID itemIid;
  // Expected texts: the error descriptions for null arguments to the look-up and the enumeration,
  // the two trace lines of a failed load, and the error source that a failing look-up reports.
  std::string nullLookUp, nullEnum, loadFailed, dbFailed, lookUpSource;
  std::function<std::string(IUnknown*)> description;
};

// The kind's second text (a context's name).
template <class Itf>
std::string DescriptionOf(IUnknown* item) {
  // Asks the item for its own interface, so it takes whatever interface pointer a look-up or an
  // enumerator gave out.
  ATL::CComQIPtr<Itf> p(item);
  BSTR b = nullptr;
  // Decided at compile time, because the context interface is read with GetName and the others
  // with GetDescription; the branch not taken is not instantiated.
  if constexpr (std::is_same_v<Itf, IVyKSalContextInfo>)
    p->GetName(&b);
  else
    p->GetDescription(&b);
  std::string s = Text(b);
  ::SysFreeString(b);
  return s;
}

template <class C>
std::unique_ptr<IUnknown, void (*)(IUnknown*)> MakeOwned() {
  auto* c = new CComObjectNoDelete<C>();
  // The class has several COM bases, so the way to IUnknown is spelled out through
  // ISupportErrorInfo. The deleter below and As walk the same path back and must change together
  // with it.
  return {static_cast<IUnknown*>(static_cast<ISupportErrorInfo*>(c)),
          [](IUnknown* p) { delete static_cast<CComObjectNoDelete<C>*>(static_cast<ISupportErrorInfo*>(p)); }};
}

template <class C>
C* As(IUnknown* p) {
  // Works only on a pointer made by MakeOwned with the same C. The static casts check nothing, and
  // an IUnknown reached through another base would give a wrong address.
  return static_cast<CComObjectNoDelete<C>*>(static_cast<ISupportErrorInfo*>(p));
}

// A kind whose collection `C` has the look-up `Get` and the enumeration `Enum`.
template <class C, class ItemItf, auto Get, auto Enum>
Kind MakeKind(const char* name, std::string nullLookUp, std::string nullEnum, std::string loadFailed,
              std::string dbFailed, std::string lookUpSource) {
  Kind k;
  k.name = name;
  k.make = MakeOwned<C>;
  k.initialize = [](IUnknown* c, BSTR s, IKalvornDatabase* d) {
    // The diagnosis collection takes a back end as a third argument. The shared tests create no
    // diagnoses, so they pass null for it.
    if constexpr (std::is_same_v<C, CVyKSalDiagnosisCollection>)
      return As<C>(c)->Initialize(s, d, nullptr);
    else
      return As<C>(c)->Initialize(s, d);
  };
  k.lookUp = [](IUnknown* c, IVyKSalSession* s, LONG id, REFIID iid, void** out) {
    // Get is a member function pointer given as a template argument. The lambda therefore captures
    // nothing, and one body serves every kind.
    return (As<C>(c)->*Get)(s, id, iid, out);
  };
  k.enumerate = [](IUnknown* c, IVyKSalSession* s, REFIID iid, void** out) {
    // Procedure types alone take a sort order. Order 1 gives ascending ids, which is what the
    // shared enumeration test expects of every kind.
    if constexpr (std::is_same_v<C, CVyKSalProcedureTypeCollection>)
      return (As<C>(c)->*Enum)(s, 1, iid, out);
    else
      return (As<C>(c)->*Enum)(s, iid, out);
  };
  k.itemIid = __uuidof(ItemItf);
  k.nullLookUp = std::move(nullLookUp);
  k.nullEnum = std::move(nullEnum);
  k.loadFailed = std::move(loadFailed);
  k.dbFailed = std::move(dbFailed);
  k.lookUpSource = std::move(lookUpSource);
  k.description = DescriptionOf<ItemItf>;
  return k;
}

std::vector<Kind> Kinds() {
  using PT = CVyKSalProcedureTypeCollection;
  using BP = CVyKSalBodyPartCollection;
  using CX = CVyKSalContextCollection;
  using DG = CVyKSalDiagnosisCollection;
  using FA = CVyKSalFacilityCollection;
  using SO = CVyKSalSourceCollection;
  // The order of this list is relied on elsewhere: tests take contexts as index 2, facilities as 4
  // and sources as 5. The texts are compared with the collections' messages as they stand, so
  // spelling and spacing count.
  return {
      MakeKind<PT, IVyKSalProcedureTypeInfo, &PT::GetProcedureTypeWithId, &PT::EnumProcedureTypes>(
          "procedure types", "oppProcType and ipSession cannot be NULL", "oppProcTypeEnum and ipSession cannot be NULL",
          "CVyKSalProcedureTypeCollection::Initialize: Failed to retrieve all Procedure Types from the database.",
          "CVyKSalProcedureTypeCollection::GetAllProcedureTypesFromDb:Unable to retrieve the records for all the "
          "Procedure Types from the Database.",
          "CVyKSalProcedureTypeCollection::GetProcedureTypeWithId"),
      MakeKind<BP, IVyKSalBodyPartInfo, &BP::GetBodyPartWithId, &BP::EnumBodyParts>(
          "body parts", "oppBodyPart and ipSession cannot be NULL", "oppBodyPartEnum and ipSession cannot be NULL",
          "CVyKSalBodyPartCollection::Initialize: Failed to retrieve all body parts from the database.",
          "CVyKSalBodyPartCollection::GetAllBodyParts:Unable to retrieve the records for all the Body Parts from the "
          "Database.",
          "CVyKSalBodyPartCollection::GetBodyPartWithId"),
      MakeKind<CX, IVyKSalContextInfo, &CX::GetContextWithId, &CX::EnumContexts>(
          "contexts", "oppContext and ipSession cannot be NULL", "oppContextEnum and ipSession cannot be NULL",
          "CVyKSalContextCollection::Initialize: Failed to retrieve all ID Contexts from the database.",
          "CVyKSalContextCollection::GetAllContextsFromDb:Unable to retrieve the records for all the Contexts from the "
          "Database.",
          "CVyKSalContextCollection::GetContextWithId"),
      MakeKind<DG, IVyKSalDiagnosisInfo, &DG::GetDiagnosisWithId, &DG::EnumDiagnosis>(
          "diagnoses", "oppDiagnosis and ipSession cannot be NULL", "oppDiagnosisEnum and ipSession cannot be NULL",
          "CVyKSalDiagnosisCollection::Initialize: Failed to retrieve all Diagnosis from the database.",
          "CVyKSalDiagnosisCollection::GetAllDiagnosis:Unable to retrieve the records for all the Diagnosis from the "
          "Database.",
          "CVyKSalDiagnosisCollection::GetDiagnosisWithId"),
      MakeKind<FA, IVyKSalFacilityInfo, &FA::GetFacilityWithId, &FA::EnumFacilities>(
          "facilities", "oppFacility and ipSession cannot be NULL", "oppFacilityEnum and ipSession cannot be NULL",
          "CVyKSalFacilityCollection::Initialize: Failed to retrieve all Facilties from the database.",
          "CVyKSalFacilityCollection::GetAllFacilitiesFromDb: Unable to facility info from database: Failed to get all "
          "Facilities.",
          "CVyKSalFacilityCollection::GetFacilityWithId"),
      MakeKind<SO, IVyKSalSourceInfo, &SO::GetSourceWithId, &SO::EnumContexts>(
          "sources", "oppSource and ipSession cannot be NULL", "oppSourceEnum and ipSession cannot be NULL",
          "CVyKSalSourceCollection::Initialize: Failed to retrieve all ID Source from the database.",
          "CVyKSalSourceCollection::GetAllSourcesFromDb: Unable to Source info from database: Failed to get all "
          "Sources.",
          "CVyKSalSourceCollection::GetSourceWithId"),
  };
}

// The descriptions an enumerator yields, in order.
std::vector<std::string> Walk(IZekGEEnumX* e, const Kind& k) {
  std::vector<std::string> out;
  for (;;) {
    IUnknown* item = nullptr;
    // Any result but S_OK ends the walk, so an enumerator that has been aborted looks like one
    // that has run out. A test that cares about the difference calls NextOne itself.
    if (e->NextOne(IID_IUnknown, &item, nullptr) != S_OK) break;
    out.push_back(k.description(item));
    // The enumerator hands each item over with a reference that belongs to the caller.
    item->Release();
  }
  return out;
}

// The module stays locked for the test, as a live server keeps it: its last
// unlock would drop the trace object.
struct ModuleLock {
  ModuleLock() { _AtlModule.Lock(); }
  ~ModuleLock() { _AtlModule.Unlock(); }
};

class RefData : public ::testing::Test {
 protected:
  // Declared first, so it is built before the trace capture and the database and destroyed after
  // them; the module stays locked as long as they live.
  ModuleLock module;
  TraceCapture traces;
  // One database serves all kinds within a test. Loops over Kinds() therefore set its rows,
  // failure code or call count again where the previous round may have changed them.
  CRefDatabase db;
};

TEST_F(RefData, CommonBehaviourOfEveryKind) {
  // The rows hold an id twice, an empty text and an id with the top bit set, and they are out of
  // order. The look-up and enumeration checks below each depend on one of these.
  const std::vector<Row> rows = {{7, u"C7", u"seven"}, {2, u"C2", u""},   {7, u"X", u"second seven"},
                                 {0x80000001u, u"H", u"high"}, {5, u"C5", u"five"}};
  for (const Kind& k : Kinds()) {
    SCOPED_TRACE(k.name);
    db.rows = rows;
    db.calls = 0;
    Traces().Clear();
    auto c = k.make();
    // A bogus non-null value, so that the next check proves the look-up cleared the output and did
    // not merely leave it alone.
    void* out = reinterpret_cast<void*>(1);
    // Before Initialize (as a client-made object): S_FALSE, no error object.
    EXPECT_EQ(k.lookUp(c.get(), Session(), 7, k.itemIid, &out), S_FALSE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(k.enumerate(c.get(), Session(), IID_IZekGEEnumX, &out), S_FALSE);
    // Null arguments, the session included.
    EXPECT_EQ(k.lookUp(c.get(), nullptr, 7, k.itemIid, &out), E_POINTER);
    // Null arguments are judged before the loaded state: this collection is still uninitialised,
    // yet the answer is E_POINTER and not S_FALSE.
    EXPECT_EQ(TakeErrorText().description, k.nullLookUp);
    EXPECT_EQ(k.lookUp(c.get(), Session(), 7, k.itemIid, nullptr), E_POINTER);
    EXPECT_EQ(k.enumerate(c.get(), nullptr, IID_IZekGEEnumX, &out), E_POINTER);
    EXPECT_EQ(TakeErrorText().description, k.nullEnum);
    EXPECT_EQ(k.initialize(c.get(), nullptr, nullptr), E_INVALIDARG);

    // A failed load: traced, still uninitialised; a retry adds without duplicating.
    db.fail = E_UNEXPECTED;
    // The database's own failure code comes back unchanged. Two trace lines go with it, one from
    // Initialize and one from the loader beneath it.
    EXPECT_EQ(k.initialize(c.get(), nullptr, &db), E_UNEXPECTED);
    EXPECT_TRUE(HasLineWith(traces.Lines(), k.loadFailed));
    EXPECT_TRUE(HasLineWith(traces.Lines(), k.dbFailed));
    EXPECT_EQ(k.lookUp(c.get(), Session(), 7, k.itemIid, &out), S_FALSE);
    db.fail = S_OK;
    ATL::CComBSTR connection(u"first");
    EXPECT_EQ(k.initialize(c.get(), connection, &db), S_OK);
    // A second Initialize keeps the first load.
    CRefDatabase other;
    // Succeeds without asking the new database, because the collection is already loaded.
    EXPECT_EQ(k.initialize(c.get(), nullptr, &other), S_OK);
    EXPECT_EQ(other.calls, 0);
    // The failed load and the retry. The count is read before any look-up misses, since a miss can
    // ask the database again.
    EXPECT_EQ(db.calls, 2);

    // Look-up: the first of two equal ids, an id of 2^31 or more as its negative twin.
    ATL::CComPtr<IUnknown> seven;
    EXPECT_EQ(k.lookUp(c.get(), Session(), 7, IID_IUnknown, reinterpret_cast<void**>(&seven)), S_OK);
    // Id 7 is in the rows twice; the row loaded first is kept and "second seven" is dropped.
    EXPECT_EQ(k.description(seven), "seven");
    ATL::CComPtr<IUnknown> again;
    EXPECT_EQ(k.lookUp(c.get(), Session(), 7, k.itemIid, reinterpret_cast<void**>(&again)), S_OK);
    EXPECT_TRUE(again.IsEqualObject(seven));  // one item object per id
    ATL::CComPtr<IUnknown> high;
    // Ids travel as signed LONG values, so 0x80000001 is asked for as -2147483647.
    EXPECT_EQ(k.lookUp(c.get(), Session(), static_cast<LONG>(0x80000001u), IID_IUnknown,
                       reinterpret_cast<void**>(&high)),
              S_OK);
    EXPECT_EQ(k.description(high), "high");
    // Id 3 is in no row. A missing item is S_FALSE and not an error.
    EXPECT_EQ(k.lookUp(c.get(), Session(), 3, k.itemIid, &out), S_FALSE);
    // An interface the item lacks: its failure and the retrieval text.
    EXPECT_EQ(k.lookUp(c.get(), Session(), 5, IID_IZekGEEnumX, &out), E_NOINTERFACE);
    ErrorText e = TakeErrorText();
    // The item was found and then failed to give the interface, so the error names the look-up
    // method and carries the id.
    EXPECT_EQ(e.source, k.lookUpSource);
    EXPECT_NE(e.description.find("with given ID 5."), std::string::npos);
    ATL::CComPtr<IConnectionPointContainer> container;
    EXPECT_EQ(k.lookUp(c.get(), Session(), 5, IID_IConnectionPointContainer, reinterpret_cast<void**>(&container)),
              S_OK);

    // Enumeration in ascending (signed) id order; the empty text is an empty BSTR.
    ATL::CComPtr<IZekGEEnumX> e1;
    ASSERT_EQ(k.enumerate(c.get(), Session(), IID_IZekGEEnumX, reinterpret_cast<void**>(&e1)), S_OK);
    // By signed id the order is -2147483647, 2, 5, 7. The high id comes first, and the duplicate 7
    // appears once.
    EXPECT_EQ(Walk(e1, k), (std::vector<std::string>{"high", "", "five", "seven"}));

    // Deleting the collection tells the live enumerator.
    seven.Release();
    again.Release();
    high.Release();
    container.Release();
    // Deletes the collection while e1 still holds a reference to its enumerator, so the call below
    // comes after the data is gone.
    c.reset();
    IUnknown* item = nullptr;
    EXPECT_EQ(e1->NextOne(IID_IUnknown, &item, nullptr), E_ABORT);
  }
}

TEST_F(RefData, AnEmptyAnswerInitialisesAnEmptyCollection) {
  for (const Kind& k : Kinds()) {
    SCOPED_TRACE(k.name);
    db.rows.clear();
    auto c = k.make();
    // A load with no rows still counts as loaded. The enumeration that follows answers S_OK with
    // nothing in it, where an uninitialised collection would answer S_FALSE.
    EXPECT_EQ(k.initialize(c.get(), nullptr, &db), S_OK);
    ATL::CComPtr<IZekGEEnumX> e;
    ASSERT_EQ(k.enumerate(c.get(), Session(), IID_IZekGEEnumX, reinterpret_cast<void**>(&e)), S_OK);
    EXPECT_TRUE(Walk(e, k).empty());
  }
}

TEST_F(RefData, ItemGetters) {
  tagVyKProcedureType* record = MakeRecords<tagVyKProcedureType>({{4, u"", u"Chest"}});
  ATL::CComObject<CVyKSalProcedureTypeInfo>* item = nullptr;
  // CreateInstance hands out an object with no references yet; the smart pointer on the next line
  // takes the first one and later destroys the item.
  ASSERT_EQ(ATL::CComObject<CVyKSalProcedureTypeInfo>::CreateInstance(&item), S_OK);
  ATL::CComPtr<IVyKSalProcedureTypeInfo> p(item);
  // Not initialised (a client-made item): S_FALSE with 0 or null.
  LONG n = 9;
  // Another non-null marker: an uninitialised getter has to clear the output to null, not leave it
  // as it was.
  BSTR b = reinterpret_cast<BSTR>(1);
  EXPECT_EQ(p->GetStatus(&n), S_FALSE);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(p->GetCode(&b), S_FALSE);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(p->GetCode(nullptr), E_INVALIDARG);
  ErrorText e = TakeErrorText();
  EXPECT_EQ(e.source, "CVyKSalProcedureTypeInfo::GetCode");
  EXPECT_EQ(e.description, "Invalid argument.");

  item->Initialize(record);
  // The record changes between two calls to Initialize. The status must stay 5, from id 4 plus 1:
  // the item keeps its own copy, and the second call does nothing.
  record[0].nStatus_ = 99;  // a copy, made once
  item->Initialize(record);
  EXPECT_EQ(p->GetProcedureTypeId(&n), S_OK);
  EXPECT_EQ(n, 4);
  EXPECT_EQ(p->GetStatus(&n), S_OK);
  EXPECT_EQ(n, 5);
  EXPECT_EQ(p->GetPriorityOrder(&n), S_OK);
  EXPECT_EQ(n, 6);
  EXPECT_EQ(p->GetCode(&b), S_OK);
  // Once initialised, an empty code is a real BSTR of length 0. Null was the answer before
  // initialisation, so callers can tell the two apart.
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(::SysStringLen(b), 0u);
  ::SysFreeString(b);
  EXPECT_EQ(p->GetDescription(&b), S_OK);
  EXPECT_EQ(Text(b), "Chest");
  ::SysFreeString(b);
  ATL::CComQIPtr<ISupportErrorInfo> support(p);
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IVyKSalProcedureTypeInfo), S_OK);
  // Error information is promised for the item's own interface and not for that of another kind.
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IVyKSalBodyPartInfo), S_FALSE);
  ::CoTaskMemFree(record);
}

TEST_F(RefData, ProcedureTypesByDescription) {
  // Code units, no case folding; equal descriptions keep the load order.
  db.rows = {{1, u"1", u"b"}, {2, u"2", u"B"}, {3, u"3", u"a"}, {4, u"4", u"a"}, {5, u"5", u""}, {6, u"6", u"ab"}};
  CComObjectNoDelete<CVyKSalProcedureTypeCollection> c;
  ATL::CComPtr<IZekGEEnumX> e;
  // Order 0 is invalid, but an unloaded collection answers S_FALSE first. The same order gives
  // E_INVALIDARG further down, after the load.
  EXPECT_EQ(c.EnumProcedureTypes(Session(), 0, IID_IZekGEEnumX, reinterpret_cast<void**>(&e)), S_FALSE);
  ASSERT_EQ(c.Initialize(nullptr, &db), S_OK);
  ASSERT_EQ(c.EnumProcedureTypes(Session(), 2, IID_IZekGEEnumX, reinterpret_cast<void**>(&e)), S_OK);
  std::vector<LONG> ids;
  for (;;) {
    // Declared inside the loop, so each round starts with an empty smart pointer; CComPtr's
    // address-of operator expects one.
    ATL::CComPtr<IVyKSalProcedureTypeInfo> item;
    if (e->NextOne(IID_IVyKSalProcedureTypeInfo, reinterpret_cast<IUnknown**>(&item), nullptr) != S_OK) break;
    LONG id = 0;
    item->GetProcedureTypeId(&id);
    ids.push_back(id);
  }
  // The empty text sorts first, then "B" because capitals have lower code units than small
  // letters, then "a" twice in load order (3 before 4), then "ab" and "b".
  EXPECT_EQ(ids, (std::vector<LONG>{5, 2, 3, 4, 6, 1}));
  // The values on both sides of the valid orders 1 and 2, and a negative one.
  for (LONG order : {0, 3, -1}) {
    ATL::CComPtr<IZekGEEnumX> none;
    EXPECT_EQ(c.EnumProcedureTypes(Session(), order, IID_IZekGEEnumX, reinterpret_cast<void**>(&none)), E_INVALIDARG);
    EXPECT_EQ(TakeErrorText().description, "Unknown sort order requested for Proc. Type. Enumerator.");
  }
}

TEST_F(RefData, ClientMadeObjectsAnswerSFalse) {
  ATL::CComPtr<IVyKSalBodyPartCollection> c;
  // Made the way a client makes one, by plain creation with no call to Initialize. The methods
  // must then answer S_FALSE and not fail.
  ASSERT_EQ(CVyKSalBodyPartCollection::CreateInstance(&c), S_OK);
  ATL::CComPtr<IUnknown> item;
  EXPECT_EQ(c->GetBodyPartWithId(Session(), 1, IID_IUnknown, reinterpret_cast<void**>(&item)), S_FALSE);
  ATL::CComPtr<IUnknown> e;
  EXPECT_EQ(c->EnumBodyParts(Session(), IID_IZekGEEnumX, reinterpret_cast<void**>(&e)), S_FALSE);
  // The third methods of the other kinds.
  ATL::CComPtr<IVyKSalContextCollection> contexts;
  ATL::CComPtr<IVyKSalDiagnosisCollection> diagnoses;
  ATL::CComPtr<IVyKSalFacilityCollection> facilities;
  ATL::CComPtr<IVyKSalSourceCollection> sources;
  ASSERT_EQ(CVyKSalContextCollection::CreateInstance(&contexts), S_OK);
  ASSERT_EQ(CVyKSalDiagnosisCollection::CreateInstance(&diagnoses), S_OK);
  ASSERT_EQ(CVyKSalFacilityCollection::CreateInstance(&facilities), S_OK);
  ASSERT_EQ(CVyKSalSourceCollection::CreateInstance(&sources), S_OK);
  ATL::CComPtr<IVyKSalSourceInfo> source;
  ASSERT_EQ(CVyKSalSourceInfo::CreateInstance(&source), S_OK);
  EXPECT_EQ(contexts->GetContextWithSource(Session(), source, 1, IID_IUnknown, reinterpret_cast<void**>(&item)),
            S_FALSE);
  ATL::CComPtr<IVyKSalDiagnosisInfo> diagnosis;
  // S_FALSE here too: without initialisation no diagnosis is created, and the output stays empty.
  EXPECT_EQ(diagnoses->CreateNewDiagnosis(Session(), nullptr, &diagnosis), S_FALSE);
  ATL::CComBSTR code(u"A");
  EXPECT_EQ(facilities->GetFacilityWithFacilityCode(Session(), code, IID_IUnknown, reinterpret_cast<void**>(&item)),
            S_FALSE);
  EXPECT_EQ(sources->GetSourceWithSourceCode(Session(), code, IID_IUnknown, reinterpret_cast<void**>(&item)), S_FALSE);
  // None of the calls above may have left an item behind in the shared output pointer.
  EXPECT_EQ(item, nullptr);
  // A client-made source item answers S_FALSE and 0: the context kinds read nothing.
  LONG id = 9;
  EXPECT_EQ(source->GetQueryContextId(&id), S_FALSE);
  EXPECT_EQ(id, 0);
}

}  // namespace

namespace {

// A getter of some item, its answer as text.
struct Getter {
  const char* name;
  // Calls the getter on an item, writes the answer as text and returns the getter's result.
  std::function<HRESULT(IUnknown*, std::string&)> call;
  std::string expected;
};

// Wraps a getter of any interface and output type so that all of them share one signature. The
// types are deduced from the member pointer, which lets the tables below name just the getter.
template <class Itf, class Out>
std::function<HRESULT(IUnknown*, std::string&)> Read(HRESULT (STDMETHODCALLTYPE Itf::*getter)(Out*)) {
  return [getter](IUnknown* item, std::string& text) {
    ATL::CComQIPtr<Itf> p(item);
    Out value{};
    // Uses the raw pointer inside the smart pointer, because CComQIPtr offers no ->* operator for
    // member pointers.
    HRESULT hr = (p.p->*getter)(&value);
    if constexpr (std::is_same_v<Out, BSTR>) {
      // Quotes mark a real string, so an empty BSTR reads '' and a null one reads <null>. Without
      // them the two would look the same in a comparison.
      text = value == nullptr ? "<null>" : "'" + Text(value) + "'";
      ::SysFreeString(value);
    } else {
      // Ids, flags and enumeration values are all compared as signed decimal numbers, which is how
      // visibility shows as -1.
      text = std::to_string(static_cast<LONG>(value));
    }
    return hr;
  };
}

// An item of class `Item` initialised from one row.
template <class Item, class Record>
ATL::CComPtr<IUnknown> MakeItem(const Row& row) {
  ATL::CComObject<Item>* item = nullptr;
  ATL::CComObject<Item>::CreateInstance(&item);
  // The first reference is taken through one named base, since the conversion from the item
  // straight to IUnknown would be ambiguous.
  ATL::CComPtr<IUnknown> p(static_cast<ISupportErrorInfo*>(item));
  Record* record = MakeRecords<Record>({row});
  // The item copies what it needs, so the record can be freed straight after.
  item->Initialize(record);
  ::CoTaskMemFree(record);
  return p;
}

}  // namespace

TEST_F(RefData, EveryGetterAnswersItsField) {
  // Expected values follow from id 9 and the Fill overloads, for example 9 + 100 = 109 for a
  // diagnosis's parent and "AE_" plus "C9" for a source's title.
  const Row row{9, u"C9", u""};  // the empty text comes back as an empty BSTR
  struct ItemCase {
    ATL::CComPtr<IUnknown> item;
    std::vector<Getter> getters;
  };
  // The order matters at the end of the test, which picks out one item and one getter by index.
  std::vector<ItemCase> cases;
  cases.push_back({MakeItem<CVyKSalContextInfo, tagVyKContext>(row),
                   {{"GetContextId", Read(&IVyKSalContextInfo::GetContextId), "9"},
                    {"GetCode", Read(&IVyKSalContextInfo::GetCode), "'C9'"},
                    {"GetName", Read(&IVyKSalContextInfo::GetName), "''"},
                    {"GetVisible", Read(&IVyKSalContextInfo::GetVisible), "-1"}}});
  cases.push_back({MakeItem<CVyKSalDiagnosisInfo, tagVyKDiagnosis>(row),
                   {{"GetDiagnosisId", Read(&IVyKSalDiagnosisInfo::GetDiagnosisId), "9"},
                    {"GetDescription", Read(&IVyKSalDiagnosisInfo::GetDescription), "''"},
                    {"GetStatus", Read(&IVyKSalDiagnosisInfo::GetStatus), "1"},
                    {"GetPriorityOrder", Read(&IVyKSalDiagnosisInfo::GetPriorityOrder), "3"},
                    {"GetParentId", Read(&IVyKSalDiagnosisInfo::GetParentId), "109"},
                    {"GetProcedureTypeId", Read(&IVyKSalDiagnosisInfo::GetProcedureTypeId), "209"}}});
  cases.push_back({MakeItem<CVyKSalFacilityInfo, tagVyKFacility>(row),
                   {{"GetFacilityId", Read(&IVyKSalFacilityInfo::GetFacilityId), "9"},
                    {"GetCode", Read(&IVyKSalFacilityInfo::GetCode), "'C9'"},
                    {"GetDescription", Read(&IVyKSalFacilityInfo::GetDescription), "''"}}});
  cases.push_back({MakeItem<CVyKSalSourceInfo, tagVyKSource>(row),
                   {{"GetSourceId", Read(&IVyKSalSourceInfo::GetSourceId), "9"},
                    {"GetCode", Read(&IVyKSalSourceInfo::GetCode), "'C9'"},
                    {"GetDescription", Read(&IVyKSalSourceInfo::GetDescription), "''"},
                    {"GetFacilityId", Read(&IVyKSalSourceInfo::GetFacilityId), "10"},
                    {"GetAETitle", Read(&IVyKSalSourceInfo::GetAETitle), "'AE_C9'"},
                    {"GetQueryContextId", Read(&IVyKSalSourceInfo::GetQueryContextId), "11"},
                    {"GetAccessorContextId", Read(&IVyKSalSourceInfo::GetAccessorContextId), "12"},
                    {"GetPatientLocationId", Read(&IVyKSalSourceInfo::GetPatientLocationId), "13"}}});
  cases.push_back({MakeItem<CVyKSalBodyPartInfo, tagVyKBodyPart>(row),
                   {{"GetBodyPartId", Read(&IVyKSalBodyPartInfo::GetBodyPartId), "9"},
                    {"GetCode", Read(&IVyKSalBodyPartInfo::GetCode), "'C9'"},
                    {"GetDescription", Read(&IVyKSalBodyPartInfo::GetDescription), "''"}}});
  // Every getter must answer S_OK, also for the empty texts, as these items are initialised.
  for (const ItemCase& c : cases) {
    for (const Getter& g : c.getters) {
      SCOPED_TRACE(g.name);
      std::string text;
      EXPECT_EQ(g.call(c.item, text), S_OK);
      EXPECT_EQ(text, g.expected);
    }
  }
  // A text that cannot be made.
  zek::testing::ComAllocFailureScope scope;
  // Set after the items are built, so the BSTR that fails is the one the getter makes for its
  // caller.
  zek::testing::FailAllComAllocs(zek::testing::kBstrAlloc);
  std::string text;
  // Item 3 is the source and its getter 4 is GetAETitle. Moving entries in the tables above
  // changes what is tested here.
  EXPECT_EQ(cases[3].getters[4].call(cases[3].item, text), E_OUTOFMEMORY);
  EXPECT_EQ(text, "<null>");
}

namespace {

// A back end whose CreateNewDiagnosis fills the record as told.
class FakeBackendDb : public MockVyKSalBackendDb {
 public:
  FakeBackendDb() {
    // Installed as the default action, so a test steers it through the fields below and needs no
    // expectation of its own.
    ON_CALL(*this, CreateNewDiagnosis)
        .WillByDefault([this](tagEVyKBSDiagnosisStatus status, LONG priority, BSTR description, tagVyKDiagnosis* out) {
          // Noted before the failure check, so a refused call is visible to the test as well. A
          // null description is stored as "<null>" to keep it apart from an empty one.
          seen.push_back({status, priority, description ? Text(description) : "<null>"});
          if (FAILED(fail)) return fail;
          // With nextId 0 the call succeeds but leaves the record as it came in, so the collection
          // sees the values it put there itself.
          if (nextId != 0) {
            out->pkDiagnosisId_ = nextId;
            out->eStatus_ = status;
            // SetText adds no terminator; this relies on the record arriving zeroed.
            if (description) SetText(out->wsDescription_, description);
          }
          return S_OK;
        });
  }
  struct Call {
    int status;
    LONG priority;
    std::string description;
  };
  std::vector<Call> seen;
  // Not advanced by a call: creating twice without changing it returns the same id twice.
  ULONG nextId = 0;
  HRESULT fail = S_OK;
};

LONG IdOf(IVyKSalDiagnosisInfo* d) {
  // Starts at -1, so a getter that writes nothing cannot pass for one that answers 0.
  LONG id = -1;
  d->GetDiagnosisId(&id);
  return id;
}

}  // namespace

TEST_F(RefData, Diagnoses) {
  ::testing::NiceMock<FakeBackendDb> backend;
  db.rows = {{4, u"", u"four"}};

  // Loading asks for the active diagnoses only.
  {
    // A collection of its own, in its own scope, because the rest of the test needs one that never
    // ran this load.
    CComObjectNoDelete<CVyKSalDiagnosisCollection> c;
    ASSERT_EQ(c.Initialize(nullptr, &db, &backend), S_OK);
    EXPECT_EQ(db.askedStatus, eDiagnosisActive);
    ATL::CComPtr<IUnknown> four;
    EXPECT_EQ(c.GetDiagnosisWithId(Session(), 4, IID_IUnknown, reinterpret_cast<void**>(&four)), S_OK);
  }

  // Before initialisation, then empty (the entry setting other than 1).
  CComObjectNoDelete<CVyKSalDiagnosisCollection> c;
  ATL::CComPtr<IVyKSalDiagnosisInfo> d;  // items go with their collection
  EXPECT_EQ(c.CreateNewDiagnosis(Session(), nullptr, &d), S_FALSE);
  EXPECT_EQ(d, nullptr);
  EXPECT_EQ(c.CreateNewDiagnosis(nullptr, nullptr, &d), E_POINTER);
  EXPECT_EQ(TakeErrorText().description, "oppDiagnosis and ipSession cannot be NULL");
  // Neither the uninitialised call nor the one without a session got as far as the back end.
  EXPECT_TRUE(backend.seen.empty());
  EXPECT_EQ(c.InitializeEmpty(nullptr, nullptr, &backend), E_INVALIDARG);
  db.calls = 0;
  // Marks the collection as initialised without reading the database. The full Initialize below
  // then succeeds and loads nothing, as the call count of 0 shows.
  ASSERT_EQ(c.InitializeEmpty(nullptr, &db, &backend), S_OK);
  EXPECT_EQ(c.Initialize(nullptr, &db, &backend), S_OK);  // the first initialisation wins
  EXPECT_EQ(db.calls, 0);
  ATL::CComPtr<IZekGEEnumX> e;
  ASSERT_EQ(c.EnumDiagnosis(Session(), IID_IZekGEEnumX, reinterpret_cast<void**>(&e)), S_OK);
  LONG count = -1, changes = 0;
  EXPECT_EQ(e->GetCount(&count, &changes), S_FALSE);  // nothing to count
  EXPECT_EQ(count, 0);
  ATL::CComPtr<IUnknown> none;
  // Id 4 is in the database's rows, yet this collection does not hold it: it was started empty,
  // and a look-up that misses here answers S_FALSE.
  EXPECT_EQ(c.GetDiagnosisWithId(Session(), 4, IID_IUnknown, reinterpret_cast<void**>(&none)), S_FALSE);

  // A new diagnosis: an active one with priority 0 and the description as given.
  backend.nextId = 12;
  // The back end supplies the id. The collection makes an item from the returned record and keeps
  // it, so a later look-up by id finds the same object.
  ASSERT_EQ(c.CreateNewDiagnosis(Session(), ATL::CComBSTR(u"Fracture"), &d), S_OK);
  EXPECT_EQ(IdOf(d), 12);
  ATL::CComPtr<IVyKSalDiagnosisInfo> found;
  EXPECT_EQ(c.GetDiagnosisWithId(Session(), 12, IID_IVyKSalDiagnosisInfo, reinterpret_cast<void**>(&found)), S_OK);
  EXPECT_TRUE(found.IsEqualObject(d));
  LONG later = 0;
  // The enumerator was handed out before the item was added. It now has something to count and
  // reports a different change number, so a client can notice that its view has moved.
  EXPECT_EQ(e->GetCount(&count, &later), S_OK);  // the live enumerator counts the change
  EXPECT_NE(later, changes);
  ASSERT_EQ(backend.seen.size(), 1u);
  EXPECT_EQ(backend.seen[0].status, eDiagnosisActive);
  EXPECT_EQ(backend.seen[0].priority, 0);
  EXPECT_EQ(backend.seen[0].description, "Fracture");

  // An id already held (a back end that leaves the record as it is answers 0
  // each time): the caller gets the held item, nothing is added.
  backend.nextId = 0;
  ATL::CComPtr<IVyKSalDiagnosisInfo> first, second;
  // The untouched record has id 0 and becomes an item like any other. The second call gets id 0
  // again, which is then already held.
  ASSERT_EQ(c.CreateNewDiagnosis(Session(), nullptr, &first), S_OK);
  ASSERT_EQ(c.CreateNewDiagnosis(Session(), nullptr, &second), S_OK);
  EXPECT_EQ(backend.seen.back().description, "<null>");  // a null description passes on
  EXPECT_TRUE(first.IsEqualObject(second));
  EXPECT_EQ(IdOf(first), 0);
  tagEVyKBSDiagnosisStatus status = eDiagnosisActive;
  EXPECT_EQ(first->GetStatus(&status), S_OK);
  // The active status was asked for, but the back end never wrote it. The item shows what the
  // record came back with, not what was requested.
  EXPECT_EQ(status, eDiagnosisInActive);
  // The pointer is emptied before it is filled again, since CComPtr's address-of operator expects
  // no held reference.
  e.Release();
  ASSERT_EQ(c.EnumDiagnosis(Session(), IID_IZekGEEnumX, reinterpret_cast<void**>(&e)), S_OK);
  EXPECT_EQ(e->GetCount(&count, nullptr), S_OK);
  // Ids 12 and 0. The second creation with id 0 added nothing.
  EXPECT_EQ(count, 2);

  // A failing back end: its HRESULT and the text with it in hex.
  backend.fail = E_ACCESSDENIED;
  ATL::CComPtr<IVyKSalDiagnosisInfo> failed;
  EXPECT_EQ(c.CreateNewDiagnosis(Session(), nullptr, &failed), E_ACCESSDENIED);
  ErrorText err = TakeErrorText();
  EXPECT_EQ(err.source, "CVyKSalDiagnosisCollection::CreateNewDiagnosis");
  // The last number is E_ACCESSDENIED printed in hex.
  EXPECT_EQ(err.description,
            "Failed to retrieve new diagnosis from the database. Call to VykBackendDb method CreateNewDiagnosis failed "
            "with hr 80070005.");
  EXPECT_EQ(failed, nullptr);

  // No back end at all.
  CComObjectNoDelete<CVyKSalDiagnosisCollection> without;
  // A missing back end does not stop initialisation; it shows when a diagnosis is to be created,
  // as E_FAIL with a text of its own.
  ASSERT_EQ(without.InitializeEmpty(nullptr, &db, nullptr), S_OK);
  EXPECT_EQ(without.CreateNewDiagnosis(Session(), nullptr, &failed), E_FAIL);
  EXPECT_EQ(TakeErrorText().description, "Failed to create new diagnosis. An unknown error occurred.");
}

TEST_F(RefData, LookUpByCode) {
  // Codes that differ only in case: the first loaded wins; an empty code is
  // reachable by id only.
  db.rows = {{1, u"Main", u"first"}, {2, u"MAIN", u"second"}, {3, u"", u"no code"}, {4, u"Ärzte", u"umlaut"}};
  // Facilities and sources name their look-up by code differently. This gives both one signature,
  // so the same cases run over the two.
  struct CodedKind {
    const char* name;
    std::unique_ptr<IUnknown, void (*)(IUnknown*)> collection;
    std::function<HRESULT(IUnknown*, IVyKSalSession*, BSTR, REFIID, void**)> byCode;
    std::string nullText;
  };
  CodedKind kinds[] = {
      {"facilities", MakeOwned<CVyKSalFacilityCollection>(),
       [](IUnknown* c, IVyKSalSession* s, BSTR code, REFIID iid, void** out) {
         return As<CVyKSalFacilityCollection>(c)->GetFacilityWithFacilityCode(s, code, iid, out);
       },
       "oppFacility and ipSession cannot be NULL"},
      {"sources", MakeOwned<CVyKSalSourceCollection>(),
       [](IUnknown* c, IVyKSalSession* s, BSTR code, REFIID iid, void** out) {
         return As<CVyKSalSourceCollection>(c)->GetSourceWithSourceCode(s, code, iid, out);
       },
       "oppSource and ipSession cannot be NULL"},
  };
  // Indexes 0 and 1 follow the order of the array above; As would cast to the wrong class if the
  // entries were swapped.
  ASSERT_EQ(As<CVyKSalFacilityCollection>(kinds[0].collection.get())->Initialize(nullptr, &db), S_OK);
  ASSERT_EQ(As<CVyKSalSourceCollection>(kinds[1].collection.get())->Initialize(nullptr, &db), S_OK);
  for (CodedKind& k : kinds) {
    SCOPED_TRACE(k.name);
    IUnknown* c = k.collection.get();
    struct Case {
      const char16_t* code;  // null: a null BSTR
      HRESULT expected;
      std::string description;
    };
    // Case is ignored beyond ASCII too, as "äRZTE" finds "Ärzte". Otherwise the whole code must
    // match: the prefix "mai" and "Main " with a space behind it find nothing. An empty code finds
    // nothing although row 3 has one.
    const Case cases[] = {{u"main", S_OK, "first"},   {u"MAIN", S_OK, "first"},  {u"mAiN", S_OK, "first"},
                          {u"äRZTE", S_OK, "umlaut"}, {u"mai", S_FALSE, ""},     {u"", S_FALSE, ""},
                          {nullptr, S_FALSE, ""},     {u"Main ", S_FALSE, ""}};
    for (const Case& t : cases) {
      ATL::CComBSTR code(t.code);
      ATL::CComPtr<IUnknown> item;
      EXPECT_EQ(k.byCode(c, Session(), code, IID_IUnknown, reinterpret_cast<void**>(&item)), t.expected);
      if (t.expected == S_OK) {
        // Picks the facility or source entry of Kinds() by the first letter of the name, to read
        // the item through its own interface.
        EXPECT_EQ(Kinds()[k.name[0] == 'f' ? 4 : 5].description(item), t.description);
      } else {
        EXPECT_EQ(item, nullptr);
      }
    }
    void* out = nullptr;
    EXPECT_EQ(k.byCode(c, nullptr, ATL::CComBSTR(u"main"), IID_IUnknown, &out), E_POINTER);
    EXPECT_EQ(TakeErrorText().description, k.nullText);
    EXPECT_EQ(k.byCode(c, Session(), ATL::CComBSTR(u"main"), IID_IZekGEEnumX, &out), E_NOINTERFACE);
    // The look-up went by code, but the error gives the id of the item found: "main" leads to row
    // 1.
    EXPECT_NE(TakeErrorText().description.find("with given ID 1."), std::string::npos);
  }
  // Not initialised: S_FALSE.
  CComObjectNoDelete<CVyKSalFacilityCollection> fresh;
  ATL::CComPtr<IUnknown> item;
  EXPECT_EQ(fresh.GetFacilityWithFacilityCode(Session(), ATL::CComBSTR(u"main"), IID_IUnknown,
                                              reinterpret_cast<void**>(&item)),
            S_FALSE);
}

TEST_F(RefData, ACodeThatCannotBeCopiedEndsTheLoad) {
  db.rows = {{1, u"A", u"a"}, {2, u"B", u"b"}};
  CComObjectNoDelete<CVyKSalSourceCollection> c;
  {
    zek::testing::ComAllocFailureScope scope;
    // With one BSTR made for each code, the first row's succeeds and the second row's fails.
    zek::testing::FailNthComAlloc(2, zek::testing::kBstrAlloc);  // the second code
    EXPECT_EQ(c.Initialize(nullptr, &db), E_FAIL);
  }
  EXPECT_TRUE(HasLineWith(traces.Lines(), "CVyKSalSourceCollection::GetAllSourcesFromDb: Unable to Source info from "
                                          "database: Unknown Error."));
  ATL::CComPtr<IUnknown> item;
  // Row 1 had been read before the load broke off, but a collection whose load failed stays
  // uninitialised and gives out nothing.
  EXPECT_EQ(c.GetSourceWithId(Session(), 1, IID_IUnknown, reinterpret_cast<void**>(&item)), S_FALSE);
  // The item whose code could not be copied did not stay: a retry loads it
  // with its code, so both codes are found.
  ASSERT_EQ(c.Initialize(nullptr, &db), S_OK);
  // Both codes are asked for in lower case while the rows have capitals, so they must be in the
  // index that ignores case.
  for (const char16_t* code : {u"a", u"b"}) {
    item.Release();
    EXPECT_EQ(c.GetSourceWithSourceCode(Session(), ATL::CComBSTR(code), IID_IUnknown, reinterpret_cast<void**>(&item)),
              S_OK);
  }
}

TEST_F(RefData, ContextOfASource) {
  db.rows = {{5, u"Q", u"query"}, {6, u"A", u"accessor"}};
  CComObjectNoDelete<CVyKSalContextCollection> c;
  ::testing::NiceMock<MockVyKSalSourceInfo> source;
  // The comma expression stores the id first and then returns S_OK.
  ON_CALL(source, GetQueryContextId).WillByDefault([](LONG* id) { return *id = 5, S_OK; });
  ON_CALL(source, GetAccessorContextId).WillByDefault([](LONG* id) { return *id = 6, S_OK; });
  ATL::CComPtr<IUnknown> context;
  // The source could answer, but the collection is not loaded yet, so the result is S_FALSE.
  EXPECT_EQ(c.GetContextWithSource(Session(), &source, 1, IID_IUnknown, reinterpret_cast<void**>(&context)), S_FALSE);
  ASSERT_EQ(c.Initialize(nullptr, &db), S_OK);
  const Kind contexts = Kinds()[2];
  struct Case {
    LONG kind;
    HRESULT expected;
    std::string name;
  };
  // Kind 1 goes by the source's query context (5) and kind 2 by its accessor context (6). Any
  // other kind is answered with S_FALSE and no error.
  for (const Case& t : {Case{0, S_FALSE, ""}, Case{1, S_OK, "query"}, Case{2, S_OK, "accessor"}, Case{3, S_FALSE, ""}}) {
    SCOPED_TRACE(t.kind);
    context.Release();
    EXPECT_EQ(c.GetContextWithSource(Session(), &source, t.kind, IID_IUnknown, reinterpret_cast<void**>(&context)),
              t.expected);
    if (t.expected == S_OK) {
      EXPECT_EQ(contexts.description(context), t.name);
    }
  }
  // A query context the collection does not hold.
  ON_CALL(source, GetQueryContextId).WillByDefault([](LONG* id) { return *id = 77, S_OK; });
  context.Release();
  EXPECT_EQ(c.GetContextWithSource(Session(), &source, 1, IID_IUnknown, reinterpret_cast<void**>(&context)), S_FALSE);
  EXPECT_EQ(context, nullptr);
  // A failing source item: its failure and the query-context text, for both kinds.
  ON_CALL(source, GetQueryContextId).WillByDefault([](LONG*) { return E_ACCESSDENIED; });
  ON_CALL(source, GetAccessorContextId).WillByDefault([](LONG*) { return E_UNEXPECTED; });
  // Different codes for the two getters prove that each kind passes on the failure of the getter
  // it used, though the error text is the same.
  for (auto [kind, hr] : {std::pair{1, E_ACCESSDENIED}, std::pair{2, E_UNEXPECTED}}) {
    EXPECT_EQ(c.GetContextWithSource(Session(), &source, kind, IID_IUnknown, reinterpret_cast<void**>(&context)), hr);
    ErrorText e = TakeErrorText();
    EXPECT_EQ(e.source, "CVyKSalContextCollection::GetContextWithSource");
    EXPECT_EQ(e.description, "Failed to retrieve Context. Unable to retrieve Query Context Id from source info.");
  }
  EXPECT_EQ(c.GetContextWithSource(Session(), nullptr, 1, IID_IUnknown, reinterpret_cast<void**>(&context)), E_POINTER);
  EXPECT_EQ(TakeErrorText().description, "oppContext,ipSourceInfo and ipSession cannot be NULL");
}


// A disc's reference lists are made from its studies' files, and the store
// answers them without a study it judged unreadable, then holds it again once
// it reads. A collection read meanwhile must not answer "no such item" for an
// id the database holds now: the study that reads again would be shown, and
// exported, without its procedure types, body parts, facility or source.
TEST_F(RefData, AnIdTheDatabaseHoldsNowIsNotAnsweredMissing) {
  for (const Kind& k : Kinds()) {
    if (std::string(k.name) == "contexts") continue;  // a disc's contexts are fixed, never from its studies
    SCOPED_TRACE(k.name);
    // The collection loads this list and from then on has its own copy of it. Changing the rows
    // below plays a database that moved on without telling it.
    db.rows = {{1, u"ONE", u"One"}};  // the list while study B is left out
    auto c = k.make();
    ASSERT_EQ(k.initialize(c.get(), nullptr, &db), S_OK);
    db.rows = {{1, u"ONE", u"One"}, {10, u"TEN", u"Ten"}};  // study B reads again
    ATL::CComPtr<IUnknown> item;
    const HRESULT hr = k.lookUp(c.get(), Session(), 10, k.itemIid, reinterpret_cast<void**>(&item));
    // Two outcomes are accepted: the item, or a failure the caller can see. S_FALSE is not,
    // because it claims that the item does not exist.
    EXPECT_NE(hr, S_FALSE) << "answered no item 10 while the database holds it";
    if (hr == S_OK) {
      ASSERT_NE(item, nullptr);
      EXPECT_EQ(k.description(item), "Ten");
    }
    // An id nobody holds stays no failure.
    ATL::CComPtr<IUnknown> none;
    // The other side of the rule: when the database does not hold the id either, the answer must
    // remain S_FALSE and not turn into an error.
    EXPECT_EQ(k.lookUp(c.get(), Session(), 77, k.itemIid, reinterpret_cast<void**>(&none)), S_FALSE);
    EXPECT_EQ(none, nullptr);
  }
}

namespace {

// Sets the pause between two reloads for misses for one test.
struct ReloadPause {
  // The pause is set through a free function and so reaches beyond one collection. The destructor
  // passes -1, so that a test's value does not stay set for the tests after it.
  explicit ReloadPause(std::chrono::milliseconds pause) { SetKalvornRefDataReloadPauseForTesting(pause); }
  ~ReloadPause() { SetKalvornRefDataReloadPauseForTesting(std::chrono::milliseconds(-1)); }
  // Changes the pause in the middle of a test, as when the waiting time is meant to have run out;
  // the destructor still undoes it.
  void Set(std::chrono::milliseconds pause) { SetKalvornRefDataReloadPauseForTesting(pause); }
};

// The look-up by code of the two coded kinds, with their index in Kinds().
struct CodedLookUp {
  // Index into Kinds(), 4 for facilities and 5 for sources. It must follow any change of order
  // there.
  size_t kind;
  std::function<HRESULT(IUnknown*, BSTR, void**)> byCode;
};
std::vector<CodedLookUp> CodedLookUps() {
  return {{4,
           [](IUnknown* c, BSTR code, void** out) {
             return As<CVyKSalFacilityCollection>(c)->GetFacilityWithFacilityCode(Session(), code, IID_IUnknown, out);
           }},
          {5, [](IUnknown* c, BSTR code, void** out) {
             return As<CVyKSalSourceCollection>(c)->GetSourceWithSourceCode(Session(), code, IID_IUnknown, out);
           }}};
}

// Holds the body-part list while `hold` is set, as a disc read that hangs.
class CHeldDatabase : public CRefDatabase {
 public:
  // Callers are counted on the way in and out and wait in between. This lets a test freeze a
  // reload inside the database call and see who else gets stuck behind it.
  STDMETHOD(GetAllBodyParts)(BSTR b, LONG* count, tagVyKBodyPart** records) override {
    {
      std::unique_lock<std::mutex> lock(m);
      ++inside;
      // Keeps the highest number of callers seen at one time; 1 means that no two reloads
      // overlapped.
      most = std::max(most, inside);
      released.wait(lock, [&] { return !hold; });
    }
    // The mutex is released before the base class answers, so other threads can look at the
    // counters meanwhile.
    HRESULT hr = CRefDatabase::GetAllBodyParts(b, count, records);
    std::lock_guard<std::mutex> lock(m);
    --inside;
    return hr;
  }
  // Polls once a millisecond for up to 10000 rounds until a caller has arrived. It gives up with
  // false, so a reload that never starts fails the test and does not hang it.
  bool WaitInside() {
    for (int i = 0; i < 10000; ++i) {
      {
        std::lock_guard<std::mutex> lock(m);
        if (inside > 0) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // Clears the flag under the mutex and then wakes all waiters, so a thread just about to wait
  // cannot miss the change.
  void Let() {
    {
      std::lock_guard<std::mutex> lock(m);
      hold = false;
    }
    released.notify_all();
  }
  // Guards hold and the two counters once threads are running.
  std::mutex m;
  std::condition_variable released;
  bool hold = false;
  int inside = 0, most = 0;
};

}  // namespace

// The store fails its lists while a study is still being judged: a look-up that
// misses then cannot know the item is missing and fails with the list's error.
// A failed reload answers nothing, so the next miss asks again.
TEST_F(RefData, AMissWhoseReloadFailsFailsTheLookUp) {
  for (const Kind& k : Kinds()) {
    SCOPED_TRACE(k.name);
    db.rows = {{1, u"ONE", u"One"}};
    // The round before ended with the database working again, but each kind starts from a stated
    // condition and does not depend on that.
    db.fail = S_OK;
    auto c = k.make();
    ASSERT_EQ(k.initialize(c.get(), nullptr, &db), S_OK);
    db.rows = {{1, u"ONE", u"One"}, {10, u"TEN", u"Ten"}};
    // Set after the load, so it strikes the reload that the missing id 10 sets off.
    db.fail = E_ACCESSDENIED;
    void* out = reinterpret_cast<void*>(1);
    // The database's code is passed on and the output is cleared. Answering S_FALSE would claim an
    // absence that nobody could check.
    EXPECT_EQ(k.lookUp(c.get(), Session(), 10, k.itemIid, &out), E_ACCESSDENIED);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(TakeErrorText().source, k.lookUpSource);
    ATL::CComPtr<IUnknown> one;
    // A failed reload costs the collection nothing: items it held before are still found, even
    // while the database fails.
    EXPECT_EQ(k.lookUp(c.get(), Session(), 1, k.itemIid, reinterpret_cast<void**>(&one)), S_OK);
    db.fail = S_OK;
    ATL::CComPtr<IUnknown> ten;
    // No wait is needed after a failed reload; the very next miss goes to the database again and
    // finds the new row.
    EXPECT_EQ(k.lookUp(c.get(), Session(), 10, k.itemIid, reinterpret_cast<void**>(&ten)), S_OK);
    if (ten) {
      EXPECT_EQ(k.description(ten), "Ten");
    }
  }
}

// A study record may name any number of ids its disc's lists do not carry: the
// misses right after a reload are answered from it, and an id listed since is
// answered by the first miss after the pause.
TEST_F(RefData, MissesRightAfterAReloadAreAnsweredFromIt) {
  ReloadPause pause(std::chrono::hours(1));
  for (const Kind& k : Kinds()) {
    SCOPED_TRACE(k.name);
    // The round before left the pause at zero, so it is set back for each kind.
    pause.Set(std::chrono::hours(1));
    db.rows = {{1, u"ONE", u"One"}};
    auto c = k.make();
    ASSERT_EQ(k.initialize(c.get(), nullptr, &db), S_OK);
    // Taken after the load, so the difference counts reloads only.
    const int before = db.calls;
    int answered = 0;
    for (LONG id = 100; id < 1100; ++id) {
      void* out = nullptr;
      // Tallied and checked once after the loop, so a broken look-up gives one failure and not a
      // thousand.
      if (k.lookUp(c.get(), Session(), id, k.itemIid, &out) != S_FALSE || out != nullptr) ++answered;
    }
    EXPECT_EQ(answered, 0);
    // A thousand misses cost one call. The first one reloads although the load has just happened
    // and the pause is an hour, so the pause runs from the last reload and not from Initialize.
    EXPECT_EQ(db.calls - before, 1);
    db.rows.push_back({10, u"TEN", u"Ten"});
    // With no pause, the next miss may ask at once. It stands in for the hour having passed.
    pause.Set(std::chrono::milliseconds(0));
    ATL::CComPtr<IUnknown> ten;
    EXPECT_EQ(k.lookUp(c.get(), Session(), 10, k.itemIid, reinterpret_cast<void**>(&ten)), S_OK);
    EXPECT_EQ(db.calls - before, 2);
  }
}

// The look-up by code reads the list again at a miss as the look-up by id does,
// under the same failure rule and the same pause.
TEST_F(RefData, TheLookUpByCodeReloadsAsTheLookUpById) {
  ReloadPause pause(std::chrono::hours(1));
  for (const CodedLookUp& l : CodedLookUps()) {
    const Kind k = Kinds()[l.kind];
    SCOPED_TRACE(k.name);
    db.rows = {{1, u"ONE", u"One"}};
    auto c = k.make();
    ASSERT_EQ(k.initialize(c.get(), nullptr, &db), S_OK);
    db.rows = {{1, u"ONE", u"One"}, {10, u"TEN", u"Ten"}};
    db.fail = E_ACCESSDENIED;
    void* out = nullptr;
    // The code is asked for in lower case and is missing from the loaded list, so the call depends
    // on a reload that fails.
    EXPECT_EQ(l.byCode(c.get(), ATL::CComBSTR(u"ten"), &out), E_ACCESSDENIED);
    EXPECT_EQ(out, nullptr);
    db.fail = S_OK;
    ATL::CComPtr<IUnknown> ten;
    // Works despite the pause of an hour, because the failed reload before it did not start the
    // pause. This one succeeds and does.
    EXPECT_EQ(l.byCode(c.get(), ATL::CComBSTR(u"ten"), reinterpret_cast<void**>(&ten)), S_OK);
    if (ten) {
      EXPECT_EQ(k.description(ten), "Ten");
    }
    // From here on the last good reload is fresh. Three misses by code and three by id, in turns,
    // must not lead to a single call, so both look-ups share one pause.
    const int before = db.calls;
    for (const char16_t* code : {u"nine", u"eight", u"seven"}) {
      EXPECT_EQ(l.byCode(c.get(), ATL::CComBSTR(code), &out), S_FALSE);
      EXPECT_EQ(k.lookUp(c.get(), Session(), 77, k.itemIid, &out), S_FALSE);
    }
    EXPECT_EQ(db.calls, before);
  }
}

// The context of a source is looked up by id as GetContextWithId is: a miss
// reads the list again, and a list that could not be read fails the call.
TEST_F(RefData, TheContextOfASourceReloadsAsTheLookUpById) {
  // No pause at all, so each miss in this test asks the database.
  ReloadPause pause(std::chrono::milliseconds(0));
  ::testing::NiceMock<MockVyKSalSourceInfo> source;
  // Both getters give id 10, which is absent from the first list and present in the second. Kinds
  // 1 and 2 therefore go through the same steps.
  ON_CALL(source, GetQueryContextId).WillByDefault([](LONG* id) { return *id = 10, S_OK; });
  ON_CALL(source, GetAccessorContextId).WillByDefault([](LONG* id) { return *id = 10, S_OK; });
  const Kind contexts = Kinds()[2];
  for (LONG kind : {1, 2}) {
    SCOPED_TRACE(kind);
    db.rows = {{1, u"ONE", u"One"}};
    db.fail = S_OK;
    CComObjectNoDelete<CVyKSalContextCollection> c;
    ASSERT_EQ(c.Initialize(nullptr, &db), S_OK);
    db.rows = {{1, u"ONE", u"One"}, {10, u"TEN", u"Ten"}};
    db.fail = E_ACCESSDENIED;
    ATL::CComPtr<IUnknown> context;
    EXPECT_EQ(c.GetContextWithSource(Session(), &source, kind, IID_IUnknown, reinterpret_cast<void**>(&context)),
              E_ACCESSDENIED);
    EXPECT_EQ(context, nullptr);
    // The error names the method the client called, even though the failure came from the list
    // read beneath it.
    EXPECT_EQ(TakeErrorText().source, "CVyKSalContextCollection::GetContextWithSource");
    db.fail = S_OK;
    EXPECT_EQ(c.GetContextWithSource(Session(), &source, kind, IID_IUnknown, reinterpret_cast<void**>(&context)), S_OK);
    if (context) {
      EXPECT_EQ(contexts.description(context), "Ten");
    }
  }
}

// While one client's miss waits on the database, a look-up of a held item and
// an enumeration answer; another miss shares the reload in flight.
TEST_F(RefData, AReloadWaitsOnTheDatabaseWithoutTheCollectionsLocks) {
  ReloadPause pause(std::chrono::hours(1));
  CHeldDatabase held;
  held.rows = {{1, u"ONE", u"One"}};
  CComObjectNoDelete<CVyKSalBodyPartCollection> c;
  // Runs before hold is set; otherwise this first load would itself wait for good.
  ASSERT_EQ(c.Initialize(nullptr, &held), S_OK);
  held.rows = {{1, u"ONE", u"One"}, {99, u"NN", u"Ninety-nine"}};
  held.hold = true;
  // Drops the item before returning, so that just the result leaves the thread and no reference
  // outlives the collection.
  auto miss = [&](LONG id) {
    ATL::CComPtr<IUnknown> item;
    return c.GetBodyPartWithId(Session(), id, IID_IUnknown, reinterpret_cast<void**>(&item));
  };
  auto first = std::async(std::launch::async, miss, 99);
  // The other threads start only when the first miss is known to be inside the database call, so
  // they really meet a reload in flight.
  ASSERT_TRUE(held.WaitInside());
  // Id 98 is in neither list. It is to be answered from the reload already under way, with no read
  // of its own.
  auto second = std::async(std::launch::async, miss, 98);
  auto heldItem = std::async(std::launch::async, [&] {
    ATL::CComPtr<IUnknown> one;
    ATL::CComPtr<IZekGEEnumX> e;
    return c.GetBodyPartWithId(Session(), 1, IID_IUnknown, reinterpret_cast<void**>(&one)) == S_OK &&
           c.EnumBodyParts(Session(), IID_IZekGEEnumX, reinterpret_cast<void**>(&e)) == S_OK;
  });
  // Bounded, and kept in a variable so that the database is let go before anything waits without a
  // limit. If the look-up is blocked, the test fails after ten seconds and still ends.
  const bool answered = heldItem.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(answered) << "a held item waited on another client's reload";
  held.Let();
  EXPECT_TRUE(heldItem.get());
  // The first miss finds its item in the list that was reloaded for it; the second learns from the
  // same list that its id is missing.
  EXPECT_EQ(first.get(), S_OK);
  EXPECT_EQ(second.get(), S_FALSE);
  // The pause of an hour also covers a second miss that starts late: it would then be answered
  // from the finished reload, so the count is 2 either way.
  EXPECT_EQ(held.calls, 2);  // the load and one reload
  EXPECT_EQ(held.most, 1);
}

// A miss's reload and a new diagnosis at the same time: both write the items,
// and the reload leaves the back end that CreateNewDiagnosis reads alone.
TEST_F(RefData, ADiagnosisIsCreatedWhileAMissReloads) {
  ReloadPause pause(std::chrono::milliseconds(0));
  ::testing::NiceMock<FakeBackendDb> backend;
  // Every creation gets id 50. The first one adds an item and the later ones find it held, while
  // the reloaded list has row 4 alone.
  backend.nextId = 50;
  db.rows = {{4, u"", u"four"}};
  CComObjectNoDelete<CVyKSalDiagnosisCollection> c;
  ASSERT_EQ(c.Initialize(nullptr, &db, &backend), S_OK);
  // Asks for ids 1000 to 1199, none of them held. With no pause each of these misses may reload
  // while the other loop adds its item.
  auto misses = std::async(std::launch::async, [&] {
    int failed = 0;
    for (int i = 0; i < 200; ++i) {
      ATL::CComPtr<IUnknown> none;
      if (c.GetDiagnosisWithId(Session(), 1000 + i, IID_IUnknown, reinterpret_cast<void**>(&none)) != S_FALSE) ++failed;
    }
    return failed;
  });
  // Separate from the counter inside the lambda, so the two threads share no tally and need no
  // lock for it.
  int failed = 0;
  for (int i = 0; i < 200; ++i) {
    ATL::CComPtr<IVyKSalDiagnosisInfo> d;
    if (c.CreateNewDiagnosis(Session(), nullptr, &d) != S_OK) ++failed;
  }
  EXPECT_EQ(failed, 0);
  // Waits for the other thread to finish before the collection and the database go out of scope.
  EXPECT_EQ(misses.get(), 0);
}
