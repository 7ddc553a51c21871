#include <druvelle/druvelle.h>
#include <druvelle/testing.h>

#include "internal.h"

#include <win32/env.h>
#include <win32/file.h>
#include <win32/mediafile.h>
#include <win32/sharedlog.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

namespace {

constexpr int kUnread = -2;  // settings not read yet
constexpr int kOff = -1;
// The trace file's size rule, as the trace writer's files have it: past this
// size the file moves to <name>.bk1 (older ones up to .bk<kMaxBackupFiles>)
// and a new one begins.
constexpr off_t kMaxTraceFileBytes = 0x200000;
constexpr int kMaxBackupFiles = 100;

}  // namespace

// The level in force; the header's inline check reads it too.
int tr_level_in_force = -2;  // declared extern "C" in the header

namespace {

int LoadLevel() { return __atomic_load_n(&tr_level_in_force, __ATOMIC_ACQUIRE); }
void StoreLevel(int level) { __atomic_store_n(&tr_level_in_force, level, __ATOMIC_RELEASE); }
std::mutex g_lock;  // the sink: capture, file, settings
bool g_capturing = false;
std::vector<zek::druvelle::CapturedLine> g_captured;
int g_fd = -1;
std::string g_path;     // the trace file while g_fd is open
off_t g_written = 0;    // its size

// Beside the other trace files: ZEK_LOG_PATH when set (the administrator's
// folder, taken as it is), else the user's trace folder on disk.
std::string TraceFolder() {
  std::string folder = zek::GetEnvironmentString("ZEK_LOG_PATH").value_or("");
  if (folder.empty()) return zek::PerUserLogFolder();
  if (folder.front() != '/') return {};  // relative to wherever the process runs: refused
  if (folder.back() != '/') folder += '/';
  return folder;
}

std::string BackupPath(int number) {
  std::string path = g_path;
  if (path.size() > 4 && path.compare(path.size() - 4, 4, ".log") == 0) path.resize(path.size() - 4);
  return path + ".bk" + std::to_string(number);
}

// The trace file opened for appending, or -1. ZEK_LOG_PATH may be a folder
// other users write to: a file of theirs at the name (planted to read the
// lines), or one with other names, is refused like a FIFO.
int OpenOwnFile(const std::string& path) {
  const int fd = zek::OpenRegularFileForWriting(path, O_CREAT | O_APPEND, 0600);
  struct stat st {};
  if (fd >= 0 && (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || st.st_nlink > 1)) {
    ::close(fd);
    errno = EPERM;
    return -1;
  }
  return fd;
}

// An open of the trace file that failed for a reason that passes (no
// descriptor, memory or inode left, a failed read) is no verdict on the
// settings: they are read again, kLinesBetweenTries lines later (each try
// costs an open), rather than the lines dropped for the process's life.
constexpr int kLinesBetweenTries = 256;
int g_linesUntilTry = 0;  // under g_lock

bool PassingFailure(int error) {
  switch (error) {
    case EMFILE: case ENFILE: case ENOMEM: case EIO: case EINTR: case EAGAIN: case ENOSPC: case EDQUOT: return true;
    default: return false;
  }
}

// A file left in place by a rollover that could not happen is continued: its
// size counts from here for the next try.
off_t g_continuedFrom = 0;
// Written since the file's size and name were last read.
off_t g_unchecked = 0;
// Others may write the file too, or move it away: its size and name are read
// again after every 1/kSizeCheckShare of the size rule written here, and
// whenever the writers' shared rollover count has moved since they were.
constexpr off_t kSizeCheckShare = 32;
zek::LogGeneration g_generation;
uint64_t g_seenGeneration = 0;

// Moves to the file at the trace file's name when another process has moved
// this one away (no lock needed: nothing is moved, nothing truncated).
void FollowFile() {
  if (zek::IsFileAtPath(g_fd, g_path)) return;
  // The lock beside the new file may be a new one too (the folder removed and
  // made again): its count is the one the other writers move from now on,
  // read before the open so a later rollover is seen.
  zek::LogGeneration generation(g_path);
  const uint64_t seen = generation.Current();
  const int fd = OpenOwnFile(g_path);
  if (fd < 0) return;
  ::close(g_fd);
  g_fd = fd;
  g_continuedFrom = 0;
  g_generation = std::move(generation);
  g_seenGeneration = seen;
}

// Called under g_lock when the next line (`length` bytes) would pass the size
// rule. Other processes may write the same file: the rollover happens under
// the file's rollover lock, on the size read again under it, and a file
// another process has rolled over is followed to the new one, which is rolled
// over again only when it is full too.
void Rollover(size_t length) {
  zek::LogRolloverLock lock(g_path);
  FollowFile();
  g_written = std::max<off_t>(zek::LiveFileSize(g_fd), 0);
  if (g_written == 0 || g_written + static_cast<off_t>(length) - g_continuedFrom <= kMaxTraceFileBytes) return;
  if (!lock.held()) {
    g_continuedFrom = g_written;
    return;
  }
  ::unlink(BackupPath(kMaxBackupFiles).c_str());
  for (int n = kMaxBackupFiles - 1; n >= 1; --n) ::rename(BackupPath(n).c_str(), BackupPath(n + 1).c_str());
  // Backup 1 is never replaced: when the shift left it in place the file is
  // continued (and tried again after another full size) rather than a backup
  // lost. Nothing is truncated: under the lock the name is free once moved.
  struct stat st {};
  const bool roomForIt = ::lstat(BackupPath(1).c_str(), &st) != 0 && errno == ENOENT;
  const bool moved = roomForIt && ::rename(g_path.c_str(), BackupPath(1).c_str()) == 0;
  lock.Moved();
  g_seenGeneration = g_generation.Current();
  const int fd = OpenOwnFile(g_path);
  if (fd < 0) {
    // No inode or descriptor left: the file written so far (a backup now)
    // takes the lines until a later check finds the name can be opened.
    g_continuedFrom = g_written;
    return;
  }
  ::close(g_fd);
  g_fd = fd;
  g_written = std::max<off_t>(zek::LiveFileSize(g_fd), 0);
  g_continuedFrom = moved ? 0 : g_written;
}

int ReadSettings(bool& tryAgain) {
  // Called under g_lock.
  tryAgain = false;
  const std::string level = zek::GetEnvironmentString("ZEK_KIT_TRACE_LEVEL").value_or("");
  const std::string file = zek::GetEnvironmentString("ZEK_KIT_TRACE_FILE").value_or("");
  int result = kOff;
  if (!level.empty() && !file.empty() && file.find('/') == std::string::npos && file != "." && file != "..") {
    char* end = nullptr;
    long n = std::strtol(level.c_str(), &end, 10);
    std::string folder = TraceFolder();
    // The user's own folder that could not be had just now (no descriptor or
    // memory left) is tried again like the file; a refused ZEK_LOG_PATH is not.
    if (*end == 0 && n >= 0 && n < 100000 && folder.empty())
      tryAgain = zek::GetEnvironmentString("ZEK_LOG_PATH").value_or("").empty();
    if (*end == 0 && n >= 0 && n < 100000 && !folder.empty()) {
      // The shared rollover count is read before the file is opened, so a
      // rollover after the open is seen.
      zek::LogGeneration generation(folder + file);
      const uint64_t seen = generation.Current();
      // Something other than a file at the name (a FIFO) is refused, not waited on under the lock.
      int fd = OpenOwnFile(folder + file);
      struct stat st {};
      if (fd >= 0 && ::fstat(fd, &st) == 0) {
        g_fd = fd;
        g_path = folder + file;
        g_written = st.st_size;
        g_continuedFrom = 0;
        g_unchecked = 0;
        g_generation = std::move(generation);
        g_seenGeneration = seen;
        result = static_cast<int>(n);
      } else if (fd >= 0) {
        ::close(fd);
      } else {
        tryAgain = PassingFailure(errno);
      }
    }
  }
  return result;
}

int Level() {
  int level = LoadLevel();
  if (level != kUnread) return level;
  std::lock_guard lock(g_lock);
  level = LoadLevel();
  if (level == kUnread) {
    if (g_linesUntilTry > 0) {
      --g_linesUntilTry;
      return kOff;
    }
    bool tryAgain = false;
    level = ReadSettings(tryAgain);
    if (tryAgain) {
      g_linesUntilTry = kLinesBetweenTries;
      return kOff;
    }
    StoreLevel(level);
  }
  return level;
}

std::string FormatV(const char* format, va_list args) {
  if (format == nullptr) return {};
  char small[512];
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, args);
  out.resize(static_cast<size_t>(n));
  return out;
}

