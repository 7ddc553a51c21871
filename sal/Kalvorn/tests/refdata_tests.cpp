// Reference-data collections and their items over a database SAL stand-in.
#include <Kalvorn/RefData.h>

#include <gtest/gtest.h>

#include "kalvorn_fakes.h"
#include "kalvorn_test_util.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Row {
  ULONG id;
  std::u16string code, description;
};

template <size_t N>
void SetText(OLECHAR (&field)[N], const std::u16string& text) {
  std::char_traits<char16_t>::copy(field, text.c_str(), std::min(text.size(), N - 1));
}

// One row as each kind's record: `description` goes to the kind's second text
// (a context's name), numbers are derived from the id.
void Fill(tagVyKProcedureType& r, const Row& row) {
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
  r.nIsVisible_ = -1;
}
void Fill(tagVyKDiagnosis& r, const Row& row) {
  r.pkDiagnosisId_ = row.id;
  SetText(r.wsDescription_, row.description);
  r.eStatus_ = eDiagnosisActive;
  r.nPriorityOrder_ = 3;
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
  r.fkFacilityId_ = row.id + 1;
  r.fkQueryContextId_ = row.id + 2;
  r.fkAccessorContextId_ = row.id + 3;
  r.fkPatientLocationId_ = row.id + 4;
}

template <class Record>
Record* MakeRecords(const std::vector<Row>& rows) {
  auto* records = static_cast<Record*>(::CoTaskMemAlloc(std::max<size_t>(rows.size(), 1) * sizeof(Record)));
  for (size_t i = 0; i < rows.size(); ++i) {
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
    askedStatus = status;
    return Answer(count, records);
  }
  STDMETHOD(GetAllFacilities)(BSTR, LONG* count, tagVyKFacility** records) override { return Answer(count, records); }
  STDMETHOD(GetAllSources)(BSTR, LONG* count, tagVyKSource** records) override { return Answer(count, records); }
  std::vector<Row> rows;
  HRESULT fail = S_OK;
  int calls = 0;
  int askedStatus = -1;

 private:
  template <class Record>
  HRESULT Answer(LONG* count, Record** records) {
    ++calls;
    if (FAILED(fail)) return fail;
    *count = static_cast<LONG>(rows.size());
    *records = MakeRecords<Record>(rows);
    return S_OK;
  }
};

IVyKSalSession* Session() {
  static int dummy;
  return reinterpret_cast<IVyKSalSession*>(&dummy);
}

