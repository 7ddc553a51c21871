// The store on a disc that answers slowly or hangs: what one call's disc looks
// and reads hold back, what the first pass over a failing disc makes per call,
// and how a script question looks again at what it could not read.
#include "FileSystemCalls.h"
#include "StoreTestMedia.h"
#include <failing_calls.h>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace slow_disc {

using namespace store_test;

// How long a question answered while another call waits on the disc may take:
// far more than any answer from memory or from a good file needs.
constexpr std::chrono::seconds kAnswerBound{10};
// A look that fails after this long is a slow failure to the store.
constexpr unsigned kSlowLookMs = 400;

class RepositorySlowDisc : public ::testing::Test {
 protected:
  void SetUp() override { SetStoreTraceSink([](uint32_t, const std::u16string&) {}); }
  void TearDown() override {
    ReleaseHeldLooks();
    FailLooksAt("", 0, 0, 0);
    WatchLooksUnder({});
    zek::testing::StopFailingCalls();
    SetStoreTraceSink(nullptr);
    UnsetEnv(u"ZEK_HOOK_DATA_PATH");
  }
  // A new data folder with these studies (and a session file), named by the
  // data folder variable. New each time: no folder index kept from an earlier
  // disc at the same place looks at its folders while a test fails their looks.
  void WriteDisc(std::vector<media::Study> studies, bool session = false) {
    data_ = tmp.path() + "/disc" + std::to_string(++discs_) + "/";
    media::Medium m;
    m.studies = std::move(studies);
    if (session) m.session = media::Session{};
    media::WriteMedium(data_, m);
    SetEnv(u"ZEK_HOOK_DATA_PATH", W(data_));
  }
  // The data folder, with its trailing separator.
  const std::string& Data() const { return data_; }
  std::string Folder(int32_t id) const { return data_ + std::to_string(id); }

 private:
  TempFolder tmp;
  std::string data_;
  int discs_ = 0;
};

// Each question gives the text of its failure, "" when it was answered.
std::string StatusText(CStudyStorageRepository& repo, int32_t id) {
  int32_t status = 0;
  return FailureText([&] { repo.GetStudyStatus(id, &status); });
}

std::string IdsText(CStudyStorageRepository& repo, std::vector<int32_t>* listed = nullptr) {
  int32_t count = 0;
  int32_t* ids = nullptr;
  const std::string text = FailureText([&] { repo.GetStudyIds(&count, &ids); });
  if (listed) listed->assign(ids, ids + count);
  CoTaskMemFree(ids);
  return text;
}

std::string PatientsStudiesText(CStudyStorageRepository& repo, uint32_t patientId) {
  int32_t count = 0;
  tagVyKStudy* records = nullptr;
  const std::string text = FailureText([&] { repo.GetStudiesForPatientId(int32_t(patientId), &count, &records); });
  FreeArray(static_cast<uint32_t>(count), &records);
  return text;
}

std::string PatientText(CStudyStorageRepository& repo, int32_t patientId) {
  tagVyKPatient patient{};
  const std::string text = FailureText([&] { repo.GetPatientWithId(patientId, &patient); });
  if (text.empty() && patient.pkPatientId_ != uint32_t(patientId)) return "patient not found";
  MakeSifValue(&patient).Free();
  return text;
}

std::string ExamTimeText(CStudyStorageRepository& repo) {
  int32_t time = 0;
  return FailureText([&] { repo.GetUseExamTime(&time); });
}

std::string ModalitiesText(CStudyStorageRepository& repo) {
  uint32_t count = 0;
  BSTR* list = nullptr;
  const std::string text = FailureText([&] { repo.GetModalities(&count, &list); });
  for (uint32_t i = 0; i < count; ++i) SysFreeString(list[i]);
  CoTaskMemFree(list);
  return text;
}

std::string ScriptsText(CStudyStorageRepository& repo, uint32_t* entries = nullptr) {
  uint32_t count = 0;
  tagSZekDSScriptCollectionAddParam* records = nullptr;
  const std::string text = FailureText([&] { repo.GetScriptsInfo(&count, &records); });
  if (entries) *entries = count;
  CoTaskMemFree(records);
  return text;
}

