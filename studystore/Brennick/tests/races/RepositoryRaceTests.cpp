// The repository's first use from many threads at once, as the back end's
// classes are created and called on any thread. Also run under ThreadSanitizer
// (label BrennickRaces), where an unlocked read of the instance pointer racing
// its creation is reported.
#include <gtest/gtest.h>
#include <oleauto.h>

#include <barrier>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <win32/text.h>

#include <Brennick/MediaBuilder.h>
#include <Brennick/SifMemory.h>
#include <Brennick/StudyStorageRepository.h>

TEST(RepositoryInstance, EightThreadsOnTheFirstUseShareOneInstance) {
  std::string root = (std::filesystem::current_path() / "race-XXXXXX").string();
  ASSERT_NE(mkdtemp(root.data()), nullptr);
  const std::string data = root + "/data/";
  media::Medium m;
  media::Study s;
  s.id = 7;
  s.patient.id = 70;
  s.images = {{u"1.2.1", u"IMG0001\\I1", u"f1"}, {u"1.2.2", u"IMG0001\\I2", u"f2"}};
  m.studies = {s};
  m.session = media::Session{};
  media::WriteMedium(data, m);
  setenv("ZEK_HOOK_DATA_PATH", data.c_str(), 1);

  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  std::vector<CStudyStorageRepository*> seen(kThreads, nullptr);
  std::vector<std::u16string> answers(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      CStudyStorageRepository& repo = CStudyStorageRepository::Instance();
      seen[t] = &repo;
      if (t % 2 == 0) {
        BSTR name = nullptr;
        repo.GetInstitutionName(&name);
        answers[t] = name ? std::u16string(name, SysStringLen(name)) : u"(none)";
        SysFreeString(name);
      } else {
        uint32_t count = 0;
        tagVyKBSImageInfo* images = nullptr;
        repo.GetImageInfoForStudy(7, &count, &images);
        answers[t] = zek::Utf8ToUtf16(std::to_string(count));
        SifFreeElements(count, images);
        SifFreeMemory(&images);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(seen[t], seen[0]);
    EXPECT_EQ(answers[t], t % 2 == 0 ? u"Sample Hospital" : u"2") << t;
  }
  unsetenv("ZEK_HOOK_DATA_PATH");
  std::filesystem::remove_all(root);
}
