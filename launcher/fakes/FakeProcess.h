#pragma once
// Starts one of the fake outside programs for a test and ends it again.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace launcher_testing {

inline std::string FakeProgramPath(const std::string& name) { return std::string(ZEK_FAKE_PROGRAM_DIR) + "/" + name; }

// A running fake (ZEK_FAKE_WAIT=1): it is ready once the constructor returns
// and ends when Stop closes its standard input.
class FakeProcess {
 public:
  explicit FakeProcess(const std::string& program) {
    int toChild[2], fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    posix_spawn_file_actions_addclose(&actions, toChild[1]);
    posix_spawn_file_actions_addclose(&actions, fromChild[0]);
    std::vector<std::string> env{"ZEK_FAKE_WAIT=1"};
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "ZEK_FAKE_", 9) != 0) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = program.find('/') == std::string::npos ? FakeProgramPath(program) : program;
    char* argv[] = {path.data(), nullptr};
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(toChild[0]);
    close(fromChild[1]);
    in_ = toChild[1];
    char ready[6] = {};
    size_t got = 0;
    while (pid_ > 0 && got < sizeof ready) {  // "ready\n"
      ssize_t n = read(fromChild[0], ready + got, sizeof ready - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    close(fromChild[0]);
    ready_ = got == sizeof ready;
  }
  ~FakeProcess() { Stop(); }
  FakeProcess(const FakeProcess&) = delete;
  FakeProcess& operator=(const FakeProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool ready() const { return ready_; }

  // Ends the fake and collects it; its exit status (-1 when it was not running),
  // a signal as 128 + its number.
  int Stop() {
    if (in_ >= 0) close(in_);
    in_ = -1;
    if (pid_ <= 0) return status_;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    status_ = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  bool ready_ = false;
  int status_ = -1;
};

}  // namespace launcher_testing
