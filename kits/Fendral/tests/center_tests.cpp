// The remote notification centre: registrations, removals and their counts,
// the global server's file, posting to observers served by other threads.
#include "center_fixture.h"
#include <win32/mediafile.h>

#include <ipc/socket.h>
#include <pdo/coder.h>
#include <pdo/plist.h>
#include <poll.h>
#include <win32/clock.h>
#include <ipc/testing.h>
#include <zek/testing/child_process.h>
#include <zek/testing/heap.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>

namespace {

using namespace fendral_test;

// Takes every connection to its name on a thread of its own and reads
// nothing: what the centre sends waits in the sockets for the test to look at.
class SilentObserver {
 public:
  explicit SilentObserver(const std::string& name) {
    std::string folder;
    EXPECT_EQ(zek::ipc::NameFolder(&folder), 0);
    EXPECT_EQ(zek::ipc::Listen(zek::ipc::NamePath(folder, name), &listener_), 0);
    acceptor_ = std::thread([this] {
      while (!stop_) {
        pollfd pfd{listener_.fd(), POLLIN, 0};
        zek::ipc::Socket s;
        if (::poll(&pfd, 1, 20) == 1 && zek::ipc::Accept(listener_, &s) == 0) {
          std::lock_guard lock(mu_);
          taken_.push_back(std::move(s));
        }
      }
    });
  }
  ~SilentObserver() { StopAccepting(); }
  // The connections taken, in the order they came; none is taken after this.
  std::vector<zek::ipc::Socket> StopAccepting() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    return std::move(taken_);
  }
  // The announced length of the first frame waiting on each connection taken
  // so far (0 while none has come whole).
  std::vector<uint32_t> FirstFrameLengths() {
    std::lock_guard lock(mu_);
    std::vector<uint32_t> lengths;
    for (auto& s : taken_) {
      unsigned char h[4] = {};
      bool got = ::recv(s.fd(), h, sizeof h, MSG_PEEK | MSG_DONTWAIT) == static_cast<ssize_t>(sizeof h);
      lengths.push_back(got ? h[0] | h[1] << 8 | h[2] << 16 | uint32_t{h[3]} << 24 : 0);
    }
    return lengths;
  }

 private:
  zek::ipc::Socket listener_;
  std::thread acceptor_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<zek::ipc::Socket> taken_;
};

// The names of the notifications a connection carries, read until it ends.
std::vector<std::string> NotificationNamesOn(zek::ipc::Socket socket) {
  zek::ipc::FrameChannel channel(std::move(socket), zek::ipc::FramePolicy{kMaxMessageBytes});
  std::vector<std::string> names;
  std::vector<std::byte> bytes;
  while (channel.Receive(&bytes, 2000) == zek::ipc::FrameStatus::Ok) {
    Decoder d(bytes);
    d.decodeInt32();  // a oneway message
    d.decodeInt32();  // its number
    d.decodeObject();  // the selector
    if (d.decodeInt32() != 1) break;
    auto note = As<Notification>(d.decodeObject());
    names.push_back(note && note->name() ? note->name()->utf8() : "(none)");
  }
  return names;
}



TEST_F(CenterTest, AddingTwiceKeepsTheFirstSelectorAndTheCount) {
  auto c = std::make_shared<ZEKRemoteNotificationCenter>();
  c->doAddObserver(S("obs1"), S("hostA"), S("handleA:"), S("N"));
  c->doAddObserver(S("obs1"), S("hostA"), S("handleB:"), S("N"));
  c->doAddObserver(S("obs2"), S("hostA"), S("handleA:"), S("N"));
  EXPECT_EQ(c->observerCount(), 2u);
  auto perName = PerName(*c, "N");
  ASSERT_TRUE(perName);
  auto key = std::make_shared<_ZEKRemoteObserverInfo>(S("obs1"), S("hostA"));
  EXPECT_EQ(perName->objectForKey(key)->descriptionUtf8(), "handleA:");
  auto lines = Lines();
  EXPECT_EQ(Texts(lines, 'T', 100), (std::vector<std::string>{
                                        "Adding object with network name \"obs1\" as observer of notification: N",
                                        "Added 1 observers (now 1 total).",
                                        "Adding object with network name \"obs1\" as observer of notification: N",
                                        "Adding object with network name \"obs2\" as observer of notification: N",
                                        "Added 1 observers (now 2 total).",
                                    }));
  EXPECT_TRUE(Has(lines, 'T', 103, "\"obs1\" is already observer of \"N\"; not adding it."));
  EXPECT_TRUE(Has(lines, 'T', 103, "Observer info = \"obs1 = hostA\""));
  // Records of one name share one string object.
  auto k1 = As<_ZEKRemoteObserverInfo>(perName->allKeys()[0]);
  auto again = std::make_shared<_ZEKRemoteObserverInfo>(Str(k1->observerName()->utf8()), S("hostA"));
  EXPECT_EQ(again->observerName(), k1->observerName());
}

TEST_F(CenterTest, RemovalsAndCounts) {
  auto c = std::make_shared<ZEKRemoteNotificationCenter>();
  c->doAddObserver(S("obs1"), S("h"), S("a:"), S("N1"));
  c->doAddObserver(S("obs1"), S("h"), S("a:"), S("N2"));
  c->doAddObserver(S("obs2"), S("h"), S("a:"), S("N1"));
  c->doAddObserver(S("obs3"), S("h"), S("a:"), S("N3"));
  Lines();
  c->doRemoveObserver(S("obs1"), S("h"));  // everywhere: N2 had only obs1
  EXPECT_EQ(c->observerCount(), 2u);
  EXPECT_FALSE(PerName(*c, "N2"));
  EXPECT_EQ(PerName(*c, "N1")->count(), 1u);
  c->doRemoveObserver(S("obs2"), S("h"), S("N1"));
  EXPECT_EQ(c->observerCount(), 1u);
  EXPECT_FALSE(PerName(*c, "N1"));
  c->doRemoveObserver(S("nobody"), S("h"), S("N3"));  // not registered: nothing changes
  EXPECT_EQ(c->observerCount(), 1u);
  // All observers of a notification: the name goes, and its registrations
  // with it (the cap counts what the table holds).
  c->doRemoveObserver(nullptr, nullptr, S("N3"));
  EXPECT_FALSE(PerName(*c, "N3"));
  EXPECT_EQ(c->observerCount(), 0u);
  auto lines = Lines();
  EXPECT_EQ(Texts(lines, 'T', 100),
            (std::vector<std::string>{
                "Removing observer with network name \"obs1\" on host \"h\"",
                "Removed 2 observers (2 remaining).",
                "Removing object with name \"obs2\" on host \"h\" as observer of notification: N1",
                "Removed 1 observers (1 remaining).",
                "Removing object with name \"nobody\" on host \"h\" as observer of notification: N3",
                "Removed 0 observers (1 remaining).",
                "Removing all observers of notification: N3",
            }));
}

