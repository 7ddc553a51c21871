// The notifier against a recording centre served under the global name in this
// process: which reports post, what they carry, and an unreachable centre.
#include <Dunmor/ArchiveNotification.h>
#include <Dunmor/Dunmor.h>

#include <Fendral/ZEKRemoteNotificationCenter.h>
#include <cfstore/cfstore.h>
#include <druvelle/testing.h>
#include <failing_calls.h>
#include <ipc/socket.h>
#include <pdo/connection.h>
#include <pdo/process.h>
#include <pdo/runloop.h>
#include <pdo/served_name.h>
#include <win32/clock.h>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace zek::pdo;

using Info = std::map<std::string, std::string>;

// A centre that records the posts it is sent, served on a thread.
class RecordingCenter {
 public:
  // Serves the name with one handler, for posts that carry a name, a sender and an information
  // dictionary. The handler captures this object, which must therefore stay in place while the
  // name is served.
  explicit RecordingCenter(std::string name) {
    server_ = std::make_unique<ServedName>(name, [this](Listener& l) {
      l.addHandler(zek_notify::kPostNameSenderInfo, [this](const std::vector<Id>& a) -> Id {
        // Posts arrive on the serving thread while the test reads the list from its own.
        std::lock_guard lock(mu_);
        Info info;
        auto dict = a.size() > 2 ? As<Dictionary>(a[2]) : nullptr;
        // A key that is absent or whose value is not a string is left out of the map, so a
        // comparison with the full map fails on it.
        if (dict)
          for (const char* key : {"DIRECTORY_NAME", "LAST_FILE_RETRIEVED", "TOTAL_NUM_FILES_TO_RETRIEVE",
                                  "NUM_FILES_RETRIEVED", "BAG_ID", "STUDYID"})
            if (auto v = As<String>(dict->objectForKey(std::string_view(key)))) info[key] = v->utf8();
        // The number of entries in the dictionary itself, which reveals an entry beyond the six
        // keys picked out above. The "#" keeps this and the name apart from the real keys.
        if (dict) info["#entries"] = std::to_string(dict->count());
        if (auto n = As<String>(a[0])) info["#name"] = n->utf8();
        got_.push_back(info);
        cv_.notify_all();
        return nullptr;
      });
    }, 5.0);
    EXPECT_TRUE(server_->ok());
  }
  // Returns a copy of all posts so far once there are at least n, or after 10 seconds with
  // whatever came. Callers must therefore check the size themselves; with n at 0 it returns at
  // once.
  std::vector<Info> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return got_.size() >= n; });
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Info> got_;
  std::unique_ptr<ServedName> server_;  // last: stops before what it records into goes
};

class NotifierTest : public ::testing::Test {
 protected:
  // Gives each test its own name folder, a fixed host name and a configuration naming "here:GTAG"
  // as the global server. The centre and notifier are reset last, so that what they build next
  // comes from these settings.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("dunmor-" + GloballyUniqueString());
    fs::create_directories(root_ / "ipc");
    fs::permissions(root_ / "ipc", fs::perms::owner_all, fs::perm_options::replace);
    setenv("ZEK_IPC_DIR", (root_ / "ipc").c_str(), 1);
    SetHostNameForTesting("here");
    config_ = std::make_unique<zek::druvelle::ScopedConfigFolder>();
    config_->Write("servers", 1, "DOMAIN_LIST=D1\nD1.HOST_LIST=here\nGLOBAL_NOTIFICATION_SERVER=here:GTAG\n");
    ZEKRemoteNotificationCenter::resetForTesting();
    // No wait before deliveries, and a time-out short enough for the tests with a centre that does
    // not answer.
    ZEKRemoteNotificationCenter::setMessageDelay(0);
    ZEKRemoteNotificationCenter::setMessageTimeout(5);
    ArchiveNotification::resetForTesting();
  }
  // The notifier is dropped while its configuration and folders still exist; the folder tree goes
  // last.
  void TearDown() override {
    ArchiveNotification::resetForTesting();
    zek::druvelle::StopCapture();
    config_.reset();
    ZEKRemoteNotificationCenter::resetForTesting();
    SetHostNameForTesting(std::nullopt);
    unsetenv("ZEK_IPC_DIR");
    fs::remove_all(root_);
  }
  // Taking the capture empties it, so each call sees only the lines since the one before. Lines of
  // other kinds or tags are dropped with it.
  std::vector<std::string> Errors(const char* tag) {
    std::vector<std::string> out;
    for (auto& l : zek::druvelle::TakeCapture())
      if (l.kind == 'E' && l.tag == tag) out.push_back(l.text);
    return out;
  }
  fs::path root_;
  std::unique_ptr<zek::druvelle::ScopedConfigFolder> config_;
};

