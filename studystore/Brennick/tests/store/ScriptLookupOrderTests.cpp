// A script question on a disc whose study folders fail slowly, and whose script
// file lies in a folder that was read but whose look-up for the script failed
// once: the questions reach that folder too, not only the failing ones in turn.
#include "FileSystemCalls.h"
#include "StoreTestMedia.h"
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

using namespace store_test;

namespace {

// Whether the questions meet the slow folders (false: the control, the disc
// reading well again once folder 9's look-up failed). The number of the first
// question answered, 0 for none of 60.
int FirstAnswered(bool slowFoldersFail) {
  TempFolder tmp;
  SetEnv(u"ZEK_HOOK_DATA_PATH", W(tmp.data()));
  SetStoreTraceSink([](uint32_t, const std::u16string&) {});
  media::Medium m;
  std::vector<std::string> failing;
  for (int id = 10; id < 60; ++id) {
    m.studies.push_back(SmallStudy(id));
    failing.push_back(tmp.data() + std::to_string(id));
  }
  media::Study withScript = SmallStudy(9);
  withScript.script = media::Script{};
  m.studies.push_back(withScript);
  m.session = media::Session{};
  media::WriteMedium(tmp.data(), m);
  // The script file as a disc may name it: found by listing its folder.
  const std::string folder9 = tmp.data() + "9";
  for (const auto& e : std::filesystem::directory_iterator(folder9)) {
    std::string name = e.path().filename().string();
    for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (name == "scriptinf.sif") std::filesystem::rename(e.path(), folder9 + "/scriptinf.sif");
  }
  CStudyStorageRepository repo(kDiscMetadataBudgetBytes, std::chrono::milliseconds(1000));
  // The first listing meets the slow folders and leaves the rest for later.
  FailLooksAtEach(failing, EIO, 0, 1000000, 300);
  uint32_t n = 0;
  BSTR* list = nullptr;
  (void)FailureText([&] { repo.GetModalities(&n, &list); });
  // Folder 9 read by itself, its listing for the script failing once (the
  // look of the folder before the listing passes).
  bool lookUpFailed = false;
  (void)PathsFailedSinceLastAsked();
  for (unsigned skip = 0; skip < 8 && !lookUpFailed; ++skip) {
    FailLooksAt(folder9, EIO, skip, 1);
    (void)PathsFailedSinceLastAsked();
    tagVyKStudy study{};
    const std::string failure = FailureText([&] { repo.GetStudyWithId(9, &study); });
    if (failure.empty()) SifFreeElements(1, &study);
    lookUpFailed = failure.empty() && PathsFailedSinceLastAsked() == 1;
  }
  EXPECT_TRUE(lookUpFailed) << "could not make folder 9's script look-up fail alone";
  if (slowFoldersFail) FailLooksAtEach(failing, EIO, 0, 1000000, 300);
  else FailLooksAt("", 0, 0, 0);
  int found = 0;
  std::string last;
  for (int call = 1; call <= 60 && !found; ++call) {
    last = FailureText([&] { repo.GetModalities(&n, &list); });
    if (last.empty()) {
      found = call;
      SifFreeElements(n, list);
      SifFreeMemory(&list);
    }
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(700));
  }
  if (!found) std::cerr << "the last answer: " << last << "\n";
  FailLooksAt("", 0, 0, 0);
  SetStoreTraceSink(nullptr);
  UnsetEnv(u"ZEK_HOOK_DATA_PATH");
  return found;
}

TEST(ScriptLookupOrder, AScriptQuestionReachesAFolderWhoseLookUpFailed) {
  EXPECT_EQ(FirstAnswered(false), 1) << "control: the disc reading well";
  EXPECT_NE(FirstAnswered(true), 0) << "no script question of 60 answered past the slowly failing folders";
}

// Two script questions at once on a disc whose study folders 1 and 2 could not
// be read before (the script file in folder 2), every look a little slow: the
// one that waits for the other's look of a folder read well does not take that
// wait for a failure of its own and stop; both answer.
TEST(ScriptLookupOrder, AQuestionThatWaitedOnAnothersLookAnswers) {
  const auto ask = [](CStudyStorageRepository& repo) {
    uint32_t n = 0;
    BSTR* list = nullptr;
    const std::string failure = FailureText([&] { repo.GetModalities(&n, &list); });
    if (failure.empty()) {
      SifFreeElements(n, list);
      SifFreeMemory(&list);
    }
    return failure;
  };
  for (int round = 0; round < 3; ++round) {
    TempFolder tmp;
    SetEnv(u"ZEK_HOOK_DATA_PATH", W(tmp.data()));
    SetStoreTraceSink([](uint32_t, const std::u16string&) {});
    media::Medium m;
    m.studies.push_back(SmallStudy(1));
    media::Study withScript = SmallStudy(2);
    withScript.script = media::Script{};
    m.studies.push_back(withScript);
    m.session = media::Session{};
    media::WriteMedium(tmp.data(), m);
    CStudyStorageRepository repo(kDiscMetadataBudgetBytes, std::chrono::milliseconds(1000));
    FailLooksAtEach({tmp.data() + "1", tmp.data() + "2"}, EIO, 0, 1000000, 0);
    EXPECT_NE(ask(repo), "");
    FailLooksAt("", 0, 0, 0);
    SlowLooksUnder(tmp.data(), 10);
    std::string a = "?", b = "?";
    std::thread first([&] { a = ask(repo); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::thread second([&] { b = ask(repo); });
    first.join();
    second.join();
    SlowLooksUnder("", 0);
    EXPECT_EQ(a, "") << "round " << round;
    EXPECT_EQ(b, "") << "round " << round;
    SetStoreTraceSink(nullptr);
    UnsetEnv(u"ZEK_HOOK_DATA_PATH");
  }
}

}  // namespace
