// The repository's first use from many threads at once, as the back end's
// classes are created and called on any thread. Also run under ThreadSanitizer
// (label BrennickRaces), where an unlocked read of the instance pointer racing
// its creation is reported.
#include <gtest/gtest.h>
#include <oleauto.h>

#include <atomic>
#include <barrier>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <win32/text.h>

#include <Brennick/MediaBuilder.h>
#include <Brennick/SifMemory.h>
#include <Brennick/SifStrings.h>
#include <Brennick/StudyStorageRepository.h>

// Threads with an even number ask for the institution name and the others for study 7's images, so
// the first use is raced through two different calls. One address in all eight slots shows a
// single instance, and right answers show that no thread used it half filled.
TEST(RepositoryInstance, EightThreadsOnTheFirstUseShareOneInstance) {
  std::string root = (std::filesystem::current_path() / "race-XXXXXX").string();
  // mkdtemp replaces the six X characters inside the string itself, so root holds the real folder
  // name from here on and data must be built after it.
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
  // Set before the first thread starts and unset after the last join, because changing the
  // environment while another thread reads it is a data race.
  setenv("ZEK_HOOK_DATA_PATH", data.c_str(), 1);

  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  // Sized up front so that each thread writes only its own element t; growing these vectors from
  // the threads would need a lock.
  std::vector<CStudyStorageRepository*> seen(kThreads, nullptr);
  std::vector<std::u16string> answers(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads run. The rest is captured
    // by reference and outlives the threads, which are joined below.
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
        // The elements' own parts are released first, while the array can still be reached, and
        // then the block itself.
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

// Many clients on a fresh store at once, every kind of question, the first walks
// interleaving: every answer is the one a single client gets.
TEST(RepositoryInstance, ManyClientsOnAFreshStoreGetTheAnswersOfOne) {
  std::string root = (std::filesystem::current_path() / "race-XXXXXX").string();
  ASSERT_NE(mkdtemp(root.data()), nullptr);
  const std::string data = root + "/data/";
  media::Medium m;
  for (int32_t id = 1; id <= 24; ++id) {
    media::Study s;
    s.id = id;
    // The remainders make studies share records: study 13 gets patient 103 and procedure type 51,
    // while its diagnosis 1013 belongs to it alone.
    s.patient.id = 100 + id % 5;
    s.images = {{u"1.2." + zek::Utf8ToUtf16(std::to_string(id)), u"IMG0001\\I1", u"f1"}};
    s.diagnoses = {{uint32_t(1000 + id), u"D", 1}};
    s.procedureTypes = {{uint32_t(50 + id % 3), u"P", u""}};
    if (id == 13) s.script = media::Script{};
    m.studies.push_back(s);
  }
  m.session = media::Session{};
  media::WriteMedium(data, m);
  for (int32_t id = 1; id <= 24; ++id) std::filesystem::create_directories(data + std::to_string(id) + "/IMG0001");
  setenv("ZEK_HOOK_DATA_PATH", data.c_str(), 1);

  // Turns any answer into a string so that different calls can be compared alike. An exception
  // also becomes text, since one leaving a thread function would end the whole process.
  auto ask = [](CStudyStorageRepository& repo, int kind, int32_t id) -> std::string {
    try {
      switch (kind) {
        case 0: {
          int32_t n = 0;
          int32_t* ids = nullptr;
          repo.GetStudyIds(&n, &ids);
          std::string out = std::to_string(n);
          CoTaskMemFree(ids);
          return "ids " + out;
        }
        case 1: {
          tagVyKStudy s{};
          repo.GetStudyWithId(id, &s);
          SifFreeElements(1, &s);
          // Still readable after the release above, which frees what the record owns and keeps its
          // plain numbers.
          return "study " + std::to_string(s.pkStudyId_);
        }
        case 2: {
          uint32_t n = 0;
          BSTR* list = nullptr;
          repo.GetModalities(&n, &list);
          SifFreeElements(n, list);
          SifFreeMemory(&list);
          return "modalities " + std::to_string(n);
        }
        case 3: {
          BSTR name = nullptr;
          repo.GetInstitutionName(&name);
          std::string out = name ? NarrowString(std::u16string(name, SysStringLen(name))) : "(none)";
          SysFreeString(name);
          return out;
        }
        case 4: {
          int32_t n = 0;
          tagVyKDiagnosis* d = nullptr;
          repo.GetAllDiagnosisWithStatus(1, &n, &d);
          SifFreeElements(uint32_t(n), d);
          SifFreeMemory(&d);
          return "diagnoses " + std::to_string(n);
        }
        case 5: {
          tagBSFileExInfo f{};
          char exists = 0;
          repo.GetSeqOrderFileLocation(id, &f, &exists);
          SifFreeElements(1, &f);
          return "seq " + std::to_string(int(exists));
        }
        default: {
          uint32_t n = 0;
          tagVyKBSImageInfo* images = nullptr;
          repo.GetImageInfoForStudy(id, &n, &images);
          // The path is copied out before the array is released, and images[0] is touched only
          // when there is at least one image.
          std::string out = n ? NarrowString(std::u16string(images[0].sImageFilePath_)) : "none";
          SifFreeElements(n, images);
          SifFreeMemory(&images);
          return out;
        }
      }
    } catch (const std::exception& e) {
      return std::string("failed: ") + e.what();
    }
  };
  std::map<std::pair<int, int32_t>, std::string> expected;
  {
    // Built directly, since Instance() hands out one shared object that the test above may already
    // have used with other data. One thread asks all 7 x 24 = 168 questions.
    CStudyStorageRepository one;
    for (int kind = 0; kind < 7; ++kind)
      for (int32_t id = 1; id <= 24; ++id) expected[{kind, id}] = ask(one, kind, id);
  }
  constexpr int kThreads = 12;
  for (int round = 0; round < 6; ++round) {
    // A new repository each round makes the threads meet on its first use again, six times in all.
    CStudyStorageRepository repo;
    std::barrier start(kThreads);
    std::mutex lock;
    std::vector<std::string> wrong;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int i = 0; i < 40; ++i) {
          const int kind = (t + i) % 7;
          // Steps of 5 reach all 24 ids, as 5 and 24 share no factor. Thread 3 at i = 4 asks kind
          // 0 about id 1 + 41 % 24 = 18.
          const int32_t id = 1 + (t * 7 + i * 5) % 24;
          const std::string got = ask(repo, kind, id);
          // Every key asked for was filled in above, so this lookup inserts nothing. A kind or id
          // outside that range would make several threads add to the shared map.
          if (got != expected[{kind, id}]) {
            std::lock_guard hold(lock);
            wrong.push_back(std::to_string(kind) + "/" + std::to_string(id) + ": " + got + " instead of " +
                            expected[{kind, id}]);
          }
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_TRUE(wrong.empty()) << round << ": " << wrong.size() << " first " << (wrong.empty() ? "" : wrong[0]);
  }
  unsetenv("ZEK_HOOK_DATA_PATH");
  std::filesystem::remove_all(root);
}
