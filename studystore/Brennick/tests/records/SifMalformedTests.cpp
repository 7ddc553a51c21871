// Damaged and hostile files: each is refused, or read exactly as the format says,
// without a leak, a crash or a huge allocation.
#include <gtest/gtest.h>

#include <vector>

#include "SifTestData.h"

#include <win32/mediafile.h>

using namespace sif_test;
using zek::testing::LiveComBlocks;

namespace {

class SifMalformed : public ::testing::Test {
 protected:
  void SetUp() override { live_ = LiveComBlocks(); }
  void TearDown() override { EXPECT_EQ(LiveComBlocks(), live_) << "blocks leaked"; }
  long live_ = 0;
};

TEST_F(SifMalformed, EveryTruncationIsRefusedAndReleasable) {
  StudyInfo* small = MakeSmallStudy();
  const std::string file = EncodeFile(*small);
  DeleteContainer(small);
  ASSERT_GT(file.size(), 600u);
  for (size_t cut = 0; cut < file.size(); ++cut) {
    StudyInfo* c = nullptr;
    const SifFileResult r = DecodeFile(file.substr(0, cut), &c);
    EXPECT_EQ(r, cut < 4 ? SifFileResult::BadVersion : SifFileResult::BadContent) << "cut at " << cut;
    DeleteContainer(c);  // Free copes with whatever a failed read left
  }
  StudyInfo* whole = nullptr;
  EXPECT_EQ(DecodeFile(file, &whole), SifFileResult::Ok);
  DeleteContainer(whole);
}

TEST_F(SifMalformed, CutAfterThePatientFailsInTheProcedureTypeCount) {
  StudyInfo* full = MakeFullStudy();
  const std::string study = Encode(full->studyInfo_);
  const std::string patient = Encode(full->patientInfo_);
  const std::string file = EncodeFile(*full);
  DeleteContainer(full);
  StudyInfo* c = nullptr;
  EXPECT_EQ(DecodeFile(file.substr(0, 4 + study.size() + patient.size() + 2), &c), SifFileResult::BadContent);
  EXPECT_EQ(c->studyInfo_.pkStudyId_, 4242u);
  EXPECT_NE(c->studyInfo_.lpwsIndications_, nullptr);
  EXPECT_EQ(c->patientInfo_.nNumPatientPublicIds_, 2u);
  EXPECT_NE(c->patientInfo_.pPatientPublicIds_, nullptr);
  EXPECT_EQ(c->nProcedureTypes_, 0u);
  DeleteContainer(c);
}

// Diagnoses cost a few bytes each in the file and kilobytes in memory: a file of
// a few megabytes that would build more than the cap is refused before the block.
TEST_F(SifMalformed, AStudyThatWouldBuildMoreThanTheCapIsRefused) {
  StudyInfo* small = NewContainer<StudyInfo>();
  small->studyInfo_.pkStudyId_ = 7;
  const std::string file = EncodeFile(*small);
  const size_t counts = 4 + Encode(small->studyInfo_).size() + Encode(small->patientInfo_).size();
  DeleteContainer(small);
  ASSERT_EQ(file.substr(counts, 12), U32(0) + U32(0) + U32(0));
  tagVyKDiagnosis empty{};
  const std::string one = Encode(empty);
  const uint32_t many = uint32_t(kSifMaxBuiltBytes / sizeof(tagVyKDiagnosis) + 1);
  std::string crafted = file.substr(0, counts + 8) + U32(many);
  crafted.reserve(crafted.size() + size_t(many) * one.size() + file.size());
  for (uint32_t i = 0; i < many; ++i) crafted += one;
  crafted += file.substr(counts + 12);
  StudyInfo* c = nullptr;
  EXPECT_EQ(DecodeFile(crafted, &c), SifFileResult::BadContent);
  EXPECT_EQ(c->pDiagnoses_, nullptr);
  DeleteContainer(c);
}

// The writer charges what reading its file back will build as the reader does:
// it refuses (and the save leaves the old file) exactly what the reader would
// refuse. The caps are lowered for this thread, so that the test need not
// build a gigabyte.
TEST_F(SifMalformed, TheWriterRefusesWhatTheReaderWouldBuildPastTheCap) {
  StudyInfo* study = MakeFullStudy();
  const std::string file = EncodeFile(*study);
  auto readable = [&](size_t cap) {
    zek::SetFileCapsForTesting(cap);
    StudyInfo* back = nullptr;
    const bool ok = DecodeFile(file, &back) == SifFileResult::Ok;
    DeleteContainer(back);
    zek::SetFileCapsForTesting(0);
    return ok;
  };
  auto writable = [&](size_t cap) {
    zek::SetFileCapsForTesting(cap);
    const std::string written = EncodeFile(*study);
    zek::SetFileCapsForTesting(0);
    if (written == "<write failed>") return false;
    EXPECT_TRUE(SameBytes(written, file));
    return true;
  };
  // The least the reader takes the file with, then every cap around it and a
  // sweep below it.
  size_t least = 1, most = size_t{1} << 30;
  ASSERT_TRUE(readable(most));
  while (least < most) {
    const size_t mid = least + (most - least) / 2;
    if (readable(mid))
      most = mid;
    else
      least = mid + 1;
  }
  ASSERT_GT(least, 1u);
  for (size_t cap = least - 1; cap <= least + 1; ++cap) EXPECT_EQ(writable(cap), readable(cap)) << cap;
  for (size_t cap = 1; cap < least; cap += 97) EXPECT_FALSE(writable(cap)) << cap;
  DeleteContainer(study);
}

TEST_F(SifMalformed, VersionWords) {
  const std::string body = EncodeFile(SessionInfo{}).substr(4);
  struct Case {
    uint32_t version;
    SifFileResult result;
  };
  for (const Case& c : {Case{0, SifFileResult::Ok}, Case{1, SifFileResult::Ok}, Case{2, SifFileResult::BadVersion},
                        Case{0xFFFFFFFFu, SifFileResult::BadVersion}}) {
    SessionInfo* s = nullptr;
    EXPECT_EQ(DecodeFile(U32(c.version) + body, &s), c.result) << c.version;
    DeleteContainer(s);
    // A file holding only the version word: refused before the container, or short.
    SessionInfo* bare = nullptr;
    EXPECT_EQ(DecodeFile(U32(c.version), &bare),
              c.result == SifFileResult::Ok ? SifFileResult::BadContent : SifFileResult::BadVersion);
    DeleteContainer(bare);
  }
}

TEST_F(SifMalformed, TrailingBytesAreNotLookedAt) {
  ScriptInfo* script = MakeFullScript();
  const std::string file = EncodeFile(*script);
  DeleteContainer(script);
  ScriptInfo* back = nullptr;
  EXPECT_EQ(DecodeFile(file + "trailing garbage", &back), SifFileResult::Ok);
  EXPECT_TRUE(SameBytes(EncodeFile(*back), file));
  DeleteContainer(back);
}

// A session file whose fields are given one by one, for the count and length cases.
std::string SessionWith(const std::string& separator, const std::string& rest) {
  return U32(1) + separator + U32(0) + U32(0) + U32(0) + U32(0) + U32(0) + U32(0) + rest;
}

TEST_F(SifMalformed, CountsAndLengthsBeyondTheFileAreRefused) {
  struct Case {
    const char* what;
    std::string file;
  };
  const std::string tail = U32(0) + U32(0) + U32(0);  // institution, two empty arrays
  const std::vector<Case> cases = {
      {"BSTR length 0xFFFFFFFF", SessionWith(U32(0xFFFFFFFFu) + "abcd", tail)},
      {"BSTR length 0x7FFFFFFF", SessionWith(U32(0x7FFFFFFFu) + "abcd", tail)},
      {"BSTR length one past the end", SessionWith(U32(2), "") + "x"},
      {"modality count 0xFFFFFFFF", SessionWith(U32(0), U32(0) + U32(0xFFFFFFFFu) + U32(0))},
      {"modality count 2, one string left", SessionWith(U32(0), U32(0) + U32(2) + U32(0))},
      {"modality count 0x40000000", SessionWith(U32(0), U32(0) + U32(0x40000000u) + std::string(64, '\0'))},
  };
  for (const Case& c : cases) {
    SessionInfo* s = nullptr;
    EXPECT_EQ(DecodeFile(c.file, &s), SifFileResult::BadContent) << c.what;
    EXPECT_EQ(s->pActiveModalities_, nullptr) << c.what;
    DeleteContainer(s);
  }

  // Study counts: image count far beyond the bytes left, a procedure-type count
  // whose byte size passes 32 bits, a negative monitor count.
  StudyInfo* small = MakeSmallStudy();
  const std::string file = EncodeFile(*small);
  const size_t afterPatient = 4 + Encode(small->studyInfo_).size() + Encode(small->patientInfo_).size();
  DeleteContainer(small);
  auto patched = [&](size_t at, uint32_t value) { return file.substr(0, at) + U32(value) + file.substr(at + 4); };
  struct StudyCase {
    const char* what;
    std::string file;
  };
  const std::vector<StudyCase> studyCases = {
      {"procedure types 268435456", patched(afterPatient, 268435456u)},
      {"procedure types 0xFFFFFFFF", patched(afterPatient, 0xFFFFFFFFu)},
      {"procedure types 3 with none stored", patched(afterPatient, 3)},
  };
  for (const StudyCase& c : studyCases) {
    StudyInfo* s = nullptr;
    EXPECT_EQ(DecodeFile(c.file, &s), SifFileResult::BadContent) << c.what;
    EXPECT_EQ(s->pProcedureTypes_, nullptr) << c.what;
    DeleteContainer(s);
  }
}

TEST_F(SifMalformed, FixedTextCounts) {
  // wchar[66] code: count 66 fails; 0 and negative counts read as empty and take
  // only the count; 65 is read whole.
  struct Case {
    const char* what;
    std::string codeBytes;
    bool ok;
    std::u16string code;
  };
  const std::vector<Case> cases = {
      {"count N fails", U32(66) + Utf16LE(std::u16string(66, u'a')), false, u""},
      {"count 0x7FFFFFFF fails", U32(0x7FFFFFFFu), false, u""},
      {"count 0", U32(0), true, u""},
      {"negative count", U32(0xFFFFFFFFu), true, u""},
      {"count N-1", U32(65) + Utf16LE(std::u16string(65, u'b')), true, std::u16string(65, u'b')},
  };
  for (const Case& c : cases) {
    const std::string bytes = U32(7) + c.codeBytes + U32(1) + Utf16LE(u"d");
    tagVyKBodyPart part{};
    std::stringbuf buf(bytes);
    EXPECT_EQ(MakeSifValue(&part).Read(&buf), c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(std::u16string(part.wsCode_), c.code) << c.what;
      EXPECT_EQ(std::u16string(part.wsDescription_), u"d") << c.what;
    }
  }
}

TEST_F(SifMalformed, SharedCountMismatchAndNegativeMonitorCount) {
  StudyInfo* full = MakeFullStudy();
  std::string file = EncodeFile(*full);
  // The second copy of the presentation count, right after the two GUIDs.
  std::string guids;
  for (uint8_t i = 0; i < 2; ++i) {
    GUID g = TestGuid(i);
    guids += Encode(g);
  }
  const size_t at = file.find(U32(2) + guids) + 4 + guids.size();
  file.replace(at, 4, U32(3));
  StudyInfo* c = nullptr;
  EXPECT_EQ(DecodeFile(file, &c), SifFileResult::BadContent);
  EXPECT_EQ(c->nPresentations_, 2u);
  EXPECT_NE(c->pPIDPres_, nullptr);
  EXPECT_EQ(c->pSPI_, nullptr);
  DeleteContainer(c);

  // A bookmark whose monitor count reads as negative.
  tagBookmarkAttributes bookmark{};
  bookmark.basicAttrib_.monCount_ = 1;
  bookmark.basicAttrib_.pMonitors_ = NewArray<tagMonitorDesc>(1);
  std::string bytes = Encode(bookmark);
  MakeSifValue(&bookmark).Free();
  const size_t countAt = 16 + 4 + 4 + 4 + 8;
  ASSERT_EQ(bytes.substr(countAt, 4), U32(1));
  bytes.replace(countAt, 4, U32(0xFFFFFFFEu));
  tagBookmarkAttributes back{};
  std::stringbuf buf(bytes);
  EXPECT_FALSE(MakeSifValue(&back).Read(&buf));
  EXPECT_EQ(back.basicAttrib_.pMonitors_, nullptr);
  MakeSifValue(&back).Free();
  DeleteContainer(full);

  // Writing refuses what no reader would accept.
  tagBookmarkAttributes negative{};
  negative.basicAttrib_.monCount_ = -1;
  EXPECT_EQ(Encode(negative), "<write failed>");
  tagVyKPatient missing{};
  missing.nNumPatientPublicIds_ = 1;
  EXPECT_EQ(Encode(missing), "<write failed>");
}

TEST_F(SifMalformed, AFailedSlotConsumesNothingAfterIt) {
  // The description count is too large: the read stops there and leaves the
  // stream right after that count.
  const std::string bytes = U32(7) + U32(1) + Utf16LE(u"C") + U32(66) + "rest";
  tagVyKBodyPart part{};
  std::stringbuf buf(bytes);
  EXPECT_FALSE(MakeSifValue(&part).Read(&buf));
  EXPECT_EQ(buf.str().substr(static_cast<size_t>(buf.pubseekoff(0, std::ios::cur, std::ios::in))), "rest");
}

// A stream that cannot tell how much it holds.
class Unseekable : public std::stringbuf {
 public:
  using std::stringbuf::stringbuf;

