/*
 * Runs CStudySaver over small DICOM files written to a temporary study folder and checks what it
 * does to the study, the patient and the image list. A test writes files, builds the server's list
 * with Entries(), calls Run() with controller bits, then reads the results through Paths(),
 * Count() and the saver's structures. Entries() must come before Run(), which passes the fixture's
 * count and list and may change both. Log lines land in a static vector shared by all tests.
 */
#include <Brennick/SifMemory.h>
#include <Brennick/SifRecords.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "saver_fixture.h"

namespace fs = std::filesystem;

namespace {

// The defaults let a test name only the fields it cares about; uid has none because it is what
// tells the files apart.
struct DicomFields {
  std::string uid;
  std::string accession = "ACC-FILE";
  std::string birthDate = "19450723";
  std::string referring = "Doe^John";
  std::string performing = "Roe^Jane";
  std::string admission = "ADM-7";
};

void WriteDicom(const fs::path& path, const DicomFields& fields) {
  fs::create_directories(path.parent_path());
  DcmFileFormat file;
  DcmDataset* data = file.getDataset();
  // DCMTK also takes the two SOP UIDs from the data set for the file meta header that saveFile
  // writes.
  data->putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
  data->putAndInsertString(DCM_SOPInstanceUID, fields.uid.c_str());
  data->putAndInsertString(DCM_AccessionNumber, fields.accession.c_str());
  data->putAndInsertString(DCM_PatientBirthDate, fields.birthDate.c_str());
  data->putAndInsertString(DCM_ReferringPhysicianName, fields.referring.c_str());
  data->putAndInsertString(DCM_PerformingPhysicianName, fields.performing.c_str());
  data->putAndInsertString(DCM_AdmissionID, fields.admission.c_str());
  // On failure this leaves WriteDicom only; the calling test goes on without the file.
  ASSERT_TRUE(file.saveFile(path.c_str(), EXS_LittleEndianExplicit).good()) << path;
}

// The relative names in the order the walk meets them: folders not starting
// with ".", then their "*.dcm" files (any case), as the file system lists them.
std::vector<std::string> WalkOrder(const fs::path& study) {
  std::vector<std::string> names;
  for (const auto& folder : fs::directory_iterator(study)) {
    const std::string name = folder.path().filename().string();
    if (!folder.is_directory() || name.starts_with(".")) continue;
    for (const auto& file : fs::directory_iterator(folder.path())) {
      std::string ext = file.path().extension().string();
      for (char& c : ext) c = static_cast<char>(std::tolower(c));
      // The lowered copy serves only for the comparison; the name keeps its case, so "C.DCM" in
      // SER1 gives "SER1\C.DCM". A folder called "folder.dcm" fails the regular-file test.
      if (file.is_regular_file() && ext == ".dcm") names.push_back(name + "\\" + file.path().filename().string());
    }
  }
  return names;
}

std::string Narrow(const char16_t* text) { return zek::Utf16ToUtf8(zek::WideView(text)); }

class DicomUpdate : public ::testing::Test {
 protected:
  DicomUpdate() {
    std::string pattern = (fs::temp_directory_path() / "dicomXXXXXX").string();
    // mkdtemp replaces the six X in place, which is why the pattern is a modifiable string.
    root = ::mkdtemp(pattern.data());
    study = root / "123";
    fs::create_directories(study);
    path = zek::Utf8ToUtf16(study.string());
  }
  ~DicomUpdate() override {
    std::error_code ignored;
    // The error_code form does not throw on a failed removal, which matters in a destructor.
    fs::remove_all(root, ignored);
    if (list) CoTaskMemFree(list);
  }
  // Entries whose paths name the given relative names (absolute, as the SAL gives them).
  void Entries(const std::vector<std::string>& names) {
    // Frees the list of an earlier call, so loops can call Entries() again; on the first call the
    // pointer is null, which CoTaskMemFree accepts.
    CoTaskMemFree(list);
    count = static_cast<ULONG>(names.size());
    list = static_cast<tagVyKBSImageInfo*>(CoTaskMemAlloc(count * sizeof(tagVyKBSImageInfo)));
    // The zeroed block supplies the terminators, since copy() below writes none.
    std::memset(list, 0, count * sizeof(tagVyKBSImageInfo));
    for (ULONG i = 0; i < count; ++i) {
      std::string native = names[i];
      // Tests name files with backslashes, but the path joined here must use the separator of the
      // file system the tests run on.
      std::replace(native.begin(), native.end(), '\\', '/');
      zek::Utf8ToUtf16((study / native).string()).copy(list[i].sImageFilePath_, 254);
      // Made-up UIDs such as "sal.0" match no written file, so a UID that was not replaced is easy
      // to see. The limit 99 leaves the last of the field's 100 characters as terminator.
      zek::Utf8ToUtf16("sal." + std::to_string(i)).copy(list[i].sImageSOPUid_, 99);
    }
  }
  HRESULT Run(LONG controller) {
    // Binds again before each run, so one saver can be used with several controllers in a loop.
    // Only path is given; the three pointers after it stay null.
    saver.Bind(123, controller, path.c_str(), nullptr, nullptr, nullptr);
    return saver.FillAllStudyStorageStructures(&count, list);
  }
  std::vector<std::string> Paths() const {
    std::vector<std::string> paths;
    // Cuts the study folder and the separator after it, then turns slashes back, so that the
    // result compares directly with WalkOrder().
    for (ULONG i = 0; i < count; ++i) paths.push_back(Narrow(list[i].sImageFilePath_).substr(study.string().size() + 1));
    for (auto& p : paths) std::replace(p.begin(), p.end(), '/', '\\');
    return paths;
  }

