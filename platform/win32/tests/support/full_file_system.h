#pragma once
// A small memory file system filled to its last block, mounted in a child
// process with a mount namespace of its own: nothing stays mounted whatever
// the child does, and the test's own process sees none of it. Needs the right
// to mount (root); the child ends with kNoFullFileSystem without it.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace zek::testing {

inline constexpr int kNoFullFileSystem = 77;

// Writes "<folder>/filler" until the file system has no block left.
inline bool FillToTheLastBlock(const std::string& folder) {
  const int fd = ::open((folder + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::vector<char> block(4096, 'f');
  for (;;) {
    const ssize_t n = ::write(fd, block.data(), block.size());
    if (n < 0 || n == 0) {
      const bool full = n < 0 && errno == ENOSPC;
      ::close(fd);
      return full;
    }
  }
}

// Gives the filler's blocks back.
inline bool FreeTheBlocks(const std::string& folder) { return ::unlink((folder + "/filler").c_str()) == 0; }

// Runs `body` in a child in whose view a fresh folder is a memory file system
// of `bytes`; `body` gets the folder and returns the child's exit code. The
// child's wait status.
inline int RunWithASmallFileSystem(size_t bytes, const std::function<int(const std::string&)>& body) {
  char pattern[] = "/tmp/zek-full-fs-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return -1;
  const std::string folder = pattern;
  const pid_t child = ::fork();
  if (child == 0) {
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("zek-full-fs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
      ::_exit(kNoFullFileSystem);
    ::_exit(body(folder));
  }
  int status = -1;
  if (child > 0) ::waitpid(child, &status, 0);
  ::rmdir(folder.c_str());
  return status;
}

// A wait status as a test shows it.
inline std::string DescribeStatus(int status) {
  if (WIFSIGNALED(status)) return std::string("killed by signal ") + ::strsignal(WTERMSIG(status));
  if (WIFEXITED(status)) return "exited with " + std::to_string(WEXITSTATUS(status));
  return "status " + std::to_string(status);
}

inline bool CannotMount(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == kNoFullFileSystem; }

}  // namespace zek::testing