// Registrations stay in the centre for its life: past its bound for all of
// them, one more is refused with a warning, and a removal makes room again.
TEST_F(CenterTest, RegistrationsHaveOneBoundForTheWholeCentre) {
  auto c = std::make_shared<ZEKRemoteNotificationCenter>();
  const uint32_t most = ZEKRemoteNotificationCenter::kMaxRegistrations;
  for (uint32_t i = 0; i < most; ++i) c->doAddObserver(S("o"), S("h"), S("x:"), Str("N" + std::to_string(i)));
  ASSERT_EQ(c->observerCount(), most);
  Lines();
  c->doAddObserver(S("one-more"), S("h"), S("x:"), S("N0"));
  EXPECT_EQ(Texts(Lines(), 'W', 100),
            std::vector<std::string>{"Ignoring call to doAddObserver:selector:name: the server holds 16384 "
                                     "registrations, its most."});
  EXPECT_EQ(c->observerCount(), most);
  c->doRemoveObserver(S("o"), S("h"), S("N0"));
  c->doAddObserver(S("one-more"), S("h"), S("x:"), S("N1"));
  EXPECT_EQ(c->observerCount(), most);
}

TEST_F(CenterTest, NilArgumentsAndRefusedRegistrationsAreIgnoredWithAWarning) {
  auto c = std::make_shared<ZEKRemoteNotificationCenter>();
  struct Case {
    std::function<void()> call;
    const char* warning;
  };
  const Case cases[] = {
      {[&] { c->doAddObserver(nullptr, S("h"), S("a:"), S("N")); },
       "Ignoring call to doAddObserver:selector:name with nil observer."},
      {[&] { c->doAddObserver(S("o"), S("h"), S("a:"), nullptr); },
       "Ignoring call to doAddObserver:selector:name with nil notification name."},
      {[&] { c->doRemoveObserver(S("o"), S("h"), nullptr); },
       "Ignoring call to doRemoveObserver:hostName:notificationName: with nil notification name."},
      {[&] { c->doRemoveObserver(nullptr, S("h"), S("N")); },
       "Ignoring call to doRemoveObserver:hostName:notificationName: with nil observer name."},
      {[&] { c->doRemoveObserver(S("o"), nullptr, S("N")); },
       "Ignoring call to doRemoveObserver:hostName:notificationName: with nil host name."},
      {[&] { c->doPostNotificationName(nullptr, nullptr, nullptr); },
       "Ignoring call to doPostNotificationName:userInfo: with nil notification name."},
      // Only one-argument selector names are ever called on an observer.
      {[&] { c->doAddObserver(S("o"), S("h"), S("terminate"), S("N")); },
       "Ignoring call to doAddObserver:selector:name with a selector that does not take one argument: terminate."},
      {[&] { c->doAddObserver(S("o"), S("h"), S("two:args:"), S("N")); },
       "Ignoring call to doAddObserver:selector:name with a selector that does not take one argument: two:args:."},
      {[&] { c->doAddObserver(S("o"), S("h"), S("1st:"), S("N")); },
       "Ignoring call to doAddObserver:selector:name with a selector that does not take one argument: 1st:."},
      {[&] { c->doAddObserver(S("o"), S("h"), nullptr, S("N")); },
       "Ignoring call to doAddObserver:selector:name with a selector that does not take one argument: (null)."},
      // A server observing with its own post message would post each delivery again without end.
      {[&] { c->doAddObserver(S("host:ZEKNotificationServer"), nullptr, S("doPostNotification:"), S("N")); },
       "Ignoring call to doAddObserver:selector:name with a selector that is a notification server's own message: "
       "doPostNotification:."},
      {[&] { c->doAddObserver(S("o"), S("h"), S("doPostNotificationName:"), S("N")); },
       "Ignoring call to doAddObserver:selector:name with a selector that is a notification server's own message: "
       "doPostNotificationName:."},
      // Names that the file's "observer = host" keys cannot carry.
      {[&] { c->doAddObserver(S("a = b"), S("h"), S("x:"), S("N")); },
       "Ignoring call to doAddObserver:selector:name with an observer or host name holding \" = \" or a control character."},
      {[&] { c->doAddObserver(S("o"), S("h\n"), S("x:"), S("N")); },
       "Ignoring call to doAddObserver:selector:name with an observer or host name holding \" = \" or a control character."},
      // Longer than any registered name: what is kept for names stays bounded.
      {[&] { c->doAddObserver(Str(std::string(256, 'o')), S("h"), S("x:"), S("N")); },
       "Ignoring call to doAddObserver:selector:name with an observer or host name longer than 255 characters."},
      {[&] { c->doAddObserver(S("o"), Str(std::string(256, 'h')), S("x:"), S("N")); },
       "Ignoring call to doAddObserver:selector:name with an observer or host name longer than 255 characters."},
      {[&] { c->doAddObserver(S("o"), S("h"), S("x:"), Str(std::string(256, 'N'))); },
       "Ignoring call to doAddObserver:selector:name with a notification or selector name longer than 255 characters."},
      {[&] { c->doAddObserver(S("o"), S("h"), Str(std::string(255, 's') + ":"), S("N")); },
       "Ignoring call to doAddObserver:selector:name with a notification or selector name longer than 255 characters."},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.warning);
    Lines();
    k.call();
    auto lines = Lines();
    EXPECT_EQ(Texts(lines, 'W', 100), std::vector<std::string>{k.warning});
  }
  EXPECT_EQ(c->observerCount(), 0u);
  EXPECT_FALSE(c->notificationDictionary());
}

