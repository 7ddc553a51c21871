// What the centre keeps when something it depends on fails for a moment (the
// site's configuration, this process's descriptors), and registrations as a
// restarted global server reads them back.
#include "center_fixture.h"

#include <cfstore/cfstore.h>

#include <sys/resource.h>

namespace {

using namespace fendral_test;

constexpr const char* kSelector = "handleRemoteNotification:";

bool HasLine(const std::vector<zek::druvelle::CapturedLine>& lines, char kind, const std::string& part) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](auto& l) { return l.kind == kind && l.text.find(part) != std::string::npos; });
}

// A registration made with no host (nil, or "" which names this host as well)
// is the same registration after the global server restarts: registering
// again adds none, its own removal removes it, and it is kept with other
// hosts reachable.
TEST_F(CenterTest, ARegistrationWithoutAHostIsTheSameAfterARestart) {
  struct Case {
    const char* registered;  // the host it registers with
    const char* again;       // the host it registers with again, and leaves with
    bool otherHosts;         // ZEK_IPC_TCP_PORT set at the restart
  };
  for (const Case& k : {Case{nullptr, nullptr, false}, Case{nullptr, nullptr, true}, Case{"", nullptr, false},
                        Case{nullptr, "", true}}) {
    SCOPED_TRACE(std::string(k.registered ? "\"\"" : "nil") + " then " + (k.again ? "\"\"" : "nil") +
                 (k.otherHosts ? ", other hosts reachable" : ""));
    std::filesystem::remove(DataFile());
    {
      auto c = std::make_shared<ZEKRemoteNotificationCenter>(true);
      c->doAddObserver(S("obs"), S(k.registered), S(kSelector), S("N"));
      c->doAddObserver(S("obs"), S(k.again), S(kSelector), S("N"));
      EXPECT_EQ(c->observerCount(), 1u);
    }
    if (k.otherHosts) setenv("ZEK_IPC_TCP_PORT", "47999", 1);
    auto again = std::make_shared<ZEKRemoteNotificationCenter>(true);
    EXPECT_TRUE(again->loadPersistentState());
    EXPECT_EQ(again->observerCount(), 1u) << "dropped at the restart";
    again->doAddObserver(S("obs"), S(k.again), S(kSelector), S("N"));
    EXPECT_EQ(again->observerCount(), 1u) << "registered twice";
    again->doRemoveObserver(S("obs"), S(k.again));
    EXPECT_EQ(again->observerCount(), 0u) << "its removal removed nothing";
    EXPECT_EQ(Read(DataFile()).find("obs"), std::string::npos) << Read(DataFile());
    unsetenv("ZEK_IPC_TCP_PORT");
  }
  // Removed by notification name too, when it leaves naming its host "".
  auto c = std::make_shared<ZEKRemoteNotificationCenter>(true);
  c->doAddObserver(S("obs"), nullptr, S(kSelector), S("N"));
  c->doRemoveObserver(S("obs"), S(""), S("N"));
  EXPECT_EQ(c->observerCount(), 0u);
}

class ConfigurationTest : public CenterTest {
 protected:
  void SetUp() override {
    CenterTest::SetUp();
    config_->Write("servers", 1, "DOMAIN_LIST=D1\nD1.HOST_LIST=hostb\n");
    setenv("ZEK_IPC_TCP_PORT", "47999", 1);
  }
  void TearDown() override {
    unsetenv("ZEK_IPC_TCP_PORT");
    CenterTest::TearDown();
  }
  // Something that cannot be read as a file stands at the servers file's name
  // (as a failed open or read does): the configuration is not known.
  void MakeUnreadable() {
    const std::string file = zek::cfstore::LevelPath("servers", 1);
    fs::rename(file, file + ".kept");
    fs::create_directory(file);
  }
  void MakeReadable() {
    const std::string file = zek::cfstore::LevelPath("servers", 1);
    fs::remove(file);
    fs::rename(file + ".kept", file);
  }
};

