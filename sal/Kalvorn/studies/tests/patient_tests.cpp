/*
 * Checks the SAL patient object against the fixture's fake server, from creation through reads to
 * invalidation and reload. The tests obtain the object by id, call it through its interface, and
 * cast to the implementation class for invalidating, reinitialising and firing events. After a
 * failing call the raised error text is taken and compared word for word. Events wait in the
 * server's notification queue, so a sink hears of a reload only once the test runs that queue.
 */
#include <objbase.h>

#include <functional>

#include "studies_fixture.h"

using ::testing::_;
using ::testing::DoAll;
using ::testing::Return;
using ::testing::SetArgPointee;

namespace {

class PatientSink : public CComMock<IVyKSalPatientEvents> {
 public:
  MOCK_METHOD(HRESULT, OnPatientChanged, (LONG, LONG), (override));
};

class PatientTest : public StudiesTest {
 protected:
  ATL::CComPtr<IVyKSalPatient> Patient(LONG id = kPatient) {
    ATL::CComPtr<IVyKSalPatient> p;
    EXPECT_EQ(S_OK, CreateSalPatient(id, __uuidof(IVyKSalPatient), reinterpret_cast<void**>(&p)));
    return p;
  }
  // The downcast is unchecked, so the pointer must come from the real creation path; a mock of the
  // interface here would be undefined behaviour.
  static CVyKSalPatient* Object(IVyKSalPatient* p) { return static_cast<CVyKSalPatient*>(p); }
};

// One row per text getter: the call, the text expected from the fixture's record, and the error
// description expected for a null out pointer. Wrapping the call lets GetCustomField, which also
// takes a field number, share the table with the plain getters.
struct PatientTextCase {
  const char* name;
  std::function<HRESULT(IVyKSalPatient*, IVyKSalSession*, BSTR*)> call;
  const char* answer;
  const char* nullText;
};

}  // namespace

TEST_F(PatientTest, TextGettersTable) {
  auto patient = Patient();
  const PatientTextCase cases[] = {
      {"FirstName", [](auto* p, auto* s, BSTR* o) { return p->GetPatientFirstName(s, o); }, "Ada",
       "Invalid argument(s). Null pointer(s)."},
      {"LastName", [](auto* p, auto* s, BSTR* o) { return p->GetPatientLastName(s, o); }, "Lovelace",
       "Invalid argument GopbstrLastName. Null pointer."},
      {"Gender", [](auto* p, auto* s, BSTR* o) { return p->GetPatientGender(s, o); }, "F",
       "Invalid argument(s). Null pointer(s)."},
      {"LocationCode", [](auto* p, auto* s, BSTR* o) { return p->GetPatientLocationCode(s, o); }, "WARD",
       "Invalid argument opbstrCode. Null pointer."},
      {"CustomField1", [](auto* p, auto* s, BSTR* o) { return p->GetCustomField(s, 1, o); }, "",
       "Invalid argument opbstrField. Null pointer."},
      {"EthnicOriginCode", [](auto* p, auto* s, BSTR* o) { return p->GetPatientEthnicOriginCode(s, o); }, "EO",
       "Source: CVyKSalPatient::GetPatientEthnicOriginCode  Message: Invalid argument opbstrEthnicOriginCode. Null "
       "pointer."},
  };
  for (const PatientTextCase& c : cases) {
    SCOPED_TRACE(c.name);
    BSTR out = nullptr;
    EXPECT_EQ(S_OK, c.call(patient, session, &out));
    // The empty answer expected for CustomField1 must be a real empty string: Narrow turns a null
    // BSTR into "<null>", which would fail here.
    EXPECT_EQ(c.answer, Narrow(out));
    ::SysFreeString(out);
    EXPECT_EQ(E_INVALIDARG, c.call(patient, session, nullptr));
    ErrorText e = TakeErrorText();
    EXPECT_EQ(c.nullText, e.description);
    EXPECT_TRUE(::IsEqualGUID(__uuidof(IVyKSalPatient), e.iid));
  }
  BSTR b = nullptr;
  // 11 is the first number above the accepted range of 1 to 10.
  EXPECT_EQ(E_INVALIDARG, patient->GetCustomField(session, 11, &b));
  EXPECT_EQ("Invalid argument inFieldNo. Should be between 1 and 10.", TakeErrorText().description);

  Object(patient)->InvalidatePatient(false);
  for (const PatientTextCase& c : cases) {
    // Starts as a non-null junk pointer, so the null check below proves that the getter cleared it
    // on S_FALSE. It must not be freed if that check fails.
    BSTR out = reinterpret_cast<BSTR>(&out);
    EXPECT_EQ(S_FALSE, c.call(patient, session, &out)) << c.name;
    EXPECT_EQ(nullptr, out);
  }
}

