/*
 * Runs the server as a child process for the lifetime of one object. The constructor forks with
 * the child's stdout on a pipe, then blocks until the first line or the end of the pipe, and takes
 * the port from that line. A failed pipe, fork or exec leaves the port at 0, so callers check
 * port() before connecting.
 */
#pragma once
// Starts the scripted report distributor (RptDistributorTestServer, beside the
// running program) and kills it when the object goes.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

class TestServer {
 public:
  explicit TestServer(std::vector<std::string> args) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    std::string program = ProgramDir() + "/RptDistributorTestServer";
    args.insert(args.begin(), program);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent's write end is closed by now, so a child that dies early ends the read loop
    // instead of blocking it.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (line.rfind("PORT ", 0) == 0) port_ = std::stoi(line.substr(5));
  }
  ~TestServer() {
    // Skipped when no child was forked: kill with -1 would signal every process it may reach. The
    // wait reaps the child so that no zombie stays.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;
  // 0 when it did not start listening.
  int port() const { return port_; }

 private:
  static std::string ProgramDir() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string p(buf, n > 0 ? static_cast<size_t>(n) : 0);
    return p.substr(0, p.rfind('/'));
  }
  pid_t pid_ = -1;
  int port_ = 0;
};