  // Static because the saver is given a plain function, which cannot reach a fixture object; lines
  // has to be static for the same reason.
  static void Log(const char*, LONG, LONG, const char16_t* text) { lines.push_back(zek::Utf16ToUtf8(text)); }
  static inline std::vector<std::string> lines;
  fs::path root, study;
  std::u16string path;
  CStudySaver saver{Log};
  ULONG count = 0;
  tagVyKBSImageInfo* list = nullptr;

  // Removes the lines of the previous test, which the static vector would otherwise still hold.
  void SetUp() override { lines.clear(); }
  int Count(const std::string& prefix) const {
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
  }
};

}  // namespace

TEST_F(DicomUpdate, SampleReadsOnlyTheFirstFileAndKeepsTheList) {
  // Each file has its own accession number, so the number found in the study afterwards tells
  // which file was read.
  WriteDicom(study / "SER1" / "a.dcm", {.uid = "1.1", .accession = "FIRST-A"});
  WriteDicom(study / "SER1" / "b.dcm", {.uid = "1.2", .accession = "FIRST-B"});
  WriteDicom(study / "SER2" / "c.dcm", {.uid = "2.1", .accession = "SECOND"});
  // Lies in a folder starting with ".", which the walk skips; it must not become the sample.
  WriteDicom(study / ".hidden" / "x.dcm", {.uid = "9.9"});
  const auto order = WalkOrder(study);
  Entries({"SER1\\a.dcm", "SER2\\c.dcm"});
  zek::Utf8ToUtf16("kept").copy(saver.Study().wsPublicId_, 65);
  EXPECT_EQ(Run(kUpdateSample), S_OK);
  const std::string first = order[0];
  EXPECT_EQ(Count("Using "), 1);
  EXPECT_TRUE(std::find(lines.begin(), lines.end(),
                        "Using " + first + " as a sample dicom to update SVyKStudy and SVyKPatient structures") !=
              lines.end());
  // The expected number depends on the file the system lists first, so it is chosen from order[0].
  EXPECT_EQ(Narrow(saver.Study().wsAccessionNumber_),
            first == "SER1\\a.dcm" ? "FIRST-A" : first == "SER1\\b.dcm" ? "FIRST-B" : "SECOND");
  EXPECT_EQ(Narrow(saver.Study().wsAdmissionId_), "ADM-7");
  EXPECT_FALSE(Narrow(saver.Study().wsReferringFullName_).empty());
  // Only the family name is looked for, which leaves the form of the stored full name open.
  EXPECT_NE(Narrow(saver.Study().wsReferringFullName_).find("Doe"), std::string::npos);
  EXPECT_NE(Narrow(saver.Study().wsPerformerFullName_).find("Roe"), std::string::npos);
  EXPECT_EQ(Narrow(saver.Study().wsPublicId_), "kept");  // blanked only when anonymising
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(Paths(), (std::vector<std::string>{"SER1\\a.dcm", "SER2\\c.dcm"}));
  // 23 July 1945 at 00:00.
  EXPECT_DOUBLE_EQ(saver.Patient().dtBirthDate_, 16641.0);
}

