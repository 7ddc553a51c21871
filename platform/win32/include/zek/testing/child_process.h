#pragma once
// Test support: a program run as a child process for the length of a test,
// and a bounded wait for lines another process writes to a file.
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace zek::testing {

// Starts args[0] with the test's environment; killed and reaped at the end.
class ChildProcess {
 public:
  explicit ChildProcess(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~ChildProcess() { Kill(SIGKILL); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Sends a signal and reaps the child; its exit status, or -1.
  int Kill(int signal) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, signal);
    return Wait();
  }
  // Waits for the child to end: its exit code, 128 + the signal that ended
  // it, or -1 when it never started or was already reaped.
  int Wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Waits (up to ten seconds) until `file` holds `n` lines; returns its lines.
inline std::vector<std::string> WaitForLines(const std::filesystem::path& file, size_t n) {
  std::vector<std::string> lines;
  for (int i = 0; i < 1000; ++i) {
    lines.clear();
    std::ifstream in(file);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    if (lines.size() >= n) break;
    usleep(10000);
  }
  return lines;
}

}  // namespace zek::testing
