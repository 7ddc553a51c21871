// Names looked up within a deadline, through a stand-in for the name servers:
// one that never answers holds no caller past its wait and no more than the
// look-up threads, answers that come late are kept for the next try, failures
// briefly, and the table of names stays bounded.
#include <gtest/gtest.h>
#include <ipc/resolver.h>
#include <ipc/testing.h>
#include <win32/clock.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace zek::ipc {
namespace {

// Names starting "hang" wait until the gate opens; "none" has no address,
// "again" is a failure of the servers for now; "many" has 10000 addresses;
// others are 127.0.0.1.
struct Servers {
  std::mutex mu;
  std::condition_variable opened;
  bool open = false;
  int running = 0, mostRunning = 0, asked = 0;
};
Servers g_servers;

int StandIn(const std::string& host, const std::string& service, std::vector<ResolvedAddress>* out) {
  std::unique_lock lock(g_servers.mu);
  ++g_servers.asked;
  g_servers.mostRunning = std::max(g_servers.mostRunning, ++g_servers.running);
  if (host.starts_with("hang")) g_servers.opened.wait(lock, [] { return g_servers.open; });
  --g_servers.running;
  if (host == "none") return EAI_NONAME;
  if (host == "again") return EAI_AGAIN;
  const ResolvedAddress r = zek::ipc::testing::Ipv4Answer("127.0.0.1", static_cast<uint16_t>(std::stoi(service)));
  out->push_back(r);
  if (host == "many") out->resize(10000, r);
  return 0;
}

// 10.0.0.1 is "far.example"; 10.0.0.2 waits until the gate opens, then is
// "late.example"; others have no name.
int ReverseStandIn(const sockaddr* address, socklen_t, std::string* name) {
  const uint32_t a = ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
  std::unique_lock lock(g_servers.mu);
  ++g_servers.asked;
  g_servers.mostRunning = std::max(g_servers.mostRunning, ++g_servers.running);
  if (a == 0x0A000002) g_servers.opened.wait(lock, [] { return g_servers.open; });
  --g_servers.running;
  if (a == 0x0A000001) *name = "far.example";
  if (a == 0x0A000002) *name = "late.example";
  return name->empty() ? EAI_NONAME : 0;
}

sockaddr_in Address(uint32_t a) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(a);
  return in;
}

class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetResolverForTesting();
    SetLookupForTesting(StandIn);
    SetReverseLookupForTesting(ReverseStandIn);
    std::lock_guard lock(g_servers.mu);
    g_servers.open = false;
    g_servers.running = g_servers.mostRunning = g_servers.asked = 0;
  }
  void TearDown() override {
    Open();
    // Look-ups under way end before the next test's stand-in counts.
    for (int i = 0; i < 2000 && Running() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    SetLookupForTesting(nullptr);
    SetReverseLookupForTesting(nullptr);
    ResetResolverForTesting();
  }
  static void Open() {
    std::lock_guard lock(g_servers.mu);
    g_servers.open = true;
    g_servers.opened.notify_all();
  }
  static int Running() {
    std::lock_guard lock(g_servers.mu);
    return g_servers.running;
  }
  static int Asked() {
    std::lock_guard lock(g_servers.mu);
    return g_servers.asked;
  }
};

TEST_F(ResolverTest, AnswersKnownNamesAndNumericAddresses) {
  struct Case {
    std::string host;
    int want;
  } cases[] = {{"farhost", 0}, {"127.0.0.1", 0}, {"::1", 0}, {"none", EHOSTUNREACH}, {"", EHOSTUNREACH},
                {std::string(1100, 'a'), EHOSTUNREACH}};
  for (auto& c : cases) {
    std::vector<ResolvedAddress> found;
    EXPECT_EQ(ResolveWithin(c.host, "4321", 10000, &found), c.want) << c.host;
    EXPECT_EQ(found.empty(), c.want != 0) << c.host;
    for (auto& a : found) EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in&>(a.address).sin_port), 4321) << c.host;
  }
  // Numeric addresses were not asked of the servers.
  EXPECT_EQ(Asked(), 2);
}

