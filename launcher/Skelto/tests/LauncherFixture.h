/*
 * Runs launcher tests against real files in a temporary folder while the test chooses the answers
 * about drive, space, owners, processes and failures. LauncherTest builds a medium and user
 * folders in SetUp and points host_ at them; TestHost answers from its fields or passes the call
 * on to the real LauncherHost. A started fake viewer leaves a record file, which TakeViewerRecord
 * reads, and notices go to notices_. TearDown puts back the earlier notice port and deletes the
 * temporary folder.
 */
#pragma once
// A medium, a user's places and a host whose answers the tests set.
#include <gtest/gtest.h>
#include <Skelto/DiscLauncherApp.h>
#include <Skelto/LaunchRefusedDlg.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <ui/notice.h>
#include <vector>
#include <win32/drivetype.h>
#include <win32/treeops.h>
#include <windows.h>

#include "../../fakes/FakeProcess.h"

namespace fs = std::filesystem;

class TestHost : public skelto::LauncherHost {
 public:
  std::string programPath;
  std::optional<std::string> publicFolder;
  std::string tempFolder;
  UINT driveType = DRIVE_CDROM;
  std::set<std::string> unwritable;               // folders whose write test fails
  std::optional<uint64_t> freeBytes;              // injected free space
  std::optional<uint64_t> clusterSize;            // injected cluster size
  std::map<std::string, uid_t> owners;            // injected owners
  std::map<std::string, dev_t> devices;           // injected devices (one file system through two mounts)
  std::vector<pid_t> watched;                     // the processes the session check sees
  std::function<std::error_code(const std::string&)> copyFault;  // per copy source
  std::function<std::error_code(const std::string&)> moveFault;  // per move source
  std::set<std::string> undeletable;              // trees whose deletion fails
  std::set<std::string> cutDeletes;               // trees whose deletion stops after the viewer program
  std::vector<std::string> deleted;               // every tree deletion, in order
  std::vector<std::string> titles;                // every progress title given, in order
  int viewersStarted = 0;

