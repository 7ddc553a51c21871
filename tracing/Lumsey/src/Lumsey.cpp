#include <Lumsey/Lumsey.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <win32/clock.h>
#include <win32/env.h>
#include <win32/file.h>
#include <win32/mediafile.h>
#include <win32/sharedlog.h>
#include <win32/text.h>

namespace {

constexpr size_t kHeaderCapacity = 1024;  // header lines are cut to 1023 bytes

std::string Narrow(std::u16string_view text) { return zek::Utf16ToUtf8(text); }

// The service counts as registered per user when its ProgID key exists in the
// user's own classes.
bool RegisteredPerUser() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Classes\\Fenwith.ZekFenwith", 0, KEY_READ, &key) != ERROR_SUCCESS)
    return false;
  RegCloseKey(key);
  return true;
}

std::string ProgramFolder() {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  std::string path(buffer, size_t(n));
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return path.substr(0, slash + 1);
}

char* PutPadded(char* out, unsigned value, int width) {
  char digits[16];
  int n = 0;
  do {
    digits[n++] = char('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (int i = n; i < width; ++i) *out++ = '0';
  while (n > 0) *out++ = digits[--n];
  return out;
}

// "%02d" of a field of the time of day.
char* PutTwoDigits(char* out, unsigned value) {
  if (value >= 100) return PutPadded(out, value, 2);
  out[0] = char('0' + value / 10);
  out[1] = char('0' + value % 10);
  return out + 2;
}

const char* CategoryName(FENWITH_TRCAT category) {
  switch (category) {
    case eCatError: return "Error  ";
    case eCatWarning: return "Warning";
    case eCatEvent: return "Event  ";
    case eCatService: return "Service";
    case eCatVerbose: return "Verbose";
    default: return "Unknown";
  }
}

// UTF-8 of the NUL-terminated `in`, written to `out` as long as `room` bytes
// hold the next character; `in` is left at the first unit not converted. A
// surrogate without its partner becomes U+FFFD, as the platform's conversion has it.
//
// Runs of ASCII go eight or four units at a time from aligned blocks. Such a block may hold
// units past the terminator but never reaches into another page, so the read is
// safe though outside the text; the sanitizers are told not to look.
__attribute__((no_sanitize("address", "thread"))) size_t PutUtf8(const char16_t*& in, char* out, size_t room) {
  using Word = uint64_t __attribute__((may_alias));
  constexpr uint64_t kNonAscii = 0xFF80FF80FF80FF80ULL, kOnes = 0x0001000100010001ULL,
                     kHighs = 0x8000800080008000ULL;
  const char16_t* p = in;
  char* o = out;
  char* const end = out + room;
  for (;;) {
#if defined(__SSE2__)
    if ((reinterpret_cast<uintptr_t>(p) & 15) == 0) {
      const __m128i high = _mm_set1_epi16(short(0xFF80)), zero = _mm_setzero_si128();
      while (end - o >= 16) {
        const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i ascii = _mm_cmpeq_epi16(_mm_and_si128(v, high), zero);
        if (_mm_movemask_epi8(_mm_andnot_si128(_mm_cmpeq_epi16(v, zero), ascii)) != 0xFFFF) break;
        _mm_storel_epi64(reinterpret_cast<__m128i*>(o), _mm_packus_epi16(v, v));
        o += 8;
        p += 8;
      }
    }
#endif
    if ((reinterpret_cast<uintptr_t>(p) & 7) == 0 && end - o >= 8) {
      const uint64_t w = *reinterpret_cast<const Word*>(p);
      // Every unit below 0x80 and none of them zero.
      if (!(w & kNonAscii) && !((w - kOnes) & ~w & kHighs)) {
        o[0] = char(w);
        o[1] = char(w >> 16);
        o[2] = char(w >> 32);
        o[3] = char(w >> 48);
        o += 4;
        p += 4;
        continue;
      }
    }
    const char32_t c = *p;
    if (c == 0) break;
    if (end - o < 4) break;
    if (c < 0x80) {
      *o++ = char(c);
      ++p;
      continue;
    }
    if (c < 0x800) {
      *o++ = char(0xC0 | (c >> 6));
      *o++ = char(0x80 | (c & 0x3F));
      ++p;
      continue;
    }
    char32_t code = c;
    ++p;
    if (c >= 0xD800 && c <= 0xDFFF) {
      if (c <= 0xDBFF && *p >= 0xDC00 && *p <= 0xDFFF) {
        code = 0x10000 + ((c - 0xD800) << 10) + (char32_t(*p) - 0xDC00);
        ++p;
      } else {
        code = 0xFFFD;
      }
    }
    if (code >= 0x10000) {
      *o++ = char(0xF0 | (code >> 18));
      *o++ = char(0x80 | ((code >> 12) & 0x3F));
    } else {
      *o++ = char(0xE0 | (code >> 12));
    }
    *o++ = char(0x80 | ((code >> 6) & 0x3F));
    *o++ = char(0x80 | (code & 0x3F));
  }
  in = p;
  return size_t(o - out);
}

// A name from a caller is one component of the log folder: the log, its lock
// and its backups never leave it.
bool IsOneComponent(const std::u16string& name) {
  return !name.empty() && name != u"." && name != u".." && name.find(u'/') == std::u16string::npos &&
         name.find(u'\0') == std::u16string::npos;
}

// Told once per process on stderr: the trace files have no other channel.
void SayOnce(std::atomic<bool>& said, const std::string& text) {
  if (!said.exchange(true)) std::fprintf(stderr, "%s\n", text.c_str());
}

std::atomic<bool> g_saidShared{false}, g_saidForeign{false};

// A log folder another user may write to (or owns) lets that user plant files
// at the log's names: the writer then refuses them, and says why once.
void SayIfShared(const std::string& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0 && (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH))))
    SayOnce(g_saidShared, "Trace folder " + folder +
                              " is not private: other users may write to it, and a trace file of theirs is not used.");
}

