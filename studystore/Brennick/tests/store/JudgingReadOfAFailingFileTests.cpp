// The file the judging read picks first (the first study read) no longer
// reads: it fails once its cached pages are dropped (a marginal sector), or it
// was removed. Study 2 reads well and study 3's image fails for good: study 3
// is judged from study 2's file, and the list of the rest is answered.
#include "FileSystemCalls.h"
#include "StoreTestMedia.h"

#include <failing_calls.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace judging_read_fails {

using namespace store_test;

// What the lists answer, a call every 40 ms, until one answers (at most 20
// calls): the count answered last (-1: failed) and every answer in turn.
std::pair<int32_t, std::string> ListUntilAnswered(CStudyStorageRepository& repo) {
  std::string seen;
  int32_t n = -1;
  for (int call = 0; call < 20 && n == -1; ++call) {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    n = -1;
    const std::string failure = FailureText([&] {
      int32_t* ids = nullptr;
      repo.GetStudyIds(&n, &ids);
      CoTaskMemFree(ids);
    });
    if (!failure.empty()) n = -1;
    seen += std::to_string(n) + " ";
  }
  return {n, seen};
}

TEST(JudgingReadOfAFailingFile, AnotherStudysFileJudges) {
  for (const bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "study 1's file removed" : "study 1's file fails past the cache");
    TempFolder tmp;
    media::Medium m;
    m.studies = {SmallStudy(1, 100), SmallStudy(2, 100), SmallStudy(3, 200)};
    media::WriteMedium(tmp.data(), m);
    SetEnv(u"ZEK_HOOK_DATA_PATH", W(tmp.data()));
    {
      CStudyStorageRepository repo(kDiscMetadataBudgetBytes, kStoreCallPatience, std::chrono::milliseconds(20));
      for (const int32_t id : {1, 2}) {
        tagVyKStudy study{};
        ASSERT_EQ(FailureText([&] { repo.GetStudyWithId(id, &study); }), "");
        SifFreeElements(1, &study);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (removed)
        std::filesystem::remove(tmp.data() + "1/StudyInf.sif");
      else
        StopDriveUnderCachedFiles({tmp.data() + "1/StudyInf.sif"});
      FailLooksAt(tmp.data() + "3/IMG0001", EIO, 0, 1000000);
      const auto [n, seen] = ListUntilAnswered(repo);
      EXPECT_EQ(n, 2) << "answers: " << seen;
    }
    FailLooksAt("", 0, 0, 0);
    StopDriveUnderCachedFiles({});
    zek::testing::StopFailingCalls();
    UnsetEnv(u"ZEK_HOOK_DATA_PATH");
  }
}

// The study files are small: a file system may answer them from a cache of
// its own (packed or inline files) that no drop reaches, here as pages that
// stay. Study 2's image is large and reads from the drive: study 3, whose
// image fails for good, is judged by it, and the list of the rest answered.
TEST(JudgingReadOfAFailingFile, ALargeFileJudgesWhereSmallOnesStayInMemory) {
  TempFolder tmp;
  media::Medium m;
  m.studies = {SmallStudy(1, 100), SmallStudy(2, 100), SmallStudy(3, 200)};
  media::WriteMedium(tmp.data(), m);
  std::filesystem::create_directories(tmp.data() + "2/IMG0001");
  std::ofstream(tmp.data() + "2/IMG0001/I0000001", std::ios::binary) << std::string(300000, 'x');
  SetEnv(u"ZEK_HOOK_DATA_PATH", W(tmp.data()));
  KeepPagesOf({tmp.data() + "1/StudyInf.sif", tmp.data() + "2/StudyInf.sif", tmp.data() + "3/StudyInf.sif"});
  FailLooksAt(tmp.data() + "3/IMG0001", EIO, 0, 1000000);
  {
    CStudyStorageRepository repo(kDiscMetadataBudgetBytes, kStoreCallPatience, std::chrono::milliseconds(20));
    const auto [n, seen] = ListUntilAnswered(repo);
    EXPECT_EQ(n, 2) << "answers: " << seen;
  }
  KeepPagesOf({});
  FailLooksAt("", 0, 0, 0);
  zek::testing::StopFailingCalls();
  UnsetEnv(u"ZEK_HOOK_DATA_PATH");
}