  std::string ProgramPath() override { return programPath; }
  std::optional<std::string> GetEnv(const std::string& name) override {
    // Names other than PUBLIC read as unset, so the real environment of the test run does not
    // reach the launcher through this call.
    return name == "PUBLIC" ? publicFolder : std::nullopt;
  }
  std::string TempFolder() override { return tempFolder; }
  std::string lockFolder;
  std::string LockFolder() override { return lockFolder; }
  UINT DriveType(const std::string&) override { return driveType; }
  bool CanWriteFolder(const std::string& folder) override {
    // A folder not listed still gets the real write test, so it must exist and be writable on
    // disk.
    return !unwritable.count(folder) && LauncherHost::CanWriteFolder(folder);
  }
  std::optional<uint64_t> FreeBytes(const std::string& folder) override {
    return freeBytes ? freeBytes : LauncherHost::FreeBytes(folder);
  }
  std::optional<uint64_t> ClusterSize(const std::string& folder) override {
    return clusterSize ? clusterSize : LauncherHost::ClusterSize(folder);
  }
  bool StatNoFollow(const std::string& path, struct stat& st) override {
    // The path must exist on disk before an owner or device is injected, and the maps are looked
    // up by the exact path string given.
    if (!LauncherHost::StatNoFollow(path, st)) return false;
    if (auto it = owners.find(path); it != owners.end()) st.st_uid = it->second;
    if (auto it = devices.find(path); it != devices.end()) st.st_dev = it->second;
    return true;
  }
  std::error_code CopyTree(const std::string& source, const std::string& dest, const std::string& title) override {
    // Recorded before the fault is asked, so the title of a copy that fails is in the list too.
    if (!title.empty()) titles.push_back(title);
    if (copyFault)
      if (std::error_code ec = copyFault(source)) return ec;
    return LauncherHost::CopyTree(source, dest, title);
  }
  std::error_code MoveTree(const std::string& source, const std::string& dest, const std::string& title) override {
    if (!title.empty()) titles.push_back(title);
    if (moveFault)
      if (std::error_code ec = moveFault(source)) return ec;
    return LauncherHost::MoveTree(source, dest, title);
  }
  std::error_code DeleteTree(const std::string& path, const std::string& title) override {
    // The comma puts both pushes under the one condition, so a deletion with an empty title enters
    // neither list; a refused or cut one with a title enters both.
    if (!title.empty()) deleted.push_back(path), titles.push_back(title);
    if (undeletable.count(path)) return std::make_error_code(std::errc::permission_denied);
    if (cutDeletes.count(path)) {  // as a launcher killed part-way through the delete
      ::unlink((path + "/VIEWER/bin/Pomvrey").c_str());
      return std::make_error_code(std::errc::io_error);
    }
    return LauncherHost::DeleteTree(path, title);
  }
  // Looks at the watched processes in place of the machine's list and passes no unreadable flag: a
  // process that cannot be read is left out, and the result is a list, possibly empty, rather than
  // nullopt.
  std::optional<std::vector<skelto::RunningProgram>> FindRunningPrograms(const std::vector<std::string>& names) override {
    std::vector<skelto::RunningProgram> found;
    for (pid_t pid : watched)
      if (auto running = RunningProgramOf(static_cast<DWORD>(pid), names)) found.push_back(*running);
    return found;
  }
  bool StartProgram(const std::string& program, const std::vector<std::string>& args,
                    const std::string& folder, HANDLE*) override {
    // Passing a handle keeps the real host from closing it, so this override can wait on it and
    // must close it. The caller's own HANDLE pointer is not written.
    HANDLE process = nullptr;
    if (!LauncherHost::StartProgram(program, args, folder, &process)) return false;
    WaitForSingleObject(process, INFINITE);  // the fake viewer records what it got and ends
    CloseHandle(process);
    ++viewersStarted;
    return true;
  }
};

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "skelto-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    media_ = root_ + "/Disc Media";  // a blank in the media root
    users_ = root_ + "/Users";
    temp_ = root_ + "/usertmp";
    fs::create_directories(users_ + "/Public");
    fs::create_directories(temp_);
    MakeViewerTree(media_, "11.2.0");
    Write(media_ + "/zek/bin/Version.txt", "11.2.0\r\n");
    host_.programPath = media_ + "/zek/bin/Skelto";
    host_.tempFolder = temp_;
    host_.lockFolder = root_;
    record_ = root_ + "/viewer-record.txt";
    setenv("ZEK_FAKE_RECORD", record_.c_str(), 1);
    setenv("ZEK_UI_SESSION", ("skelto-test-" + std::to_string(getpid())).c_str(), 1);
    previousPort_ = zek::ui::SetNoticePort(&notices_);
  }
  void TearDown() override {
    // notices_ is destroyed with the fixture, so the earlier port has to be back before then.
    zek::ui::SetNoticePort(previousPort_);
    unsetenv("ZEK_FAKE_RECORD");
    zek::DeleteTree(root_);
  }

  static void Write(const std::string& path, const std::string& text, mode_t mode = 0644) {
    fs::create_directories(fs::path(path).parent_path());
    // The temporary stream closes at the end of the statement, so the text is written before
    // chmod. chmod then sets the exact mode, which the umask would otherwise narrow.
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // A viewer folder tree as the medium and every cache hold it.
  static void MakeViewerTree(const std::string& root, const std::string& version) {
    fs::create_directories(root + "/VIEWER/bin");
    fs::copy_file(launcher_testing::FakeProgramPath("Pomvrey"), root + "/VIEWER/bin/Pomvrey",
                  fs::copy_options::overwrite_existing);
    chmod((root + "/VIEWER/bin/Pomvrey").c_str(), 0755);
    // A dot follows the version here: "11.2.0" is stored as "11.2.0." and a newline, whereas SetUp
    // writes Version.txt with no dot and with CR LF.
    Write(root + "/VIEWER/bin/Version11.txt", version + ".\n");
    Write(root + "/VIEWER/data/table.bin", std::string(10000, 't'));
    Write(root + "/zek/Shembry", "companion", 0755);
  }
  // A host of the test's own kind that sees the same places as host_.
  void LikeHost(TestHost& host) const {
    // Copies the places and nothing else: injected faults, owners and counts stay as the new host
    // has them.
    host.programPath = host_.programPath;
    host.publicFolder = host_.publicFolder;
    host.tempFolder = host_.tempFolder;
    host.lockFolder = host_.lockFolder;
  }
  std::string AllUsersCache() const { return users_ + "/Public/Application Data/WQS Disc 11"; }
  std::string TempCache() const { return temp_ + "/WQS Disc 11"; }
  std::string ProfileCache(const std::string& user) const {
    return users_ + "/" + user + "/Local Settings/Temp/WQS Disc 11";
  }

  struct ViewerRecord {
    std::vector<std::string> args;
    std::string cwd;
  };
  // What the fake viewer was started with; nothing when it was not started.
  std::optional<ViewerRecord> TakeViewerRecord() {
    std::ifstream in(record_);
    if (!in) return std::nullopt;
    ViewerRecord r;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("arg=", 0) == 0) r.args.push_back(line.substr(4));
      if (line.rfind("cwd=", 0) == 0) r.cwd = line.substr(4);
    }
    in.close();
    // Removing the record makes a second call return nothing unless a viewer has run in between.
    fs::remove(record_);
    return r;
  }
  // Checks that the viewer was started from a folder with the medium as data.
  void ExpectViewerStartedFrom(const std::string& folder) {
    auto record = TakeViewerRecord();
    // A failed ASSERT leaves this helper but not the calling test; it also keeps the lines below
    // from reading an empty record.
    ASSERT_TRUE(record) << "the viewer was not started";
    ASSERT_EQ(record->args.size(), 2u);
    EXPECT_EQ(record->args[0], folder + "/VIEWER/bin/Pomvrey");
    EXPECT_EQ(record->args[1], "data=" + media_ + "/");
    // Both sides are made canonical because the recorded folder may have its symbolic links
    // resolved while the expected path still holds them.
    EXPECT_EQ(fs::canonical(record->cwd), fs::canonical(folder + "/VIEWER/bin"));
  }
  // Staging folders never outlive a copy.
  static bool HasStagingLeftovers(const std::string& folder) {
    // A missing folder counts as having no leftovers; directory_iterator would throw on it. The
    // leading dot in the prefix keeps the finished cache "WQS Disc 11" from matching.
    if (!fs::exists(folder)) return false;
    for (const auto& e : fs::directory_iterator(folder))
      if (e.path().filename().string().rfind(".WQS Disc 11", 0) == 0) return true;
    return false;
  }

  std::string root_, media_, users_, temp_, record_;
  TestHost host_;
  zek::ui::RecordingNoticePort notices_;
  zek::ui::NoticePort* previousPort_ = nullptr;
};
