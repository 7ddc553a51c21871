// The launch, repair, delete and help commands against a medium made here.
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <linux/capability.h>

#include <memory>

#include <zek/testing/folder_read.h>

#include "LauncherFixture.h"

using launcher_testing::FakeProcess;
using skelto::CDiscLauncherApp;

TEST_F(LauncherTest, ARunningWorkstationRefusesTheLaunch) {
  struct Case {
    const char* program;
    bool refused;
  } cases[] = {{"Pomvrey", true}, {"Kalvorn", true}, {"Tillock", true}, {"Other", false}};
  host_.driveType = DRIVE_FIXED;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    FakeProcess running(c.program);
    ASSERT_TRUE(running.ready());
    // The viewer blocks through its window; the servers through their processes.
    if (std::string(c.program) != "Pomvrey") host_.watched = {running.pid()};
    size_t noticesBefore = notices_.Notices().size();
    CDiscLauncherApp app(host_);
    EXPECT_EQ(app.Launch(), c.refused ? skelto::kExitRefused : skelto::kExitDone);
    auto notices = notices_.Notices();
    if (c.refused) {
      ASSERT_EQ(notices.size(), noticesBefore + 1);
      EXPECT_EQ(notices.back().caption, skelto::kRefusedCaption);
      EXPECT_EQ(notices.back().text, skelto::kRefusedMessage);
      EXPECT_EQ(notices.back().buttons, std::vector<std::string>{"Close"});
      EXPECT_FALSE(TakeViewerRecord());
    } else {
      EXPECT_EQ(notices.size(), noticesBefore);
      ExpectViewerStartedFrom(media_);
    }
    host_.watched.clear();
  }
}

// The disc's own SAL server may still be ending after the previous viewing: a
// Kalvorn run from this medium or from a viewer cache (started for this disc)
// does not refuse the launch; one run from anywhere else does, and stderr
// names it.
TEST_F(LauncherTest, OnlyTheWorkstationsServersRefuseTheLaunch) {
  host_.driveType = DRIVE_FIXED;
  setenv("ZEK_HOOK_DATA_PATH", (media_ + "/data/").c_str(), 1);  // what the servers were started for
  const std::string outside = root_ + "/workstation/bin/Kalvorn";
  struct Case {
    std::string program;  // where the running Kalvorn lies
    bool refused;
  } cases[] = {
      {media_ + "/zek/bin/Kalvorn", false},
      {TempCache() + "/VIEWER/bin/Kalvorn", false},
      {outside, true},
      {media_ + "-other/zek/bin/Kalvorn", true},  // a sibling whose name starts alike
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    fs::create_directories(fs::path(c.program).parent_path());
    fs::copy_file(launcher_testing::FakeProgramPath("Kalvorn"), c.program, fs::copy_options::overwrite_existing);
    chmod(c.program.c_str(), 0755);
    FakeProcess running(c.program);
    ASSERT_TRUE(running.ready());
    host_.watched = {running.pid()};
    CDiscLauncherApp app(host_);
    testing::internal::CaptureStderr();
    const int code = app.Launch();
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.refused) {
      EXPECT_EQ(code, skelto::kExitRefused);
      EXPECT_EQ(err, "Skelto: the launch is refused: Kalvorn (process " + std::to_string(running.pid()) + ", " +
                         fs::canonical(c.program).string() + ") is running\n");
      EXPECT_FALSE(TakeViewerRecord());
    } else {
      EXPECT_EQ(code, skelto::kExitDone) << err;
      EXPECT_EQ(err, "");
      ExpectViewerStartedFrom(media_);
    }
    host_.watched.clear();
  }
  unsetenv("ZEK_HOOK_DATA_PATH");
}

// A SAL server run from a viewer cache serves the disc it was started for (the
// disc's data folder it was given): a viewer cache is shared by every disc of
// the version, so one started for another disc is no server of this disc, and
// it refuses the launch as any other running server does.
TEST_F(LauncherTest, AServerRunFromACacheForAnotherDiscRefusesTheLaunch) {
  MakeViewerTree(TempCache(), "11.2.0");
  const std::string server = TempCache() + "/VIEWER/bin/Kalvorn";
  fs::copy_file(launcher_testing::FakeProgramPath("Kalvorn"), server);
  chmod(server.c_str(), 0755);
  const std::string otherDisc = root_ + "/Other Disc";
  MakeViewerTree(otherDisc, "11.2.0");
  struct Case {
    std::string data;  // the data folder the server was started for (empty: none)
    bool refused;
  } cases[] = {{media_ + "/data/", false}, {media_ + "/", false}, {otherDisc + "/data/", true},
               {"data/", true}, {"", true}};  // relative, none: the disc cannot be told
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    if (!c.data.empty()) setenv("ZEK_HOOK_DATA_PATH", c.data.c_str(), 1);
    FakeProcess running(server);
    unsetenv("ZEK_HOOK_DATA_PATH");
    ASSERT_TRUE(running.ready());
    host_.watched = {running.pid()};
    CDiscLauncherApp app(host_);
    testing::internal::CaptureStderr();
    const int code = app.Launch();
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.refused) {
      EXPECT_EQ(code, skelto::kExitRefused) << err;
      EXPECT_FALSE(TakeViewerRecord());
    } else {
      EXPECT_EQ(code, skelto::kExitDone) << err;
      ExpectViewerStartedFrom(TempCache());
    }
    host_.watched.clear();
  }
}

TEST_F(LauncherTest, TheRefusalSpeaksTheMediumsLanguageFromTheLaunchersFolder) {
  const std::string launcherFolder = media_ + "/zek/bin";
  Write(launcherFolder + "/FRC/SkeltoLOC.txt", "1=Échec du lancement\n");
  Write(launcherFolder + "/enu/SkeltoLOC.txt", "1=Should not be read\n");
  Write(media_ + "/zek/evil/SkeltoLOC.txt", "1=Taken from outside\n");
  Write(launcherFolder + "/ALL/SkeltoLOC.txt", "1=Titre\n2=Fermer\n3=Ligne un\\n\\nLigne deux\n");
  struct Case {
    const char* folderLine;  // the entry of the current language in locale.txt
    const char* caption;
    const char* close;
    const char* message;
  } cases[] = {
      {"FRC.LANG_ID 2", "Échec du lancement", "Close", skelto::kRefusedMessage},
      {"ALL.LANG_ID 2", "Titre", "Fermer", "Ligne un\n\nLigne deux"},
      {"enu.LANG_ID 2", skelto::kRefusedCaption, "Close", skelto::kRefusedMessage},
      {"../evil.LANG_ID 2", skelto::kRefusedCaption, "Close", skelto::kRefusedMessage},
      {"NONE.LANG_ID 2", skelto::kRefusedCaption, "Close", skelto::kRefusedMessage},
  };
  // The process's current folder plays no part.
  std::string cwd = fs::current_path();
  fs::current_path("/");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folderLine);
    Write(media_ + "/locale.txt", std::string("LANG_SUPPORTED ENU FRC\nLANG_CRT 2\n") + c.folderLine + "\n");
    skelto::CLaunchRefusedDlg dialog(launcherFolder);
    dialog.DoModal();
    auto shown = notices_.Notices().back();
    EXPECT_EQ(shown.caption, c.caption);
    EXPECT_EQ(shown.buttons, std::vector<std::string>{c.close});
    EXPECT_EQ(shown.text, c.message);
  }
  fs::current_path(cwd);
}

// A version file or locale.txt that is a FIFO (a crafted medium) reads as
// missing instead of holding the launcher; the checks run in a child that an
// alarm ends if it hangs.
TEST_F(LauncherTest, MediumTextFilesThatAreNotRegularFilesReadAsMissing) {
  const std::string version = media_ + "/zek/bin/Version.txt", locale = media_ + "/locale.txt";
  ASSERT_EQ(unlink(version.c_str()), 0);
  ASSERT_EQ(mkfifo(version.c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(locale.c_str(), 0600), 0);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(60);
        CDiscLauncherApp app(host_);
        app.ReadMediaInfo();
        EXPECT_EQ(app.m_strMediaVersion, "");
        EXPECT_EQ(skelto::CLaunchRefusedDlg(media_ + "/zek/bin").ReadLanguageFolder(), "");
        const int result = ::testing::Test::HasFailure() ? 1 : 0;
        TearDown();  // exit skips the fixture's teardown
        std::exit(result);
      },
      ::testing::ExitedWithCode(0), "");
}