TEST_F(CenterTest, TheGlobalServerKeepsItsTableInAPropertyListFile) {
  auto c = std::make_shared<ZEKRemoteNotificationCenter>(true);
  c->doAddObserver(S("ArchiveMonitor"), S("hostA"), S("handleRemoteNotification:"), S("FILESRETRIEVED"));
  c->doAddObserver(S("viewer_2"), S("hostB"), S("filesRetrieved:"), S("FILESRETRIEVED"));
  c->doAddObserver(S("ArchiveMonitor"), S("hostA"), S("handleRemoteNotification:"), S("STUDY CHANGED"));
  EXPECT_EQ(Read(DataFile()), Read(ZEK_FENDRAL_TEST_DATA "/notifydata.txt"));

  // Removing all observers of a name leaves the file as it was.
  c->doAddObserver(S("late"), S("hostC"), S("x:"), S("LATE"));
  std::string before = Read(DataFile());
  c->doRemoveObserver(nullptr, nullptr, S("LATE"));
  EXPECT_EQ(Read(DataFile()), before);
  EXPECT_EQ(c->observerCount(), 3u);

  // A restarted server has the same registrations; names empty in the file are gone.
  {
    std::string text = Read(DataFile());
    text.insert(text.rfind('}'), "    EMPTY = {\n    };\n");
    std::ofstream(DataFile(), std::ios::trunc) << text;
  }
  auto again = std::make_shared<ZEKRemoteNotificationCenter>(true);
  again->doPostNotificationName(S("NOTHING"));  // the first use loads the file
  EXPECT_EQ(again->observerCount(), 4u);
  EXPECT_FALSE(PerName(*again, "EMPTY"));
  EXPECT_TRUE(PerName(*again, "FILESRETRIEVED")->isEqual(*PerName(*c, "FILESRETRIEVED")));
  EXPECT_TRUE(PerName(*again, "LATE"));  // its removal was never saved
  // A centre that is not the global server neither reads nor writes the file.
  auto local = std::make_shared<ZEKRemoteNotificationCenter>();
  local->doAddObserver(S("o"), S("h"), S("x:"), S("N"));
  EXPECT_EQ(local->observerCount(), 1u);
  EXPECT_EQ(local->savePersistentState(), 0);
  EXPECT_EQ(Read(DataFile()).find("\"o = h\""), std::string::npos);
}

// A registration of a server's own post message, saved by an older server,
// is dropped at the restart with a warning; the others are kept.
TEST_F(CenterTest, AServersOwnMessageInTheFileIsDroppedAtTheRestart) {
  std::ofstream(DataFile()) << "{\n    N = {\n"
                               "        \"host:ZEKGlobalNotify = \" = \"doPostNotification:\";\n"
                               "        \"watch:kept = \" = \"handleRemoteNotification:\";\n"
                               "    };\n}\n";
  Lines();
  auto c = std::make_shared<ZEKRemoteNotificationCenter>(true);
  EXPECT_TRUE(c->loadPersistentState());
  EXPECT_EQ(c->observerCount(), 1u);
  EXPECT_EQ(Texts(Lines(), 'W', 100),
            std::vector<std::string>{"Dropped the registration \"host:ZEKGlobalNotify = \" of \"N\" from " + DataFile() +
                                     ": with a selector that is a notification server's own message: "
                                     "doPostNotification:."});
}

TEST_F(CenterTest, NamesWithQuotesAndBackslashesSurviveASaveAndLoad) {
  auto c = std::make_shared<ZEKRemoteNotificationCenter>(true);
  const char* names[] = {"quote\"d", "back\\slash", "colon:name", "Grüße"};
  for (const char* n : names) c->doAddObserver(S(n), S("host"), S("x:"), S(n));
  auto again = std::make_shared<ZEKRemoteNotificationCenter>(true);
  again->loadPersistentState();
  EXPECT_EQ(again->observerCount(), 4u);
  for (const char* n : names) {
    SCOPED_TRACE(n);
    auto perName = PerName(*again, n);
    ASSERT_TRUE(perName);
    EXPECT_TRUE(perName->objectForKey(std::make_shared<_ZEKRemoteObserverInfo>(S(n), S("host"))));
  }
}

TEST_F(CenterTest, AnUnreadableFileIsKeptAsideBeforeTheNextSave) {
  std::ofstream(DataFile()) << "{\n  N = { \"o = h\" = \"x:\";\n";  // cut short
  auto c = std::make_shared<ZEKRemoteNotificationCenter>(true);
  c->doAddObserver(S("new"), S("h"), S("x:"), S("N"));
  auto lines = Lines();
  EXPECT_TRUE(Has(lines, 'E', 201, "Failed to get the dictionary from the string"));
  EXPECT_EQ(c->observerCount(), 1u);  // a fresh table
  int aside = 0;
  for (auto& e : fs::directory_iterator(root_ / "site"))
    if (e.path().filename().string().rfind("notifydata.txt.bad-", 0) == 0) {
      ++aside;
      EXPECT_EQ(Read(e.path().string()), "{\n  N = { \"o = h\" = \"x:\";\n");
    }
  EXPECT_EQ(aside, 1);
  EXPECT_NE(Read(DataFile()).find("\"new = h\""), std::string::npos);
}

// A read of notifydata.txt that fails once (the process out of descriptors a
// moment) says nothing about the file: it is neither moved aside nor saved
// over, the call that needed it fails, and the next call reads it again, so
// every registration survives a restart.
TEST_F(CenterTest, AReadOfTheFileThatFailsOnceLosesNoRegistration) {
  {
    auto c = std::make_shared<ZEKRemoteNotificationCenter>(true);
    for (int i = 0; i < 5; ++i) c->doAddObserver(Str("o" + std::to_string(i)), S("h"), S("x:"), S("N"));
  }
  const std::string saved = Read(DataFile());
  ASSERT_NE(saved.find("\"o4 = h\""), std::string::npos);
  auto c = std::make_shared<ZEKRemoteNotificationCenter>(true);
  Lines();
  {
    // The sanitizers check a caught exception's type with a pipe the first
    // time: checked once now, while descriptors are left.
    try {
      throw Exception(kFileReadFailedException, "warm");
    } catch (const Exception& e) {
      EXPECT_FALSE(e.name().empty() || e.reason().empty());
    }
    // No descriptor left for this one call: its open fails with EMFILE.
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    c->doAddObserver(S("new"), S("h"), S("x:"), S("N"));
    c->doPostNotificationName(S("N"));
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  }
  auto lines = Lines();
  EXPECT_TRUE(Has(lines, 'W', 100,
                  "Ignoring call to doAddObserver:selector:name: the server's registrations could not be read."));
  EXPECT_EQ(Read(DataFile()), saved);
  for (auto& e : fs::directory_iterator(root_ / "site"))
    EXPECT_EQ(e.path().filename().string().rfind("notifydata.txt.bad-", 0), std::string::npos) << e.path();
  c->doAddObserver(S("new"), S("h"), S("x:"), S("N"));
  EXPECT_EQ(c->observerCount(), 6u);
  auto again = std::make_shared<ZEKRemoteNotificationCenter>(true);
  EXPECT_TRUE(again->loadPersistentState());
  EXPECT_EQ(again->observerCount(), 6u);
}