std::string FormatHeader(const char* format, ...) {
  char buffer[kHeaderCapacity];
  va_list args;
  va_start(args, format);
  zek::FormatV(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

}  // namespace

CLumsey::CLumsey(const WCHAR* sourceName, int& openNow)
    : m_nFieldMask(kDefaultFieldMask),
      m_nMaxFileSize(kDefaultMaxFileSize),
      m_bAppendToFile(0),
      m_bShouldFlushLog(1),
      m_nMaxBackupFiles(kDefaultMaxBackupFiles),
      m_bstrSourceName(nullptr),
      m_hFile(-1),
      m_nBytesWritten(0) {
  if (sourceName && *sourceName) {
    m_bstrSourceName = SysAllocString(sourceName);
    BuildFullTraceFilePath(std::u16string(sourceName), u".log", m_sFullPath);
  }
  if (openNow && !OpenFile(m_sFullPath.c_str(), 0)) openNow = 0;
}

CLumsey::~CLumsey() {
  SysFreeString(m_bstrSourceName);
  CloseFile();
}

void CLumsey::CloseFile() {
  if (m_hFile >= 0) ::close(m_hFile);
  m_hFile = -1;
}

void CLumsey::BuildFullTraceFilePath(const std::u16string& name, const std::u16string& extension,
                                     std::u16string& path) {
  // Without a path there is no file: every line is refused.
  m_bFolderPending = false;
  if (!IsOneComponent(name)) return;
  std::string folder;
  const std::string logPath = zek::GetEnvironmentString("ZEK_LOG_PATH").value_or("");
  if (!logPath.empty() && !RegisteredPerUser()) {
    // The administrator's folder is taken as it is and not created; a relative
    // one would depend on where the process runs, and is refused.
    if (logPath.front() != '/') return;
    folder = logPath;
    if (folder.back() != '/') folder += '/';
    SayIfShared(folder);
  } else if (std::string logs = zek::PerUserLogFolder(); !logs.empty()) {
    // The user's state folder on disk stands for the temporary folder: backups of
    // every source add up to hundreds of megabytes and must outlive the session,
    // which a memory folder removed at logout would not hold.
    folder = logs;
  } else if (std::string program = ProgramFolder();
             !program.empty() && zek::EnsurePrivateFolder(program + "logs") == 0) {
    // Only a folder of the user's own (not a link to elsewhere: checked
    // without the slash, which would follow it).
    folder = program + "logs/";
  }
  if (folder.empty()) {
    // The user's folder could not be had just now (a full disc at the user's
    // first start, no descriptor left): chosen again with the next try of the
    // open, never a name relative to wherever the process runs.
    m_bFolderPending = true;
    return;
  }
  path += zek::Utf8ToUtf16(folder);
  path += name;
  path += extension;
}

std::string CLumsey::BackupPath(int number) const {
  // name.log -> name.bk<n>; the backups do not keep ".log".
  std::string path = Narrow(m_sFullPath);
  if (path.size() >= 4) path.resize(path.size() - 4);
  path += ".bk";
  path += std::to_string(number);
  return path;
}

bool CLumsey::BackupNumbers(std::vector<int>& numbers, bool* foreign) const {
  numbers.clear();
  // Without a log there are no backups, and no folder to list.
  if (m_sFullPath.empty()) return false;
  std::string prefix = BackupPath(0);
  prefix.pop_back();  // folder/name.bk
  size_t slash = prefix.rfind('/');
  std::string folder = slash == std::string::npos ? "." : prefix.substr(0, slash + 1);
  std::string namePrefix = slash == std::string::npos ? prefix : prefix.substr(slash + 1);
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return false;
  bool whole = true;
  for (;;) {
    // readdir ends the listing with NULL both at its end and on an error.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      whole = errno == 0;
      break;
    }
    // Only <name>.bk<digits> is a backup: "App.bk3.gz" or "App.bkup" are someone else's.
    if (std::strncmp(entry->d_name, namePrefix.c_str(), namePrefix.size()) != 0) continue;
    const char* digits = entry->d_name + namePrefix.size();
    const size_t length = std::strlen(digits);
    if (length == 0 || length > 9 || digits[0] == '0' || std::strspn(digits, "0123456789") != length) continue;
    struct stat st {};
    if (foreign && ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_uid != ::geteuid())
      *foreign = true;
    numbers.push_back(std::atoi(digits));
  }
  ::closedir(dir);
  std::sort(numbers.begin(), numbers.end());
  return whole;
}