TEST_F(DicomUpdate, ReorderPutsTheListInWalkOrderAndCutsIt) {
  WriteDicom(study / "SER1" / "a.dcm", {.uid = "1.1"});
  WriteDicom(study / "SER1" / "C.DCM", {.uid = "1.2"});
  WriteDicom(study / "SER2" / "b.dcm", {.uid = "2.1"});
  // A folder with the right extension and a file with the wrong one: neither may take a place in
  // the list.
  fs::create_directories(study / "SER2" / "folder.dcm");
  std::ofstream(study / "SER2" / "notes.txt") << "x";
  const auto order = WalkOrder(study);
  // Stops here if a file is missing, since the indices up to order[2] are used next.
  ASSERT_EQ(order.size(), 3u);
  // Five entries for three files, in reverse walk order with two that name no file. The reorder
  // drops those two, so the count falls from 5 to 3 and one log line is written for each entry
  // kept.
  Entries({"SER9\\gone1.dcm", order[2], "SER9\\gone2.dcm", order[1], order[0]});
  EXPECT_EQ(Run(kUpdateReorder), S_OK);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(Paths(), order);
  EXPECT_EQ(Count("Update Image ["), 3);
}

TEST_F(DicomUpdate, MoreFilesThanEntriesKeepsTheCount) {
  for (int i = 0; i < 6; ++i) WriteDicom(study / "SER1" / ("f" + std::to_string(i) + ".dcm"), {.uid = "1." + std::to_string(i)});
  const auto order = WalkOrder(study);
  // Six files but five entries, naming the first five of the walk in reverse. The sixth file adds
  // no entry: the count stays 5, the mismatch is logged once, and the run still succeeds.
  Entries({order[4], order[3], order[2], order[1], order[0]});
  EXPECT_EQ(Run(kUpdateReorder), S_OK);
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(Paths(), std::vector<std::string>(order.begin(), order.begin() + 5));
  EXPECT_EQ(Count("ERROR: Number of images in StudyStructure and Export location doesn't match."), 1);
}