// Removing every observer of a name gives their registrations back: the cap
// counts the entries the table holds, so add-and-remove rounds never fill it.
TEST_F(CenterTest, RemovingEveryObserverOfANameGivesItsRegistrationsBack) {
  auto c = std::make_shared<ZEKRemoteNotificationCenter>(true);
  c->doAddObserver(S("a"), S("h"), S("x:"), S("N"));
  c->doAddObserver(S("b"), S("h"), S("x:"), S("N"));
  c->doAddObserver(S("a"), S("h"), S("x:"), S("M"));
  c->doRemoveObserver(nullptr, nullptr, S("N"));
  EXPECT_EQ(c->observerCount(), 1u);
  c->doRemoveObserver(nullptr, nullptr, S("N"));  // nothing left of it
  EXPECT_EQ(c->observerCount(), 1u);
  c->doRemoveObserver(nullptr, nullptr, S("M"));
  EXPECT_EQ(c->observerCount(), 0u);
  c->doAddObserver(S("c"), S("h"), S("x:"), S("N"));
  EXPECT_EQ(c->observerCount(), 1u);
}

TEST_F(CenterTest, ASaveThatFailsIsReportedAndTheTableKept) {
  unsetenv("ZEK_SITE_DATA_PATH");
  setenv("ZEK_SITE_DATA_PATH", (root_ / "missing" / "folder").c_str(), 1);
  auto c = std::make_shared<ZEKRemoteNotificationCenter>(true);
  c->doAddObserver(S("o"), S("h"), S("x:"), S("N"));
  EXPECT_EQ(c->observerCount(), 1u);
  EXPECT_EQ(c->savePersistentState(), -1);
  auto errors = Texts(Lines(), 'E', 201);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back(), "Failed to write the myNotificationDictionary to file " +
                               (root_ / "missing" / "folder" / "notifydata.txt").string());
}

// A registration that would take the file past what its reader takes is
// refused when it comes, with a warning; a table whose file the reader would
// refuse all the same (the cap lowered since) is not written: the last file
// stays for the next start, and the failure is said (the cap lowered for
// this thread, so that the test need not write 64 MiB).
TEST_F(CenterTest, ATableItsReaderWouldRefuseIsNotWritten) {
  auto c = std::make_shared<ZEKRemoteNotificationCenter>(true);
  c->doAddObserver(S("small"), S("h"), S("x:"), S("N"));
  const std::string saved = Read(DataFile());
  Lines();
  zek::SetFileCapsForTesting(saved.size() + 100);
  const std::string big(200, 'o');
  c->doAddObserver(S(big.c_str()), S("h"), S("x:"), S("N2"));
  EXPECT_EQ(Texts(Lines(), 'W', 100),
            std::vector<std::string>{"Ignoring call to doAddObserver:selector:name: the server's registrations would "
                                     "take more than the " + std::to_string(saved.size() + 100) +
                                     " bytes its file may hold."});
  EXPECT_EQ(c->observerCount(), 1u);
  EXPECT_FALSE(PerName(*c, "N2"));
  zek::SetFileCapsForTesting(0);
  c->doAddObserver(S(big.c_str()), S("h"), S("x:"), S("N"));
  const std::string two = Read(DataFile());
  EXPECT_NE(two, saved);
  zek::SetFileCapsForTesting(two.size() - 1);
  EXPECT_EQ(c->savePersistentState(), -1);
  zek::SetFileCapsForTesting(0);
  EXPECT_EQ(Read(DataFile()), two);
  EXPECT_TRUE(Has(Lines(), 'E', 201, "Failed to write the myNotificationDictionary to file " + DataFile()));
}

// The longest registrations the server takes, written longer than they are
// counted in characters (a lone surrogate or a control character takes six
// bytes): 16,384 of them would make a file past what its reader takes. Those
// kept are all there after a restart, and the rest are refused when they
// come, with a warning; a removal makes room again (the file's cap lowered
// for this thread, so that the test need not write 64 MiB).
TEST_F(CenterTest, RegistrationsItsFileCannotCarryAreRefusedWhenTheyCome) {
  constexpr size_t kCap = 256 * 1024;
  const uint32_t most = ZEKRemoteNotificationCenter::kMaxRegistrations;
  const size_t longest = ZEKRemoteNotificationCenter::kMaxNameLength;
  // High surrogates alone never pair; two of them make each name its own.
  auto name = [&](char16_t fill, uint32_t i) {
    std::u16string text(longest, fill);
    text[0] = static_cast<char16_t>(0xD800 + (i & 0x3FF));
    text[1] = static_cast<char16_t>(0xD800 + (i >> 10));
    return String::make(std::move(text));
  };
  const StringPtr host = String::make(std::u16string(longest, u'\xDBFF'));
  const StringPtr selector = Str(std::string(longest - 1, 's') + ":");
  auto add = [&](ZEKRemoteNotificationCenter& c, uint32_t i) {
    c.doAddObserver(name(u'\xDB00', i), host, selector, name(u'\x01', i));
  };
  struct LoweredCap {
    LoweredCap() { zek::SetFileCapsForTesting(kCap); }
    ~LoweredCap() { zek::SetFileCapsForTesting(0); }
  } lowered;
  auto c = std::make_shared<ZEKRemoteNotificationCenter>(true);
  Lines();
  std::vector<uint32_t> refused;
  std::vector<std::string> warnings;
  for (uint32_t i = 0; i < most; ++i) {
    const uint32_t before = c->observerCount();
    add(*c, i);
    if (c->observerCount() == before) refused.push_back(i);
    for (std::string& w : Texts(Lines(), 'W', 100)) warnings.push_back(std::move(w));
    // Each takes more than 4 KB in the file: any more than this is lost at a restart.
    if (c->observerCount() > kCap / 4096) {
      ADD_FAILURE() << "kept " << c->observerCount() << " registrations, more than the file can carry";
      break;
    }
  }
  ASSERT_FALSE(refused.empty());
  ASSERT_EQ(warnings.size(), refused.size());
  EXPECT_EQ(warnings[0], "Ignoring call to doAddObserver:selector:name: the server's registrations would take more "
                         "than the 262144 bytes its file may hold.");
  const uint32_t kept = c->observerCount();
  ASSERT_GT(kept, 0u);
  EXPECT_EQ(kept + refused.size(), most);
  const std::string file = Read(DataFile());
  EXPECT_LE(file.size(), kCap);
  EXPECT_GT(uint64_t{file.size() / kept} * most, uint64_t{kMaxPropertyListFileBytes}) << "they fit the real file";
  auto restarted = [&] {
    auto again = std::make_shared<ZEKRemoteNotificationCenter>(true);
    again->loadPersistentState();
    EXPECT_EQ(again->observerCount(), c->observerCount());
    EXPECT_TRUE(again->notificationDictionary() &&
                again->notificationDictionary()->isEqual(*c->notificationDictionary()));
    return again;
  };
  auto again = restarted();
  // The restarted server counts what its file holds: one more is refused.
  add(*again, refused[0]);
  EXPECT_EQ(again->observerCount(), kept);
  // Removed, one way or the other, a registration makes room for another.
  c->doRemoveObserver(name(u'\xDB00', 0), host, name(u'\x01', 0));
  add(*c, refused[0]);
  c->doRemoveObserver(name(u'\xDB00', 1), host);
  add(*c, refused[1]);
  EXPECT_EQ(c->observerCount(), kept);
  EXPECT_TRUE(c->notificationDictionary()->objectForKey(name(u'\x01', refused[1])));
  restarted();
}