// locale.txt as the launcher reads it from the medium: a byte-order mark before
// the first line does not hide LANG_CRT (the back end reads past it too), and
// the file is read up to the cap only, dropping the line the cap cuts, so an
// endless line is never held whole.
TEST_F(LauncherTest, TheLanguageFileIsReadAsWholeLinesUpToItsCap) {
  const std::string locale = media_ + "/locale.txt";
  skelto::CLaunchRefusedDlg dialog(media_ + "/zek/bin");
  Write(locale, "\xEF\xBB\xBFLANG_CRT 2\r\nFRC.LANG_ID 2\r\n");
  EXPECT_EQ(dialog.ReadLanguageFolder(), "FRC");
  const std::string head = "LANG_CRT 2\n";
  const std::string entry = "FRC.LANG_ID 2\n";
  for (size_t entryEnd : {skelto::kMaxLanguageFileBytes, skelto::kMaxLanguageFileBytes + 1}) {
    const std::string padding = "#" + std::string(entryEnd - head.size() - entry.size() - 2, '-') + "\n";
    Write(locale, head + padding + entry);
    EXPECT_EQ(dialog.ReadLanguageFolder(), entryEnd <= skelto::kMaxLanguageFileBytes ? "FRC" : "") << entryEnd;
  }
  // 256 MiB without a line end (a sparse file): nothing but the cap is read.
  Write(locale, head);
  ASSERT_EQ(truncate(locale.c_str(), off_t{256} << 20), 0);
  EXPECT_EQ(dialog.ReadLanguageFolder(), "");
}

// A language entry whose name is no plain folder name is read as the file has
// it, and its folder is never used, even when one of that name holds a table.
TEST_F(LauncherTest, ALanguageFolderThatIsNotAPlainNameIsNeverUsed) {
  skelto::CLaunchRefusedDlg dialog(media_ + "/zek/bin");
  for (const std::string name : {"LANG\\CRT", ".."}) {
    Write(media_ + "/locale.txt", "LANG_CRT 7\n" + name + ".LANG_ID 7\n");
    EXPECT_EQ(dialog.ReadLanguageFolder(), name);
    const std::string folder = media_ + "/zek/bin/" + name;
    mkdir(folder.c_str(), 0700);
    Write(folder + "/" + skelto::kLanguageTableName, "1 \"Caption\"\n");
    std::string table;
    EXPECT_FALSE(dialog.LoadLauncherResources(table)) << name << ": " << table;
  }
}

TEST_F(LauncherTest, FromAFixedDiskTheViewerRunsFromTheMediumWhateverCachesExist) {
  host_.driveType = DRIVE_FIXED;
  MakeViewerTree(TempCache(), "11.9");
  CDiscLauncherApp app(host_);
  EXPECT_EQ(app.Launch(), skelto::kExitDone);
  ExpectViewerStartedFrom(media_);
  EXPECT_TRUE(host_.deleted.empty());
}

TEST_F(LauncherTest, FromACdRomTheViewerIsCopiedOnceThenRunFromTheCache) {
  {
    // The copy is titled; standard error, not a terminal here, shows no progress.
    CDiscLauncherApp app(host_);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(app.Launch(), skelto::kExitDone);
    EXPECT_EQ(::testing::internal::GetCapturedStderr().find(skelto::kCopyingTitle), std::string::npos);
    EXPECT_EQ(host_.titles, (std::vector<std::string>{skelto::kDeletingTitle, skelto::kCopyingTitle}));
  }
  ExpectViewerStartedFrom(TempCache());
  struct stat st {};
  ASSERT_EQ(stat((TempCache() + "/VIEWER/bin/Pomvrey").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(Read(TempCache() + "/zek/Shembry"), "companion");
  EXPECT_FALSE(HasStagingLeftovers(temp_));

  host_.titles.clear();
  CDiscLauncherApp second(host_);
  EXPECT_EQ(second.Launch(), skelto::kExitDone);
  EXPECT_TRUE(host_.titles.empty());
  ExpectViewerStartedFrom(TempCache());
}

TEST_F(LauncherTest, NamesOnTheMediumMatchWhateverTheirCase) {
  fs::rename(media_ + "/VIEWER/bin", media_ + "/VIEWER/BIN");
  fs::rename(media_ + "/VIEWER", media_ + "/Viewer");
  fs::rename(media_ + "/zek/Shembry", media_ + "/zek/SHEMBRY");
  fs::rename(media_ + "/zek/bin/Version.txt", media_ + "/zek/bin/VERSION.TXT");
  CDiscLauncherApp app(host_);
  EXPECT_EQ(app.Launch(), skelto::kExitDone);
  EXPECT_EQ(app.m_strMediaVersion, "11.2.0");
  EXPECT_EQ(app.m_strTempCache, TempCache());
  EXPECT_EQ(Read(TempCache() + "/zek/Shembry"), "companion");
  auto record = TakeViewerRecord();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->args[0], TempCache() + "/VIEWER/BIN/Pomvrey");
}

TEST_F(LauncherTest, AStaleCacheIsDeletedAndReplaced) {
  MakeViewerTree(TempCache(), "11.1.9");
  Write(TempCache() + "/VIEWER/old-only", "stale");
  CDiscLauncherApp app(host_);
  app.Launch();
  ExpectViewerStartedFrom(TempCache());
  EXPECT_EQ(Read(TempCache() + "/VIEWER/bin/Version11.txt"), "11.2.0.\n");
  EXPECT_FALSE(fs::exists(TempCache() + "/VIEWER/old-only"));
}

TEST_F(LauncherTest, ACurrentUserCacheMovesToAWritableAllUsersPlaceElseStaysWhereItIs) {
  struct Case {
    bool allUsersWritable;
    bool moved;
  } cases[] = {{true, true}, {false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.allUsersWritable ? "all-users place writable" : "all-users place not writable");
    zek::DeleteTree(users_ + "/Public/Application Data");
    zek::DeleteTree(TempCache());
    MakeViewerTree(TempCache(), "11.2.0");
    host_.publicFolder = users_ + "/Public";
    host_.unwritable.clear();
    if (!c.allUsersWritable) host_.unwritable.insert(users_ + "/Public/Application Data");
    CDiscLauncherApp app(host_);
    app.Launch();
    ExpectViewerStartedFrom(c.moved ? AllUsersCache() : TempCache());
    EXPECT_EQ(fs::exists(TempCache()), !c.moved);
    EXPECT_EQ(fs::exists(AllUsersCache()), c.moved);
    EXPECT_FALSE(HasStagingLeftovers(users_ + "/Public/Application Data"));
  }
}

// A current cache moved to the all-users place whose rename into place fails, and
// which cannot be given back either, stays in the staging folder: it is the only
// copy left.
TEST_F(LauncherTest, AMoveThatCannotFinishKeepsTheOnlyCache) {
  MakeViewerTree(TempCache(), "11.2.0");
  host_.publicFolder = users_ + "/Public";
  const std::string appData = users_ + "/Public/Application Data";
  // A folder in the way that cannot be deleted makes the rename fail.
  Write(AllUsersCache() + "/in the way", "x");
  host_.undeletable.insert(AllUsersCache());
  host_.moveFault = [&](const std::string& source) {
    return source.rfind(appData, 0) == 0 ? std::make_error_code(std::errc::permission_denied) : std::error_code();
  };
  CDiscLauncherApp app(host_);
  app.ReadMediaInfo();
  app.FindViewerCaches();
  ASSERT_EQ(app.m_strTargetCache, AllUsersCache());
  ASSERT_EQ(app.m_strCopySource, TempCache());
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(app.CopyViewerToCache());
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fs::exists(TempCache()));
  std::vector<std::string> kept;
  for (const auto& e : fs::directory_iterator(appData))
    if (fs::exists(e.path() / "WQS Disc 11/VIEWER/bin/Version11.txt")) kept.push_back(e.path() / "WQS Disc 11");
  ASSERT_EQ(kept.size(), 1u) << "the moved cache is gone";
  EXPECT_NE(said.find("it is kept in " + kept[0]), std::string::npos) << said;
}