bool HasLineWith(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

std::string Text(BSTR b) { return b ? zek::Utf16ToUtf8(b) : std::string("<null>"); }

// The six kinds behind one face, so one table of cases runs over them all.
struct Kind {
  const char* name;
  std::function<std::unique_ptr<IUnknown, void (*)(IUnknown*)>()> make;
  std::function<HRESULT(IUnknown*, BSTR, IKalvornDatabase*)> initialize;
  std::function<HRESULT(IUnknown*, IVyKSalSession*, LONG, REFIID, void**)> lookUp;
  std::function<HRESULT(IUnknown*, IVyKSalSession*, REFIID, void**)> enumerate;
  IID itemIid;
  std::string nullLookUp, nullEnum, loadFailed, dbFailed, lookUpSource;
  std::function<std::string(IUnknown*)> description;
};

// The kind's second text (a context's name).
template <class Itf>
std::string DescriptionOf(IUnknown* item) {
  ATL::CComQIPtr<Itf> p(item);
  BSTR b = nullptr;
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
  return {static_cast<IUnknown*>(static_cast<ISupportErrorInfo*>(c)),
          [](IUnknown* p) { delete static_cast<CComObjectNoDelete<C>*>(static_cast<ISupportErrorInfo*>(p)); }};
}

template <class C>
C* As(IUnknown* p) {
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
    if constexpr (std::is_same_v<C, CVyKSalDiagnosisCollection>)
      return As<C>(c)->Initialize(s, d, nullptr);
    else
      return As<C>(c)->Initialize(s, d);
  };
  k.lookUp = [](IUnknown* c, IVyKSalSession* s, LONG id, REFIID iid, void** out) {
    return (As<C>(c)->*Get)(s, id, iid, out);
  };
  k.enumerate = [](IUnknown* c, IVyKSalSession* s, REFIID iid, void** out) {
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
    if (e->NextOne(IID_IUnknown, &item, nullptr) != S_OK) break;
    out.push_back(k.description(item));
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
  ModuleLock module;
  TraceCapture traces;
  CRefDatabase db;
};

TEST_F(RefData, CommonBehaviourOfEveryKind) {
  const std::vector<Row> rows = {{7, u"C7", u"seven"}, {2, u"C2", u""},   {7, u"X", u"second seven"},
                                 {0x80000001u, u"H", u"high"}, {5, u"C5", u"five"}};
  for (const Kind& k : Kinds()) {
    SCOPED_TRACE(k.name);
    db.rows = rows;
    db.calls = 0;
    Traces().Clear();
    auto c = k.make();
    void* out = reinterpret_cast<void*>(1);
    // Before Initialize (as a client-made object): S_FALSE, no error object.
    EXPECT_EQ(k.lookUp(c.get(), Session(), 7, k.itemIid, &out), S_FALSE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(k.enumerate(c.get(), Session(), IID_IZekGEEnumX, &out), S_FALSE);
    // Null arguments, the session included.
    EXPECT_EQ(k.lookUp(c.get(), nullptr, 7, k.itemIid, &out), E_POINTER);
    EXPECT_EQ(TakeErrorText().description, k.nullLookUp);
    EXPECT_EQ(k.lookUp(c.get(), Session(), 7, k.itemIid, nullptr), E_POINTER);
    EXPECT_EQ(k.enumerate(c.get(), nullptr, IID_IZekGEEnumX, &out), E_POINTER);
    EXPECT_EQ(TakeErrorText().description, k.nullEnum);
    EXPECT_EQ(k.initialize(c.get(), nullptr, nullptr), E_INVALIDARG);

    // A failed load: traced, still uninitialised; a retry adds without duplicating.
    db.fail = E_UNEXPECTED;
    EXPECT_EQ(k.initialize(c.get(), nullptr, &db), E_UNEXPECTED);
    EXPECT_TRUE(HasLineWith(traces.Lines(), k.loadFailed));
    EXPECT_TRUE(HasLineWith(traces.Lines(), k.dbFailed));
    EXPECT_EQ(k.lookUp(c.get(), Session(), 7, k.itemIid, &out), S_FALSE);
    db.fail = S_OK;
    ATL::CComBSTR connection(u"first");
    EXPECT_EQ(k.initialize(c.get(), connection, &db), S_OK);
    // A second Initialize keeps the first load.
    CRefDatabase other;
    EXPECT_EQ(k.initialize(c.get(), nullptr, &other), S_OK);
    EXPECT_EQ(other.calls, 0);
    EXPECT_EQ(db.calls, 2);

    // Look-up: the first of two equal ids, an id of 2^31 or more as its negative twin.
    ATL::CComPtr<IUnknown> seven;
    EXPECT_EQ(k.lookUp(c.get(), Session(), 7, IID_IUnknown, reinterpret_cast<void**>(&seven)), S_OK);
    EXPECT_EQ(k.description(seven), "seven");
    ATL::CComPtr<IUnknown> again;
    EXPECT_EQ(k.lookUp(c.get(), Session(), 7, k.itemIid, reinterpret_cast<void**>(&again)), S_OK);
    EXPECT_TRUE(again.IsEqualObject(seven));  // one item object per id
    ATL::CComPtr<IUnknown> high;
    EXPECT_EQ(k.lookUp(c.get(), Session(), static_cast<LONG>(0x80000001u), IID_IUnknown,
                       reinterpret_cast<void**>(&high)),
              S_OK);
    EXPECT_EQ(k.description(high), "high");
    EXPECT_EQ(k.lookUp(c.get(), Session(), 3, k.itemIid, &out), S_FALSE);
    // An interface the item lacks: its failure and the retrieval text.
    EXPECT_EQ(k.lookUp(c.get(), Session(), 5, IID_IZekGEEnumX, &out), E_NOINTERFACE);
    ErrorText e = TakeErrorText();
    EXPECT_EQ(e.source, k.lookUpSource);
    EXPECT_NE(e.description.find("with given ID 5."), std::string::npos);
    ATL::CComPtr<IConnectionPointContainer> container;
    EXPECT_EQ(k.lookUp(c.get(), Session(), 5, IID_IConnectionPointContainer, reinterpret_cast<void**>(&container)),
              S_OK);

    // Enumeration in ascending (signed) id order; the empty text is an empty BSTR.
    ATL::CComPtr<IZekGEEnumX> e1;
    ASSERT_EQ(k.enumerate(c.get(), Session(), IID_IZekGEEnumX, reinterpret_cast<void**>(&e1)), S_OK);
    EXPECT_EQ(Walk(e1, k), (std::vector<std::string>{"high", "", "five", "seven"}));

    // Deleting the collection tells the live enumerator.
    seven.Release();
    again.Release();
    high.Release();
    container.Release();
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
    EXPECT_EQ(k.initialize(c.get(), nullptr, &db), S_OK);
    ATL::CComPtr<IZekGEEnumX> e;
    ASSERT_EQ(k.enumerate(c.get(), Session(), IID_IZekGEEnumX, reinterpret_cast<void**>(&e)), S_OK);
    EXPECT_TRUE(Walk(e, k).empty());
  }
}

TEST_F(RefData, ItemGetters) {
  tagVyKProcedureType* record = MakeRecords<tagVyKProcedureType>({{4, u"", u"Chest"}});
  ATL::CComObject<CVyKSalProcedureTypeInfo>* item = nullptr;
  ASSERT_EQ(ATL::CComObject<CVyKSalProcedureTypeInfo>::CreateInstance(&item), S_OK);
  ATL::CComPtr<IVyKSalProcedureTypeInfo> p(item);
  // Not initialised (a client-made item): S_FALSE with 0 or null.
  LONG n = 9;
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
  record[0].nStatus_ = 99;  // a copy, made once
  item->Initialize(record);
  EXPECT_EQ(p->GetProcedureTypeId(&n), S_OK);
  EXPECT_EQ(n, 4);
  EXPECT_EQ(p->GetStatus(&n), S_OK);
  EXPECT_EQ(n, 5);
  EXPECT_EQ(p->GetPriorityOrder(&n), S_OK);
  EXPECT_EQ(n, 6);
  EXPECT_EQ(p->GetCode(&b), S_OK);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(::SysStringLen(b), 0u);
  ::SysFreeString(b);
  EXPECT_EQ(p->GetDescription(&b), S_OK);
  EXPECT_EQ(Text(b), "Chest");
  ::SysFreeString(b);
  ATL::CComQIPtr<ISupportErrorInfo> support(p);
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IVyKSalProcedureTypeInfo), S_OK);
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IVyKSalBodyPartInfo), S_FALSE);
  ::CoTaskMemFree(record);
}