TEST_F(CenterTest, PostsReachEveryObserverOfTheName) {
  ThreadObserver one("here:one");
  ThreadObserver two("here:two", "filesRetrieved:");
  auto c = std::make_shared<ZEKRemoteNotificationCenter>();
  c->doAddObserver(S("here:one"), S("localhost"), S("handleRemoteNotification:"), S("N"));
  c->doAddObserver(S("here:two"), nullptr, S("filesRetrieved:"), S("N"));
  c->doAddObserver(S("here:one"), S("localhost"), S("handleRemoteNotification:"), S("OTHER"));
  auto info = Dictionary::make();
  info->setObject(Str("12"), Str("COUNT"));
  Lines();
  c->doPostNotificationName(S("N"), S("sender"), info);
  auto got = one.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->name()->utf8(), "N");
  EXPECT_EQ(got[0]->object()->descriptionUtf8(), "sender");
  EXPECT_TRUE(got[0]->userInfo()->isEqual(*info));
  EXPECT_EQ(two.WaitFor(1).size(), 1u);
  auto lines = Lines();
  EXPECT_TRUE(Has(lines, 'T', 100, "2 registered observers for \"N\" notification."));
  for (auto& l : Texts(lines, 'T', 100)) EXPECT_EQ(l.find("Delaying"), std::string::npos);  // delay 0: none

  // The other forms of posting.
  c->doPostNotification(Notification::make(S("N"), Number::make(42)));
  c->doPostNotification(Notification::make(S("N")));
  c->doPostNotificationName(S("N"), info);
  c->doPostNotificationName(S("N"));
  got = one.WaitFor(5);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[1]->object()->descriptionUtf8(), "42");  // a non-string object travels as its description
  EXPECT_EQ(got[2]->object(), nullptr);
  EXPECT_EQ(got[3]->object(), nullptr);
  EXPECT_TRUE(got[3]->userInfo()->isEqual(*info));
  EXPECT_EQ(got[4]->userInfo(), nullptr);

  c->doPostNotificationName(S("NOBODY"));
  EXPECT_TRUE(Has(Lines(), 'T', 100, "No registered observers for \"NOBODY\" notification."));
}

TEST_F(CenterTest, AnUnreachableObserverIsTriedTwiceSkippedAndKept) {
  ThreadObserver alive("here:alive");
  auto c = std::make_shared<ZEKRemoteNotificationCenter>();
  c->doAddObserver(S("here:gone"), S("localhost"), S("handleRemoteNotification:"), S("N"));
  c->doAddObserver(S("here:alive"), S("localhost"), S("handleRemoteNotification:"), S("N"));
  Lines();
  c->doPostNotificationName(S("N"));
  EXPECT_EQ(alive.WaitFor(1).size(), 1u);
  EXPECT_TRUE(ZEKRemoteNotificationCenter::finishDeliveries(20));
  auto lines = Lines();
  int cannot = 0, noProxy = 0;
  for (auto& l : lines) {
    cannot += l.kind == 'E' && l.level == 200 && l.text == "Cannot connect to:'here:gone'" &&
              l.tag == "connectionWithRegisteredName" && l.module == "Fendral";
    noProxy += l.kind == 'T' && l.level == 101 && l.text == "Unable to get proxy for observer \"here:gone\" of \"N\"";
  }
  EXPECT_EQ(cannot, 2);
  EXPECT_EQ(noProxy, 2);
  EXPECT_EQ(c->observerCount(), 2u);
}

TEST_F(CenterTest, ALostConnectionIsMadeAfreshOnTheSecondAttempt) {
  auto observer = std::make_unique<ThreadObserver>("here:restarts");
  auto c = std::make_shared<ZEKRemoteNotificationCenter>();
  c->doAddObserver(S("here:restarts"), S("localhost"), S("handleRemoteNotification:"), S("N"));
  c->doPostNotificationName(S("N"));
  EXPECT_EQ(observer->WaitFor(1).size(), 1u);
  // The observer goes and comes back under its name: the cached connection is dead.
  observer->Stop();
  observer->Start();
  Lines();
  c->doPostNotificationName(S("N"));
  EXPECT_EQ(observer->WaitFor(2).size(), 2u);  // once more, not twice
  EXPECT_TRUE(ZEKRemoteNotificationCenter::finishDeliveries(20));
  auto lines = Lines();
  auto warnings = Texts(lines, 'W', 100);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("Ignoring exception when posting N notification to \"here:restarts\" on host "
                              "\"localhost\". Exception = NSInvalidSendPortException",
                              0),
            0u)
      << warnings[0];
  EXPECT_TRUE(Has(lines, 'T', 103, "Removing saved proxy for here:restarts on localhost"));
}