TEST_F(PatientTest, NumbersFlagsAndPublicIds) {
  auto patient = Patient();
  LONG id = 0;
  EXPECT_EQ(S_OK, patient->GetPatientId(session, &id));
  EXPECT_EQ(kPatient, id);
  ULONG classId = 0;
  EXPECT_EQ(S_OK, patient->GetPatientClassId(session, &classId));
  EXPECT_EQ(9u, classId);
  UCHAR teaching = 9;
  EXPECT_EQ(S_OK, patient->IsTeachingPatient(session, &teaching));
  EXPECT_EQ(0, teaching);  // a negative count is no teaching patient
  LONG qa = 0;
  EXPECT_EQ(S_OK, patient->HasAtLeastOneQAIssue(session, &qa));
  EXPECT_EQ(1, qa);

  ULONG n = 0;
  tagVyKPatientPublicId* list = nullptr;
  EXPECT_EQ(S_OK, patient->GetPatientPublicIdList(session, &n, &list));
  ASSERT_EQ(3u, n);
  EXPECT_EQ(8u, list[2].pkContextId_);
  EXPECT_EQ(u"MRN-3", std::u16string(list[2].wsPublicId_));
  ::CoTaskMemFree(list);

  testing::NiceMock<MockVyKSalContextInfo> context;
  // Context 8 belongs to the second and third ids of the record, MRN-2 and MRN-3, so the lookup
  // has to choose between two matches.
  EXPECT_CALL(context, GetContextId(_)).WillRepeatedly(DoAll(SetArgPointee<0>(8), Return(S_OK)));
  BSTR publicId = nullptr;
  EXPECT_EQ(S_OK, patient->GetPatientPublicIdForContext(session, &context, &publicId));
  EXPECT_EQ("MRN-2", Narrow(publicId));  // the first of two entries of the context
  ::SysFreeString(publicId);
  // A newer expectation is matched before the older one, so this call sees context 99, which no id
  // of the record has. It allows a single call; another GetContextId on this mock would fail the
  // test.
  EXPECT_CALL(context, GetContextId(_)).WillOnce(DoAll(SetArgPointee<0>(99), Return(S_OK)));
  EXPECT_EQ(S_FALSE, patient->GetPatientPublicIdForContext(session, &context, &publicId));
  EXPECT_EQ(nullptr, publicId);
  EXPECT_EQ(E_INVALIDARG, patient->GetPatientPublicIdForContext(session, nullptr, &publicId));
  EXPECT_EQ("Source: CVyKSalPatient::GetPatientPublicIdForContext  Message: Unable to retrieve Public Id for Patient "
            "7.: Invalid Paramter(s).",
            TakeErrorText().description);
}

TEST_F(PatientTest, APatientWithoutPublicIdsAnswersAnEmptyList) {
  PatientRecord record(12);
  // The record still points at its three ids, so the zero count alone must make the list empty.
  record.nNumPatientPublicIds_ = 0;
  server.PutPatient(record);
  auto patient = Patient(12);
  ULONG n = 4;
  // Both outputs start with wrong values, a count of 4 and a junk pointer, to show that S_FALSE
  // resets them.
  tagVyKPatientPublicId* list = reinterpret_cast<tagVyKPatientPublicId*>(&n);
  EXPECT_EQ(S_FALSE, patient->GetPatientPublicIdList(session, &n, &list));
  EXPECT_EQ(0u, n);
  EXPECT_EQ(nullptr, list);
}

TEST_F(PatientTest, CreationRules) {
  auto first = Patient();
  // The reference held in first keeps the object alive, so asking for the same id again must find
  // it instead of making a second one.
  EXPECT_EQ(first.p, Patient().p);
  // Points at itself only to be non-null, so that the later null check shows the output was
  // cleared.
  void* out = &out;
  // Id 0 is refused differently at the two entry points: the outer function answers E_INVALIDARG,
  // while the helper answers E_FAIL with an error text.
  EXPECT_EQ(E_INVALIDARG, CreateSalPatient(0, __uuidof(IVyKSalPatient), &out));
  EXPECT_EQ(E_FAIL, CVyKSalPatientFactory::CreateSalPatientHelper(0, __uuidof(IVyKSalPatient), &out));
  EXPECT_EQ("Unable to initialize SAL Patient Object for the Patient 0.", TakeErrorText().description);
  EXPECT_EQ(nullptr, out);
  // A failed initialisation is tried again.
  server.failPatientLookup = E_ACCESSDENIED;
  // The lookup's own failure code reaches the caller unchanged.
  EXPECT_EQ(E_ACCESSDENIED, CreateSalPatient(13, __uuidof(IVyKSalPatient), &out));
  server.failPatientLookup = S_OK;
  PatientRecord record(13);
  server.PutPatient(record);
  EXPECT_EQ(S_OK, CreateSalPatient(13, __uuidof(IVyKSalPatient), &out));
  // A raw void pointer releases nothing by itself, so the reference gained above is given back by
  // hand.
  static_cast<IUnknown*>(out)->Release();
}