// Which of a sequence of reported files post, per setting.
TEST_F(NotifierTest, SettingsDecideWhichReportsPost) {
  struct Case {
    const char* settings;
    std::vector<std::string> files;
    std::vector<std::string> posted;  // LAST_FILE_RETRIEVED of each post
  };
  const std::vector<std::string> six = {"IMG1", "CT1", "IMG2", "IMG3", "MR1", "IMG4"};
  const Case cases[] = {
      {"ENABLE_NOTIFICATION=NO\nNOTIFICATION_FILE_PREFIXES=all\nNOTIFICATION_FREQ_BY_FILES=1\n", six, {}},
      {"ENABLE_NOTIFICATION=YES\nNOTIFICATION_FILE_PREFIXES=ALL\nNOTIFICATION_FREQ_BY_FILES=1\n"
       "NOTIFICATION_FREQ_BY_SECS=0\n",
       six, six},
      {"ENABLE_NOTIFICATION=YES\nNOTIFICATION_FILE_PREFIXES=\"none\" \"IMG\"\nNOTIFICATION_FREQ_BY_FILES=1\n"
       "NOTIFICATION_FREQ_BY_SECS=0\n",
       six, {}},
      {"ENABLE_NOTIFICATION=YES\nNOTIFICATION_FILE_PREFIXES=\"IMG\" \"MR\"\nNOTIFICATION_FREQ_BY_FILES=1\n"
       "NOTIFICATION_FREQ_BY_SECS=0\n",
       six, {"IMG1", "IMG2", "IMG3", "MR1", "IMG4"}},
      // An empty prefix matches no file.
      {"ENABLE_NOTIFICATION=YES\nNOTIFICATION_FILE_PREFIXES=\"\" \"MR\"\nNOTIFICATION_FREQ_BY_FILES=1\n"
       "NOTIFICATION_FREQ_BY_SECS=0\n",
       six, {"MR1"}},
      // The first matching file, then every third after the last post.
      {"ENABLE_NOTIFICATION=YES\nNOTIFICATION_FILE_PREFIXES=all\nNOTIFICATION_FREQ_BY_FILES=3\n"
       "NOTIFICATION_FREQ_BY_SECS=0\n",
       {"a", "b", "c", "d", "e", "f", "g", "h"}, {"a", "d", "g"}},
  };
  // One centre serves all the cases, so its list keeps growing and total is the running sum of the
  // posts expected.
  RecordingCenter center("here:GTAG");
  size_t total = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    config_->Write("ardevice", 1, c.settings);
    // The settings belong to the notifier once it has read them, so each case writes its own first
    // and then has a new notifier made.
    ArchiveNotification::resetForTesting();
    auto& n = ArchiveNotification::defaultNotifier();
    n.setRetrieveInfo("/data/in", 7, 9);
    for (const auto& f : c.files) n.sendNotification(f);
    total += c.posted.size();
    auto got = center.WaitFor(total);
    ASSERT_EQ(got.size(), total);
    std::vector<std::string> last;
    // Only this case's posts are compared. In the fourth case total is 6 + 0 + 5 = 11, so the
    // slice starts at 11 - 5 = 6 and covers indexes 6 to 10.
    for (size_t i = total - c.posted.size(); i < total; ++i) last.push_back(got[i]["LAST_FILE_RETRIEVED"]);
    EXPECT_EQ(last, c.posted);
    // Filtered files count too, as do those reported with notifications off: the first case posts
    // nothing and still returns 6.
    EXPECT_EQ(n.resetFileCount(), static_cast<int32_t>(c.files.size()));  // every report counts
  }
}

TEST_F(NotifierTest, PostCarriesTheSixValuesAndNeedsRetrieveInfo) {
  config_->Write("ardevice", 1,
                 "ENABLE_NOTIFICATION=YES\nNOTIFICATION_FILE_PREFIXES=all\nNOTIFICATION_FREQ_BY_FILES=1\n"
                 "NOTIFICATION_FREQ_BY_SECS=0\n");
  RecordingCenter center("here:GTAG");
  auto& n = ArchiveNotification::defaultNotifier();
  n.sendNotification("x");  // no retrieve information: nothing posted
  n.setRetrieveInfo("/data/in", -3, 12);
  n.setTotalFileCount(40);
  n.sendNotification("f1");
  n.sendNotification("f2");
  auto got = center.WaitFor(2);
  // Exactly two posts for three reports: "x" gave none.
  ASSERT_EQ(got.size(), 2u);
  // The count is 2 although three files were reported, so "x" does not figure in it. Six entries
  // in the dictionary rule out any beyond those listed.
  EXPECT_EQ(got[1], (Info{{"#name", "FILESRETRIEVED"},
                          {"#entries", "6"},
                          {"DIRECTORY_NAME", "/data/in"},
                          {"LAST_FILE_RETRIEVED", "f2"},
                          {"TOTAL_NUM_FILES_TO_RETRIEVE", "40"},
                          {"NUM_FILES_RETRIEVED", "2"},
                          {"BAG_ID", "12"},
                          {"STUDYID", "-3"}}));  // a negative value keeps its sign
}