int CLumsey::RenameBackupFiles() {
  // Makes room for backup 1 by the numbers present (gaps and strays included):
  // those that would pass the maximum go, the others move up by one, highest first.
  // A listing cut short may have missed a backup that a rename would replace:
  // then nothing moves, and the log is continued until the next try.
  std::vector<int> numbers;
  if (!BackupNumbers(numbers)) return 0;
  for (auto n = numbers.rbegin(); n != numbers.rend(); ++n) {
    if (*n >= m_nMaxBackupFiles) {
      if (::unlink(BackupPath(*n).c_str()) != 0 && errno != ENOENT) return 0;
    } else if (::rename(BackupPath(*n).c_str(), BackupPath(*n + 1).c_str()) != 0 && errno != ENOENT) {
      return 0;
    }
  }
  return 1;
}

int CLumsey::RemoveExtraBackupFiles() {
  if (m_sFullPath.empty()) return 0;
  zek::LogRolloverLock lock(Narrow(m_sFullPath));
  // A cut listing removes nothing, nor does a folder holding another user's backups.
  std::vector<int> numbers;
  bool foreign = false;
  if (!BackupNumbers(numbers, &foreign) || foreign) return 0;
  bool removed = false;
  for (int n : numbers)
    if (n > m_nMaxBackupFiles && ::unlink(BackupPath(n).c_str()) == 0) removed = true;
  if (removed) lock.Moved();
  return 1;
}