// The all-users place is used only when no one else can change the way to it.
TEST_F(LauncherTest, APlaceOthersCouldSwapIsNotUsed) {
  struct Case {
    const char* name;
    mode_t publicMode;
    bool strangerOwnsUsers;
    bool used;
  } cases[] = {{"private", 0755, false, true},
               {"writable by all", 0777, false, false},
               {"writable by all, sticky", 01777, false, true},
               {"group-writable", 0775, false, false},
               {"owned by a stranger", 0755, true, false}};
  host_.publicFolder = users_ + "/Public";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zek::DeleteTree(users_ + "/Public/Application Data");
    MakeViewerTree(AllUsersCache(), "11.2.0");
    chmod((users_ + "/Public").c_str(), c.publicMode);
    host_.owners.clear();
    if (c.strangerOwnsUsers) host_.owners[users_] = getuid() + 4242;
    CDiscLauncherApp app(host_);
    app.ReadMediaInfo();
    app.FindViewerCaches();
    EXPECT_EQ(app.m_strAllUsersCache, c.used ? AllUsersCache() : "");
    EXPECT_EQ(app.m_strTargetCache, c.used ? "" : TempCache());
  }
  chmod((users_ + "/Public").c_str(), 0755);
  host_.owners.clear();
}

TEST_F(LauncherTest, FromARemovableOrNetworkDriveCachesAreUsedButNeverMade) {
  for (UINT type : {DRIVE_REMOVABLE, DRIVE_REMOTE}) {
    SCOPED_TRACE(type);
    host_.driveType = type;
    zek::DeleteTree(TempCache());
    CDiscLauncherApp app(host_);
    app.Launch();
    ExpectViewerStartedFrom(media_);
    EXPECT_FALSE(fs::exists(TempCache()));

    MakeViewerTree(TempCache(), "12.0");
    CDiscLauncherApp again(host_);
    again.Launch();
    ExpectViewerStartedFrom(TempCache());
  }
}

TEST_F(LauncherTest, ACopyThatFailsPartWayLeavesNoCache) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  } cases[] = {
      {"companion missing", [&] { fs::remove(media_ + "/zek/Shembry"); }},
      {"viewer copy fails",
       [&] {
         host_.copyFault = [](const std::string& src) {
           return src.find("VIEWER") != std::string::npos ? std::make_error_code(std::errc::io_error)
                                                           : std::error_code{};
         };
       }},
      {"companion copy fails",
       [&] {
         host_.copyFault = [](const std::string& src) {
           return src.find("Shembry") != std::string::npos ? std::make_error_code(std::errc::no_space_on_device)
                                                            : std::error_code{};
         };
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeViewerTree(media_, "11.2.0");
    MakeViewerTree(TempCache(), "10.0");  // a stale cache in the way
    host_.copyFault = nullptr;
    c.arrange();
    CDiscLauncherApp app(host_);
    app.ReadMediaInfo();
    app.m_strTargetCache = TempCache();
    EXPECT_FALSE(app.CopyViewerToCache());
    EXPECT_FALSE(fs::exists(TempCache()));
    EXPECT_FALSE(HasStagingLeftovers(temp_));
    app.FindViewerCaches();
    EXPECT_EQ(app.PickViewerFolder(), media_);
  }
}

TEST_F(LauncherTest, TheCopyMustFitStrictly) {
  host_.clusterSize = 4096;
  Write(media_ + "/VIEWER/sizes/empty", "");
  Write(media_ + "/VIEWER/sizes/one", "1");
  Write(media_ + "/VIEWER/sizes/cluster", std::string(4096, 'c'));
  Write(media_ + "/VIEWER/sizes/more", std::string(4097, 'm'));
  CDiscLauncherApp app(host_);
  EXPECT_EQ(app.FolderSizeOnDisk(media_ + "/VIEWER/sizes", 4096), 0u + 4096 + 4096 + 8192);
  // The medium's tree and the companion, each file in whole clusters.
  const uint64_t needed = app.FolderSizeOnDisk(media_ + "/VIEWER", 4096) + 4096;
  MakeViewerTree(TempCache(), "1.0");
  const uint64_t held = app.FolderSizeOnDisk(TempCache(), 4096);  // deleted before a copy
  struct Case {
    const char* name;
    std::optional<uint64_t> freeBytes;
    bool companion;
    bool fits;
  } cases[] = {
      {"exactly the need", needed - held, true, false},
      {"one byte more", needed - held + 1, true, true},
      {"free space unknown", std::nullopt, true, false},
      {"companion missing", needed * 2, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_.freeBytes = c.freeBytes ? c.freeBytes : std::optional<uint64_t>(0);
    if (!c.freeBytes) host_.clusterSize = std::nullopt, host_.freeBytes = std::nullopt;
    if (!c.companion) fs::rename(media_ + "/zek/Shembry", media_ + "/zek/away");
    app.ReadMediaInfo();
    app.m_strTargetCache = TempCache();
    if (!c.freeBytes) {
      // No file system answers for a folder that is not there.
      app.m_strTargetCache = root_ + "/no/such/place/WQS Disc 11";
    }
    EXPECT_EQ(app.HasRoomForCopy(), c.fits);
    if (!c.companion) fs::rename(media_ + "/zek/away", media_ + "/zek/Shembry");
    host_.clusterSize = 4096;
  }
  app.m_strTargetCache.clear();
  EXPECT_FALSE(app.HasRoomForCopy());
}

TEST_F(LauncherTest, SearchOrderStaleCachesAndOnlyTheUsersOwnProfiles) {
  const uid_t stranger = getuid() + 4242;
  host_.publicFolder = users_ + "/Public";
  fs::create_directories(users_ + "/Public/Application Data");
  MakeViewerTree(AllUsersCache(), "11.0");
  MakeViewerTree(TempCache(), "10.9");
  MakeViewerTree(ProfileCache("alice"), "11.1");
  MakeViewerTree(ProfileCache("bob"), "12.0");
  host_.owners[users_ + "/bob"] = stranger;  // another user's profile
  MakeViewerTree(ProfileCache(".hidden"), "12.0");
  MakeViewerTree(ProfileCache("carol"), "11.2.0");
  MakeViewerTree(ProfileCache("dave"), "11.3");

  CDiscLauncherApp app(host_);
  app.ReadMediaInfo();
  app.FindViewerCaches();
  EXPECT_EQ(app.m_strAllUsersCache, "");
  EXPECT_EQ(app.m_strTempCache, "");
  EXPECT_EQ(app.m_strProfileCache, ProfileCache("carol"));  // the first current one, in listing order
  EXPECT_EQ(app.m_arrStaleCaches,
            (std::vector<std::string>{AllUsersCache(), TempCache(), ProfileCache("alice")}));
  EXPECT_EQ(app.m_strTargetCache, AllUsersCache());
  EXPECT_EQ(app.m_strCopySource, ProfileCache("carol"));  // moved rather than copied again

  // The delete command lists every place in the same order and deletes them.
  zek::DeleteTree(users_ + "/Public/Application Data");
  CDiscLauncherApp remover(host_);
  testing::internal::CaptureStderr();
  EXPECT_EQ(remover.Run(skelto::LauncherCommand::Delete), skelto::kExitDone);
  // It says what it deleted (only the caches that were there).
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Skelto: deleted the viewer cache " + TempCache() + "\nSkelto: deleted the viewer cache " +
                ProfileCache("alice") + "\nSkelto: deleted the viewer cache " + ProfileCache("carol") +
                "\nSkelto: deleted the viewer cache " + ProfileCache("dave") + "\n");
  EXPECT_EQ(host_.deleted, (std::vector<std::string>{AllUsersCache(), TempCache(), ProfileCache("alice"),
                                                     ProfileCache("carol"), ProfileCache("dave"),
                                                     ProfileCache("Public")}));
  EXPECT_TRUE(fs::is_directory(users_ + "/Public/Application Data"));
  EXPECT_TRUE(fs::exists(ProfileCache("bob")));
  EXPECT_FALSE(fs::exists(ProfileCache("carol")));

  // Nothing left to delete; a cache that cannot be deleted is a failure.
  testing::internal::CaptureStderr();
  EXPECT_EQ(CDiscLauncherApp(host_).Run(skelto::LauncherCommand::Delete), skelto::kExitDone);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Skelto: there was no viewer cache to delete\n");
  MakeViewerTree(TempCache(), "11.0");
  host_.undeletable.insert(TempCache());
  testing::internal::CaptureStderr();
  EXPECT_EQ(CDiscLauncherApp(host_).Run(skelto::LauncherCommand::Delete), skelto::kExitRepairFailed);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Skelto: could not delete the viewer cache " + TempCache() + "\n");
}

TEST_F(LauncherTest, ACacheOthersCouldHaveChangedIsNeverUsed) {
  struct Case {
    const char* name;
    std::function<void()> spoil;
  } cases[] = {
      {"group-writable file", [&] { chmod((TempCache() + "/VIEWER/bin/Pomvrey").c_str(), 0775); }},
      {"world-writable folder", [&] { chmod((TempCache() + "/VIEWER").c_str(), 0777); }},
      {"file of another user", [&] { host_.owners[TempCache() + "/VIEWER/data/table.bin"] = getuid() + 77; }},
      {"cache folder is a link",
       [&] {
         fs::rename(TempCache(), root_ + "/elsewhere");
         fs::create_directory_symlink(root_ + "/elsewhere", TempCache());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zek::DeleteTree(TempCache());
    zek::DeleteTree(root_ + "/elsewhere");
    host_.owners.clear();
    MakeViewerTree(TempCache(), "12.0");
    c.spoil();
    CDiscLauncherApp app(host_);
    app.ReadMediaInfo();
    app.FindViewerCaches();
    EXPECT_EQ(app.m_strTempCache, "");
    EXPECT_TRUE(app.m_arrStaleCaches.empty());
    EXPECT_EQ(app.m_strTargetCache, TempCache());  // a launch replaces it with a sound copy
  }
  host_.owners.clear();
  CDiscLauncherApp app(host_);
  app.Launch();
  ExpectViewerStartedFrom(TempCache());
  EXPECT_TRUE(fs::is_directory(root_ + "/elsewhere/VIEWER"));  // the link was removed, not followed
}

TEST_F(LauncherTest, RepairRebuildsTheCacheOrSaysWhyNot) {
  MakeViewerTree(TempCache(), "12.0");
  Write(TempCache() + "/VIEWER/extra", "x");
  {
    CDiscLauncherApp app(host_);
    testing::internal::CaptureStderr();
    EXPECT_EQ(app.Run(skelto::LauncherCommand::Repair), skelto::kExitDone);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Skelto: deleted the viewer cache " + TempCache() +
                                                          "\nSkelto: copied the viewer from " + media_ + " into " +
                                                          TempCache() + "\n");
    EXPECT_FALSE(fs::exists(TempCache() + "/VIEWER/extra"));
    EXPECT_EQ(Read(TempCache() + "/VIEWER/bin/Version11.txt"), "11.2.0.\n");
    EXPECT_FALSE(TakeViewerRecord());  // a repair never starts the viewer
    EXPECT_TRUE(notices_.Notices().empty());
  }
  host_.unwritable.insert(temp_);
  CDiscLauncherApp app(host_);
  EXPECT_EQ(app.Run(skelto::LauncherCommand::Repair), skelto::kExitRepairFailed);
  auto notices = notices_.Notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].caption, "Repair or copy error");
  EXPECT_EQ(notices[0].text,
            "Cannot repair existing WQS Disc Tamberly.\nPossible reasons:\n - No Tamberly exists in current "
            "location\n - User doesn't have sufficient rights for the operation\n - Not enough free space to "
            "put Tamberly\n - Error happened during copy operation");
  EXPECT_FALSE(fs::exists(TempCache()));
}

