// SaveMetadata from the server's real study and patient objects, read back by
// the study store's repository.
#include <Brennick/SifMemory.h>
#include <Brennick/SifRecords.h>
#include <Brennick/StudyStorageRepository.h>
#include <Kalvorn/SalPatient.h>
#include <Kalvorn/SalStudy.h>
#include <Kalvorn/testing/FakeSalServer.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "saver_fixture.h"

using ::testing::_;
using ::testing::Return;
namespace fs = std::filesystem;

namespace {

template <size_t N>
void Set(OLECHAR (&field)[N], const char16_t* text) {
  // copy writes no terminator, so the field must be zeroed beforehand. At most N - 1 units go in,
  // the last one stays zero, and longer text is cut without notice.
  std::u16string(text).copy(field, N - 1);
}

// The bytes a record takes in a .sif file: equal bytes, equal stored fields.
template <class R>
std::string Stored(R& record) {
  std::stringbuf bytes;
  // EXPECT and not ASSERT: a failed ASSERT returns without a value, which a function returning a
  // string cannot do.
  EXPECT_TRUE(MakeSifValue(&record).Write(&bytes));
  return bytes.str();
}

}  // namespace

TEST(SaverRoundTrip, RealStudyObjectsSavedAndReadBackByTheRepository) {
  // mkdtemp replaces the six X in place, so the pattern must be a writable string and not a
  // literal.
  std::string pattern = (fs::temp_directory_path() / "roundXXXXXX").string();
  const fs::path root = ::mkdtemp(pattern.data());
  // The last folder must be the study key, 101. The folder above it is the one the repository is
  // pointed at further down.
  const fs::path study = root / "data" / "101";
  fs::create_directories(study);

  ULONG procedures[2] = {5, 6};
  tagVyKStudy s{};
  s.pkStudyId_ = 101;
  s.fkPatientId_ = 7;
  s.nStudyStatus_ = 3;
  s.dtExamDate_ = 45000.5;
  s.nPriority_ = 2;
  s.fkContextId_ = 31;
  s.nNumberOfImages_ = 2;
  s.nSeriesCount_ = 1;
  s.fkReferringPhysId_ = 61;
  Set(s.wsAccessionNumber_, u"ACC-1");
  Set(s.wsModality_, u"CT");
  Set(s.wsAdmissionId_, u"ADM 50%");
  Set(s.wsReferringFullName_, u"Doe John");
  Set(s.wsTeachingAlbumName_, u"Album");
  s.nNumberOfProcedureTypes_ = 2;
  // s and p merely point at the local arrays, so procedures and ids must live until the last
  // Stored call, and the counts beside the pointers must match the arrays' lengths.
  s.aProcedureTypesIds_ = procedures;
  tagVyKPatientPublicId ids[1]{};
  Set(ids[0].wsPublicId_, u"MRN-1");
  ids[0].pkContextId_ = 7;
  tagVyKPatient p{};
  p.pkPatientId_ = 7;
  p.dtBirthDate_ = 20000.0;
  Set(p.wsFirstName_, u"Ada");
  Set(p.wsLastName_, u"Lovelace");
  Set(p.wsGender_, u"F");
  Set(p.wsPatientPublicIdsList_, u"MRN-1");
  p.nNumPatientPublicIds_ = 1;
  p.pPatientPublicIds_ = ids;

  FakeSalServer server;
  server.PutStudy(s);
  server.PutPatient(p);
  ON_CALL(server.pacs, GetImageInfoForStudy(101, _, _, _))
      .WillByDefault([&](LONG, LONG, ULONG* count, tagVyKBSImageInfo** list) {
        *list = static_cast<tagVyKBSImageInfo*>(CoTaskMemAlloc(2 * sizeof(tagVyKBSImageInfo)));
        // The zeroed memory supplies the terminators that the two copy calls below do not write.
        std::memset(*list, 0, 2 * sizeof(tagVyKBSImageInfo));
        for (int i = 0; i < 2; ++i) {
          zek::Utf8ToUtf16((study / "SER1" / ("IMG" + std::to_string(i) + ".dcm")).string())
              .copy((*list)[i].sImageFilePath_, 254);
          zek::Utf8ToUtf16("1.2." + std::to_string(i)).copy((*list)[i].sImageSOPUid_, 99);
        }
        *count = 2;
        return S_OK;
      });
  // The server hands out the patient as the server core does: the one object for the id.
  ON_CALL(server.server, GetPatientWithId(_, 7, _, _))
      .WillByDefault([](IVyKSalSession*, LONG id, REFIID riid, void** out) { return CreateSalPatient(id, riid, out); });
  // The reference collections a server keeps; the study names no source or facility.
  ::testing::NiceMock<MockVyKSalSourceCollection> sources;
  ::testing::NiceMock<MockVyKSalFacilityCollection> facilities;
  ON_CALL(server.server, GetSourceCollection(_, _)).WillByDefault([&](IVyKSalSession*, IVyKSalSourceCollection** out) {
    // A COM out pointer hands over a reference that the receiver gives back with Release, so one
    // is added for it here.
    sources.AddRef();
    *out = &sources;
    return S_OK;
  });
  ON_CALL(server.server, GetFacilityCollection(_, _)).WillByDefault([&](IVyKSalSession*, IVyKSalFacilityCollection** out) {
    facilities.AddRef();
    *out = &facilities;
    return S_OK;
  });
  ATL::CComPtr<IVyKSalStudy> object;
  ASSERT_EQ(CreateSalStudy(101, __uuidof(IVyKSalStudy), reinterpret_cast<void**>(&object)), S_OK);
  ::testing::NiceMock<MockSalSession> session;
  const std::u16string path = zek::Utf8ToUtf16(study.string());
  EXPECT_EQ(RunSaveMetadata(101, path.c_str(), 0, nullptr, object, &session, &server.server), S_OK);
  // The test drops its own reference before the queue runs, so whatever that release may queue is
  // run as well.
  object.Release();
  server.notification.RunQueued();

  // Set before the repository is first asked for. The value names the parent of the study folders
  // and ends in a slash.
  ASSERT_EQ(::setenv("ZEK_HOOK_DATA_PATH", (root / "data").string().append("/").c_str(), 1), 0);
  CStudyStorageRepository& repository = CStudyStorageRepository::Instance();
  tagVyKStudy back{};
  repository.GetStudyWithId(101, &back);
  tagVyKPatient patientBack{};
  repository.GetPatientForStudyId(101, &patientBack);
  // The structs cannot be compared directly: s points at stack arrays and back at memory of its
  // own. The stored form follows the pointers, so equal contents give equal bytes.
  EXPECT_EQ(Stored(back), Stored(s));
  EXPECT_EQ(Stored(patientBack), Stored(p));
  EXPECT_EQ(std::u16string(back.wsAccessionNumber_), u"ACC-1");
  EXPECT_EQ(patientBack.nNumPatientPublicIds_, 1u);
  // The records read back own their arrays and are freed. s and p are not, since theirs are
  // locals.
  MakeSifValue(&back).Free();
  MakeSifValue(&patientBack).Free();
  std::error_code ignored;
  fs::remove_all(root, ignored);
}