int CLumsey::OpenFile(const WCHAR* path, int rollover) {
  if (!m_bAppendToFile || rollover) {
    // Other processes may write this log too: it is rolled over by one at a time.
    zek::LogRolloverLock lock(Narrow(m_sFullPath));
    return OpenFileLocked(path, rollover, lock.held() ? &lock : nullptr);
  }
  return OpenFileLocked(path, rollover, nullptr);
}

int CLumsey::OpenLog(const std::string& path) {
  if (path.empty()) return -1;
  // A FIFO or a device at the name is refused, never waited on.
  const int fd = zek::OpenRegularFileForWriting(path, O_CREAT | O_APPEND, 0600);
  if (fd < 0) return -1;
  // In a folder others may write to, the name may hold another user's file
  // (planted to read the lines), or a link to one: its lines are not theirs.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || st.st_nlink > 1) {
    ::close(fd);
    SayOnce(g_saidForeign, "Trace file " + path + " is not used: the file at its name is not this user's own.");
    return -1;
  }
  return fd;
}

bool CLumsey::LogNamesAreOwn() {
  const std::string log = Narrow(m_sFullPath);
  if (log.empty()) return true;
  const uid_t me = ::geteuid();
  struct stat st {};
  bool foreign = (::lstat((log + ".lock").c_str(), &st) == 0 && st.st_uid != me) ||
                 (::lstat(log.c_str(), &st) == 0 && st.st_uid != me);
  std::vector<int> numbers;
  if (!foreign) BackupNumbers(numbers, &foreign);
  if (foreign)
    SayOnce(g_saidForeign, "Trace file " + log +
                               " is not used: another user's file is at its name, its lock's or a backup's.");
  return !foreign;
}

void CLumsey::AdoptFile(int fd) {
  // A cut line is ended only in the file that holds it.
  struct stat was {}, now {};
  if (m_bLineCut && (m_hFile < 0 || ::fstat(m_hFile, &was) != 0 || ::fstat(fd, &now) != 0 ||
                     was.st_dev != now.st_dev || was.st_ino != now.st_ino))
    m_bLineCut = false;
  CloseFile();
  m_hFile = fd;
  m_bReopen = false;
  m_nBytesWritten = std::max<off_t>(zek::LiveFileSize(fd), 0);
  m_nUncheckedBytes = 0;
  m_nContinuedFrom = 0;
}

void CLumsey::Refuse() {
  CloseFile();
  m_bReopen = true;
  m_nReopenAt = zek::CurrentClock().NowNs() + kReopenIntervalMs * 1000000ULL;
  m_nBytesWritten = 0;
}

bool CLumsey::Reopen() {
  const uint64_t now = zek::CurrentClock().NowNs();
  if (now < m_nReopenAt) return false;
  m_nReopenAt = now + kReopenIntervalMs * 1000000ULL;
  // The folder is chosen again: one that could not be had before may be
  // there now, and the user's own is made again if it was removed.
  if (m_bstrSourceName) {
    std::u16string path;
    BuildFullTraceFilePath(std::u16string(m_bstrSourceName), u".log", path);
    if (!path.empty()) m_sFullPath = std::move(path);
  }
  if (m_sFullPath.empty()) return false;
  const std::string native = Narrow(m_sFullPath);
  if (!LogNamesAreOwn()) return false;
  // Only opened, appending: a rollover here would shift the backups again at
  // every try.
  zek::LogGeneration generation(native);
  const uint64_t seen = generation.Current();  // before the open, so a later rollover is seen
  const int fd = OpenLog(native);
  if (fd < 0) return false;
  m_Generation = std::move(generation);
  m_nGeneration = seen;
  AdoptFile(fd);
  WriteOpenHeader(native);
  return true;
}