// An observer that takes its connections and reads nothing (a frozen viewer)
// holds posts back no longer than the time-out: the others get every
// notification, and once it is judged stuck and full its connection is
// dropped with what waited for it.
TEST_F(CenterTest, AnObserverThatDoesNotReadHoldsNoPostAndIsDroppedWhenFull) {
  ZEKRemoteNotificationCenter::setMessageTimeout(2);
  std::string folder;
  ASSERT_EQ(zek::ipc::NameFolder(&folder), 0);
  zek::ipc::Socket stuck;
  ASSERT_EQ(zek::ipc::Listen(zek::ipc::NamePath(folder, "here:stuck"), &stuck), 0);
  std::vector<zek::ipc::Socket> taken;
  std::atomic<bool> stop{false};
  std::thread acceptor([&] {
    while (!stop) {
      pollfd pfd{stuck.fd(), POLLIN, 0};
      zek::ipc::Socket s;
      if (::poll(&pfd, 1, 20) == 1 && zek::ipc::Accept(stuck, &s) == 0) taken.push_back(std::move(s));
    }
  });
  ThreadObserver ok("here:ok");
  auto c = std::make_shared<ZEKRemoteNotificationCenter>();
  c->doAddObserver(S("here:stuck"), S("localhost"), S("handleRemoteNotification:"), S("N"));
  c->doAddObserver(S("here:ok"), S("localhost"), S("handleRemoteNotification:"), S("N"));
  auto info = Dictionary::make();
  info->setObject(Str(std::string(64 << 10, 'x')), Str("DATA"));  // a few fill a socket
  constexpr size_t kPosts = 80;
  Lines();
  std::thread poster([&] {
    for (size_t i = 0; i < kPosts; ++i) c->doPostNotificationName(S("N"), S("poster"), info);
  });
  EXPECT_EQ(ok.WaitFor(kPosts, 60).size(), kPosts) << "the observer that does not read held the posts";
  stop = true;
  acceptor.join();
  // Dropped means closed: the connection it stayed full on is shut at once,
  // and no delivery thread waits on it out to the time-out.
  ASSERT_FALSE(taken.empty());
  pollfd shut{taken.front().fd(), POLLRDHUP, 0};
  EXPECT_EQ(::poll(&shut, 1, 10000), 1) << "the dropped connection is still open";
  taken.clear();  // a poster still waiting on it (the fault) is let go
  stuck.Close();
  poster.join();
  // Judged by a send that timed out, or dropped once 64 waited for it: either
  // way the centre said so (what it wrote into a connection the observer
  // accepted and never read left the centre, as for any reader).
  auto warnings = Texts(Lines(), 'W', 100);
  const bool dropped = std::find(warnings.begin(), warnings.end(),
                                 "Dropped the connection to observer \"here:stuck\" on host \"localhost\": 64 "
                                 "notifications were waiting for it.") != warnings.end();
  const bool timedOut = std::any_of(warnings.begin(), warnings.end(), [](const std::string& w) {
    return w.find("notification to \"here:stuck\" on host \"localhost\". Exception = NSPortTimeoutException") !=
           std::string::npos;
  });
  EXPECT_TRUE(dropped || timedOut) << ::testing::PrintToString(warnings);
  EXPECT_EQ(c->observerCount(), 2u);  // still registered
}

// More observers that never accept than there are delivery threads: each
// holds a thread for the time-out at most, and the threads take turns, so a
// healthy observer beside them gets every notification.
TEST_F(CenterTest, ObserversThatNeverAcceptHoldNoOtherObserversNotifications) {
  ZEKRemoteNotificationCenter::setMessageTimeout(1);
  constexpr int kFrozen = 33;  // one more than the delivery threads
  auto frozen = std::make_unique<std::vector<std::unique_ptr<FrozenName>>>();
  auto c = std::make_shared<ZEKRemoteNotificationCenter>();
  for (int i = 0; i < kFrozen; ++i) {
    std::string name = "here:frozen" + std::to_string(i);
    frozen->push_back(std::make_unique<FrozenName>(name));
    c->doAddObserver(S(name.c_str()), S("localhost"), S("handleRemoteNotification:"), S("FROZEN"));
    c->doAddObserver(S(name.c_str()), S("localhost"), S("handleRemoteNotification:"), S("N"));
  }
  ThreadObserver healthy("here:healthy");
  c->doAddObserver(S("here:healthy"), S("localhost"), S("handleRemoteNotification:"), S("N"));
  c->doPostNotificationName(S("FROZEN"));  // every delivery thread goes to a frozen observer
  constexpr size_t kPosts = 3;
  for (size_t i = 0; i < kPosts; ++i) c->doPostNotificationName(S("N"));
  EXPECT_EQ(healthy.WaitFor(kPosts, 30).size(), kPosts) << "the frozen observers held every delivery thread";
  frozen.reset();  // what still waits to connect fails at once
  EXPECT_TRUE(ZEKRemoteNotificationCenter::finishDeliveries(60));
  EXPECT_EQ(c->observerCount(), 2u * kFrozen + 1);  // all still registered
}

// A poster faster than the deliveries to an observer that reads at once: the
// poster is held back while the observer's queue is full, and the observer
// loses none.
TEST_F(CenterTest, ABurstOfPostsReachesAReadingObserverWhole) {
  ThreadObserver reader("here:reader");
  auto c = std::make_shared<ZEKRemoteNotificationCenter>();
  c->doAddObserver(S("here:reader"), S("localhost"), S("handleRemoteNotification:"), S("N"));
  constexpr size_t kPosts = 2000;
  for (size_t i = 0; i < kPosts; ++i) c->doPostNotificationName(S("N"), Str(std::to_string(i)), nullptr);
  EXPECT_TRUE(ZEKRemoteNotificationCenter::finishDeliveries(60));
  auto got = reader.WaitFor(kPosts, 60);
  ASSERT_EQ(got.size(), kPosts);
  for (size_t i = 0; i < kPosts; ++i) ASSERT_EQ(got[i]->object()->descriptionUtf8(), std::to_string(i)) << i;
  for (auto& w : Texts(Lines(), 'W', 100)) EXPECT_EQ(w.find("Dropped"), std::string::npos) << w;
}

// One observer registered for several names gets their notifications in the
// order they were posted: one queue and one connection per observer, not one
// per registration, so a small notification never overtakes a large one that
// is still on its way.
TEST_F(CenterTest, AnObserverOfSeveralNamesGetsTheirNotificationsInPostOrder) {
  ZEKRemoteNotificationCenter::setMessageTimeout(60);
  SilentObserver observer("here:both");
  auto c = std::make_shared<ZEKRemoteNotificationCenter>();
  c->doAddObserver(S("here:both"), S("localhost"), S("handleRemoteNotification:"), S("FIRST"));
  c->doAddObserver(S("here:both"), S("localhost"), S("handleRemoteNotification:"), S("SECOND"));
  auto big = Dictionary::make();
  big->setObject(Str(std::string(1 << 20, 'x')), Str("DATA"));  // more than a socket holds
  c->doPostNotificationName(S("FIRST"), S("poster"), big);
  c->doPostNotificationName(S("SECOND"), S("poster"), nullptr);
  // FIRST waits for room; SECOND must not have come whole anywhere meanwhile.
  constexpr uint32_t kSmall = 64u << 10;
  bool overtaken = false;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
       !overtaken && std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(10)))
    for (uint32_t length : observer.FirstFrameLengths()) overtaken |= length > 0 && length < kSmall;
  EXPECT_FALSE(overtaken) << "SECOND reached the observer while FIRST was still on its way";
  std::vector<std::string> names;
  for (auto& s : observer.StopAccepting())
    for (auto& name : NotificationNamesOn(std::move(s))) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"FIRST", "SECOND"}));
}