TEST_F(NotifierTest, EveryTenSecondsOnTheClock) {
  // Declared before the scoped use of it, so the clock outlives the time it is installed.
  zek::ManualClock clock;
  zek::ScopedClock use(clock);
  // With the file frequency at 0, elapsed time alone decides the posts after the first.
  config_->Write("ardevice", 1,
                 "ENABLE_NOTIFICATION=YES\nNOTIFICATION_FILE_PREFIXES=all\nNOTIFICATION_FREQ_BY_FILES=0\n"
                 "NOTIFICATION_FREQ_BY_SECS=10\n");
  RecordingCenter center("here:GTAG");
  auto& n = ArchiveNotification::defaultNotifier();
  n.setRetrieveInfo("/d", 1, 1);
  n.sendNotification("a");  // first
  clock.Advance(9999);
  n.sendNotification("b");  // 9 s
  // Brings the time since "a" from 9999 to 10000 ms, the exact limit, which already posts. The
  // interval then starts anew at "c", so "d", 5000 ms later, does not post.
  clock.Advance(1);
  n.sendNotification("c");  // 10 s
  clock.Advance(5000);
  n.sendNotification("d");
  auto got = center.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["LAST_FILE_RETRIEVED"], "a");
  EXPECT_EQ(got[1]["LAST_FILE_RETRIEVED"], "c");
}

TEST_F(NotifierTest, MissingSettingsFallBackWithOneLineEach) {
  zek::druvelle::StartCapture();
  // The group can be read but holds none of the settings, which is the case of a missing value and
  // not of a failed read.
  config_->Write("ardevice", 1, "OTHER=1\n");
  EXPECT_FALSE(ArchiveNotification::defaultNotifier().isNotficiationEnabled());
  // With notifications off by default, the other three settings are not complained of.
  EXPECT_EQ(Errors("CONFIG_ERR"),
            std::vector<std::string>{"Could not get ENABLE_NOTIFICATION from ardevice.base/site. Using default of NO."});
  ArchiveNotification::resetForTesting();
  config_->Write("ardevice", 1, "ENABLE_NOTIFICATION=YES\n");
  EXPECT_TRUE(ArchiveNotification::defaultNotifier().isNotficiationEnabled());
  // Once enabled, each of the three remaining settings is reported missing on its own line. The
  // lines of the first notifier were taken by the earlier call.
  EXPECT_EQ(Errors("CONFIG_ERR"),
            (std::vector<std::string>{
                "Could not get NOTIFICATION_FILE_PREFIXES from ardevice.base/site. Assuming NONE.",
                "Could not get NOTIFICATION_FREQ_BY_FILES from ardevice.base/site. Using default of 0.",
                "Could not get NOTIFICATION_FREQ_BY_SECS from ardevice.base/site. Using default of 0."}));
}

TEST_F(NotifierTest, UnreachableCentreFailsEachPostAndIsFetchedAgain) {
  config_->Write("ardevice", 1,
                 "ENABLE_NOTIFICATION=YES\nNOTIFICATION_FILE_PREFIXES=all\nNOTIFICATION_FREQ_BY_FILES=1\n"
                 "NOTIFICATION_FREQ_BY_SECS=0\n");
  // Nothing serves the global name yet, so both reports below must fail.
  zek::druvelle::StartCapture();
  auto& n = ArchiveNotification::defaultNotifier();
  n.setRetrieveInfo("/d", 1, 1);
  n.sendNotification("a");
  n.sendNotification("b");
  auto errors = Errors("DO ERROR");
  // Two lines for two reports: the second tries again and is not silenced by the first failure.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0],
            "\n\tNo valid connection to global notification server; cannot send notification 'FILESRETRIEVED';   - ");
  // The centre comes up: the next post reaches it.
  RecordingCenter center("here:GTAG");
  n.sendNotification("c");
  // Just "c" is expected to arrive; the two failed posts are not sent later.
  EXPECT_EQ(center.WaitFor(1).size(), 1u);
  EXPECT_TRUE(Errors("DO ERROR").empty());
}