int CLumsey::OpenFileLocked(const WCHAR* path, int rollover, zek::LogRolloverLock* lock) {
  std::string native = Narrow(zek::WideView(path));
  const bool locked = lock != nullptr;
  // Nothing of another user's is moved or continued: while one of the log's
  // names holds their file, the log is refused (lines are counted as lost).
  if (!LogNamesAreOwn()) {
    Refuse();
    return 0;
  }
  // The shared count is mapped with each open (the log's name may have
  // changed) and read before the file is: a rollover after this is seen.
  m_Generation = zek::LogGeneration(Narrow(m_sFullPath));
  const std::string current = Narrow(m_sFullPath);
  // Every open appends, so another process's lines are never written over, and
  // none truncates: under the lock the name is free once the log has moved to
  // backup 1, and a log that could not move is continued.
  const bool rollingOver = !m_bAppendToFile || rollover;
  bool moved = false;
  if (rollingOver) {
    const bool shifted = locked && RenameBackupFiles() != 0;
    struct stat st {};
    // Backup 1 is never replaced: after a failed shift the current file is
    // continued rather than a backup lost.
    const bool roomForIt = shifted && ::lstat(BackupPath(1).c_str(), &st) != 0 && errno == ENOENT;
    moved = !current.empty() && roomForIt && ::rename(current.c_str(), BackupPath(1).c_str()) == 0;
    if (locked) lock->Moved();
  }
  m_nGeneration = m_Generation.Current();
  const int fd = OpenLog(native);
  if (fd < 0) {
    // A failed open (no inode or descriptor left) is not the end of tracing:
    // the file written so far stays open, under its backup's name now, and
    // takes the lines until the log's name can be opened again.
    m_bReopen = !native.empty() || m_bFolderPending;
    m_nReopenAt = zek::CurrentClock().NowNs() + kReopenIntervalMs * 1000000ULL;
    if (m_hFile >= 0) {
      // Rolled over again only after another full size.
      m_nBytesWritten = std::max<off_t>(zek::LiveFileSize(m_hFile), 0);
      m_nContinuedFrom = m_nBytesWritten;
      m_nUncheckedBytes = 0;
    } else {
      m_nBytesWritten = 0;
    }
    return 0;
  }
  // A log left in place is rolled over again only after another full size.
  const bool continued = rollingOver && !moved && !current.empty() && zek::LiveFileSize(fd) > 0;
  AdoptFile(fd);
  if (continued) m_nContinuedFrom = m_nBytesWritten;
  return WriteOpenHeader(native);
}

int CLumsey::WriteOpenHeader(const std::string& native) {
  SYSTEMTIME now;
  GetLocalTime(&now);
  std::string header;
  if (m_bAppendToFile) {
    header = "\r\n" + FormatHeader("*** Open Trace File %s with Append option, at date\\time: %d\\%d\\%d %d:%d:%d.\r\n",
                                   native.c_str(), now.wDay, now.wMonth, now.wYear, now.wHour, now.wMinute,
                                   now.wSecond);
    if (header.size() > kHeaderCapacity - 1) header.resize(kHeaderCapacity - 1);
  } else {
    header = FormatHeader("*** Open Trace File %s without Append option, at date\\time: %d\\%d\\%d %d:%d:%d.\r\n",
                          native.c_str(), now.wDay, now.wMonth, now.wYear, now.wHour, now.wMinute, now.wSecond);
  }
  return WriteMessageToFile(header.c_str());
}

void CLumsey::WriteLostLine() {
  if (m_nLost == 0) return;
  SYSTEMTIME now;
  GetLocalTime(&now);
  const std::string line = "*** " + std::to_string(m_nLost) +
                           FormatHeader(" trace lines lost: the trace file could not be written, at date\\time: "
                                        "%d\\%d\\%d %d:%d:%d.\r\n",
                                        now.wDay, now.wMonth, now.wYear, now.wHour, now.wMinute, now.wSecond);
  if (WriteMessageToFile(line.c_str())) m_nLost = 0;
}