TEST_F(DicomUpdate, AnonymiseBlanksIdentity) {
  WriteDicom(study / "SER1" / "a.dcm", {.uid = "1.1", .birthDate = ""});
  Entries({"SER1\\a.dcm"});
  SVyKStudy& s = saver.Study();
  SVyKPatient& p = saver.Patient();
  // From here the structures are filled as the server would fill them, so that each later check
  // shows a value being removed and not one that was empty all along.
  s.pkStudyId_ = 4711;
  p.dtBirthDate_ = 16641.0;
  zek::Utf8ToUtf16("Ada").copy(p.wsFirstName_, 31);
  zek::Utf8ToUtf16("Lovelace").copy(p.wsLastName_, 31);
  zek::Utf8ToUtf16("MRN-1").copy(p.wsPatientPublicIdsList_, 100);
  // Only some custom fields are set: the checks expect a set one to become an empty string and an
  // unset one to stay null.
  s.lpwsCustomField3_ = ::SysAllocString(u"secret");
  p.lpwsCustomField1_ = ::SysAllocString(u"secret");
  p.nNumPatientPublicIds_ = 1;
  p.pPatientPublicIds_ = static_cast<tagVyKPatientPublicId*>(CoTaskMemAlloc(sizeof(tagVyKPatientPublicId)));
  // What the server knows beyond the names: orders, ward and free texts.
  const std::pair<char16_t*, size_t> texts[] = {
      {s.wsPlaceOrderNum_, std::size(s.wsPlaceOrderNum_)},   {s.wsFillerOrderNum_, std::size(s.wsFillerOrderNum_)},
      {s.wsRequestedProcId_, std::size(s.wsRequestedProcId_)}, {s.wsPatientLocationCode_, std::size(s.wsPatientLocationCode_)},
      {p.wsMedicalAlerts_, std::size(p.wsMedicalAlerts_)},   {p.wsContrastAllergies_, std::size(p.wsContrastAllergies_)},
  };
  // The limit size - 1 leaves room for a terminator in each field, whatever its length.
  for (const auto& [field, size] : texts) zek::Utf8ToUtf16("Lovelace, ORD-778899").copy(field, size - 1);
  s.lpwsIndications_ = ::SysAllocString(u"chest pain, see Dr Babbage");
  EXPECT_EQ(Run(kUpdateAnonymise), S_OK);
  EXPECT_EQ(Narrow(p.wsLastName_), "Anonymous");
  EXPECT_EQ(Narrow(p.wsFirstName_), "");
  EXPECT_EQ(Narrow(p.wsPatientPublicIdsList_), "");
  EXPECT_EQ(p.nNumPatientPublicIds_, 0u);
  EXPECT_EQ(p.pPatientPublicIds_, nullptr);
  EXPECT_EQ(std::u16string(p.lpwsCustomField1_), u"");
  EXPECT_EQ(p.lpwsCustomField2_, nullptr);
  EXPECT_EQ(std::u16string(s.lpwsCustomField3_), u"");
  // The study id 4711 set above becomes the album name, so the study can still be recognised by
  // number.
  EXPECT_EQ(Narrow(s.wsTeachingAlbumName_), "#4711");
  EXPECT_EQ(p.dtBirthDate_, 0.0);  // the file has none: the server's is not kept
  for (size_t i = 0; i < std::size(texts); ++i) EXPECT_EQ(Narrow(texts[i].first), "") << i;
  // Either form of no text is accepted here, null or empty.
  EXPECT_TRUE(s.lpwsIndications_ == nullptr || *s.lpwsIndications_ == 0);
  EXPECT_EQ(Narrow(list[0].sImageSOPUid_), "1.1");
}

// Each entry ends with the UID of the file its own path names, whatever order
// the server listed the images in, in every sub-folder, also when the folders
// hold files that no entry names.
TEST_F(DicomUpdate, AnonymiseGivesEachEntryTheUidOfTheFileItNames) {
  const std::map<std::string, std::string> uidOf = {
      {"SER1\\a.dcm", "1.1"}, {"SER1\\b.dcm", "1.2"}, {"SER2\\c.dcm", "2.1"}};
  for (const auto& [name, uid] : uidOf) {
    std::string native = name;
    std::replace(native.begin(), native.end(), '\\', '/');
    WriteDicom(study / native, {.uid = uid});
  }
  // These two files have UIDs but no entry. Pairing files and entries by position would let 9.1 or
  // 9.2 slip into the list; pairing by name cannot.
  WriteDicom(study / "SER1" / "copy.dcm", {.uid = "9.1"});
  WriteDicom(study / "SER2" / "key.dcm", {.uid = "9.2"});
  const std::vector<std::vector<std::string>> orders = {{"SER1\\a.dcm", "SER1\\b.dcm", "SER2\\c.dcm"},
                                                        {"SER2\\c.dcm", "SER1\\a.dcm", "SER1\\b.dcm"},
                                                        {"SER1\\b.dcm", "SER2\\c.dcm", "SER1\\a.dcm"}};
  // Two controllers with three list orders make six runs on the same saver, with Entries()
  // building a new list each time.
  for (LONG controller : {LONG{kUpdateAnonymise}, LONG{kUpdateAnonymise | kUpdateReorder}}) {
    for (const auto& order : orders) {
      SCOPED_TRACE(testing::Message() << "controller " << controller << ", list begins " << order[0]);
      Entries(order);
      EXPECT_EQ(Run(controller), S_OK);
      ASSERT_EQ(count, 3u);
      // Read after the run, because the reorder moves entries and each UID has to be compared with
      // the name now beside it.
      const auto paths = Paths();
      for (ULONG i = 0; i < count; ++i)
        EXPECT_EQ(Narrow(list[i].sImageSOPUid_), uidOf.at(paths[i])) << "entry " << i << " names " << paths[i];
    }
  }
}

