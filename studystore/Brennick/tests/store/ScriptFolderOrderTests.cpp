// A script question on a disc whose first study folders fail slowly and whose
// script file lies in a folder never looked at yet (the first walk spent its
// patience before it): the questions reach that folder, not only the failing
// ones in turn.
#include "FileSystemCalls.h"
#include "StoreTestMedia.h"
#include <cerrno>
#include <chrono>
#include <thread>

using namespace store_test;

namespace {

TEST(ScriptFolderOrder, AScriptQuestionReachesAFolderNeverLookedAt) {
  TempFolder tmp;
  SetEnv(u"ZEK_HOOK_DATA_PATH", W(tmp.data()));
  SetStoreTraceSink([](uint32_t, const std::u16string&) {});
  media::Medium m;
  std::vector<std::string> failing;
  for (int id = 10; id < 30; ++id) {
    m.studies.push_back(SmallStudy(id));
    failing.push_back(tmp.data() + std::to_string(id));
  }
  media::Study withScript = SmallStudy(9);
  withScript.script = media::Script{};
  m.studies.push_back(withScript);
  m.session = media::Session{};
  media::WriteMedium(tmp.data(), m);
  FailLooksAtEach(failing, EIO, 0, 1000000, 300);
  CStudyStorageRepository repo(kDiscMetadataBudgetBytes, std::chrono::milliseconds(1000));
  int found = 0;
  std::string last;
  for (int call = 1; call <= 40 && !found; ++call) {
    uint32_t n = 0;
    BSTR* list = nullptr;
    last = FailureText([&] { repo.GetModalities(&n, &list); });
    if (last.empty()) {
      found = call;
      SifFreeElements(n, list);
      SifFreeMemory(&list);
    }
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(700));
  }
  EXPECT_NE(found, 0) << "no script question of 40 answered; the last: " << last;
  FailLooksAt("", 0, 0, 0);
  SetStoreTraceSink(nullptr);
  UnsetEnv(u"ZEK_HOOK_DATA_PATH");
}

}  // namespace