TEST_F(CenterTest, TheDelayIsWaitedOnTheClockAndTimeoutsApplyToNewConnections) {
  zek::ManualClock clock;  // outlives the observers' loops, which may be reading it
  ThreadObserver a("here:a");
  ThreadObserver b("here:b");
  auto c = std::make_shared<ZEKRemoteNotificationCenter>();
  c->doAddObserver(S("here:a"), S("localhost"), S("handleRemoteNotification:"), S("A"));
  c->doPostNotificationName(S("A"));
  a.WaitFor(1);
  ZEKRemoteNotificationCenter::setMessageTimeout(7);
  c->doAddObserver(S("here:b"), S("localhost"), S("handleRemoteNotification:"), S("B"));
  ZEKRemoteNotificationCenter::setMessageDelay(1.5);
  {
    zek::ScopedClock use(clock);
    std::thread poster([&] { c->doPostNotificationName(S("B")); });
    clock.WaitForTimedWaiters(1);  // the poster waits out the delay
    EXPECT_EQ(b.Count(), 0u);
    clock.Advance(1500);
    poster.join();
    // The delivery runs on its own thread and measures the notification's age
    // on the installed clock: the manual clock stays until it has come.
    EXPECT_EQ(b.WaitFor(1).size(), 1u);
  }
  EXPECT_TRUE(Has(Lines(), 'T', 100, "Delaying 1.5000 seconds before sending notification..."));
  auto timeoutOf = [&](const char* name) {
    auto record = As<_ZEKRemoteObserverInfo>(PerName(*c, name)->allKeys().at(0));
    return record->proxy()->connection()->replyTimeout();
  };
  EXPECT_EQ(timeoutOf("A"), 5.0);
  EXPECT_EQ(timeoutOf("B"), 7.0);
}

TEST_F(CenterTest, RegisteredNamesOfTheServers) {
  std::string host = "hostX";
  EXPECT_EQ(ZEKRemoteNotificationCenter::nameForCenterOnHostName("hostX")->utf8(), "hostX:ZEKNotificationServer");
  EXPECT_EQ(ZEKRemoteNotificationCenter::globalName(), nullptr);  // not configured
  EXPECT_EQ(ZEKRemoteNotificationCenter::globalNameForCenterOnHostName(&host)->utf8(), "hostX:globalnotify");
  EXPECT_EQ(ZEKRemoteNotificationCenter::globalNameForCenterOnHostName(nullptr), nullptr);
  try {
    ZEKRemoteNotificationCenter::globalNotificationCenter();
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_EQ(e.name(), "Missing Notification Server");
  }
  config_->Write("servers", 1, "DOMAIN_LIST=D1\nD1.HOST_LIST=ghost\nGLOBAL_NOTIFICATION_SERVER=ghost:GTAG\n");
  EXPECT_EQ(ZEKRemoteNotificationCenter::globalName()->utf8(), "ghost:GTAG");
  EXPECT_EQ(ZEKRemoteNotificationCenter::globalNameForCenterOnHostName(&host)->utf8(), "hostX:GTAG");
  EXPECT_EQ(ZEKRemoteNotificationCenter::globalNameForCenterOnHostName(nullptr)->utf8(), "ghost:GTAG");
  // The global server's host is another host: not reached.
  Lines();
  try {
    ZEKRemoteNotificationCenter::globalNotificationCenter();
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_EQ(e.reason(), "Unable to contact the remote notification server for host ghost");
  }
  auto lines = Lines();
  EXPECT_TRUE(Has(lines, 'T', 100, "Attempting to locate remote notification center \"ghost:GTAG\" on host: ghost"));
  EXPECT_TRUE(Has(lines, 'T', 102, "Unable to contact the remote notification server for host ghost."));
}

}  // namespace

namespace {
// An observer that accepts and never reads holds a poster back once, for one
// time-out: a new connection's buffer taking its sends between bursts does not
// make it caught up, so the next bursts are not held again.
TEST_F(CenterTest, AFrozenObserverHoldsAPosterBackOnceNotEveryBurst) {
  ZEKRemoteNotificationCenter::setMessageTimeout(2);
  std::string folder;
  ASSERT_EQ(zek::ipc::NameFolder(&folder), 0);
  zek::ipc::Socket frozen;
  ASSERT_EQ(zek::ipc::Listen(zek::ipc::NamePath(folder, "here:frozenReader"), &frozen), 0);
  std::vector<zek::ipc::Socket> taken;
  std::atomic<bool> stop{false};
  std::thread acceptor([&] {
    while (!stop) {
      pollfd pfd{frozen.fd(), POLLIN, 0};
      zek::ipc::Socket s;
      if (::poll(&pfd, 1, 20) == 1 && zek::ipc::Accept(frozen, &s) == 0) taken.push_back(std::move(s));
    }
  });
  auto c = std::make_shared<ZEKRemoteNotificationCenter>();
  c->doAddObserver(S("here:frozenReader"), S("localhost"), S("handleRemoteNotification:"), S("N"));
  auto info = Dictionary::make();
  info->setObject(Str(std::string(1 << 10, 'x')), Str("DATA"));  // a few hundred fill a socket
  int held = 0;  // posts held back for about the time-out
  for (int burst = 0; burst < 3; ++burst) {
    for (int i = 0; i < 600; ++i) {
      auto start = std::chrono::steady_clock::now();
      c->doPostNotificationName(S("N"), S("poster"), info);
      held += std::chrono::steady_clock::now() - start > std::chrono::seconds(1);
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));  // what waits goes to a new connection
  }
  stop = true;
  acceptor.join();
  taken.clear();
  frozen.Close();
  EXPECT_LE(held, 1);
}
}  // namespace