// A name whose look-up does not end: each try gives up at its wait and asks
// no new look-up of it; once the answer comes, the next try has it at once.
TEST_F(ResolverTest, ALateAnswerIsKeptForTheNextTry) {
  std::vector<ResolvedAddress> found;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ResolveWithin("hang1", "1", 20, &found), EAGAIN);
  EXPECT_TRUE(found.empty());
  std::vector<std::thread> waiting;
  std::atomic<int> answered{0};
  for (int i = 0; i < 8; ++i)
    waiting.emplace_back([&] {
      std::vector<ResolvedAddress> mine;
      answered += ResolveWithin("hang1", "1", 60000, &mine) == 0 && mine.size() == 1;
    });
  Open();
  for (auto& w : waiting) w.join();
  EXPECT_EQ(answered, 8) << "a waiter was not woken by the answer";
  EXPECT_EQ(ResolveWithin("hang1", "1", 0, &found), 0);
  EXPECT_EQ(found.size(), 1u);
  EXPECT_EQ(Asked(), 1) << "one look-up in flight per name";
}

// Reverse records on the same threads and table: a late one is busy, then
// kept; one with no name is refused.
TEST_F(ResolverTest, ReverseRecordsAreLookedUpWithinTheWaitToo) {
  std::string name;
  auto far = Address(0x0A000001), late = Address(0x0A000002), none = Address(0x0A000003);
  auto* farAddress = reinterpret_cast<const sockaddr*>(&far);
  auto* lateAddress = reinterpret_cast<const sockaddr*>(&late);
  auto* noneAddress = reinterpret_cast<const sockaddr*>(&none);
  EXPECT_EQ(NameOfAddressWithin(farAddress, sizeof far, 10000, &name), 0);
  EXPECT_EQ(name, "far.example");
  EXPECT_EQ(NameOfAddressWithin(noneAddress, sizeof none, 10000, &name), EHOSTUNREACH);
  EXPECT_EQ(NameOfAddressWithin(lateAddress, sizeof late, 20, &name), EAGAIN);
  EXPECT_EQ(NameOfAddressWithin(lateAddress, sizeof late, 20, &name), EAGAIN);
  Open();
  EXPECT_EQ(NameOfAddressWithin(lateAddress, sizeof late, 60000, &name), 0);
  EXPECT_EQ(name, "late.example");
  // A name and an address of the same text are not the same question.
  std::vector<ResolvedAddress> found;
  EXPECT_EQ(ResolveWithin("far.example", "1", 10000, &found), 0);
  EXPECT_EQ(Asked(), 4);
  EXPECT_EQ(NameOfAddressWithin(nullptr, 0, 0, &name), EHOSTUNREACH);
}