// The viewer keeps the images of studies 1 and 2 mapped (their pages stay in
// memory, whatever the store asks) on a sound drive: the store's read past the
// cache still reaches the drive, and study 3, whose image fails for good, is
// judged by it.
TEST(JudgingReadOfAFailingFile, ImagesTheViewerMapsStillJudge) {
  TempFolder tmp;
  media::Medium m;
  m.studies = {SmallStudy(1, 100), SmallStudy(2, 100), SmallStudy(3, 200)};
  media::WriteMedium(tmp.data(), m);
  std::vector<std::pair<void*, size_t>> mappings;
  for (const char* study : {"1", "2"}) {
    const std::string image = tmp.data() + study + "/IMG0001/I0000001";
    std::filesystem::create_directories(tmp.data() + study + "/IMG0001");
    std::ofstream(image, std::ios::binary) << std::string(300000, 'x');
    const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    void* mapping = ::mmap(nullptr, 300000, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    ASSERT_NE(mapping, MAP_FAILED);
    for (size_t at = 0; at < 300000; at += 4096) (void)*static_cast<volatile const char*>(static_cast<char*>(mapping) + at);
    mappings.emplace_back(mapping, 300000);
  }
  SetEnv(u"ZEK_HOOK_DATA_PATH", W(tmp.data()));
  FailLooksAt(tmp.data() + "3/IMG0001", EIO, 0, 1000000);
  {
    CStudyStorageRepository repo(kDiscMetadataBudgetBytes, kStoreCallPatience, std::chrono::milliseconds(20));
    const auto [n, seen] = ListUntilAnswered(repo);
    EXPECT_EQ(n, 2) << "answers: " << seen;
  }
  for (const auto& [mapping, length] : mappings) ::munmap(mapping, length);
  FailLooksAt("", 0, 0, 0);
  zek::testing::StopFailingCalls();
  UnsetEnv(u"ZEK_HOOK_DATA_PATH");
}

// Study 2's study file and first image are small and kept in memory (a file
// system packs small files into a cache of its own); its last image is large
// and reads from the drive: study 1, failing for good, is judged by it.
TEST(JudgingReadOfAFailingFile, ALastImageJudgesWhereTheFirstIsKept) {
  TempFolder tmp;
  media::Medium m;
  m.studies = {SmallStudy(1, 100), SmallStudy(2, 100)};
  m.studies[1].images.push_back({u"1.2.3.2.2", u"IMG0001\\I0000002", u"f2"});
  media::WriteMedium(tmp.data(), m);
  std::filesystem::create_directories(tmp.data() + "2/IMG0001");
  std::ofstream(tmp.data() + "2/IMG0001/I0000001", std::ios::binary) << std::string(1000, 'x');
  std::ofstream(tmp.data() + "2/IMG0001/I0000002", std::ios::binary) << std::string(300000, 'x');
  SetEnv(u"ZEK_HOOK_DATA_PATH", W(tmp.data()));
  KeepPagesOf({tmp.data() + "2/StudyInf.sif", tmp.data() + "2/IMG0001/I0000001"});
  FailLooksAtEach({tmp.data() + "1", tmp.data() + "1/IMG0001"}, EIO, 0, 1000000);
  {
    CStudyStorageRepository repo(kDiscMetadataBudgetBytes, kStoreCallPatience, std::chrono::milliseconds(20));
    const auto [n, seen] = ListUntilAnswered(repo);
    EXPECT_EQ(n, 1) << "answers: " << seen;
  }
  KeepPagesOf({});
  FailLooksAt("", 0, 0, 0);
  zek::testing::StopFailingCalls();
  UnsetEnv(u"ZEK_HOOK_DATA_PATH");
}

// Two bad places: study 1, and the end of study 2's image, the larger of its
// files; study 2's study file reads. The drive is still found reading, and
// study 1 judged.
TEST(JudgingReadOfAFailingFile, AStudyFileJudgesWhereItsImageEndFails) {
  TempFolder tmp;
  media::Medium m;
  m.studies = {SmallStudy(1, 100), SmallStudy(2, 100)};
  media::WriteMedium(tmp.data(), m);
  const std::string image = tmp.data() + "2/IMG0001/I0000001";
  std::filesystem::create_directories(tmp.data() + "2/IMG0001");
  std::ofstream(image, std::ios::binary) << std::string(300000, 'x');
  SetEnv(u"ZEK_HOOK_DATA_PATH", W(tmp.data()));
  StopDriveUnderCachedFiles({image});
  FailLooksAtEach({tmp.data() + "1", tmp.data() + "1/IMG0001"}, EIO, 0, 1000000);
  {
    CStudyStorageRepository repo(kDiscMetadataBudgetBytes, kStoreCallPatience, std::chrono::milliseconds(20));
    const auto [n, seen] = ListUntilAnswered(repo);
    EXPECT_EQ(n, 1) << "answers: " << seen;
  }
  StopDriveUnderCachedFiles({});
  FailLooksAt("", 0, 0, 0);
  zek::testing::StopFailingCalls();
  UnsetEnv(u"ZEK_HOOK_DATA_PATH");
}

// The look at what lies under the disc's device fails (no descriptor left):
// that says nothing of a disc image under it, and no study is judged while it
// fails; once it looks again, study 3, failing for good, is.
TEST(JudgingReadOfAFailingFile, ALookUnderTheDeviceThatFailsJudgesNothing) {
  TempFolder tmp;
  media::Medium m;
  m.studies = {SmallStudy(1, 100), SmallStudy(2, 100), SmallStudy(3, 200)};
  media::WriteMedium(tmp.data(), m);
  struct stat st {};
  ASSERT_EQ(::stat(tmp.data().c_str(), &st), 0);
  const std::string look =
      "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)) + "/loop/backing_file";
  if (!std::filesystem::exists("/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)))) {
    std::printf("the test's disc is on no block device here: not run\n");
    return;
  }
  SetEnv(u"ZEK_HOOK_DATA_PATH", W(tmp.data()));
  zek::testing::FailOpensOf(look, EMFILE);
  FailLooksAt(tmp.data() + "3/IMG0001", EIO, 0, 1000000);
  {
    CStudyStorageRepository repo(kDiscMetadataBudgetBytes, kStoreCallPatience, std::chrono::milliseconds(20));
    const auto [n, seen] = ListUntilAnswered(repo);
    EXPECT_EQ(n, -1) << "answers: " << seen;
    zek::testing::FailOpensOf("", 0);
    const auto [after, seenAfter] = ListUntilAnswered(repo);
    EXPECT_EQ(after, 2) << "answers: " << seenAfter;
  }
  FailLooksAt("", 0, 0, 0);
  zek::testing::StopFailingCalls();
  UnsetEnv(u"ZEK_HOOK_DATA_PATH");
}

// The disc's files belong to another user (a disc mounted read-only, its files
// root's; the kernel tells such a caller nothing of their cached pages). Study
// 3's image fails for good while the rest of the disc reads: it is still
// judged, and the list of the rest answered.
TEST(JudgingReadOfAFailingFile, ADiscOfAnotherOwnerJudgesAsItsOwn) {
  TempFolder tmp;
  media::Medium m;
  m.studies = {SmallStudy(1, 100), SmallStudy(2, 100), SmallStudy(3, 200)};
  media::WriteMedium(tmp.data(), m);
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(tmp.data(), ec))
    if (::lchown(entry.path().c_str(), 65534, 65534) != 0 || ::geteuid() == 65534) {
      std::printf("the files cannot be given to another user here: not run\n");
      return;
    }
  SetEnv(u"ZEK_HOOK_DATA_PATH", W(tmp.data()));
  FailLooksAt(tmp.data() + "3/IMG0001", EIO, 0, 1000000);
  {
    CStudyStorageRepository repo(kDiscMetadataBudgetBytes, kStoreCallPatience, std::chrono::milliseconds(20));
    const auto [n, seen] = ListUntilAnswered(repo);
    EXPECT_EQ(n, 2) << "answers: " << seen;
  }
  FailLooksAt("", 0, 0, 0);
  zek::testing::StopFailingCalls();
  UnsetEnv(u"ZEK_HOOK_DATA_PATH");
}

// The disc is an image file read through a loop device, the image in a folder
// the server's user may not search (a root's private folder, or another mount
// namespace): it cannot drop the image's cached pages, which answer the loop
// device whether the drive under the image reads or not. Study 3 fails: no read
// of the disc says the drive reads, so the lists keep failing, saying why,
// rather than leave study 3 out. Needs root and a loop device; run as another
// user in a child.
TEST(JudgingReadOfAFailingFile, ADiscImageOutOfTheServersSightIsNoVerdict) {
  TempFolder tmp;
  const std::string image = tmp.path() + "/private/disc.img", mount = tmp.path() + "/disc";
  std::filesystem::create_directories(tmp.path() + "/private");
  std::filesystem::create_directories(mount);
  const auto run = [](const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; };
  std::string loop;
  if (::geteuid() != 0 || !run("truncate -s 16M " + image) || !run("mkfs.ext4 -q -F " + image)) {
    std::printf("no root or no mkfs.ext4 here: not run\n");
    return;
  }
  if (FILE* out = ::popen(("losetup -f --show " + image + " 2>/dev/null").c_str(), "r")) {
    char line[256] = {};
    if (std::fgets(line, sizeof line, out)) loop = std::string(line, std::strcspn(line, "\n"));
    ::pclose(out);
  }
  if (loop.empty() || !run("mount " + loop + " " + mount)) {
    if (!loop.empty()) run("losetup -d " + loop);
    std::printf("no loop device or mount here: not run\n");
    return;
  }
  media::Medium m;
  m.studies = {SmallStudy(1, 100), SmallStudy(2, 100), SmallStudy(3, 200)};
  media::WriteMedium(mount + "/data/", m);
  const bool ready = run("chmod -R a+rX " + mount) && ::chmod((tmp.path() + "/private").c_str(), 0700) == 0 &&
                     ::chmod(tmp.path().c_str(), 0755) == 0 && run("mount -o remount,ro " + mount);
  std::fflush(nullptr);
  const pid_t child = ready ? ::fork() : -1;
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    SetEnv(u"ZEK_HOOK_DATA_PATH", W(mount + "/data/"));
    FailLooksAt(mount + "/data/3/IMG0001", EIO, 0, 1000000);
    std::pair<int32_t, std::string> answers;
    std::string failure;
    {
      CStudyStorageRepository repo(kDiscMetadataBudgetBytes, kStoreCallPatience, std::chrono::milliseconds(20));
      answers = ListUntilAnswered(repo);
      failure = FailureText([&] {
        int32_t count = 0;
        int32_t* ids = nullptr;
        repo.GetStudyIds(&count, &ids);
        CoTaskMemFree(ids);
      });
    }
    const auto& [n, seen] = answers;
    const bool held = n == -1 && failure.find("could not all be read") != std::string::npos;
    if (!held) std::fprintf(stderr, "answers: %s; last: %s\n", seen.c_str(), failure.c_str());
    std::fflush(nullptr);
    _exit(held ? 0 : 1);
  }
  int status = -1;
  if (child > 0) ::waitpid(child, &status, 0);
  run("umount " + mount);
  run("losetup -d " + loop);
  ASSERT_TRUE(ready) << "the disc could not be made read-only for another user";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

}  // namespace judging_read_fails
