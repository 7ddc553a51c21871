/*
 * Builds study and patient records with known values, puts one of each into a fake server before a
 * test runs, and turns returned strings and raised errors into narrow text that can be compared.
 * The tests' expected answers repeat the values set in the record constructors, so the two must
 * change together.
 */
#pragma once
// Records and a fixture shared by the study and patient tests.
#include <Kalvorn/SalPatient.h>
#include <Kalvorn/SalStudy.h>
#include <Kalvorn/testing/FakeSalServer.h>
#include <gtest/gtest.h>

#include <oleauto.h>
#include <win32/text.h>

#include <string>

#include "kalvorn_test_util.h"

// Here n is the capacity in characters, terminator included, and must be at least 1. Longer text
// is cut: with n = 4, "ABCDE" is stored as "ABC" and a zero.
inline void CopyWide(OLECHAR* to, size_t n, const char16_t* from) {
  size_t i = 0;
  for (; i + 1 < n && from[i]; ++i) to[i] = from[i];
  to[i] = 0;
}
// The field must be a true array, since std::size does not accept a pointer.
#define SET_TEXT(field, text) CopyWide(field, std::size(field), text)

// The message of an error raised by a wide or a narrow report (a narrow one's
// description is the whole "Source: ...  Message: ..." line).
inline std::string TakeMessage() {
  std::string d = TakeErrorText().description;
  const std::string marker = "  Message: ";
  size_t at = d.find(marker);
  return at == std::string::npos ? d : d.substr(at + marker.size());
}

// Keeps a null string distinguishable from an empty one in comparisons.
inline std::string Narrow(BSTR b) { return b ? zek::Utf16ToUtf8(zek::WideView(b)) : std::string("<null>"); }

// A study record with every kind of field set; the source keeps ownership.
struct StudyRecord : tagVyKStudy {
  ULONG procedures[3] = {5, 6, 7};
  ULONG bodyParts[2] = {11, 12};
  ULONG readers[2] = {21, 22};
  // The base is zeroed first, so fields not set below read as 0 or empty text.
  StudyRecord(LONG id, LONG patientId) : tagVyKStudy{} {
    pkStudyId_ = static_cast<ULONG>(id);
    fkPatientId_ = static_cast<ULONG>(patientId);
    nStudyStatus_ = 3;
    dtExamDate_ = 45000.5;
    nPriority_ = 2;
    fkPatientClassId = 4;
    nExtendedAttributes_ = 0x20 | 0x04;
    fkContextId_ = 31;
    nRisStatus_ = 1;
    nNumberOfImages_ = 8;
    nSeriesCount_ = 2;
    fkFacilityId_ = 41;
    fkSourceId_ = 51;
    dtNeedOverReadDate_ = 45010.25;
    SET_TEXT(wsAccessionNumber_, u"ACC-1");
    SET_TEXT(wsModality_, u"CT");
    SET_TEXT(wsAdmissionId_, u"ADM 50%");
    SET_TEXT(wsStudyUid_, u"1.2.3");
    SET_TEXT(wsTeachingAlbumName_, u"Album");
    SET_TEXT(wsClassDescription_, u"Outpatient");
    nNumberOfProcedureTypes_ = 3;
    aProcedureTypesIds_ = procedures;
    nNumberOfBodyParts_ = 2;
    aBodyPartsIds_ = bodyParts;
    nNumberOfReadingPhysIds_ = 2;
    aReadingPhysIds_ = readers;
    fkReferringPhysId_ = 61;
  }
  // A copy's array pointers would still lead into the source record, and dangle once that is gone.
  StudyRecord(const StudyRecord&) = delete;
};

struct PatientRecord : tagVyKPatient {
  tagVyKPatientPublicId ids[3]{};
  explicit PatientRecord(LONG id) : tagVyKPatient{} {
    pkPatientId_ = static_cast<ULONG>(id);
    dtBirthDate_ = 20000.0;
    SET_TEXT(wsFirstName_, u"Ada");
    SET_TEXT(wsLastName_, u"Lovelace");
    SET_TEXT(wsGender_, u"F");
    SET_TEXT(wsPatientLocationCode_, u"WARD");
    SET_TEXT(wsEtnhicOriginCode_, u"EO");
    // Negative on purpose: the teaching flag must still read as 0.
    nIsTeachingPatient_ = -1;
    nExtendedAttributes_ = 0x20;
    fkPatientClassId_ = 9;
    SET_TEXT(ids[0].wsPublicId_, u"MRN-1");
    ids[0].pkContextId_ = 7;
    SET_TEXT(ids[1].wsPublicId_, u"MRN-2");
    // Shares context 8 with the next id, so a lookup by context meets two candidates.
    ids[1].pkContextId_ = 8;
    SET_TEXT(ids[2].wsPublicId_, u"MRN-3");
    ids[2].pkContextId_ = 8;
    nNumPatientPublicIds_ = 3;
    pPatientPublicIds_ = ids;
  }
  PatientRecord(const PatientRecord&) = delete;
};

// A fake server holding study `kStudy` of patient `kPatient`, the trace
// service stand-in, and the session to pass.
class StudiesTest : public ::testing::Test {
 protected:
  static constexpr LONG kStudy = 101;
  static constexpr LONG kPatient = 7;

  void SetUp() override {
    // The record is a temporary whose arrays end with this statement, so no pointer into it may be
    // used afterwards.
    server.PutStudy(StudyRecord(kStudy, kPatient));
    server.PutPatient(PatientRecord(kPatient));
  }
  void TearDown() override {
    // Runs what a test left queued while the server and the mocked session's fixture still exist.
    server.notification.RunQueued();
  }

  ATL::CComPtr<IVyKSalStudy> Study(LONG id = kStudy) {
    ATL::CComPtr<IVyKSalStudy> s;
    EXPECT_EQ(S_OK, CreateSalStudy(id, __uuidof(IVyKSalStudy), reinterpret_cast<void**>(&s)));
    return s;
  }
  static CVyKSalStudy* Object(IVyKSalStudy* s) { return static_cast<CVyKSalStudy*>(s); }

  // Declared before the server, so it is built first and destroyed after it.
  TraceCapture traces;
  FakeSalServer server;
  IVyKSalSession* session = TestSession();
};