// A /DELETE or /REPAIR cut part-way through a current cache leaves no cache
// that says current while it lacks files: the next launch copies it again and
// starts the viewer from the whole copy.
TEST_F(LauncherTest, ADeleteCutPartWayLeavesNoCurrentCache) {
  for (skelto::LauncherCommand command : {skelto::LauncherCommand::Delete, skelto::LauncherCommand::Repair}) {
    SCOPED_TRACE(command == skelto::LauncherCommand::Delete ? "/DELETE" : "/REPAIR");
    MakeViewerTree(TempCache(), "11.2.0");
    host_.cutDeletes = {TempCache()};
    testing::internal::CaptureStderr();
    CDiscLauncherApp(host_).Run(command);
    testing::internal::GetCapturedStderr();
    host_.cutDeletes.clear();
    TakeViewerRecord();
    testing::internal::CaptureStderr();
    EXPECT_EQ(CDiscLauncherApp(host_).Run(skelto::LauncherCommand::Launch), skelto::kExitDone);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said.find("could not"), std::string::npos) << said;
    ExpectViewerStartedFrom(TempCache());
    EXPECT_TRUE(fs::exists(TempCache() + "/VIEWER/bin/Pomvrey"));
    zek::DeleteTree(TempCache());
  }
}

namespace {

// While it lives, the test's thread (and the threads it starts) writes only
// where a file's mode lets it, as a user does: a root run drops its power to
// write past modes, and gets it back at the end.
class WritesAsModesSay {
 public:
  WritesAsModesSay() {
    if (syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER));
    dropped_ = syscall(SYS_capset, &header_, lowered) == 0;
  }
  ~WritesAsModesSay() {
    if (dropped_) syscall(SYS_capset, &header_, saved_);
  }
  WritesAsModesSay(const WritesAsModesSay&) = delete;
  WritesAsModesSay& operator=(const WritesAsModesSay&) = delete;

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2] = {};
  bool dropped_ = false;
};

}  // namespace

// A disc's folders are read-only, and the cache's folders copied from them
// keep that mode: /DELETE and /REPAIR still delete the cache, and a newer
// disc's launch still replaces it.
TEST_F(LauncherTest, ACacheCopiedFromAReadOnlyDiscIsDeletedAndReplaced) {
  enum class Then { kDelete, kRepair, kNewerDisc };
  const std::vector<std::string> folders = {"/VIEWER/bin", "/VIEWER/data", "/VIEWER", "/zek/bin", "/zek"};
  auto discReadOnly = [&](bool readOnly) {
    for (const std::string& folder : folders) chmod((media_ + folder).c_str(), readOnly ? 0555 : 0755);
  };
  for (Then then : {Then::kDelete, Then::kRepair, Then::kNewerDisc}) {
    SCOPED_TRACE(then == Then::kDelete ? "/DELETE" : then == Then::kRepair ? "/REPAIR" : "a newer disc");
    zek::DeleteTree(TempCache());
    discReadOnly(false);
    MakeViewerTree(media_, "11.2.0");
    Write(media_ + "/zek/bin/Version.txt", "11.2.0\r\n");
    discReadOnly(true);
    WritesAsModesSay asModesSay;
    ASSERT_EQ(CDiscLauncherApp(host_).Run(skelto::LauncherCommand::Launch), skelto::kExitDone);
    TakeViewerRecord();
    struct stat st {};
    ASSERT_EQ(stat((TempCache() + "/VIEWER/bin").c_str(), &st), 0);
    ASSERT_EQ(st.st_mode & 0777, 0555u) << "the copy keeps the disc's modes";
    testing::internal::CaptureStderr();
    if (then == Then::kDelete) {
      EXPECT_EQ(CDiscLauncherApp(host_).Run(skelto::LauncherCommand::Delete), skelto::kExitDone);
      const std::string said = testing::internal::GetCapturedStderr();
      EXPECT_FALSE(fs::exists(TempCache())) << said;
    } else if (then == Then::kRepair) {
      EXPECT_EQ(CDiscLauncherApp(host_).Run(skelto::LauncherCommand::Repair), skelto::kExitDone);
      const std::string said = testing::internal::GetCapturedStderr();
      EXPECT_NE(said.find("deleted the viewer cache " + TempCache()), std::string::npos) << said;
      EXPECT_TRUE(fs::exists(TempCache() + "/VIEWER/bin/Pomvrey")) << said;
    } else {
      discReadOnly(false);
      Write(media_ + "/VIEWER/bin/Version11.txt", "11.3.0.\n");
      Write(media_ + "/zek/bin/Version.txt", "11.3.0\r\n");
      discReadOnly(true);
      EXPECT_EQ(CDiscLauncherApp(host_).Run(skelto::LauncherCommand::Launch), skelto::kExitDone);
      const std::string said = testing::internal::GetCapturedStderr();
      ExpectViewerStartedFrom(TempCache());
      EXPECT_EQ(Read(TempCache() + "/VIEWER/bin/Version11.txt"), "11.3.0.\n") << said;
    }
  }
  discReadOnly(false);
}