// Asks until `done` answers true, for 30 s at most (back-offs of a few slow
// failures are waited out).
template <class F>
bool SoonOrLater(F&& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

struct Question {
  const char* what;
  std::function<std::string(CStudyStorageRepository&)> ask;
};

// While one call waits on a disc look or read that hangs, the questions that
// need nothing of that place are answered: those answered from memory (a study
// read before, the patient of one, the study list once every study was read)
// and those whose own file reads (a study never read, the session and script
// files). Once the disc answers, the waiting call answers too.
TEST_F(RepositorySlowDisc, QuestionsNeedingNothingOfAHangingPlaceAreAnsweredMeanwhile) {
  media::Study first = SmallStudy(1, 101);
  first.script = media::Script{};
  first.script->modalities = {u"CT"};
  const Question studyRead{"study 1, read before", [](auto& repo) { return StatusText(repo, 1); }};
  const Question studyNeverRead{"study 3, never read, its file good", [](auto& repo) { return StatusText(repo, 3); }};
  const Question patientRead{"the patient of study 1", [](auto& repo) { return PatientText(repo, 101); }};
  const Question everyStudy{"the study list, every study read", [](auto& repo) { return IdsText(repo); }};
  const Question session{"the session file", [](auto& repo) { return ExamTimeText(repo); }};
  const Question scripts{"the script file", [](auto& repo) { return ModalitiesText(repo); }};
  const auto readStudy1 = [](CStudyStorageRepository& repo) { ASSERT_EQ(StatusText(repo, 1), ""); };
  const auto readAll = [](CStudyStorageRepository& repo) { ASSERT_EQ(IdsText(repo), ""); };
  const struct {
    const char* road;
    std::function<void()> beforeStore;  // failures met while the store is made
    std::function<void(CStudyStorageRepository&)> beforeHold;
    std::function<void()> hold;
    Question held;  // the call that waits on the hanging place
    std::vector<Question> meanwhile;
  } roads[] = {
      {"a study folder's look (its first look failed)",
       [&] { FailLooksAt(Folder(2), EIO, 0, 1); }, readStudy1, [&] { HoldLooksAt(Folder(2)); },
       {"study 2", [](auto& repo) { return StatusText(repo, 2); }},
       {studyRead, studyNeverRead, patientRead, session, scripts}},
      {"a study file's read", [] {}, readStudy1, [&] { HoldOpenOf(Folder(2) + "/StudyInf.sif"); },
       {"study 2", [](auto& repo) { return StatusText(repo, 2); }},
       {studyRead, studyNeverRead, patientRead, session, scripts}},
      {"a study's path check", [] {}, readStudy1, [&] { HoldLooksAt(Folder(2) + "/IMG0001"); },
       {"study 2", [](auto& repo) { return StatusText(repo, 2); }},
       {studyRead, studyNeverRead, patientRead, session, scripts}},
      {"the first list's path check of study 1, in a fresh store", [] {}, [](auto&) {},
       [&] { HoldLooksAt(Folder(1) + "/IMG0001"); }, {"the study list", [](auto& repo) { return IdsText(repo); }},
       {{"study 2, never read, its file good", [](auto& repo) { return StatusText(repo, 2); }}, session}},
      {"the script file's read", [] {}, readAll, [&] { HoldOpenOf(Folder(1) + "/ScriptInf.sif"); }, scripts,
       {studyRead, patientRead, everyStudy, session}},
      {"the session file's read", [] {}, readAll, [&] { HoldOpenOf(Data() + "SessionInf.sif"); }, session,
       {studyRead, patientRead, everyStudy, scripts}},
      {"the data folder's listing (its first listing failed)", [&] { FailLooksAt(Data(), EIO, 0, 1); },
       [](auto&) {}, [&] { HoldLooksAt(Data()); }, everyStudy, {session}},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.road);
    WriteDisc({first, SmallStudy(2, 102), SmallStudy(3, 103)}, true);
    road.beforeStore();
    std::optional<CStudyStorageRepository> repo;
    repo.emplace();
    FailLooksAt("", 0, 0, 0);
    road.beforeHold(*repo);
    if (HasFatalFailure()) return;
    std::future<std::string> held;
    std::vector<std::future<std::string>> answers;
    HeldLooksRelease release;  // goes first: the calls below do not wait for ever
    road.hold();
    held = std::async(std::launch::async, [&] { return road.held.ask(*repo); });
    ASSERT_TRUE(LookHeldWithin(kAnswerBound)) << road.held.what << " did not reach the hanging place";
    const auto deadline = std::chrono::steady_clock::now() + kAnswerBound;
    for (const Question& question : road.meanwhile)
      answers.push_back(std::async(std::launch::async, [&repo, ask = question.ask] { return ask(*repo); }));
    for (size_t k = 0; k < answers.size(); ++k) {
      SCOPED_TRACE(road.meanwhile[k].what);
      const bool answered = answers[k].wait_until(deadline) == std::future_status::ready;
      EXPECT_TRUE(answered) << "waited while " << road.held.what << " hung on the disc";
      if (answered) {
        EXPECT_EQ(answers[k].get(), "");
      }
    }
    EXPECT_EQ(held.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
        << road.held.what << " did not wait on the hanging place";
    ReleaseHeldLooks();
    ASSERT_EQ(held.wait_for(kAnswerBound), std::future_status::ready);
    EXPECT_EQ(held.get(), "") << road.held.what << ", once the disc answered";
  }
}

// Two calls that need the same study while its read hangs read it once: the
// second waits for the first's result, whether the disc then answers or the
// look fails.
TEST_F(RepositorySlowDisc, TwoCallsNeedingOneStudyWhileItsReadHangsReadItOnce) {
  const struct {
    const char* first;
    std::function<std::string(CStudyStorageRepository&)> firstCall;
    bool lookFails;
  } cases[] = {
      {"a question about the study, the disc then answering", [](auto& repo) { return StatusText(repo, 2); }, false},
      {"the study list, the look then failing", [](auto& repo) { return IdsText(repo); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    WriteDisc({SmallStudy(1), SmallStudy(2)});
    std::optional<CStudyStorageRepository> repo;
    repo.emplace();
    const std::string place = Folder(2) + "/IMG0001";
    std::future<std::string> first, second;
    HeldLooksRelease release;
    HoldLooksAt(place);
    if (c.lookFails) FailLooksAt(place, EIO, 0, 1);
    first = std::async(std::launch::async, [&] { return c.firstCall(*repo); });
    ASSERT_TRUE(LookHeldWithin(kAnswerBound));
    second = std::async(std::launch::async, [&] { return StatusText(*repo, 2); });
    // Time for the second call to reach the disc, were it to read the study itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(LooksOfHeldPath(), 1u) << "the second call read the study while the first was reading it";
    ReleaseHeldLooks();
    ASSERT_EQ(first.wait_for(kAnswerBound), std::future_status::ready);
    ASSERT_EQ(second.wait_for(kAnswerBound), std::future_status::ready);
    first.get();
    const std::string secondText = second.get();
    if (c.lookFails) {
      EXPECT_NE(secondText, "") << "the first call's failure is the second's answer";
    } else {
      EXPECT_EQ(secondText, "");
    }
    FailLooksAt("", 0, 0, 0);
  }
}

// A viewer meets a fresh store, reads the first study, which fails slowly, or
// lists the disc, then opens the others one by one: each good study is read by
// the question about it, never answered "not read yet".
TEST_F(RepositorySlowDisc, AGoodStudyAskedByItselfIsReadAfterAnotherFailedSlowly) {
  const struct {
    const char* first;
    std::function<std::string(CStudyStorageRepository&)> ask;
  } firsts[] = {
      {"a question about the failing study", [](auto& repo) { return StatusText(repo, 1); }},
      {"the study list", [](auto& repo) { return IdsText(repo); }},
  };
  WriteDisc({SmallStudy(1), SmallStudy(2), SmallStudy(3)});
  FailLooksAt(Folder(1) + "/IMG0001", EIO, 0, 1000000, kSlowLookMs);
  for (const auto& first : firsts) {
    SCOPED_TRACE(first.first);
    for (int viewer = 1; viewer <= 2; ++viewer) {
      SCOPED_TRACE("viewer " + std::to_string(viewer));
      CStudyStorageRepository repo;
      first.ask(repo);
      for (int32_t id : {2, 3}) EXPECT_EQ(StatusText(repo, id), "") << "study " << id;
    }
  }
}

// The first list call on a disc of many studies failing slowly, none tried
// before, stops trying them once it spent a few seconds on slow failures
// (every other client waits on the disc meanwhile) and leaves the rest for
// later calls: a good study it did not reach is still read by a question about
// it, and once the disc answers the lists hold every study.
TEST_F(RepositorySlowDisc, TheFirstListOfADiscOfManySlowlyFailingStudiesMakesABoundedNumberOfThem) {
  constexpr int32_t kFailing = 30;               // 12 s of slow failures in all
  constexpr auto kPatience = std::chrono::seconds(2);
  constexpr size_t kMostFailuresOfOneCall = 7;  // the patience, and one more
  constexpr int32_t kLast = kFailing + 2;        // a good study after them all
  const struct {
    const char* list;
    std::function<std::string(CStudyStorageRepository&)> ask;
  } lists[] = {
      {"study ids", [](auto& repo) { return IdsText(repo); }},
      {"studies of a patient", [](auto& repo) { return PatientsStudiesText(repo, 100); }},
  };
  std::vector<media::Study> studies;
  std::vector<int32_t> all;
  for (int32_t id = 1; id <= kLast; ++id) {
    studies.push_back(SmallStudy(id));
    all.push_back(id);
  }
  for (const auto& list : lists) {
    SCOPED_TRACE(list.list);
    WriteDisc(studies);
    std::vector<std::string> failing;
    for (int32_t id = 2; id < kLast; ++id) failing.push_back(Folder(id) + "/IMG0001");
    std::optional<CStudyStorageRepository> repo;
    repo.emplace(kDiscMetadataBudgetBytes, kPatience);
    FailLooksAtEach(failing, EIO, 0, 1000000, kSlowLookMs);
    PathsFailedSinceLastAsked();
    // A list that left studies never tried does not answer as if it were whole.
    EXPECT_NE(list.ask(*repo).find("were not all read yet, the disc answering slowly"), std::string::npos);
    const size_t failed = PathsFailedSinceLastAsked();
    EXPECT_GE(failed, 1u);
    EXPECT_LE(failed, kMostFailuresOfOneCall) << "slow failures made by the first list call";
    EXPECT_EQ(StatusText(*repo, kLast), "") << "a good study the list left for later";
    FailLooksAt("", 0, 0, 0);
    std::vector<int32_t> listed;
    EXPECT_TRUE(SoonOrLater([&] { return IdsText(*repo, &listed).empty() && listed == all; }));
  }
}

// The script info file lies in a study folder that could not be read when the
// disc was first listed: a script question is no verdict that the disc has
// none. It looks at that folder again, and once the folder answers the
// question answers.
TEST_F(RepositorySlowDisc, AScriptFileInAFolderNotReadIsLookedForAgain) {
  const struct {
    const char* road;
    int32_t folder;
    unsigned times;
    unsigned waitMs;
  } roads[] = {
      {"its folder's look failed once, quickly", 2, 1, 0},
      {"its folder's look failed once, slowly", 2, 1, kSlowLookMs},
      {"the folder before it fails slowly for good", 1, 1000000, kSlowLookMs},
  };
  media::Study withScript = SmallStudy(2);
  withScript.script = media::Script{};
  withScript.script->scripts = {{"a.scr", false}};
  for (const auto& road : roads) {
    SCOPED_TRACE(road.road);
    WriteDisc({SmallStudy(1), withScript});
    FailLooksAt(Folder(road.folder), EIO, 0, road.times, road.waitMs);
    CStudyStorageRepository repo;
    const std::string first = ScriptsText(repo);
    EXPECT_NE(first, "Could not determine scripts path.\n");
    if (first == "Could not determine scripts path.\n") continue;  // taken for good: nothing to wait for
    uint32_t entries = 0;
    EXPECT_TRUE(SoonOrLater([&] { return ScriptsText(repo, &entries).empty(); }));
    EXPECT_EQ(entries, 1u);
    FailLooksAt("", 0, 0, 0);
  }
}

// A disc without a script info file where one study folder could not be read
// and another's look-up for the file failed: a script question looks again at
// those two alone, never at the folders read before; and once the disc turns
// bad, a script question makes one slow failure at most.
TEST_F(RepositorySlowDisc, AScriptQuestionLooksAgainOnlyAtWhatItCouldNotRead) {
  std::vector<media::Study> studies;
  for (int32_t id = 1; id <= 6; ++id) studies.push_back(SmallStudy(id));
  studies[2].files = {"listing-cut-here"};  // the listing of folder 3 fails at it
  WriteDisc(studies);
  FailLooksAt(Folder(1), EIO, 0, 1000000);  // folder 1: not read, quickly
  zek::testing::FailListingAt("listing-cut-here", EIO);
  StoreJudgingAtOnce repo;
  zek::testing::FailListingAt("", 0);  // study 3's own file and paths read
  std::vector<int32_t> listed;
  ASSERT_EQ(IdsText(repo, &listed), "");
  ASSERT_EQ(listed, (std::vector<int32_t>{2, 3, 4, 5, 6}));
  zek::testing::FailListingAt("listing-cut-here", EIO);
  const std::vector<std::string> readBefore = {Folder(2), Folder(4), Folder(5), Folder(6)};
  WatchLooksUnder(readBefore);
  EXPECT_NE(ScriptsText(repo), "Could not determine scripts path.\n") << "folder 1 was not read";
  EXPECT_EQ(LooksWatched(), 0) << "looks at study folders read before";
  std::vector<std::string> everyFolder = readBefore;
  everyFolder.push_back(Folder(1));
  everyFolder.push_back(Folder(3));
  FailLooksAtEach(everyFolder, EIO, 0, 1000000, kSlowLookMs);
  PathsFailedSinceLastAsked();
  WatchLooksUnder(readBefore);
  EXPECT_NE(ScriptsText(repo), "");
  EXPECT_LE(PathsFailedSinceLastAsked(), 1u) << "slow failures made by one script question";
  EXPECT_EQ(LooksWatched(), 0) << "looks at study folders read before";
}

}  // namespace slow_disc
