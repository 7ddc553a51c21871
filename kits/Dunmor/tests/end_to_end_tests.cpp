// End to end: a blob extraction in this process reports its files, the
// progress goes to the global notification server program, and an observer
// program receives it.
#include <Dunmor/ArchiveNotification.h>

#include <Fendral/ZEKRemoteNotificationCenter.h>
#include <Gorrin/Gorrin.h>
#include <druvelle/testing.h>
#include <ipc/socket.h>
#include <ipc/testing.h>
#include <Pashlow/pashlow.h>
#include <pdo/process.h>
#include <zek/testing/child_process.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace zek::pdo;
using Program = zek::testing::ChildProcess;
using zek::ipc::testing::WaitUntilServed;
using zek::testing::WaitForLines;

TEST(DunmorEndToEnd, AnExtractionsProgressReachesAnObserverProcess) {
  fs::path root = fs::temp_directory_path() / ("dunmor-e2e-" + GloballyUniqueString());
  fs::create_directories(root / "ipc");
  fs::create_directories(root / "site");
  fs::create_directories(root / "series");
  fs::create_directories(root / "out");
  // Replaces whatever the umask gave, so that nobody but the owner can use the folder of served
  // names.
  fs::permissions(root / "ipc", fs::perms::owner_all, fs::perm_options::replace);
  // Both variables are set before the programs start and before this process looks up a name, so
  // all sides work in the same temporary folders.
  setenv("ZEK_IPC_DIR", (root / "ipc").c_str(), 1);
  setenv("ZEK_SITE_DATA_PATH", (root / "site").c_str(), 1);
  {
    zek::druvelle::ScopedConfigFolder config;
    std::string host = HostName();
    config.Write("servers", 1,
                 "DOMAIN_LIST=D1\nD1.HOST_LIST=" + host + "\nGLOBAL_NOTIFICATION_SERVER=" + host + ":ZEKGlobalNotify\n");
    config.Write("ardevice", 1,
                 "ENABLE_NOTIFICATION=YES\nNOTIFICATION_FILE_PREFIXES=IM\nNOTIFICATION_FREQ_BY_FILES=2\n"
                 "NOTIFICATION_FREQ_BY_SECS=0\n");
    ZEKRemoteNotificationCenter::resetForTesting();
    zek::pashlow::ResetForTesting();
    ArchiveNotification::resetForTesting();

    // Deliveries go out without the default 0.3 second delay, and observer connections time out
    // after 2 seconds instead of 180.
    Program server({ZEK_NOTIFY_SERVER, "--global", "--delay", "0", "--timeout", "2"});
    fs::path received = root / "received.txt";
    Program observer({ZEK_NOTIFY_OBSERVER, "watch:Progress", received.string()});
    // A post to a centre not served yet fails, and a delivery needs the observer's name, so both
    // must be up before the extraction.
    ASSERT_TRUE(WaitUntilServed(host + ":ZEKGlobalNotify") && WaitUntilServed("watch:Progress"));
    // This process registers on the observer's behalf: the observer's served name, its host, the
    // message to send it and the notification wanted.
    ZEKRemoteNotificationCenter::globalNotificationCenter()->doAddObserver(
        Str("watch:Progress"), Str(host), Str("handleRemoteNotification:"), Str("FILESRETRIEVED"));

    // Five images and a note that does not match the prefix.
    for (const char* name : {"IM1", "IM2", "IM3", "IM4", "IM5", "NOTE"})
      std::ofstream(root / "series" / name) << name;
    fs::path blob = root / "series.blob";
    zekblob_t* h = nullptr;
    ASSERT_EQ(zekblob_open_file(&h, blob.c_str(), 'W'), 0);
    ASSERT_EQ(zekblob_add_dir(h, nullptr, (root / "series").c_str(), 0), 0);
    ASSERT_EQ(zekblob_write(h), 0);
    zekblob_close(&h);

    // Must come before the extraction, since a notifier without retrieve information posts
    // nothing. The 11 and 22 come back below as STUDYID and BAG_ID.
    ArchiveNotification::defaultNotifier().setRetrieveInfo((root / "out").string(), 11, 22);
    ASSERT_EQ(zekblob_open_file(&h, blob.c_str(), 'R'), 0);
    ASSERT_EQ(zekblob_extract_dir(h, 0, (root / "out").c_str()), 0);
    zekblob_close(&h);

    // Posts on the first matching file and then on every second one.
    auto lines = WaitForLines(received, 3);
    // Five matching files at one post per two files give posts at the first, third and fifth,
    // hence three lines.
    ASSERT_EQ(lines.size(), 3u);
    std::string sender = "FILESRETRIEVED|" + host + ":Dunmor_tests|";
    for (const auto& line : lines) {
      // A search that may start only at position 0 is a test for the prefix.
      EXPECT_EQ(line.rfind(sender, 0), 0u) << line;
      EXPECT_NE(line.find("STUDYID = 11;"), std::string::npos) << line;
      EXPECT_NE(line.find("BAG_ID = 22;"), std::string::npos) << line;
      // Only the start of the name is compared, so the check does not depend on the order in which
      // the files are extracted.
      EXPECT_NE(line.find("LAST_FILE_RETRIEVED = IM"), std::string::npos) << line;
    }
    // Gives a surplus post time to arrive before the lines are counted again.
    usleep(200000);
    EXPECT_EQ(WaitForLines(received, 0).size(), 3u);  // and no more
    ArchiveNotification::resetForTesting();
    ZEKRemoteNotificationCenter::resetForTesting();
  }
  unsetenv("ZEK_IPC_DIR");
  unsetenv("ZEK_SITE_DATA_PATH");
  // Removed after the inner block, when the program objects and the configuration folder are
  // already destroyed.
  fs::remove_all(root);
}

}  // namespace