// A current cache moved to another file system is copied and then deleted;
// a move cut in that delete leaves no cache that says current while it lacks
// files: launches start the viewer from a whole cache.
TEST_F(LauncherTest, AMoveCutInItsDeleteLeavesNoCurrentCache) {
  std::string shm = "/dev/shm/skelto-move-XXXXXX";
  struct stat here, there;
  if (!mkdtemp(shm.data())) GTEST_SKIP() << "no second file system";
  struct RemoveShm {
    std::string path;
    ~RemoveShm() { zek::DeleteTree(path); }
  } removeShm{shm};
  if (stat(root_.c_str(), &here) != 0 || stat(shm.c_str(), &there) != 0 || here.st_dev == there.st_dev)
    GTEST_SKIP() << "no second file system";
  temp_ = shm;
  host_.tempFolder = shm;
  host_.publicFolder = users_ + "/Public";
  // A bind mount shows one file system at two places: the device numbers are
  // the same, and still a rename from one place to the other cannot be made.
  for (const bool sameDevice : {false, true}) {
    SCOPED_TRACE(sameDevice ? "one device number, two mounts" : "two file systems");
    zek::DeleteTree(users_ + "/Public/Application Data");
    MakeViewerTree(TempCache(), "11.2.0");
    host_.devices.clear();
    if (sameDevice) host_.devices[TempCache()] = here.st_dev;
    // The cut, wherever the source's delete happens: killed after the viewer program.
    host_.cutDeletes = {TempCache()};
    host_.moveFault = [&](const std::string& source) {
      if (source != TempCache()) return std::error_code();
      ::unlink((source + "/VIEWER/bin/Pomvrey").c_str());
      return std::make_error_code(std::errc::io_error);
    };
    for (int launch = 1; launch <= 2; ++launch) {
      SCOPED_TRACE(launch);
      testing::internal::CaptureStderr();
      EXPECT_EQ(CDiscLauncherApp(host_).Run(skelto::LauncherCommand::Launch), skelto::kExitDone);
      const std::string said = testing::internal::GetCapturedStderr();
      auto record = TakeViewerRecord();
      ASSERT_TRUE(record) << said;
      ASSERT_FALSE(record->args.empty());
      EXPECT_TRUE(fs::exists(record->args[0])) << record->args[0] << "\n" << said;
      host_.cutDeletes.clear();
      host_.moveFault = nullptr;
    }
  }
}

// A folder's name may hold a backslash here: the medium's version is read
// from the medium's own folder, so an older disc's cache is not taken for
// current, and the viewer runs from a copy of this disc.
TEST_F(LauncherTest, AMediumInAFolderNamedWithABackslashReadsItsOwnVersion) {
  media_ = root_ + "/new\\disc";
  MakeViewerTree(media_, "11.2.0");
  Write(media_ + "/zek/bin/Version.txt", "11.2.0\r\n");
  host_.programPath = media_ + "/zek/bin/Skelto";
  MakeViewerTree(TempCache(), "10.0.0");  // an older disc's cache
  testing::internal::CaptureStderr();
  EXPECT_EQ(CDiscLauncherApp(host_).Run(skelto::LauncherCommand::Launch), skelto::kExitDone);
  const std::string said = testing::internal::GetCapturedStderr();
  ExpectViewerStartedFrom(TempCache());
  EXPECT_EQ(Read(TempCache() + "/VIEWER/bin/Version11.txt"), "11.2.0.\n") << said;
}

// A relative $PUBLIC gives no all-users place: the launcher makes nothing under
// the folder it runs in and starts the viewer from the user's own cache.
TEST_F(LauncherTest, ARelativePublicGivesNoAllUsersPlace) {
  const fs::path before = fs::current_path();
  fs::current_path(root_);
  host_.publicFolder = "Users/Public";
  testing::internal::CaptureStderr();
  const int code = CDiscLauncherApp(host_).Run(skelto::LauncherCommand::Launch);
  const std::string said = testing::internal::GetCapturedStderr();
  fs::current_path(before);
  EXPECT_EQ(code, skelto::kExitDone) << said;
  EXPECT_FALSE(fs::exists(AllUsersCache()));
  ExpectViewerStartedFrom(TempCache());
}

// A medium without its viewer: the launcher says which program it could not start.
TEST_F(LauncherTest, AViewerThatCannotStartIsNamed) {
  host_.driveType = DRIVE_FIXED;
  fs::remove(media_ + "/VIEWER/bin/Pomvrey");
  CDiscLauncherApp app(host_);
  testing::internal::CaptureStderr();
  EXPECT_EQ(app.Run(skelto::LauncherCommand::Launch), skelto::kExitViewerNotStarted);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Skelto: the viewer could not be started: " + media_ + "/VIEWER/bin/Pomvrey\n");
}

TEST_F(LauncherTest, HelpIsAMessage) {
  CDiscLauncherApp app(host_);
  EXPECT_EQ(app.Run(skelto::LauncherCommand::Help), skelto::kExitDone);
  auto notices = notices_.Notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].caption, "Available commands:");
  EXPECT_EQ(notices[0].text,
            "/LAUNCH, or no parameter - default, will launch optimal Tamberly copy\n\n/DELETE - will try to "
            "delete all possible Tamberly copies from cache\n\n/REPAIR - DELETE, then try to put Tamberly "
            "from current media to cache (does not LAUNCH)");
}

// Two launches of one user at once, each in a process of its own, with a
// current cache in the user's place and a writable all-users place: they take
// turns, so one moves the cache and starts from it and the other then finds it
// current. Neither deletes the cache the other made, and no viewer is started
// from a folder that is gone afterwards.
TEST_F(LauncherTest, TwoLaunchesAtOnceLeaveOneIntactCache) {
  host_.publicFolder = users_ + "/Public";
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    zek::DeleteTree(users_ + "/Public/Application Data");
    zek::DeleteTree(TempCache());
    MakeViewerTree(TempCache(), "11.2.0");
    pid_t children[2];
    for (int i = 0; i < 2; ++i) {
      children[i] = fork();
      ASSERT_GE(children[i], 0);
      if (children[i] == 0) {
        setenv("ZEK_FAKE_RECORD", (root_ + "/record-" + std::to_string(i)).c_str(), 1);
        CDiscLauncherApp app(host_);
        _exit(app.Launch());
      }
    }
    for (pid_t child : children) {
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == skelto::kExitDone) << status;
    }
    EXPECT_EQ(Read(AllUsersCache() + "/VIEWER/bin/Version11.txt"), "11.2.0.\n");
    EXPECT_TRUE(fs::exists(AllUsersCache() + "/VIEWER/data/table.bin"));
    EXPECT_FALSE(HasStagingLeftovers(users_ + "/Public/Application Data"));
    for (int i = 0; i < 2; ++i) {
      std::ifstream in(root_ + "/record-" + std::to_string(i));
      std::string line;
      ASSERT_TRUE(std::getline(in, line)) << "viewer " << i << " was not started";
      ASSERT_EQ(line.rfind("arg=", 0), 0u);
      EXPECT_TRUE(fs::exists(line.substr(4))) << "viewer " << i << " ran from a folder since deleted: " << line;
      in.close();
      fs::remove(root_ + "/record-" + std::to_string(i));
    }
  }
}

