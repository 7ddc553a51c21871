// What a disc's metadata makes the store keep, measured as heap held: records
// take far more room in memory than in a file (an empty diagnosis 8 KB for 24
// bytes), so study folders that each fit alone must not add up past the disc's
// budget, and the studies that fit still list.
#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocators keep their own count (mallinfo2 sees nothing of them).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "StoreTestMedia.h"

using namespace store_test;

namespace {

// Bytes the process's allocator has handed out and not taken back.
uint64_t HeapHeld() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

class RepositoryBudget : public ::testing::Test {
 protected:
  void SetUp() override { SetEnv(u"ZEK_HOOK_DATA_PATH", W(tmp.data())); }
  void TearDown() override {
    SetStoreTraceSink(nullptr);
    UnsetEnv(u"ZEK_HOOK_DATA_PATH");
  }
  TempFolder tmp;
};

std::vector<int32_t> ListedIds(CStudyStorageRepository& repo) {
  int32_t count = 0;
  int32_t* ids = nullptr;
  repo.GetStudyIds(&count, &ids);
  std::vector<int32_t> out(ids, ids + count);
  CoTaskMemFree(ids);
  return out;
}

// A study of `n` empty diagnoses: about 8 KB each in memory, 24 bytes in the file.
media::Study EmptyDiagnoses(int32_t id, uint32_t n) {
  media::Study s = SmallStudy(id);
  for (uint32_t i = 0; i < n; ++i) s.diagnoses.push_back({100000 * uint32_t(id) + i, u"", 1});
  return s;
}

TEST_F(RepositoryBudget, StudiesThatFitAloneButNotTogetherAreLeftOutAndTheOthersList) {
  constexpr uint64_t kBudget = uint64_t(8) << 20;
  constexpr uint32_t kDiagnoses = 600;  // some 4.8 MB each: one fits, two do not
  static_assert(kDiagnoses * sizeof(tagVyKDiagnosis) < kBudget && 2 * kDiagnoses * sizeof(tagVyKDiagnosis) > kBudget);
  media::Medium m;
  media::Study first = SmallStudy(1);
  first.diagnoses = {{7, u"Fracture", 1}};
  m.studies = {first, EmptyDiagnoses(2, kDiagnoses), EmptyDiagnoses(3, kDiagnoses), EmptyDiagnoses(4, kDiagnoses),
               SmallStudy(9)};
  media::WriteMedium(tmp.data(), m);
  std::vector<std::u16string> warnings;
  SetStoreTraceSink([&](uint32_t category, const std::u16string& text) {
    if (category == 2) warnings.push_back(text);
  });

  const uint64_t before = HeapHeld();
  CStudyStorageRepository repo(kBudget);
  EXPECT_EQ(ListedIds(repo), (std::vector<int32_t>{1, 2, 9}));
  const uint64_t held = HeapHeld() - std::min(HeapHeld(), before);
  // The budget and a little for what is not charged (the lists' own strings).
  EXPECT_LE(held, kBudget + (uint64_t(1) << 20)) << held;

  int32_t count = 0;
  tagVyKDiagnosis* diagnoses = nullptr;
  repo.GetAllDiagnosisWithStatus(1, &count, &diagnoses);
  EXPECT_EQ(count, int32_t(kDiagnoses + 1));
  FreeArray(uint32_t(count), &diagnoses);

  const std::string refused = "Study file " + tmp.data() + "3/StudyInf.sif does not fit in the 8 MiB of the disc's metadata\n";
  EXPECT_EQ(FailureText([&] {
              int32_t status = 0;
              repo.GetStudyStatus(3, &status);
            }),
            refused);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], u"Study 3 cannot be read and is left out of the study lists: " +
                             W(refused.substr(0, refused.size() - 1)));
  EXPECT_NE(warnings[1].find(u"Study 4 cannot be read"), std::u16string::npos);
}

// The script and session files are charged against the same budget.
TEST_F(RepositoryBudget, ScriptAndSessionFilesPastTheBudgetAreRefused) {
  constexpr uint64_t kBudget = uint64_t(1) << 20;
  std::vector<std::u16string> many(100000, u"CT");  // 800 KB of pointers and 400 KB of texts
  media::Medium m;
  media::Study s = SmallStudy(1);
  s.script = media::Script{};
  s.script->modalities = many;
  m.studies = {s};
  m.session = media::Session{};
  m.session->activeModalities = many;
  media::WriteMedium(tmp.data(), m);

  CStudyStorageRepository repo(kBudget);
  const struct {
    const char* file;
    std::function<void()> ask;
  } rows[] = {
      {"1/ScriptInf.sif", [&] {
         uint32_t n = 0;
         BSTR* list = nullptr;
         repo.GetModalities(&n, &list);
       }},
      {"SessionInf.sif", [&] {
         uint32_t n = 0;
         BSTR* list = nullptr;
         repo.GetActiveModalitiesList(&n, &list);
       }},
  };
  for (const auto& row : rows) {
    const std::string text = FailureText(row.ask);
    EXPECT_NE(text.find(std::string(row.file) + " does not fit in the 1 MiB"), std::string::npos) << text;
  }
}

// The study folders found are kept too: a disc of more of them than the budget
// holds is listed up to it, with one trace.
TEST_F(RepositoryBudget, StudyFoldersPastTheBudgetAreNotKept) {
  media::Medium m;
  for (int32_t id = 1; id <= 20; ++id) m.studies.push_back(SmallStudy(id));
  media::WriteMedium(tmp.data(), m);
  std::vector<std::u16string> warnings;
  SetStoreTraceSink([&](uint32_t category, const std::u16string& text) {
    if (category == 2) warnings.push_back(text);
  });
  CStudyStorageRepository repo(4096);  // a few folders' entries, no study
  EXPECT_EQ(ListedIds(repo), std::vector<int32_t>{});
  // The cut, then each folder kept: its study does not fit.
  ASSERT_GT(warnings.size(), 1u);
  EXPECT_LT(warnings.size(), 1u + 20u);
  EXPECT_EQ(warnings[0], u"The data folder " + W(tmp.data()) +
                             u" holds more study folders than the 4096 bytes of the disc's metadata allow; the rest "
                             u"were skipped.");
}

}  // namespace