// Blobs extracted on two threads report here at once. The notifier is made
// once however the first use races, every file is counted, and each post
// carries the count of its moment, in order.
TEST_F(NotifierTest, TwoThreadsReportingFilesAreCountedExactly) {
  config_->Write("ardevice", 1,
                 "ENABLE_NOTIFICATION=YES\nNOTIFICATION_FILE_PREFIXES=all\nNOTIFICATION_FREQ_BY_FILES=250\n"
                 "NOTIFICATION_FREQ_BY_SECS=0\n");
  RecordingCenter center("here:GTAG");
  constexpr int kFiles = 2000;
  // Runs the report kFiles times on each of two threads and returns when both are done.
  auto twoThreads = [](const std::function<void()>& report) {
    // A starting gate: each thread counts itself down and spins until the other has too, so the
    // first calls come as close together as possible.
    std::atomic<int> waiting{2};
    auto run = [&] {
      --waiting;
      while (waiting > 0) std::this_thread::yield();
      for (int i = 0; i < kFiles; ++i) report();
    };
    std::thread a(run), b(run);
    a.join();
    b.join();
  };
  // Each round races the making of a new notifier again. No retrieve information is set here, so
  // these rounds add no posts to the centre's list.
  for (int round = 0; round < 4; ++round) {
    ArchiveNotification::resetForTesting();  // the next report makes the notifier
    twoThreads([] { archive_notif_send_notif("IMG"); });
    EXPECT_EQ(archive_notif_reset_file_count(), 2 * kFiles) << round;
  }
  ArchiveNotification::resetForTesting();
  // Makes the notifier before the threads start, so this part tests the counting and the order of
  // the posts, not the first use.
  ArchiveNotification::defaultNotifier().setRetrieveInfo("/data/in", 3, 4);
  twoThreads([] { ArchiveNotification::defaultNotifier().sendNotification("IMG"); });
  // The first file posts, then every 250th after it.
  std::vector<std::string> expected;
  // Gives 1, 251, 501 and so on up to 3751, 16 posts in all; the next would be 4001, past the 4000
  // files reported.
  for (int n = 1; n <= 2 * kFiles; n += 250) expected.push_back(std::to_string(n));
  auto got = center.WaitFor(expected.size());
  std::vector<std::string> counts;
  for (auto& info : got) counts.push_back(info["NUM_FILES_RETRIEVED"]);
  // Compared in order of arrival, so a post overtaking another fails just as a wrong count does.
  EXPECT_EQ(counts, expected);
  EXPECT_EQ(ArchiveNotification::defaultNotifier().resetFileCount(), 2 * kFiles);
}

// Through a real centre: an observer registered for the name receives the post.
TEST_F(NotifierTest, ObserverOfTheGlobalCentreReceivesTheProgress) {
  config_->Write("ardevice", 1,
                 "ENABLE_NOTIFICATION=YES\nNOTIFICATION_FILE_PREFIXES=all\nNOTIFICATION_FREQ_BY_FILES=1\n"
                 "NOTIFICATION_FREQ_BY_SECS=0\n");
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<Notification>> got;
  std::atomic<bool> stop{false};
  std::atomic<int> ready{0};
  auto serve = [&](const char* name, std::function<void(Listener&)> setup) {
    // The name and the setup are copied because they are gone once serve returns, while the thread
    // runs on. The name is registered on the thread itself, whose own run loop is the one turned
    // below.
    return std::thread([&, name, setup] {
      auto l = Listener::registerName(name);
      if (!l) {
        // Far enough below zero that the other thread's increment leaves it negative, at -99, so
        // the wait for both ends and the check after it fails.
        ready = -100;
        return;
      }
      setup(*l);
      // Counted only after the setup, so a ready thread has its handlers in place.
      ++ready;
      while (!stop) RunLoop::current().runOnce(kDefaultRunLoopMode, RunLoop::DeadlineAfter(0.05));
      l->invalidate();
    });
  };
  auto center = std::make_shared<ZEKRemoteNotificationCenter>(false);
  // Registered directly on the object before its serving thread starts, so the registration
  // precedes any post.
  center->doAddObserver(Str("here:obs"), Str("here"), Str("handleRemoteNotification:"), Str("FILESRETRIEVED"));
  std::thread observer = serve("here:obs", [&](Listener& l) {
    l.addHandler("handleRemoteNotification:", [&](const std::vector<Id>& a) -> Id {
      std::lock_guard lock(mu);
      // An argument that is missing or no notification is kept as null, so the test fails on it
      // and does not time out.
      got.push_back(a.empty() ? nullptr : As<Notification>(a[0]));
      cv.notify_all();
      return nullptr;
    });
  });
  std::thread server = serve("here:GTAG", [&](Listener& l) { center->serveOn(l); });
  while (ready < 2 && ready >= 0) std::this_thread::yield();
  ASSERT_EQ(ready, 2);
  auto& n = ArchiveNotification::defaultNotifier();
  n.setRetrieveInfo("/data/in", 5, 6);
  n.sendNotification("f1");
  {
    // The lock is held for this block only: a handler waiting for it would keep its thread from
    // being joined below.
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return !got.empty(); });
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(got[0]);
    EXPECT_EQ(got[0]->name()->utf8(), "FILESRETRIEVED");
    auto info = got[0]->userInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(As<String>(info->objectForKey(std::string_view("LAST_FILE_RETRIEVED")))->utf8(), "f1");
  }
  // Each loop turns for at most about 0.05 seconds without a message before it looks at this flag,
  // so the joins end soon.
  stop = true;
  observer.join();
  server.join();
}