TEST_F(PatientTest, EnumStudiesAsksTheServerOnce) {
  server.PutStudy(StudyRecord(102, kPatient));
  server.SetStudiesOfPatient(kPatient, {kStudy, 102});
  auto patient = Patient();
  for (int i = 0; i < 2; ++i) {
    ATL::CComPtr<IZekGEEnumX> studies;
    ASSERT_EQ(S_OK, patient->EnumStudies(session, __uuidof(IZekGEEnumX), reinterpret_cast<void**>(&studies)));
    LONG count = 0, changes = 0;
    EXPECT_EQ(S_OK, studies->GetCount(&count, &changes));
    EXPECT_EQ(2, count);
  }
  // Two enumerations cost one server call, so the second was answered from the list the patient
  // kept.
  EXPECT_EQ(1, server.studiesForPatientCalls);
  Object(patient)->InvalidatePatient(false);
  void* none = &none;
  EXPECT_EQ(S_FALSE, patient->EnumStudies(session, __uuidof(IZekGEEnumX), &none));
  EXPECT_EQ(nullptr, none);
}

TEST_F(PatientTest, ReinitializeInvalidatesTheStudiesThatLeftAndNotifies) {
  server.PutStudy(StudyRecord(102, kPatient));
  server.SetStudiesOfPatient(kPatient, {kStudy, 102});
  PatientSink sink;
  auto patient = Patient();
  ATL::CComPtr<IConnectionPointContainer> container;
  patient->QueryInterface(__uuidof(IConnectionPointContainer), reinterpret_cast<void**>(&container));
  ATL::CComPtr<IConnectionPoint> point;
  ASSERT_EQ(S_OK, container->FindConnectionPoint(__uuidof(IVyKSalPatientEvents), &point));
  DWORD cookie = 0;
  ASSERT_EQ(S_OK, point->Advise(&sink, &cookie));

  ATL::CComPtr<IZekGEEnumX> studies;
  ASSERT_EQ(S_OK, patient->EnumStudies(session, __uuidof(IZekGEEnumX), reinterpret_cast<void**>(&studies)));
  // Held across the reload so that there is a live object of study 102 on which the invalidation
  // can be seen.
  auto leaving = Study(102);
  LONG count = 0, before = 0, changes = 0;
  // Only the change counter is needed from this call; it is compared with the one read after the
  // reload.
  ASSERT_EQ(S_OK, studies->GetCount(&count, &before));

  // Study 102 drops out of the patient's list while 101 stays, so the reload must treat the two
  // differently.
  server.SetStudiesOfPatient(kPatient, {kStudy});
  EXPECT_CALL(sink, OnPatientChanged(kPatient, 1));
  EXPECT_EQ(S_OK, Object(patient)->Reinitialize(true));
  // Delivers the queued event to the sink; the expectation has to be set before this runs.
  server.notification.RunQueued();
  LONG id = 0;
  EXPECT_EQ(S_FALSE, leaving->GetStudyId(session, &id));  // invalidated
  auto staying = Study(kStudy);
  EXPECT_EQ(S_OK, staying->GetStudyId(session, &id));
  studies->GetCount(&count, &changes);
  EXPECT_NE(before, changes);  // the open enumerator sees a changed collection

  // An answer without studies leaves the list as it was, also when forced.
  server.SetStudiesOfPatient(kPatient, {});
  EXPECT_EQ(S_OK, Object(patient)->Reinitialize(false));
  ATL::CComPtr<IZekGEEnumX> again;
  ASSERT_EQ(S_OK, patient->EnumStudies(session, __uuidof(IZekGEEnumX), reinterpret_cast<void**>(&again)));
  EXPECT_EQ(S_OK, again->GetCount(&count, &changes));
  // The list went from two studies to one at the first reload; a count of 0 here would mean that
  // the empty answer had replaced it.
  EXPECT_EQ(1, count);
  // The sink lives on the test's stack, so it is disconnected before it goes out of scope.
  point->Unadvise(cookie);
}

TEST_F(PatientTest, InvalidatePatientQueuesItsEventAndStaysFound) {
  PatientSink sink;
  auto patient = Patient();
  EXPECT_EQ(S_OK, Object(patient)->Fire_OnPatientChanged(kPatient, 2));  // no sink: S_OK
  EXPECT_EQ(S_OK, Object(patient)->InvalidatePatient(true));
  // The event is only queued at this point; the fixture's TearDown runs it.
  EXPECT_EQ(1u, server.notification.Pending());
  // A non-zero start value shows that the getter writes 0 when it answers S_FALSE.
  DATE birth = 1.0;
  EXPECT_EQ(S_FALSE, patient->GetPatientBirthDate(session, &birth));
  EXPECT_EQ(0.0, birth);
  // Invalidation does not detach the object from its id: while it is held, creation still returns
  // this same instance.
  EXPECT_EQ(patient.p, Patient().p);
  // Reinitialize still reloads an invalidated patient.
  EXPECT_EQ(S_OK, Object(patient)->Reinitialize(false));
}