// A name server that never answers: the threads stay bounded however many
// names are asked, and past the table's size new names are busy at once.
TEST_F(ResolverTest, ANameServerThatNeverAnswersHoldsBoundedThreadsAndNames) {
  std::vector<ResolvedAddress> found;
  for (size_t i = 0; i < kMaxLookupNames + 20; ++i)
    EXPECT_EQ(ResolveWithin("hang" + std::to_string(i), "1", 0, &found), EAGAIN);
  for (int i = 0; i < 2000 && Running() < static_cast<int>(kMaxNewNameLookupThreads); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(Running(), static_cast<int>(kMaxNewNameLookupThreads));
  {
    std::lock_guard lock(g_servers.mu);
    EXPECT_EQ(g_servers.mostRunning, static_cast<int>(kMaxNewNameLookupThreads));
  }
  // Once the servers answer, every name in the table is (and no look-up is
  // left to run into the next test).
  Open();
  for (size_t i = 0; i < kMaxLookupNames; ++i)
    EXPECT_EQ(ResolveWithin("hang" + std::to_string(i), "1", 60000, &found), 0) << i;
}

// Names asked by whoever controls them (a peer's reverse record) whose
// look-ups hang hold no more than their share of the table: the answers kept
// stay, and a name with more addresses than anyone connects to keeps a few.
TEST_F(ResolverTest, NamesWhoseLookUpsHangPushNoAnswerOutAndAnswersStaySmall) {
  std::vector<ResolvedAddress> found;
  ASSERT_EQ(ResolveWithin("farhost", "1", 10000, &found), 0);
  ASSERT_EQ(ResolveWithin("many", "1", 10000, &found), 0);
  EXPECT_EQ(found.size(), kMaxAddressesPerName);
  for (size_t i = 0; i < kMaxLookupNames + 20; ++i)
    EXPECT_EQ(ResolveWithin("hang" + std::to_string(i), "1", 0, &found), EAGAIN);
  for (const char* kept : {"farhost", "many"}) {
    found.clear();
    EXPECT_EQ(ResolveWithin(kept, "1", 0, &found), 0) << kept << " was pushed out";
    EXPECT_FALSE(found.empty()) << kept;
  }
  EXPECT_EQ(Asked() - Running(), 2);
  // No look-up left to run into the next test.
  Open();
  for (size_t i = 0; i < kMaxPendingLookups; ++i)
    EXPECT_EQ(ResolveWithin("hang" + std::to_string(i), "1", 60000, &found), 0) << i;
}

// A name answered before is looked up again ahead of new names, on a thread
// that new names whose look-ups hang cannot all hold: a configured peer's
// refresh is answered however many strangers' names hang.
TEST_F(ResolverTest, ANameAnsweredBeforeIsLookedUpAheadOfNewOnesThatHang) {
  ManualClock clock;
  ScopedClock scoped(clock);
  std::vector<ResolvedAddress> found;
  ASSERT_EQ(ResolveWithin("farhost", "1", 10000, &found), 0);
  for (size_t i = 0; i < kMaxLookupThreads + 4; ++i)
    EXPECT_EQ(ResolveWithin("hang" + std::to_string(i), "1", 0, &found), EAGAIN);
  clock.Advance(kLookupKeepSeconds * 1000);
  // Not the last answer: a fresh one (a check of a peer takes no other).
  found.clear();
  EXPECT_EQ(ResolveWithin("farhost", "1", 10000, &found, false), 0);
  EXPECT_EQ(found.size(), 1u);
  EXPECT_EQ(Asked() - Running(), 2) << "the known name was not looked up again";
}

// The site's own names are looked up ahead of every other name, however many
// others hang, and are kept however many others are answered: one never asked
// before, and one that others asked for first (its look-up waiting in their
// queue).
TEST_F(ResolverTest, TheSitesNamesAreLookedUpAheadOfOthersThatHangAndStay) {
  std::vector<ResolvedAddress> found;
  for (size_t i = 0; i < kMaxLookupThreads + 4; ++i)
    EXPECT_EQ(ResolveWithin("hang" + std::to_string(i), "1", 0, &found), EAGAIN);
  EXPECT_EQ(ResolveWithin("asked", "1", 0, &found), EAGAIN);
  for (size_t i = kMaxLookupThreads + 4; i < kMaxPendingLookups + 20; ++i)
    EXPECT_EQ(ResolveWithin("hang" + std::to_string(i), "1", 0, &found), EAGAIN);
  for (const char* site : {"site", "asked"}) {
    found.clear();
    EXPECT_EQ(ResolveSiteNameWithin(site, "1", 10000, &found), 0) << site << " waited behind the others";
    EXPECT_EQ(found.size(), 1u) << site;
  }
  Open();
  for (size_t i = 0; i < kMaxPendingLookups; ++i)
    ASSERT_EQ(ResolveWithin("hang" + std::to_string(i), "1", 60000, &found), 0) << i;
  for (size_t i = 0; i < kMaxLookupNames; ++i)
    ASSERT_EQ(ResolveWithin("other" + std::to_string(i), "1", 10000, &found), 0) << i;
  const int asked = Asked();
  found.clear();
  EXPECT_EQ(ResolveSiteNameWithin("site", "1", 0, &found), 0) << "the site's answer was pushed out";
  EXPECT_EQ(found.size(), 1u);
  EXPECT_EQ(Asked(), asked);
}

// Answers are kept for a time, failures for a shorter one, then asked again.
TEST_F(ResolverTest, AnswersAndFailuresAreKeptForTheirTimeOnly) {
  ManualClock clock;
  ScopedClock scoped(clock);
  std::vector<ResolvedAddress> found;
  EXPECT_EQ(ResolveWithin("none", "1", 10000, &found), EHOSTUNREACH);
  EXPECT_EQ(ResolveWithin("again", "1", 10000, &found), EAGAIN) << "the servers' failure for now is a busy one";
  EXPECT_EQ(ResolveWithin("farhost", "1", 10000, &found), 0);
  EXPECT_EQ(Asked(), 3);
  clock.Advance(kLookupFailureKeepSeconds * 1000 - 1);
  EXPECT_EQ(ResolveWithin("none", "1", 10000, &found), EHOSTUNREACH);
  EXPECT_EQ(ResolveWithin("again", "1", 10000, &found), EAGAIN);
  EXPECT_EQ(Asked(), 3);
  clock.Advance(1);
  EXPECT_EQ(ResolveWithin("none", "1", 10000, &found), EHOSTUNREACH);
  EXPECT_EQ(ResolveWithin("again", "1", 10000, &found), EAGAIN);
  EXPECT_EQ(ResolveWithin("farhost", "1", 10000, &found), 0);
  EXPECT_EQ(Asked(), 5);
  clock.Advance(kLookupKeepSeconds * 1000);
  EXPECT_EQ(ResolveWithin("farhost", "1", 10000, &found), 0);
  EXPECT_EQ(Asked(), 6);
}

// Past its time an answer is asked again; while that look-up is late the
// last answer serves.
TEST_F(ResolverTest, TheLastAnswerServesWhileANewLookUpIsLate) {
  ManualClock clock;
  ScopedClock scoped(clock);
  std::vector<ResolvedAddress> found;
  Open();
  ASSERT_EQ(ResolveWithin("hangLater", "1", 10000, &found), 0);
  {
    std::lock_guard lock(g_servers.mu);
    g_servers.open = false;
  }
  clock.Advance(kLookupKeepSeconds * 1000);
  found.clear();
  EXPECT_EQ(ResolveWithin("hangLater", "1", 20, &found), 0);
  EXPECT_EQ(found.size(), 1u);
}

// A check of who a peer is takes no answer past its time: the record may
// have changed since, and the peer can keep the new look-up late (by holding
// the look-up threads with names of its own). Forward and reverse alike.
TEST_F(ResolverTest, AnAnswerPastItsTimeServesNoCheckOfAPeer) {
  ManualClock clock;
  ScopedClock scoped(clock);
  Open();
  std::vector<ResolvedAddress> found;
  std::string name;
  auto late = Address(0x0A000002);
  auto* lateAddress = reinterpret_cast<const sockaddr*>(&late);
  ASSERT_EQ(ResolveWithin("hangLater", "1", 10000, &found, false), 0);
  ASSERT_EQ(NameOfAddressWithin(lateAddress, sizeof late, 10000, &name, false), 0);
  {
    std::lock_guard lock(g_servers.mu);
    g_servers.open = false;
  }
  // Within its time an answer serves the check too.
  clock.Advance(kLookupKeepSeconds * 1000 - 1);
  EXPECT_EQ(ResolveWithin("hangLater", "1", 0, &found, false), 0);
  EXPECT_EQ(NameOfAddressWithin(lateAddress, sizeof late, 0, &name, false), 0);
  clock.Advance(1);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(ResolveWithin("hangLater", "1", 20, &found, false), EAGAIN);
    EXPECT_TRUE(found.empty());
    EXPECT_EQ(NameOfAddressWithin(lateAddress, sizeof late, 20, &name, false), EAGAIN);
    EXPECT_TRUE(name.empty());
  }
  // To reach a host the last answer still serves.
  EXPECT_EQ(ResolveWithin("hangLater", "1", 0, &found), 0);
  EXPECT_EQ(found.size(), 1u);
  EXPECT_EQ(NameOfAddressWithin(lateAddress, sizeof late, 0, &name), 0);
  EXPECT_EQ(name, "late.example");
}

// A child forked while a look-up runs in the parent (its thread not carried
// over, the table's lock perhaps held): the child looks names up on its own.
TEST_F(ResolverTest, AForkedChildLooksUpOnItsOwn) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer starts no thread in a child of a process with threads";
#endif
  std::vector<ResolvedAddress> found;
  // Every look-up thread of the parent busy.
  for (size_t i = 0; i < kMaxLookupThreads; ++i)
    EXPECT_EQ(ResolveWithin("hangParent" + std::to_string(i), "1", 0, &found), EAGAIN);
  for (int i = 0; i < 2000 && Running() < static_cast<int>(kMaxLookupThreads); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(20);  // a hang ends the child, and fails the test
    // The stand-in's gate is the parent's: the child asks the system, for a
    // name the hosts file answers.
    SetLookupForTesting(nullptr);
    std::vector<ResolvedAddress> mine;
    const int rc = ResolveWithin("localhost", "1", 10000, &mine);
    ::_exit(rc == 0 && !mine.empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace zek::ipc