// An entry that no exported file names would keep the server's UID on an
// anonymous disc: the pass fails, unless the reorder step cut the entry.
TEST_F(DicomUpdate, AnEntryNoFileNamesFailsTheAnonymisation) {
  WriteDicom(study / "SER1" / "a.dcm", {.uid = "1.1"});
  struct Case {
    LONG controller;
    HRESULT result;
    ULONG count;
  } cases[] = {{kUpdateAnonymise, E_FAIL, 2}, {kUpdateAnonymise | kUpdateReorder, S_OK, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.controller);
    // Both cases log into the same vector, so the first one's error line must go before the second
    // is counted.
    lines.clear();
    Entries({"SER1\\gone.dcm", "SER1\\a.dcm"});
    EXPECT_EQ(Run(c.controller), c.result);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(Count("ERROR: No exported file for image SER1\\gone.dcm"), c.result == S_OK ? 0 : 1);
    if (c.result == S_OK) {
      EXPECT_EQ(Paths(), std::vector<std::string>{"SER1\\a.dcm"});
      EXPECT_EQ(Narrow(list[0].sImageSOPUid_), "1.1");
    }
  }
}

// Anonymising takes the birth date from the file or stores none.
TEST_F(DicomUpdate, AnAnonymisedBirthDateComesFromTheFileOnly) {
  // A valid date is stored as its day number, while an empty one and one with month 13 both give
  // 0.0.
  struct Case {
    const char* birthDate;
    double stored;
  } cases[] = {{"19450723", 16641.0}, {"", 0.0}, {"19451323", 0.0}};
  for (const Case& c : cases) {
    fs::remove_all(study / "SER1");
    WriteDicom(study / "SER1" / "a.dcm", {.uid = "1.1", .birthDate = c.birthDate});
    Entries({"SER1\\a.dcm"});
    // Set again in each round to a value no case expects, so a date that was merely left alone
    // would show.
    saver.Patient().dtBirthDate_ = 20000.0;
    EXPECT_EQ(Run(kUpdateAnonymise), S_OK);
    EXPECT_DOUBLE_EQ(saver.Patient().dtBirthDate_, c.stored) << c.birthDate;
  }
}

TEST_F(DicomUpdate, BirthDatesAndCutAccessionNumbers) {
  struct Case {
    const char* birthDate;
    double stored;  // 1.0 = the old value stays
  } cases[] = {{"19450723", 16641.0}, {"", 1.0}, {"19451323", 1.0}, {"19450700", 1.0}, {"abc", 1.0}};
  // Unlike anonymising, the sample step keeps the old 1.0 when the file's date is empty, has month
  // 13 or day 00, or is no number.
  for (const Case& c : cases) {
    fs::remove_all(study / "SER1");
    WriteDicom(study / "SER1" / "a.dcm", {.uid = "1.1", .accession = "1234567890123456789012345", .birthDate = c.birthDate});
    // A new saver in each round keeps fields read from the previous file out of this one's checks.
    CStudySaver one;
    one.Patient().dtBirthDate_ = 1.0;
    one.Bind(123, kUpdateSample, path.c_str(), nullptr, nullptr, nullptr);
    ULONG none = 0;
    // Sampling needs no list: a count of zero with a null pointer is accepted.
    EXPECT_EQ(one.FillAllStudyStorageStructures(&none, nullptr), S_OK);
    EXPECT_DOUBLE_EQ(one.Patient().dtBirthDate_, c.stored) << c.birthDate;
    // The file's 25 digits are cut to the first 21.
    EXPECT_EQ(Narrow(one.Study().wsAccessionNumber_), "123456789012345678901");
  }
}