// /DELETE and /REPAIR delete nothing while a viewer runs from a cache or has
// its window open, and say so; the cache stays usable.
TEST_F(LauncherTest, DeleteAndRepairRefuseWhileAViewerRuns) {
  host_.publicFolder = users_ + "/Public";
  MakeViewerTree(AllUsersCache(), "11.2.0");
  // The disc's own server run from the cache (no window of its own).
  fs::copy_file(launcher_testing::FakeProgramPath("Kalvorn"), AllUsersCache() + "/VIEWER/bin/Kalvorn");
  chmod((AllUsersCache() + "/VIEWER/bin/Kalvorn").c_str(), 0755);
  struct Case {
    const char* running;
    const char* reason;
  } cases[] = {{"Pomvrey", "a viewer window (Tesquel ImageViewer) is open"},
               {"cache-Kalvorn", "Kalvorn (process "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.running);
    const bool fromCache = std::string(c.running) == "cache-Kalvorn";
    FakeProcess running(fromCache ? AllUsersCache() + "/VIEWER/bin/Kalvorn" : std::string(c.running));
    ASSERT_TRUE(running.ready());
    if (fromCache) host_.watched = {running.pid()};
    for (auto command : {skelto::LauncherCommand::Delete, skelto::LauncherCommand::Repair}) {
      testing::internal::CaptureStderr();
      EXPECT_EQ(CDiscLauncherApp(host_).Run(command), skelto::kExitRefused);
      const std::string said = testing::internal::GetCapturedStderr();
      EXPECT_NE(said.find("is refused, no viewer cache was deleted: "), std::string::npos) << said;
      EXPECT_NE(said.find(c.reason), std::string::npos) << said;
      EXPECT_EQ(Read(AllUsersCache() + "/VIEWER/bin/Version11.txt"), "11.2.0.\n");
    }
    host_.watched.clear();
  }
  // Nothing runs: the delete goes ahead.
  EXPECT_EQ(CDiscLauncherApp(host_).Run(skelto::LauncherCommand::Delete), skelto::kExitDone);
  EXPECT_FALSE(fs::exists(AllUsersCache()));
}

// A launch killed while copying leaves its staging folder; the next copy, which
// holds the lock and so knows no copy is under way, removes exactly such
// folders of the user's, and nothing else beside them.
TEST_F(LauncherTest, StagingLeftOverByAKilledCopyIsRemovedByTheNext) {
  host_.publicFolder = users_ + "/Public";
  const std::string place = users_ + "/Public/Application Data";
  fs::create_directories(place + "/.WQS Disc 11-a1B2c3/VIEWER");
  Write(place + "/.WQS Disc 11-a1B2c3/VIEWER/part.bin", "partial");
  fs::create_directories(place + "/.WQS Disc 11-keep");  // not a name the copy makes
  Write(place + "/.WQS Disc 11-zzzzzz", "a file, not a staging folder");
  CDiscLauncherApp app(host_);
  EXPECT_EQ(app.Launch(), skelto::kExitDone);
  ExpectViewerStartedFrom(AllUsersCache());
  EXPECT_FALSE(fs::exists(place + "/.WQS Disc 11-a1B2c3"));
  EXPECT_TRUE(fs::exists(place + "/.WQS Disc 11-keep"));
  EXPECT_TRUE(fs::exists(place + "/.WQS Disc 11-zzzzzz"));
}

// A launch of a newer disc that waited for the lock while an older disc's
// launch copied its viewer finds, once it holds the lock, that viewer running
// from the fresh cache: it refuses when the viewer's window is open, or when
// the older disc's SAL server runs from the cache, and never deletes or
// replaces the cache a viewer or the SAL server runs from.
TEST_F(LauncherTest, ALaunchThatWaitedForAnotherLeavesTheCacheItsViewerRunsFrom) {
  host_.publicFolder = users_ + "/Public";
  const std::string oldMedia = root_ + "/Old Disc";
  MakeViewerTree(oldMedia, "11.1.0");
  Write(oldMedia + "/zek/bin/Version.txt", "11.1.0\r\n");
  fs::copy_file(launcher_testing::FakeProgramPath("Kalvorn"), oldMedia + "/VIEWER/bin/Kalvorn");
  chmod((oldMedia + "/VIEWER/bin/Kalvorn").c_str(), 0755);
  const std::string pidFile = root_ + "/running.pid";
  // The processes the newer launch sees: those the older one started.
  struct SeesStarted : TestHost {
    std::string pidFile;
    std::optional<std::vector<skelto::RunningProgram>> FindRunningPrograms(const std::vector<std::string>& names) override {
      watched.clear();
      std::ifstream in(pidFile);
      for (pid_t pid; in >> pid;) watched.push_back(pid);
      return TestHost::FindRunningPrograms(names);
    }
  };
  // The older launch's viewer keeps running: its own window, or the SAL
  // server it started from the cache (no window).
  struct StartsAndStays : TestHost {
    std::string program, pidFile;
    std::unique_ptr<FakeProcess> running;
    bool StartProgram(const std::string& viewer, const std::vector<std::string>&, const std::string& folder,
                      HANDLE*) override {
      running = std::make_unique<FakeProcess>(program == "Pomvrey" ? viewer : folder + "/" + program);
      if (!running->ready()) return false;
      if (program != "Pomvrey") std::ofstream(pidFile) << running->pid() << "\n";
      return true;
    }
  };
  struct Case {
    const char* running;
    int newer;  // what the newer launch answers
  } cases[] = {{"Pomvrey", skelto::kExitRefused}, {"Kalvorn", skelto::kExitRefused}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.running);
    zek::DeleteTree(users_ + "/Public/Application Data");
    fs::remove(pidFile);
    int copying[2], done[2];
    ASSERT_EQ(pipe(copying), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t older = fork();
    ASSERT_GE(older, 0);
    if (older == 0) {
      close(copying[0]);
      close(done[1]);
      StartsAndStays host;
      LikeHost(host);
      host.programPath = oldMedia + "/zek/bin/Skelto";
      host.program = c.running;
      host.pidFile = pidFile;
      setenv("ZEK_HOOK_DATA_PATH", (oldMedia + "/data/").c_str(), 1);  // the older disc's server
      // Holding the lock, a slow copy.
      host.copyFault = [&](const std::string&) {
        if (copying[1] >= 0 && write(copying[1], "c", 1) == 1) close(copying[1]), copying[1] = -1;
        usleep(300 * 1000);
        return std::error_code();
      };
      const int code = CDiscLauncherApp(host).Launch();
      char byte;
      if (read(done[0], &byte, 1) < 0) _exit(99);  // the viewer runs until the test is done
      if (host.running) host.running->Stop();    // its window gone before the next row
      _exit(code);
    }
    close(copying[1]);
    close(done[0]);
    char byte;
    ASSERT_EQ(read(copying[0], &byte, 1), 1);  // the older launch holds the lock and copies
    close(copying[0]);
    SeesStarted newer;
    LikeHost(newer);
    newer.pidFile = pidFile;
    testing::internal::CaptureStderr();
    const int code = CDiscLauncherApp(newer).Launch();
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, c.newer) << said;
    EXPECT_EQ(Read(AllUsersCache() + "/VIEWER/bin/Version11.txt"), "11.1.0.\n") << said;
    EXPECT_TRUE(fs::exists(AllUsersCache() + "/VIEWER/bin/Kalvorn")) << said;
    EXPECT_TRUE(std::find(newer.deleted.begin(), newer.deleted.end(), AllUsersCache()) == newer.deleted.end())
        << said;
    if (c.newer == skelto::kExitDone) ExpectViewerStartedFrom(media_);  // from the medium, its cache not made
    close(done[1]);
    int status = 0;
    ASSERT_EQ(waitpid(older, &status, 0), older);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == skelto::kExitDone) << status;
  }
}