bool CLumsey::FollowLog() {
  const std::string current = Narrow(m_sFullPath);
  if (zek::IsFileAtPath(m_hFile, current)) return true;
  // No lock is needed to follow: nothing is moved, and an open that appends
  // and never truncates harms no other writer. The lock beside the new file
  // may be a new one too (the folder removed and made again): its count is
  // the one the other writers move from now on, read before the open.
  zek::LogGeneration generation(current);
  const uint64_t seen = generation.Current();
  const int fd = OpenLog(current);
  if (fd < 0) return zek::LiveFileSize(m_hFile) >= 0;  // the old file, while it is still there
  m_Generation = std::move(generation);
  m_nGeneration = seen;
  AdoptFile(fd);
  return true;
}

int CLumsey::RollOver(size_t length) {
  zek::LogRolloverLock lock(Narrow(m_sFullPath));
  // Another process may have rolled the log over meanwhile: the new log is
  // followed, and rolled over only when it has no room either.
  if (!FollowLog()) return 0;
  const off_t size = zek::LiveFileSize(m_hFile);
  m_nBytesWritten = std::max<off_t>(size, 0);
  if (size >= 0 && (long long)m_nMaxFileSize >= (long long)size + (long long)length - m_nContinuedFrom) return 1;
  if (!lock.held()) {
    // A lock of another user's is never waited for again: a log that can
    // never roll over would grow without bound.
    if (!LogNamesAreOwn()) {
      Refuse();
      return 0;
    }
    // Not rolled over without the lock: the file is continued and tried again
    // after another full size.
    m_nContinuedFrom = m_nBytesWritten;
    return 1;
  }
  // When the new log cannot be opened, the line goes to the file kept open.
  if (!OpenFileLocked(m_sFullPath.c_str(), 1, &lock)) return m_hFile >= 0;
  SYSTEMTIME now;
  GetLocalTime(&now);
  std::string header = FormatHeader(
      "*** Previous file exceeded maximum allowed size. File Rollover, at date\\time: %d\\%d\\%d %d:%d:%d.\r\n",
      now.wDay, now.wMonth, now.wYear, now.wHour, now.wMinute, now.wSecond);
  WriteMessageToFile(header.c_str());
  return 1;
}

int CLumsey::WriteBytes(const char* bytes, size_t length) {
  if (m_hFile < 0) return 0;
  if (m_bLineCut) {
    // The line a full disc cut short is ended first, so this one is not
    // glued onto its tail.
    if (::write(m_hFile, "\r\n", 2) != 2) return 0;
    m_bLineCut = false;
    m_nBytesWritten += 2;
  }
  size_t done = 0;
  while (done < length) {
    ssize_t n = ::write(m_hFile, bytes + done, length - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Keep the count in step with what did reach the file.
      m_nBytesWritten += (long long)done;
      m_bLineCut = done > 0;
      return 0;
    }
    done += size_t(n);
  }
  m_nBytesWritten += (long long)length;
  m_nUncheckedBytes += (long long)length;
  return 1;
}

int CLumsey::WriteMessageToFile(const char* line) { return WriteBytes(line, std::strlen(line)); }

