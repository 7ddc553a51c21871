#pragma once
// Running programs by name, for the launcher's and the watchdog's checks. A
// program the system names X.exe is the file X here; either form matches.
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <string_view>

namespace launcher {

inline bool ProgramNameEquals(std::string_view running, std::string_view wanted) {
  auto strip = [](std::string_view s) {
    if (s.size() > 4) {
      std::string_view tail = s.substr(s.size() - 4);
      if (tail[0] == '.' && (tail[1] | 0x20) == 'e' && (tail[2] | 0x20) == 'x' && (tail[3] | 0x20) == 'e')
        return s.substr(0, s.size() - 4);
    }
    return s;
  };
  running = strip(running);
  wanted = strip(wanted);
  if (running.size() != wanted.size()) return false;
  for (size_t i = 0; i < running.size(); ++i) {
    char a = running[i], b = wanted[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// The base name of a live process's program; empty when the process does not
// exist or has ended (a zombie waiting for its parent counts as ended).
inline std::string ProcessProgramName(pid_t pid) {
  if (pid <= 0) return {};
  std::string base = "/proc/" + std::to_string(pid);
  std::ifstream stat(base + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return {};
  size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return {};
  char state = line[close + 2];
  if (state == 'Z' || state == 'X') return {};
  char target[4096];
  ssize_t n = readlink((base + "/exe").c_str(), target, sizeof target - 1);
  if (n > 0) {
    std::string path(target, static_cast<size_t>(n));
    constexpr std::string_view deleted = " (deleted)";
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
      path.resize(path.size() - deleted.size());
    return path.substr(path.find_last_of('/') + 1);
  }
  std::ifstream comm(base + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

}  // namespace launcher