// A dialog stays until the user closes it: the launchers' lock is let go
// before one is shown, so the user's later launches, deletes and repairs do
// not wait on an unanswered dialog (and end refused after 60 s). A launch that
// finds a viewer started while it waited for the lock refuses with its
// dialog; a repair whose copy fails says so with its own.
TEST_F(LauncherTest, NoDialogIsShownWhileTheLaunchersLockIsHeld) {
  host_.publicFolder = users_ + "/Public";
  // No viewer window when the command starts; one from the chosen question on.
  struct WindowAppears : TestHost {
    int asked = 0, opensAt = 0;
    bool IsWindowClassOpen(const std::u16string&) override { return ++asked >= opensAt && opensAt > 0; }
  };
  // The dialog asks whether another launch could take the lock meanwhile.
  struct TriesTheLock : zek::ui::NoticePort {
    std::string lockFile;
    int shown = 0, lockFree = 0;
    int Show(const zek::ui::Notice&) override {
      ++shown;
      const int fd = open(lockFile.c_str(), O_RDWR | O_CLOEXEC);
      if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) ++lockFree;
      if (fd >= 0) close(fd);
      return 0;
    }
  };
  struct Case {
    const char* what;
    skelto::LauncherCommand command;
    int opensAt;  // 0: never
    int code;
  } cases[] = {{"launch", skelto::LauncherCommand::Launch, 2, skelto::kExitRefused},
               {"repair", skelto::LauncherCommand::Repair, 0, skelto::kExitRepairFailed}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WindowAppears host;
    LikeHost(host);
    host.opensAt = c.opensAt;
    host.copyFault = [](const std::string&) { return std::make_error_code(std::errc::no_space_on_device); };
    TriesTheLock port;
    port.lockFile = root_ + "/" + skelto::kCacheLockName;
    zek::ui::SetNoticePort(&port);
    testing::internal::CaptureStderr();
    const int code = CDiscLauncherApp(host).Run(c.command);
    const std::string said = testing::internal::GetCapturedStderr();
    zek::ui::SetNoticePort(&notices_);
    EXPECT_EQ(code, c.code) << said;
    EXPECT_EQ(port.shown, 1) << said;
    EXPECT_EQ(port.lockFree, 1) << "the dialog was shown while the launchers' lock was held";
    EXPECT_EQ(host.viewersStarted, 0);
  }
}

// Another user's viewer may run from the all-users cache, and the place its
// program runs from cannot be read (the kernel shows only its name): a cache
// is deleted or replaced only when no viewer or SAL server may run from it,
// so that viewer keeps it, and the launch runs the viewer from the medium.
TEST_F(LauncherTest, AViewerWhosePlaceCannotBeReadKeepsTheCaches) {
  host_.publicFolder = users_ + "/Public";
  struct OthersViewer : TestHost {
    std::optional<std::vector<skelto::RunningProgram>> FindRunningPrograms(const std::vector<std::string>& names) override {
      for (const std::string& name : names)
        if (name == "Pomvrey.exe") return std::vector<skelto::RunningProgram>{{4242, "Pomvrey", ""}};
      return std::vector<skelto::RunningProgram>();
    }
  };
  for (auto command : {skelto::LauncherCommand::Launch, skelto::LauncherCommand::Delete}) {
    SCOPED_TRACE(command == skelto::LauncherCommand::Launch ? "launch" : "delete");
    MakeViewerTree(AllUsersCache(), "11.1.9");
    OthersViewer host;
    LikeHost(host);
    testing::internal::CaptureStderr();
    const int code = CDiscLauncherApp(host).Run(command);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Read(AllUsersCache() + "/VIEWER/bin/Version11.txt"), "11.1.9.\n") << said;
    EXPECT_TRUE(std::find(host.deleted.begin(), host.deleted.end(), AllUsersCache()) == host.deleted.end()) << said;
    EXPECT_NE(said.find("Pomvrey (process 4242) is running"), std::string::npos) << said;
    if (command == skelto::LauncherCommand::Launch) {
      EXPECT_EQ(code, skelto::kExitDone) << said;
      ExpectViewerStartedFrom(media_);
    } else {
      EXPECT_EQ(code, skelto::kExitRefused) << said;
    }
  }
}

// Another user's process shows only the name its owner chose (a renamed
// sleep, that user's own open disc): it never refuses the user's launch, nor
// keeps the user's own copy from /DELETE; only the all-users cache, which a
// viewer of that user may run from, is kept while it runs.
struct ForeignCase {
  const char* program;
  enum Where { kLaunch, kOwnCopy, kAllUsers } where;
  int code;
  bool kept;  // the cache the row made is still there
};
const ForeignCase kForeignCases[] = {
    {"Kalvorn", ForeignCase::kLaunch, skelto::kExitDone, false},
    {"Tillock", ForeignCase::kLaunch, skelto::kExitDone, false},
    {"Pomvrey", ForeignCase::kLaunch, skelto::kExitDone, false},
    {"Kalvorn", ForeignCase::kOwnCopy, skelto::kExitDone, false},
    {"Tillock", ForeignCase::kOwnCopy, skelto::kExitDone, false},
    {"Pomvrey", ForeignCase::kOwnCopy, skelto::kExitDone, false},
    {"Kalvorn", ForeignCase::kAllUsers, skelto::kExitRefused, true},
    {"Tillock", ForeignCase::kAllUsers, skelto::kExitDone, false},
    {"Pomvrey", ForeignCase::kAllUsers, skelto::kExitRefused, true},
};
const char* const kWhereNames[] = {"launch", "/DELETE of the user's own copy", "/DELETE with the all-users cache"};

class ForeignProcessTest : public LauncherTest {
 protected:
  // The row's caches; the command it runs.
  skelto::LauncherCommand Prepare(const ForeignCase& c, TestHost& host) {
    zek::DeleteTree(users_ + "/Public/Application Data");
    zek::DeleteTree(TempCache());
    host_.publicFolder.reset();
    if (c.where == ForeignCase::kOwnCopy) MakeViewerTree(TempCache(), "11.2.0");
    if (c.where == ForeignCase::kAllUsers) {
      host_.publicFolder = users_ + "/Public";
      MakeViewerTree(AllUsersCache(), "11.2.0");
    }
    LikeHost(host);
    return c.where == ForeignCase::kLaunch ? skelto::LauncherCommand::Launch : skelto::LauncherCommand::Delete;
  }
  std::string RowCache(const ForeignCase& c) const {
    return c.where == ForeignCase::kAllUsers ? AllUsersCache() : TempCache();
  }
};

TEST_F(ForeignProcessTest, AnotherUsersProcessNamedLikeOursRefusesNothingOfTheUsersOwn) {
  struct OthersProcess : TestHost {
    std::string program;
    std::optional<std::vector<skelto::RunningProgram>> FindRunningPrograms(const std::vector<std::string>& names) override {
      for (const std::string& name : names)
        if (name == program + ".exe") return std::vector<skelto::RunningProgram>{{4242, program, "", false}};
      return std::vector<skelto::RunningProgram>();
    }
  };
  for (const ForeignCase& c : kForeignCases) {
    SCOPED_TRACE(std::string(c.program) + ", " + kWhereNames[c.where]);
    OthersProcess host;
    host.program = c.program;
    const skelto::LauncherCommand command = Prepare(c, host);
    testing::internal::CaptureStderr();
    const int code = CDiscLauncherApp(host).Run(command);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, c.code) << said;
    if (c.where == ForeignCase::kLaunch) {
      ExpectViewerStartedFrom(TempCache());  // copied from the CD-ROM, then run from the copy
    } else {
      EXPECT_EQ(fs::exists(RowCache(c)), c.kept) << said;
      if (c.kept) {
        EXPECT_NE(said.find(std::string(c.program) + " (process 4242) is running"), std::string::npos) << said;
      }
    }
  }
}