size_t CLumsey::PutColumns(char* out, const SYSTEMTIME* time, const DWORD* threadId) const {
  char* o = out;
  if ((m_nFieldMask & kFieldTime) && time) {
    o = PutTwoDigits(o, time->wHour);
    *o++ = ':';
    o = PutTwoDigits(o, time->wMinute);
    *o++ = ':';
    o = PutTwoDigits(o, time->wSecond);
    *o++ = ':';
    if (time->wMilliseconds < 1000) {
      const unsigned ms = time->wMilliseconds;
      o[0] = char('0' + ms / 100);
      o[1] = char('0' + ms / 10 % 10);
      o[2] = char('0' + ms % 10);
      o += 3;
    } else {
      o = PutPadded(o, time->wMilliseconds, 3);
    }
  } else {
    std::memset(o, ' ', 12);
    o += 12;
  }
  std::memcpy(o, " | ", 3);
  o += 3;
  if ((m_nFieldMask & kFieldThreadId) && threadId) {
    // "%4d": right-aligned in four places, signed; a wider number takes its room.
    const int id = int(*threadId);
    char digits[12];
    char* d = digits;
    if (id < 0) *d++ = '-';
    d = PutPadded(d, id < 0 ? 0u - unsigned(id) : unsigned(id), 1);
    const size_t len = size_t(d - digits);
    if (len < 4) {
      std::memset(o, ' ', 4 - len);
      o += 4 - len;
    }
    std::memcpy(o, digits, len);
    o += len;
  } else {
    std::memset(o, ' ', 4);
    o += 4;
  }
  std::memcpy(o, " | ", 3);
  return size_t(o + 3 - out);
}

void CLumsey::StringFromTraceCat(FENWITH_TRCAT category, std::string& text) { text += CategoryName(category); }

void CLumsey::GenerateTraceMsgHeader(SYSTEMTIME* time, DWORD*, DWORD* threadId, GUID*, std::string& text) {
  char columns[kColumnsCapacity];
  text.append(columns, PutColumns(columns, time, threadId));
}

int CLumsey::Trace(const WCHAR*, SYSTEMTIME* time, DWORD*, DWORD* threadId, GUID*, FENWITH_TRCAT category,
                   const WCHAR* message) {
  // A log that could not be opened is tried again; until then its lines are counted.
  if (m_bReopen) Reopen();
  if (m_hFile < 0) {
    if (m_bReopen) ++m_nLost;
    return 0;
  }
  // The line is built in a buffer on the stack; only a message too long for it
  // moves to the heap (the reused m_sLine), so a line never waits for an allocation.
  char buffer[kLineCapacity];
  size_t n = PutColumns(buffer, time, threadId);
  std::memcpy(buffer + n, (m_nFieldMask & kFieldCategory) ? CategoryName(category) : "       ", 7);
  n += 7;
  std::memcpy(buffer + n, " | ", 3);
  n += 3;
  const char16_t* rest = message;
  if (rest) n += PutUtf8(rest, buffer + n, kLineCapacity - 2 - n);
  const char* line = buffer;
  if (rest && *rest) {
    m_sLine.assign(buffer, n);
    const size_t left = zek::WideView(rest).size();
    m_sLine.resize(n + left * 3 + 4 + 2);  // 3 bytes a unit at most; 4 to spare for the last one
    n += PutUtf8(rest, m_sLine.data() + n, left * 3 + 4);
    line = m_sLine.data();
  }
  char* end = const_cast<char*>(line) + n;
  end[0] = '\r';
  end[1] = '\n';
  n += 2;

  // The count is exact while this process writes the file alone. Others may
  // write it too, or move it away: its real size and name are read again when
  // the count says the line would pass the maximum, after every
  // 1/kSizeCheckShare of the maximum written here (so a shared file passes
  // its maximum by that much per writer at most), and whenever another
  // writer has rolled the log over since (the shared count has moved), so a
  // quiet writer never writes into a file moved away or pruned.
  const uint64_t generation = m_Generation.Current();
  const long long after = m_nBytesWritten + (long long)n;
  if (generation != m_nGeneration || m_nUncheckedBytes + (long long)n > m_nMaxFileSize / kSizeCheckShare ||
      static_cast<long long>(m_nMaxFileSize) < after - m_nContinuedFrom) {
    m_nGeneration = generation;  // read before the name, so a later rollover is seen
    m_nUncheckedBytes = 0;
    bool room = FollowLog();
    if (room) {
      const off_t size = zek::LiveFileSize(m_hFile);
      if (size >= 0) m_nBytesWritten = size;
      if (size < 0 || static_cast<long long>(m_nMaxFileSize) < m_nBytesWritten + (long long)n - m_nContinuedFrom)
        room = RollOver(n) != 0;
    }
    if (!room) {
      // The file is gone and the log's name cannot be opened (its folder
      // removed, say): no line is written into the removed file; the log is
      // tried again, its folder chosen and made again, once a second.
      if (m_hFile >= 0 && zek::LiveFileSize(m_hFile) < 0) Refuse();
      ++m_nLost;
      return 0;
    }
  }
  WriteLostLine();
  if (!WriteBytes(line, n)) {
    ++m_nLost;
    return 0;
  }
  // A writer stopped between the check and the write may have written into a
  // file that rollovers meanwhile removed: the line is written again to the log.
  if (m_Generation.Current() != generation && zek::LiveFileSize(m_hFile) < 0) {
    const bool followed = FollowLog();
    if (!followed || !WriteBytes(line, n)) {
      if (!followed) Refuse();
      ++m_nLost;
      return 0;
    }
  }
  return 1;
}