// A value longer than what is read at once is read when asked for, from the
// file that was opened.
TEST_F(DicomUpdate, LongValuesAreReadWhenAsked) {
  // 6010 characters, more than the 4096 bytes DCMTK by default loads at once for a value. The
  // study's field is much shorter, so the check expects the beginning, cut to the field's size
  // less the terminator.
  const std::string admission = "ADM-BEGIN-" + std::string(6000, 'x');
  WriteDicom(study / "SER1" / "a.dcm", {.uid = "1.1", .accession = "ACC", .admission = admission});
  Entries({"SER1\\a.dcm"});
  EXPECT_EQ(Run(kUpdateSample), S_OK);
  EXPECT_EQ(Narrow(saver.Study().wsAdmissionId_), admission.substr(0, std::size(saver.Study().wsAdmissionId_) - 1));
  EXPECT_EQ(Narrow(saver.Study().wsAccessionNumber_), "ACC");
}

TEST_F(DicomUpdate, AFileThatIsNoDicomEndsTheWalk) {
  fs::create_directories(study / "SER1");
  std::ofstream(study / "SER1" / "x.dcm") << "not a DICOM file";
  Entries({"SER1\\x.dcm"});
  // The unreadable file makes the run fail and is logged once, and the list keeps its single
  // entry.
  EXPECT_EQ(Run(kUpdateAnonymise | kUpdateReorder), E_FAIL);
  EXPECT_EQ(Count("ERROR: Exception during updating Brennick structures. Will continue anyway"), 1);
  EXPECT_EQ(count, 1u);
}

TEST_F(DicomUpdate, ShortFirstPathGivesPrefixZero) {
  WriteDicom(study / "SER1" / "a.dcm", {.uid = "1.1"});
  Entries({"x"});
  zek::Utf8ToUtf16("SER1\\a.dcm").copy(list[0].sImageFilePath_, 254);
  // "SER1\a.dcm" has ten characters; the zero at index 10 cuts off the rest of the longer absolute
  // path that Entries() wrote. The entry is now shorter than the study folder's path and must be
  // matched without removing a prefix.
  list[0].sImageFilePath_[10] = 0;
  EXPECT_EQ(Run(kUpdateReorder), S_OK);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(Narrow(list[0].sImageFilePath_), "SER1\\a.dcm");
}

TEST_F(DicomUpdate, ACountWithoutItsListIsRefused) {
  WriteDicom(study / "SER1" / "a.dcm", {.uid = "1.1"});
  for (LONG controller : {LONG{kUpdateReorder}, LONG{kUpdateAnonymise}, LONG{kUpdateAnonymise | kUpdateReorder}}) {
    SCOPED_TRACE(controller);
    // The list is still null because Entries() was not called. The run is refused with the count
    // left at 3, for reordering and anonymising alike.
    count = 3;
    EXPECT_EQ(Run(controller), E_INVALIDARG);
    EXPECT_EQ(count, 3u);
  }
}

// The list comes from the SAL server's process as it stands: text fields that
// fill their arrays have no terminator, and are read up to the arrays' ends.
TEST_F(DicomUpdate, ListFieldsAreReadWithinTheirArrays) {
  WriteDicom(study / "SER1" / "a.dcm", {.uid = "1.1"});
  Entries({"SER1\\a.dcm"});  // one entry: its last field ends the block
  std::fill(std::begin(list[0].sImageSOPUid_), std::end(list[0].sImageSOPUid_), u's');
  // 244 letters and the 11 characters of "/SER1/a.dcm" make 255, which fills the path field to its
  // last character.
  const std::string filled = std::string(244, 'p') + "/SER1/a.dcm";  // still names the file
  zek::Utf8ToUtf16(filled).copy(list[0].sImageFilePath_, 255);
  std::fill(std::begin(list[0].sImageFileUid_), std::end(list[0].sImageFileUid_), u'u');
  // The result is not checked; what counts is that the log shows each field at its full array
  // length, 255, 255 and 100 characters, with nothing after it.
  Run(kUpdateReorder | kUpdateAnonymise);
  EXPECT_EQ(Count("sImageFilePath_ = " + filled), 1);
  EXPECT_EQ(Count("sImageFileUid_ = " + std::string(255, 'u')), 1);
  EXPECT_EQ(Count("Replace original sImageSOPUid_ = " + std::string(100, 's') + " with new: 1.1"), 1);
}