// A read of the settings that failed (EIO, EMFILE) is not the site's answer:
// the report that met it posts nothing, and the next reads them again.
TEST_F(NotifierTest, SettingsThatFailedToReadAreReadAgain) {
  config_->Write("ardevice", 1,
                 "ENABLE_NOTIFICATION=YES\nNOTIFICATION_FILE_PREFIXES=all\nNOTIFICATION_FREQ_BY_FILES=1\n"
                 "NOTIFICATION_FREQ_BY_SECS=0\n");
  RecordingCenter center("here:GTAG");
  size_t posts = 0;
  for (int error : {EIO, EMFILE}) {
    SCOPED_TRACE(error);
    ArchiveNotification::resetForTesting();
    zek::druvelle::ResetForTesting();  // nothing kept from the round before
    cf_init();
    // Fails the opening of the very file written above, set before the notifier is made so that
    // its first read meets the error.
    zek::testing::FailOpensOf(zek::cfstore::LevelPath("ardevice", 1), error);
    auto& n = ArchiveNotification::defaultNotifier();
    n.setRetrieveInfo("/d", 1, 1);
    n.sendNotification("during");
    zek::testing::StopFailingCalls();
    n.sendNotification("after");
    // The centre is shared by both rounds, so one more post than before is expected: "after"
    // alone, since "during" could not know the settings.
    auto got = center.WaitFor(posts + 1);
    ASSERT_EQ(got.size(), posts + 1) << "the settings were kept from the failed read";
    EXPECT_EQ(got[posts]["LAST_FILE_RETRIEVED"], "after");
    EXPECT_EQ(got[posts]["NUM_FILES_RETRIEVED"], "2") << "the file of the failed read is counted";
    posts = got.size();
  }
}

TEST_F(NotifierTest, AStoppedCentreWithAFullQueueHoldsNoReportForGood) {
  config_->Write("ardevice", 1,
                 "ENABLE_NOTIFICATION=YES\nNOTIFICATION_FILE_PREFIXES=all\nNOTIFICATION_FREQ_BY_FILES=1\n"
                 "NOTIFICATION_FREQ_BY_SECS=0\n");
  // The stopped server: its name is served, nothing is ever accepted.
  const std::string path = zek::ipc::NamePath((root_ / "ipc").string(), "here:GTAG");
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The structure is zeroed and one byte less than its size is copied, so the path stays
  // terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  // Other clients of it have filled its queue.
  std::vector<int> queued;
  // The sockets do not block, so a connect that finds the queue full fails at once and ends the
  // loop. How many fit is the kernel's affair; 16 is only an upper bound.
  for (int i = 0; i < 16; ++i) {
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(s);
      break;
    }
    queued.push_back(s);
  }
  ASSERT_FALSE(queued.empty());
  // The report is made in a child, so one that never returns ends the child by its alarm and not
  // the whole test run.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(60);  // far past any time-out of the post
    auto& n = ArchiveNotification::defaultNotifier();
    n.setRetrieveInfo("/d", 1, 1);
    n.sendNotification("f1");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // An alarm that fires kills the child by a signal, so a normal exit with status 0 means the
  // report returned in time, whether or not it was delivered.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the report waited on the stopped centre until stopped itself (signal "
      << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << ")";
  // Kept open until the child has ended, so that the queue stays full throughout its report.
  for (int s : queued) ::close(s);
  ::close(listener);
}

}  // namespace