const char* Base(const char* source) {
  if (source == nullptr) return "?";
  const char* slash = std::strrchr(source, '/');
  return slash ? slash + 1 : source;
}

void Emit(char kind, const char* source, int line, int level, const char* tag, const char* module,
          const std::string& text) {
  std::string out = std::string(Base(source)) + ":" + std::to_string(line);
  if (kind == 'E')
    out += " ERROR " + std::to_string(level) + " [" + (tag ? tag : "") + "] " + (module ? module : "") + ": ";
  else if (kind == 'W')
    out += " WARNING " + std::to_string(level) + ": ";
  else
    out += " TRACE " + std::to_string(level) + ": ";
  out += text;
  if (out.empty() || out.back() != '\n') out += '\n';
  std::lock_guard lock(g_lock);
  if (g_capturing) {
    g_captured.push_back({kind, level, tag ? tag : "", module ? module : "", text});
    return;
  }
  if (kind == 'T') {
    const off_t length = static_cast<off_t>(out.size());
    const uint64_t generation = g_generation.Current();
    if (g_fd >= 0 && (generation != g_seenGeneration || g_unchecked + length > kMaxTraceFileBytes / kSizeCheckShare ||
                      (g_written > 0 && g_written + length - g_continuedFrom > kMaxTraceFileBytes))) {
      g_seenGeneration = generation;  // read before the name, so a later rollover is seen
      g_unchecked = 0;
      FollowFile();
      // A file gone with its folder (the user cleared the logs) is followed
      // to the user's folder, made again.
      if (zek::LiveFileSize(g_fd) < 0 && !TraceFolder().empty()) FollowFile();
      g_written = std::max<off_t>(zek::LiveFileSize(g_fd), 0);
      if (g_written > 0 && g_written + length - g_continuedFrom > kMaxTraceFileBytes) Rollover(out.size());
    }
    if (g_fd < 0) return;
    ssize_t n = ::write(g_fd, out.data(), out.size());
    // Rollovers elsewhere between the check and the write may have removed
    // the file the line went to: it is written again to the file at the name.
    if (n > 0 && g_generation.Current() != generation && zek::LiveFileSize(g_fd) < 0) {
      FollowFile();
      n = ::write(g_fd, out.data(), out.size());
    }
    if (n > 0) {
      g_written += n;
      g_unchecked += n;
    }
    return;
  }
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

extern "C" int tr_is_traced(int level) { return level <= Level(); }

extern "C" void(tr_trace)(const char* source, int line, int level, const char* format, ...) {
  if (level > Level()) return;
  va_list args;
  va_start(args, format);
  std::string text = FormatV(format, args);
  va_end(args);
  Emit('T', source, line, level, nullptr, nullptr, text);
}

extern "C" void tr_warning(const char* source, int line, int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatV(format, args);
  va_end(args);
  Emit('W', source, line, level, nullptr, nullptr, text);
}

extern "C" void tr_error(const char* source, int line, int level, const char* tag, const char* module,
                         const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatV(format, args);
  va_end(args);
  Emit('E', source, line, level, tag, module, text);
}

extern "C" void tr_mem(const char* source, int line, int level, const void* address, int length, int kind,
                       const char* label) {
  (void)kind;
  if (level > Level()) return;
  const auto* bytes = static_cast<const unsigned char*>(address);
  if (bytes == nullptr || length < 0) length = 0;
  Emit('T', source, line, level, nullptr, nullptr,
       std::string(label ? label : "") + " (" + std::to_string(length) + " bytes)");
  static const char hex[] = "0123456789abcdef";
  for (int off = 0; off < length; off += 16) {
    char row[80];
    int n = std::snprintf(row, sizeof row, "%08x ", static_cast<unsigned>(off));
    std::string text(row, static_cast<size_t>(n));
    for (int i = off; i < off + 16 && i < length; ++i) {
      text += ' ';
      text += hex[bytes[i] >> 4];
      text += hex[bytes[i] & 15];
    }
    Emit('T', source, line, level, nullptr, nullptr, text);
  }
}

namespace zek::druvelle {

void StartCapture() {
  std::lock_guard lock(g_lock);
  g_capturing = true;
  g_captured.clear();
  StoreLevel(1 << 30);
}

std::vector<CapturedLine> TakeCapture() {
  std::lock_guard lock(g_lock);
  return std::move(g_captured);
}

void StopCapture() {
  std::lock_guard lock(g_lock);
  g_capturing = false;
  g_captured.clear();
  StoreLevel(kUnread);
}

namespace detail {
void ResetTrace() {
  std::lock_guard lock(g_lock);
  if (g_fd >= 0) ::close(g_fd);
  g_fd = -1;
  g_generation = zek::LogGeneration();
  g_linesUntilTry = 0;
  if (!g_capturing) StoreLevel(kUnread);
}
}  // namespace detail

void ResetForTesting() {
  detail::ResetTrace();
  detail::ResetConfig();
  detail::ResetDates();
}

}  // namespace zek::druvelle