TEST_F(RefData, ProcedureTypesByDescription) {
  // Code units, no case folding; equal descriptions keep the load order.
  db.rows = {{1, u"1", u"b"}, {2, u"2", u"B"}, {3, u"3", u"a"}, {4, u"4", u"a"}, {5, u"5", u""}, {6, u"6", u"ab"}};
  CComObjectNoDelete<CVyKSalProcedureTypeCollection> c;
  ATL::CComPtr<IZekGEEnumX> e;
  EXPECT_EQ(c.EnumProcedureTypes(Session(), 0, IID_IZekGEEnumX, reinterpret_cast<void**>(&e)), S_FALSE);
  ASSERT_EQ(c.Initialize(nullptr, &db), S_OK);
  ASSERT_EQ(c.EnumProcedureTypes(Session(), 2, IID_IZekGEEnumX, reinterpret_cast<void**>(&e)), S_OK);
  std::vector<LONG> ids;
  for (;;) {
    ATL::CComPtr<IVyKSalProcedureTypeInfo> item;
    if (e->NextOne(IID_IVyKSalProcedureTypeInfo, reinterpret_cast<IUnknown**>(&item), nullptr) != S_OK) break;
    LONG id = 0;
    item->GetProcedureTypeId(&id);
    ids.push_back(id);
  }
  EXPECT_EQ(ids, (std::vector<LONG>{5, 2, 3, 4, 6, 1}));
  for (LONG order : {0, 3, -1}) {
    ATL::CComPtr<IZekGEEnumX> none;
    EXPECT_EQ(c.EnumProcedureTypes(Session(), order, IID_IZekGEEnumX, reinterpret_cast<void**>(&none)), E_INVALIDARG);
    EXPECT_EQ(TakeErrorText().description, "Unknown sort order requested for Proc. Type. Enumerator.");
  }
}

TEST_F(RefData, ClientMadeObjectsAnswerSFalse) {
  ATL::CComPtr<IVyKSalBodyPartCollection> c;
  ASSERT_EQ(CVyKSalBodyPartCollection::CreateInstance(&c), S_OK);
  ATL::CComPtr<IUnknown> item;
  EXPECT_EQ(c->GetBodyPartWithId(Session(), 1, IID_IUnknown, reinterpret_cast<void**>(&item)), S_FALSE);
  ATL::CComPtr<IUnknown> e;
  EXPECT_EQ(c->EnumBodyParts(Session(), IID_IZekGEEnumX, reinterpret_cast<void**>(&e)), S_FALSE);
}

}  // namespace