// The same with real processes: the user's launcher in a child of its own
// user, and another user's process named like ours (its kernel name set as
// any user may set it), both in a pid namespace of their own so no other
// program of this machine is listed. Needs root.
TEST_F(ForeignProcessTest, AnotherUsersRealProcessNamedLikeOursRefusesNothingOfTheUsersOwn) {
  if (geteuid() != 0) GTEST_SKIP() << "two users are needed: run as root to make them";
  const uid_t user = 61861, other = 61862;
  struct RealListing : TestHost {
    std::optional<std::vector<skelto::RunningProgram>> FindRunningPrograms(
        const std::vector<std::string>& names) override {
      return LauncherHost::FindRunningPrograms(names);
    }
  };
  auto becomes = [](uid_t uid) {
    return setgroups(0, nullptr) == 0 && setgid(uid) == 0 && setuid(uid) == 0;
  };
  for (const ForeignCase& c : kForeignCases) {
    SCOPED_TRACE(std::string(c.program) + ", " + kWhereNames[c.where]);
    RealListing host;
    const skelto::LauncherCommand command = Prepare(c, host);
    // The user's files are the user's.
    ASSERT_EQ(chown(root_.c_str(), user, user), 0);
    for (const auto& entry : fs::recursive_directory_iterator(root_))
      ASSERT_EQ(lchown(entry.path().c_str(), user, user), 0) << entry.path();
    ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (unshare(CLONE_NEWNS | CLONE_NEWPID) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        _exit(77);
      pid_t first = fork();  // the first process of the new pid namespace
      if (first < 0) _exit(77);
      if (first > 0) {
        int status = 0;
        if (waitpid(first, &status, 0) != first || !WIFEXITED(status)) _exit(98);
        _exit(WEXITSTATUS(status));
      }
      if (mount("proc", "/proc", "proc", 0, nullptr) != 0) _exit(77);
      int held[2];
      if (pipe(held) != 0) _exit(97);
      pid_t foreign = fork();
      if (foreign < 0) _exit(97);
      if (foreign == 0) {
        close(held[1]);
        if (!becomes(other) || prctl(PR_SET_NAME, c.program) != 0) _exit(96);
        char byte;
        while (read(held[0], &byte, 1) < 0) {
        }
        _exit(0);
      }
      close(held[0]);
      // The other user's process has its name before the launcher looks.
      for (int i = 0; i < 5000; ++i) {
        std::ifstream comm("/proc/" + std::to_string(foreign) + "/comm");
        std::string name;
        if (std::getline(comm, name) && name == c.program) break;
        usleep(1000);
      }
      pid_t launcher = fork();
      if (launcher < 0) _exit(97);
      if (launcher == 0) {
        if (!becomes(user)) _exit(96);
        _exit(CDiscLauncherApp(host).Run(command));
      }
      int status = 0;
      const bool ended = waitpid(launcher, &status, 0) == launcher && WIFEXITED(status);
      close(held[1]);
      waitpid(foreign, nullptr, 0);
      _exit(ended ? WEXITSTATUS(status) : 98);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no pid and mount namespaces here";
    EXPECT_EQ(WEXITSTATUS(status), c.code);
    if (c.where == ForeignCase::kLaunch)
      ExpectViewerStartedFrom(TempCache());
    else
      EXPECT_EQ(fs::exists(RowCache(c)), c.kept);
  }
}

// When the running programs cannot be listed (/proc unreadable or hiding other
// users' processes), a viewer may run from any cache, as one whose place
// cannot be read: no command deletes or replaces a cache, and a launch runs the
// viewer from the medium.
TEST_F(LauncherTest, NoCacheIsDeletedWhileTheRunningProgramsCannotBeListed) {
  host_.publicFolder = users_ + "/Public";
  struct Unlisted : TestHost {
    std::optional<std::vector<skelto::RunningProgram>> FindRunningPrograms(const std::vector<std::string>&) override {
      return std::nullopt;
    }
  };
  struct Case {
    skelto::LauncherCommand command;
    const char* name;
    int code;
  } cases[] = {{skelto::LauncherCommand::Launch, "launch", skelto::kExitDone},
               {skelto::LauncherCommand::Delete, "delete", skelto::kExitRefused},
               {skelto::LauncherCommand::Repair, "repair", skelto::kExitRefused}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeViewerTree(AllUsersCache(), "11.0");  // stale
    MakeViewerTree(TempCache(), "10.9");      // stale
    Unlisted host;
    LikeHost(host);
    testing::internal::CaptureStderr();
    const int code = CDiscLauncherApp(host).Run(c.command);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, c.code) << said;
    EXPECT_EQ(Read(AllUsersCache() + "/VIEWER/bin/Version11.txt"), "11.0.\n") << said;
    EXPECT_EQ(Read(TempCache() + "/VIEWER/bin/Version11.txt"), "10.9.\n") << said;
    EXPECT_TRUE(host.deleted.empty()) << said;
    EXPECT_NE(said.find("the running programs cannot be listed"), std::string::npos) << said;
    if (c.command == skelto::LauncherCommand::Launch) ExpectViewerStartedFrom(media_);
  }
}

// A running program whose entries in /proc cannot be read (ENOMEM, EIO) may be
// the one looked for, and the user's own: the listing is refused, never given
// without it nor with it as another user's.
TEST_F(LauncherTest, TheHostsListingIsRefusedWhenAProcessCannotBeRead) {
  struct RealListing : TestHost {
    std::optional<std::vector<skelto::RunningProgram>> FindRunningPrograms(
        const std::vector<std::string>& names) override {
      return LauncherHost::FindRunningPrograms(names);
    }
  } host;
  zek::StartedProcess sleeper;
  ASSERT_TRUE(zek::StartProcess({"/bin/sleep", {"sleep", "300"}, {}, {}}, &sleeper));
  auto found = host.FindRunningPrograms({"sleep.exe"});
  ASSERT_TRUE(found.has_value());
  auto it = std::find_if(found->begin(), found->end(),
                         [&](const skelto::RunningProgram& p) { return p.processId == sleeper.processId; });
  ASSERT_NE(it, found->end());
  EXPECT_TRUE(it->ownUsers);
  const std::string proc = "/proc/" + std::to_string(sleeper.processId);
  for (const std::string& tail : {proc, proc + "/stat", proc + "/exe"}) {
    SCOPED_TRACE(tail);
    zek::testing::FailPathRead(tail, ENOMEM);
    EXPECT_FALSE(host.FindRunningPrograms({"sleep.exe"}).has_value());
    zek::testing::FailPathRead({}, 0);
  }
  TerminateProcess(sleeper.process, 1);
  WaitForSingleObject(sleeper.process, INFINITE);
  CloseHandle(sleeper.process);
}

// The machine's own listing: with /proc covered (not mounted in a container)
// or mounted hiding other users' processes, the real host lists nothing, and
// a delete keeps the stale caches. Each row runs in a child of its own, in
// namespaces of its own; where the system allows none, the rows are skipped.
TEST_F(LauncherTest, TheHostsListingIsRefusedWhenProcCannotShowEveryProcess) {
  host_.publicFolder = users_ + "/Public";
  struct RealListing : TestHost {
    std::optional<std::vector<skelto::RunningProgram>> FindRunningPrograms(
        const std::vector<std::string>& names) override {
      return LauncherHost::FindRunningPrograms(names);
    }
  };
  // What the real listing answers here, where /proc shows every process.
  RealListing normal;
  ASSERT_TRUE(normal.FindRunningPrograms({"Kalvorn.exe"}).has_value());
  enum Row { kCovered, kHidepid };
  for (Row row : {kCovered, kHidepid}) {
    SCOPED_TRACE(row == kCovered ? "covered" : "hidepid");
    MakeViewerTree(AllUsersCache(), "11.0");  // stale
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto put = [](const char* file, const std::string& text) {
        std::ofstream out(file);
        out << text;
        out.close();
        return !out.fail();
      };
      const int flags = CLONE_NEWUSER | CLONE_NEWNS | (row == kHidepid ? CLONE_NEWPID : 0);
      if (unshare(flags) != 0 || !put("/proc/self/setgroups", "deny") ||
          !put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
          !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n") ||
          mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        _exit(77);
      if (row == kHidepid) {
        // The first process of the new pid namespace mounts its /proc.
        pid_t first = fork();
        if (first < 0) _exit(77);
        if (first > 0) {
          int status = 0;
          if (waitpid(first, &status, 0) != first || !WIFEXITED(status)) _exit(98);
          _exit(WEXITSTATUS(status));
        }
        if (mount("proc", "/proc", "proc", 0, "hidepid=2") != 0) _exit(77);
      } else if (mount("none", "/proc", "tmpfs", 0, nullptr) != 0) {
        _exit(77);
      }
      RealListing host;
      LikeHost(host);
      if (host.FindRunningPrograms({"Kalvorn.exe", "Pomvrey.exe"})) _exit(1);
      const int code = CDiscLauncherApp(host).Run(skelto::LauncherCommand::Delete);
      _exit(code == skelto::kExitRefused && fs::exists(AllUsersCache() + "/VIEWER/bin/Version11.txt") ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no user and mount namespaces here";
    EXPECT_NE(WEXITSTATUS(status), 1) << "the listing was taken for every running process";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the delete went on";
    EXPECT_TRUE(fs::exists(AllUsersCache() + "/VIEWER/bin/Version11.txt"));
  }
}