namespace {

using zek::testing::HeapBytesInUse;

// An observer that accepts and never reads, and large posts for it: what
// waits for it is charged against the budget and it holds no more than its
// share (its queue is discarded past it), a post past the budget is refused
// with a warning, and the others are served on.
TEST_F(CenterTest, QueuedNotificationsStayWithinOneBudget) {
  constexpr uint64_t kBudget = 8u << 20;
  ZEKRemoteNotificationCenter::setMessageTimeout(60);
  ZEKRemoteNotificationCenter::setPosterHoldSeconds(0.2);
  ZEKRemoteNotificationCenter::setQueuedBytesBudget(kBudget);
  zek::testing::ChildProcess hang({ZEK_NOTIFY_OBSERVER, "watch:Hang", (root_ / "hang.txt").string(), "hang"});
  ThreadObserver ok("watch:Ok");
  ASSERT_TRUE(zek::ipc::testing::WaitUntilServed("watch:Hang"));
  auto c = std::make_shared<ZEKRemoteNotificationCenter>();
  auto host = Str(HostName());
  c->doAddObserver(S("watch:Hang"), host, S("handleRemoteNotification:"), S("BIG"));
  c->doAddObserver(S("watch:Ok"), host, S("handleRemoteNotification:"), S("SMALL"));
  Lines();
  const size_t before = HeapBytesInUse();
  for (int i = 0; i < 30; ++i) {  // 2 MiB of text each: 60 MiB without a budget
    auto info = Dictionary::make();
    info->setObject(Str(std::string(1u << 20, 'x')), S("DATA"));
    c->doPostNotificationName(S("BIG"), nullptr, info);
    EXPECT_LE(ZEKRemoteNotificationCenter::queuedBytes(), kBudget);
  }
  auto huge = Dictionary::make();  // more than the whole budget
  huge->setObject(Str(std::string(kBudget, 'x')), S("DATA"));
  c->doPostNotificationName(S("BIG"), nullptr, huge);
  huge.reset();
  auto warnings = Texts(Lines(), 'W', 100);
  const size_t held = HeapBytesInUse() - before;
  EXPECT_LT(held, kBudget + (4u << 20));
  EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                          [](const std::string& w) { return w.starts_with("Refused the \"BIG\" notification"); }),
            1);
  // What waited for it went, by whichever road its pace took (a loaded
  // machine may time its send out first).
  EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [](const std::string& w) {
    return w.starts_with("Dropped the connection to observer \"watch:Hang\"") ||
           (w.starts_with("Observer \"watch:Hang\"") &&
            (w.find("its oldest notifications are let go") != std::string::npos ||
             w.find("only the latest 64 notifications wait") != std::string::npos));
  })) << ::testing::PrintToString(warnings);
  c->doPostNotificationName(S("SMALL"));
  EXPECT_EQ(ok.WaitFor(1).size(), 1u);
  hang.Kill(SIGKILL);  // its blocked send ends, and what waited goes with it
  ASSERT_TRUE(ZEKRemoteNotificationCenter::finishDeliveries(30));
  EXPECT_EQ(ZEKRemoteNotificationCenter::queuedBytes(), 0u);
}

// Serves registered names that accept every connection and never read (a
// frozen viewer whose socket was taken): what is sent to them waits.
class NeverReaders {
 public:
  explicit NeverReaders(const std::vector<std::string>& names) {
    std::string folder;
    EXPECT_EQ(zek::ipc::NameFolder(&folder), 0);
    for (auto& n : names) {
      listeners_.emplace_back();
      EXPECT_EQ(zek::ipc::Listen(zek::ipc::NamePath(folder, n), &listeners_.back()), 0) << n;
    }
    acceptor_ = std::thread([this] {
      std::vector<pollfd> fds;
      for (auto& l : listeners_) fds.push_back({l.fd(), POLLIN, 0});
      while (!stop_) {
        if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
        for (size_t i = 0; i < fds.size(); ++i) {
          zek::ipc::Socket s;
          if ((fds[i].revents & POLLIN) && zek::ipc::Accept(listeners_[i], &s) == 0) taken_.push_back(std::move(s));
        }
      }
    });
  }
  ~NeverReaders() {
    stop_ = true;
    acceptor_.join();
  }

 private:
  std::vector<zek::ipc::Socket> listeners_, taken_;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
};

// Many observers that accept and never read, and large posts: what their
// connections keep unsent is the one encoding each post was charged for, not
// a copy per connection, so the server's memory stays within its budget
// however many observers there are.
TEST_F(CenterTest, ObserversThatNeverReadKeepNoCopiesOutsideTheBudget) {
  constexpr uint64_t kBudget = 16u << 20;
  constexpr int kObservers = 24;
  ZEKRemoteNotificationCenter::setMessageTimeout(60);
  ZEKRemoteNotificationCenter::setPosterHoldSeconds(0.2);
  ZEKRemoteNotificationCenter::setQueuedBytesBudget(kBudget);
  std::vector<std::string> names;
  for (int i = 0; i < kObservers; ++i) names.push_back("watch:never" + std::to_string(i));
  auto readers = std::make_unique<NeverReaders>(names);
  auto c = std::make_shared<ZEKRemoteNotificationCenter>();
  auto host = Str(HostName());
  for (auto& n : names) c->doAddObserver(Str(n), host, S("handleRemoteNotification:"), S("BIG"));
  Lines();
  const size_t before = HeapBytesInUse();
  int64_t most = 0;
  auto look = [&] { most = std::max(most, static_cast<int64_t>(HeapBytesInUse() - before)); };
  for (int i = 0; i < 3; ++i) {  // 4 MiB encoded each: 12 MiB posted, 288 MiB with a copy per connection
    {
      auto info = Dictionary::make();  // the poster's, not the server's
      info->setObject(Str(std::string(2u << 20, 'x')), S("DATA"));
      c->doPostNotificationName(S("BIG"), nullptr, info);
    }
    Lines();  // the post's trace holds its content
    look();
  }
  // The delivery threads send meanwhile: looked at while they do.
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    look();
  }
  EXPECT_LT(most, static_cast<int64_t>(kBudget + (4u << 20)));
  EXPECT_GT(ZEKRemoteNotificationCenter::queuedBytes(), 8u << 20) << "the posts were taken";
  readers.reset();
  ASSERT_TRUE(ZEKRemoteNotificationCenter::finishDeliveries(60));
}

// Removing names never registered keeps nothing, however long or many.
TEST_F(CenterTest, RemovalsOfUnknownNamesKeepNothing) {
  auto c = std::make_shared<ZEKRemoteNotificationCenter>();
  c->doAddObserver(S("watch:Kept"), S("h"), S("x:"), S("N"));
  Lines();
  const size_t before = HeapBytesInUse();
  for (int i = 0; i < 20; ++i) {
    auto big = Str(std::string(1u << 20, 'a') + std::to_string(i));
    c->doRemoveObserver(big, S("h"));
    c->doRemoveObserver(big, S("h"), S("N"));
    c->doRemoveObserver(S("watch:Kept"), big);
  }
  for (int i = 0; i < 2000; ++i) c->doRemoveObserver(Str("watch:never" + std::to_string(i)), S("h"), S("N"));
  Lines();
  // Signed: a delivery thread of an earlier test that ends meanwhile gives memory back.
  EXPECT_LT(static_cast<int64_t>(HeapBytesInUse() - before), int64_t{256} << 10);
  EXPECT_EQ(c->observerCount(), 1u);
}

}  // namespace