TRACEFILE_CONFIG CLumsey::CheckedConfig(const TRACEFILE_CONFIG& config) {
  TRACEFILE_CONFIG checked = config;
  // A size below 1 would roll the log over at every line, and a number of
  // backups below 1 would remove every backup at once: both take the default.
  if (checked.m_nMaxFileSize <= 0) checked.m_nMaxFileSize = kDefaultMaxFileSize;
  if (checked.m_nMaxBackupFiles <= 0 || checked.m_nMaxBackupFiles > kDefaultMaxBackupFiles)
    checked.m_nMaxBackupFiles = kDefaultMaxBackupFiles;
  return checked;
}

int CLumsey::SetTraceFileConfiguration(const int& fieldMask, WCHAR* sourceName, const TRACEFILE_CONFIG& config) {
  const TRACEFILE_CONFIG checked = CheckedConfig(config);
  m_nMaxFileSize = checked.m_nMaxFileSize;
  m_bAppendToFile = checked.m_bAppendToFile;
  m_bShouldFlushLog = checked.m_bShouldFlushLog;
  m_nMaxBackupFiles = checked.m_nMaxBackupFiles;
  m_nFieldMask = fieldMask == 0 ? kDefaultFieldMask : fieldMask;

  int result = 1;
  if (m_hFile < 0 && m_bReopen && sourceName && m_bstrSourceName &&
      std::u16string_view(sourceName) == std::u16string_view(m_bstrSourceName)) {
    // The start under this name has shifted the backups already and could
    // not open its log: tried again now, only opened, as on a later line.
    m_nReopenAt = 0;
    result = Reopen() ? 1 : 0;
  } else if (m_hFile < 0) {
    if (!sourceName || !*sourceName) return 0;
    BSTR copy = SysAllocString(sourceName);
    SysFreeString(m_bstrSourceName);
    m_bstrSourceName = copy;
    m_sFullPath.clear();
    BuildFullTraceFilePath(std::u16string(sourceName), u".log", m_sFullPath);
    result = OpenFile(m_sFullPath.c_str(), 0);
  }
  RemoveExtraBackupFiles();
  return result;
}

void CLumsey::GetTraceFileConfiguration(int& fieldMask, WCHAR*& sourceName, TRACEFILE_CONFIG& config) {
  fieldMask = m_nFieldMask;
  sourceName = m_bstrSourceName ? SysAllocString(m_bstrSourceName) : nullptr;
  config.m_nMaxFileSize = m_nMaxFileSize;
  config.m_bAppendToFile = m_bAppendToFile;
  config.m_bShouldFlushLog = m_bShouldFlushLog;
  config.m_nMaxBackupFiles = m_nMaxBackupFiles;
}