// The global server restarting while the configuration cannot be read keeps
// the registrations of other hosts, and saves them again; so does a peer's
// new registration (one-way: refused, it would be lost for good). Once the
// configuration reads again, a host it does not list is dropped at the load.
TEST_F(ConfigurationTest, AConfigurationThatCannotBeReadLosesNoRegistration) {
  {
    auto c = std::make_shared<ZEKRemoteNotificationCenter>(true);
    c->doAddObserver(S("far"), S("hostb"), S(kSelector), S("N"));
    ASSERT_EQ(c->observerCount(), 1u);
  }
  MakeUnreadable();
  Lines();
  {
    auto c = std::make_shared<ZEKRemoteNotificationCenter>(true);
    c->doAddObserver(S("near"), nullptr, S(kSelector), S("M"));  // loads, then saves
    EXPECT_EQ(c->observerCount(), 2u);
    c->doAddObserver(S("late"), S("hostb"), S(kSelector), S("M"));
    c->doAddObserver(S("other"), S("hostc"), S(kSelector), S("M"));
    EXPECT_EQ(c->observerCount(), 4u);
  }
  auto lines = Lines();
  EXPECT_FALSE(HasLine(lines, 'W', "which is not configured"));
  EXPECT_TRUE(HasLine(lines, 'W', "Kept the registrations of host \"hostb\""));
  EXPECT_TRUE(HasLine(lines, 'W', "Kept the registration of host \"hostc\""));
  for (const char* key : {"\"far = hostb\"", "\"late = hostb\"", "\"other = hostc\""})
    EXPECT_NE(Read(DataFile()).find(key), std::string::npos) << key << " in " << Read(DataFile());
  MakeReadable();
  auto again = std::make_shared<ZEKRemoteNotificationCenter>(true);
  EXPECT_TRUE(again->loadPersistentState());
  EXPECT_EQ(again->observerCount(), 3u);
  EXPECT_TRUE(HasLine(Lines(), 'W', "with host \"hostc\", which is not configured"));
}

// A post to another host's observer while the configuration cannot be read
// waits to be tried again; it is not given up as if the host were not
// configured.
TEST_F(ConfigurationTest, ADeliveryThatCannotTellWhetherTheHostIsConfiguredWaits) {
  auto c = std::make_shared<ZEKRemoteNotificationCenter>();
  c->doAddObserver(S("far"), S("hostb"), S(kSelector), S("N"));
  ASSERT_EQ(c->observerCount(), 1u);
  MakeUnreadable();
  Lines();
  c->doPostNotificationName(S("N"));
  EXPECT_FALSE(ZEKRemoteNotificationCenter::finishDeliveries(1)) << "nothing waits for the configuration";
  auto lines = Lines();
  EXPECT_FALSE(HasLine(lines, 'W', "Gave up"));
  EXPECT_TRUE(HasLine(lines, 'T', "could not be read: the delivery to \"far\" on host \"hostb\" waits"));
  c->doRemoveObserver(S("far"), S("hostb"));
  MakeReadable();
}

// This process out of descriptors for a moment: a delivery to an observer it
// has no connection to yet waits until they are back, and is not lost.
TEST_F(CenterTest, ADeliveryOutOfDescriptorsWaitsForThem) {
#if defined(__SANITIZE_ADDRESS__)
  // Its type checks take a descriptor each and fail without one.
  GTEST_SKIP() << "run by the thread-sanitizer and release builds";
#endif
  ThreadObserver observer("here:short");
  auto c = std::make_shared<ZEKRemoteNotificationCenter>();
  c->doAddObserver(S("here:short"), nullptr, S(kSelector), S("N"));
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  int highest = 0;
  for (auto& e : fs::directory_iterator("/proc/self/fd")) highest = std::max(highest, std::atoi(e.path().filename().c_str()));
  rlimit few = saved;
  few.rlim_cur = static_cast<rlim_t>(highest) + 16;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);
  std::vector<int> held;
  for (int fd; (fd = dup(0)) >= 0;) held.push_back(fd);
  c->doPostNotificationName(S("N"));
  // Its first tries find no descriptor.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int fd : held) close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(observer.WaitFor(1, 15).size(), 1u) << "the notification was lost";
}

// A post's trace line carries the start of its userInfo's text, not all of it
// (the text is many times the post's size).
TEST_F(CenterTest, APostsTraceCarriesTheStartOfItsContent) {
  auto c = std::make_shared<ZEKRemoteNotificationCenter>();
  auto info = Dictionary::make();
  for (int i = 0; i < 2000; ++i) info->setObject(Str("value"), Str("key" + std::to_string(i)));
  Lines();
  c->doPostNotificationName(S("N"), S("poster"), info);
  auto lines = Lines();
  auto at = std::find_if(lines.begin(), lines.end(), [](auto& l) { return l.text.rfind("Posting \"N\"", 0) == 0; });
  ASSERT_NE(at, lines.end());
  EXPECT_LT(at->text.size(), 5000u);
  EXPECT_NE(at->text.find("content: {"), std::string::npos) << at->text.substr(0, 200);
  EXPECT_EQ(at->text.substr(at->text.size() - 3), "...");
}

}  // namespace
