#include <Lumsey/Lumsey.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <win32/env.h>
#include <win32/file.h>
#include <win32/mediafile.h>
#include <win32/readdir.h>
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
  std::string folder;
  const std::string logPath = zek::GetEnvironmentString("ZEK_LOG_PATH").value_or("");
  if (!logPath.empty() && !RegisteredPerUser()) {
    // The administrator's folder is taken as it is and not created.
    folder = logPath;
    if (folder.back() != '/') folder += '/';
  } else if (std::string logs = zek::PerUserLogFolder(); !logs.empty()) {
    // The user's state folder on disk stands for the temporary folder: backups of
    // every source add up to hundreds of megabytes and must outlive the session,
    // which a memory folder removed at logout would not hold.
    folder = logs;
  } else if (std::string program = ProgramFolder(); !program.empty()) {
    folder = program + "logs/";
    zek::EnsurePrivateFolder(folder);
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

std::optional<std::vector<int>> CLumsey::BackupNumbers() const {
  std::string prefix = BackupPath(0);
  prefix.pop_back();  // folder/name.bk
  size_t slash = prefix.rfind('/');
  std::string folder = slash == std::string::npos ? "." : prefix.substr(0, slash + 1);
  std::string namePrefix = slash == std::string::npos ? prefix : prefix.substr(slash + 1);
  std::vector<int> numbers;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return numbers;
  int error = 0;
  while (dirent* entry = zek::ReadFolderEntry(dir, error)) {
    // Only <name>.bk<digits> is a backup: "App.bk3.gz" or "App.bkup" are someone else's.
    if (std::strncmp(entry->d_name, namePrefix.c_str(), namePrefix.size()) != 0) continue;
    const char* digits = entry->d_name + namePrefix.size();
    const size_t length = std::strlen(digits);
    if (length == 0 || length > 9 || digits[0] == '0' || std::strspn(digits, "0123456789") != length) continue;
    numbers.push_back(std::atoi(digits));
  }
  ::closedir(dir);
  // A listing cut part-way would hide backups the moves below would replace.
  if (error != 0) return std::nullopt;
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

int CLumsey::RenameBackupFiles() {
  // Makes room for backup 1 by the numbers present (gaps and strays included):
  // those that would pass the maximum go, the others move up by one, highest first.
  const std::optional<std::vector<int>> numbers = BackupNumbers();
  if (!numbers) return 0;
  for (auto n = numbers->rbegin(); n != numbers->rend(); ++n) {
    if (*n >= m_nMaxBackupFiles) {
      if (::unlink(BackupPath(*n).c_str()) != 0 && errno != ENOENT) return 0;
    } else if (::rename(BackupPath(*n).c_str(), BackupPath(*n + 1).c_str()) != 0 && errno != ENOENT) {
      return 0;
    }
  }
  return 1;
}

int CLumsey::RemoveExtraBackupFiles() {
  zek::LogRolloverLock lock(Narrow(m_sFullPath));
  bool removed = false;
  for (int n : BackupNumbers().value_or(std::vector<int>()))
    if (n > m_nMaxBackupFiles && ::unlink(BackupPath(n).c_str()) == 0) removed = true;
  if (removed) lock.Moved();
  return 1;
}

namespace {

int ClampToInt(long long value) { return value <= 0 ? 0 : value > INT_MAX ? INT_MAX : int(value); }

}  // namespace

int CLumsey::OpenFile(const WCHAR* path, int rollover) {
  if (!m_bAppendToFile || rollover) {
    // Other processes may write this log too: it is rolled over by one at a time.
    zek::LogRolloverLock lock(Narrow(m_sFullPath));
    return OpenFileLocked(path, rollover, lock.held() ? &lock : nullptr);
  }
  return OpenFileLocked(path, rollover, nullptr);
}

int CLumsey::OpenFileLocked(const WCHAR* path, int rollover, zek::LogRolloverLock* lock) {
  std::string native = Narrow(zek::WideView(path));
  const bool locked = lock != nullptr;
  // The shared count is mapped with each open (the log's name may have
  // changed) and read before the file is: a rollover after this is seen.
  m_Generation = zek::LogGeneration(Narrow(m_sFullPath));
  int fd;
  // The log's name may hold a FIFO or a device: it is refused, never waited on.
  // Every open appends, so another process's lines are never written over, and
  // none truncates: under the lock the name is free once the log has moved to
  // backup 1, and a log that could not move is continued.
  if (!m_bAppendToFile || rollover) {
    m_nBytesWritten = 0;
    const bool shifted = locked && RenameBackupFiles() != 0;
    CloseFile();
    std::string current = Narrow(m_sFullPath);
    struct stat st {};
    // Backup 1 is never replaced: after a failed shift the current file is
    // continued rather than a backup lost.
    const bool roomForIt = shifted && ::lstat(BackupPath(1).c_str(), &st) != 0 && errno == ENOENT;
    const bool moved = !current.empty() && roomForIt && ::rename(current.c_str(), BackupPath(1).c_str()) == 0;
    if (locked) lock->Moved();
    m_nGeneration = m_Generation.Current();
    fd = native.empty() ? -1 : zek::OpenRegularFileForWriting(native, O_CREAT | O_APPEND, 0600);
    // A log left in place is rolled over again only after another full size.
    m_nContinuedFrom = 0;
    if (fd >= 0 && !moved && !current.empty() && ::lstat(current.c_str(), &st) == 0 && st.st_size > 0)
      m_nContinuedFrom = std::max<off_t>(zek::LiveFileSize(fd), 0);
  } else {
    CloseFile();
    m_nGeneration = m_Generation.Current();
    fd = native.empty() ? -1 : zek::OpenRegularFileForWriting(native, O_CREAT | O_APPEND, 0600);
    m_nContinuedFrom = 0;
  }
  if (fd < 0) {
    m_nBytesWritten = 0;
    return 0;
  }
  m_hFile = fd;
  m_nBytesWritten = ClampToInt(zek::LiveFileSize(fd));
  m_nUncheckedBytes = 0;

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

bool CLumsey::FollowLog() {
  const std::string current = Narrow(m_sFullPath);
  if (zek::IsFileAtPath(m_hFile, current)) return true;
  // No lock is needed to follow: nothing is moved, and an open that appends
  // and never truncates harms no other writer.
  const int fd = zek::OpenRegularFileForWriting(current, O_CREAT | O_APPEND, 0600);
  if (fd < 0) return zek::LiveFileSize(m_hFile) >= 0;  // the old file, while it is still there
  CloseFile();
  m_hFile = fd;
  m_nContinuedFrom = 0;
  return true;
}

int CLumsey::RollOver(size_t length) {
  zek::LogRolloverLock lock(Narrow(m_sFullPath));
  // Another process may have rolled the log over meanwhile: the new log is
  // followed, and rolled over only when it has no room either.
  if (!FollowLog()) return 0;
  const off_t size = zek::LiveFileSize(m_hFile);
  m_nBytesWritten = ClampToInt(size);
  if (size >= 0 && (long long)m_nMaxFileSize >= (long long)size + (long long)length - m_nContinuedFrom) return 1;
  if (!lock.held()) {
    // Not rolled over without the lock: the file is continued and tried again
    // after another full size.
    m_nContinuedFrom = m_nBytesWritten;
    return 1;
  }
  if (!OpenFileLocked(m_sFullPath.c_str(), 1, &lock)) return 0;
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
  size_t done = 0;
  while (done < length) {
    ssize_t n = ::write(m_hFile, bytes + done, length - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Keep the count in step with what did reach the file.
      m_nBytesWritten += int(done);
      return 0;
    }
    done += size_t(n);
  }
  m_nBytesWritten += int(length);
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
  if (m_hFile < 0) return 0;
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
  const long long after = static_cast<long long>(m_nBytesWritten) + (long long)n;
  if (generation != m_nGeneration || m_nUncheckedBytes + (long long)n > m_nMaxFileSize / kSizeCheckShare ||
      static_cast<long long>(m_nMaxFileSize) < after - m_nContinuedFrom) {
    m_nGeneration = generation;  // read before the name, so a later rollover is seen
    m_nUncheckedBytes = 0;
    if (!FollowLog()) return 0;
    const off_t size = zek::LiveFileSize(m_hFile);
    if (size >= 0) m_nBytesWritten = ClampToInt(size);
    if (size < 0 || static_cast<long long>(m_nMaxFileSize) <
                        static_cast<long long>(m_nBytesWritten) + (long long)n - m_nContinuedFrom) {
      if (!RollOver(n)) return 0;
    }
  }
  if (!WriteBytes(line, n)) return 0;
  // A writer stopped between the check and the write may have written into a
  // file that rollovers meanwhile removed: the line is written again to the log.
  if (m_Generation.Current() != generation && zek::LiveFileSize(m_hFile) < 0) {
    if (!FollowLog()) return 0;
    return WriteBytes(line, n);
  }
  return 1;
}

int CLumsey::SetTraceFileConfiguration(const int& fieldMask, WCHAR* sourceName, const TRACEFILE_CONFIG& config) {
  m_nMaxFileSize = config.m_nMaxFileSize == 0 ? kDefaultMaxFileSize : config.m_nMaxFileSize;
  m_bAppendToFile = config.m_bAppendToFile;
  m_bShouldFlushLog = config.m_bShouldFlushLog;
  m_nMaxBackupFiles = config.m_nMaxBackupFiles == 0 || config.m_nMaxBackupFiles > kDefaultMaxBackupFiles
                          ? kDefaultMaxBackupFiles
                          : config.m_nMaxBackupFiles;
  m_nFieldMask = fieldMask == 0 ? kDefaultFieldMask : fieldMask;

  int result = 1;
  if (m_hFile < 0) {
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