 protected:
  pos_type seekoff(off_type, std::ios_base::seekdir, std::ios_base::openmode) override { return pos_type(-1); }
};

TEST_F(SifMalformed, StreamsThatCannotTellTheirSizeAreRefused) {
  Unseekable buf(U32(0) + U32(0));
  tagBSFileExInfo info{};
  EXPECT_FALSE(MakeSifValue(&info).Read(&buf));
}

}  // namespace

namespace {

// A medium that takes `limit` bytes and refuses the rest.
class Limited : public std::streambuf {
 public:
  explicit Limited(size_t limit) : limit_(limit) {}
  std::string taken;

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof()) || taken.size() >= limit_) return traits_type::eof();
    taken.push_back(traits_type::to_char_type(c));
    return c;
  }

 private:
  size_t limit_;
};

TEST(SifStreams, WriteReportsARefusingMediumAndLeavesWhatItTook) {
  StudyInfo* full = MakeFullStudy();
  const std::string file = EncodeFile(*full);
  for (size_t limit : {size_t(0), size_t(3), size_t(100), size_t(8191), size_t(9000), file.size() - 1}) {
    Limited medium(limit);
    EXPECT_FALSE(SifWriteContainer(&medium, *full)) << limit;
    EXPECT_TRUE(SameBytes(medium.taken, file.substr(0, limit))) << limit;
  }
  Limited roomy(file.size());
  EXPECT_TRUE(SifWriteContainer(&roomy, *full));
  DeleteContainer(full);
}

TEST(SifStreams, ReadLeavesTheStreamAfterItsLastField) {
  SessionInfo* session = MakeFullSession();
  const std::string file = EncodeFile(*session);
  DeleteContainer(session);
  std::stringbuf buf(file + "next");
  SessionInfo* back = NewContainer<SessionInfo>();
  EXPECT_EQ(SifReadContainer(&buf, back), SifFileResult::Ok);
  char rest[5] = {};
  EXPECT_EQ(buf.sgetn(rest, 4), 4);
  EXPECT_STREQ(rest, "next");
  DeleteContainer(back);
}

}  // namespace
