#pragma once
// Test helper: while it lives, the process has no free file descriptor but
// `spare` (its limit lowered and the rest taken), so an open fails with EMFILE
// as in a process at its limit.
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

namespace zek::testing {

class DescriptorsTaken {
 public:
  explicit DescriptorsTaken(unsigned spare) {
    if (getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    rlimit few = saved_;
    if (few.rlim_cur > 256) few.rlim_cur = 256;
    limited_ = setrlimit(RLIMIT_NOFILE, &few) == 0;
    for (int fd; (fd = dup(0)) >= 0;) held_.push_back(fd);
    for (; spare > 0 && !held_.empty(); --spare) close(held_.back()), held_.pop_back();
  }
  ~DescriptorsTaken() {
    for (int fd : held_) close(fd);
    if (limited_) setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorsTaken(const DescriptorsTaken&) = delete;
  DescriptorsTaken& operator=(const DescriptorsTaken&) = delete;

 private:
  rlimit saved_{};
  bool limited_ = false;
  std::vector<int> held_;
};

}  // namespace zek::testing
