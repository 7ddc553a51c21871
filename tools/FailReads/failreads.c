// Makes reads of one folder fail now and then, in a program started with
// LD_PRELOAD naming this library:
//   ZEK_FAIL_READS_UNDER   the folder (an absolute path): opens for reading,
//                          reads and listings of what lies under it may fail
//   ZEK_FAIL_READS_RATE    the chance of each such call failing (0.02: 2%)
//   ZEK_FAIL_READS_SWITCH  optional: a file; failures happen only while it
//                          exists (looked at every 100 ms), so a test turns
//                          them on and off while the program runs
//   ZEK_FAIL_READS_CALLS   optional: which calls may fail, any of "open"
//                          (open, openat), "read" (read, pread) and "list"
//                          (opendir, readdir), separated by commas; all
//                          three when unset; "look" (lstat, stat, realpath
//                          failing with EIO) only when named
//   ZEK_FAIL_READS_WAIT_MS optional: a call that fails first waits this long,
//                          as a drive retrying a bad sector does
//   ZEK_FAIL_READS_COUNTS  optional: a folder; the process keeps
//                          "<opens> <reads> <listings> <looks>\n" (the calls it
//                          failed, 20 digits each)
//                          in a file named by its process id there
// open, open64, openat, openat64 and opendir fail with EIO or EMFILE; read,
// pread and readdir on what such an open gave fail with EIO (a listing cut
// short); so do readv and preadv (and preadv2). Opens for writing are left alone. A
// descriptor is followed from its open to its close, and into its copies (dup,
// dup2, dup3, fcntl's F_DUPFD and F_DUPFD_CLOEXEC).
//
// Every real function is resolved in the constructor, before the program
// starts threads; the calls themselves never allocate and never take a lock
// (a preload that does deadlocks a program loading libraries on other
// threads: the loader holds its lock while it allocates).
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#define PATH_BYTES 4096
#define MAX_FDS 65536

static char g_under[PATH_BYTES];
static size_t g_underLength;
static uint64_t g_threshold;  // a draw below it fails (out of 2^32)
static char g_switch[PATH_BYTES];
static char g_counts[PATH_BYTES];
static int g_opens = 1, g_reads = 1, g_listings = 1, g_looks = 0;  // which calls may fail
static struct timespec g_wait;  // what a failing call waits first

static int (*real_open)(const char*, int, ...);
static int (*real_open64)(const char*, int, ...);
static int (*real_openat)(int, const char*, int, ...);
static int (*real_openat64)(int, const char*, int, ...);
static ssize_t (*real_read)(int, void*, size_t);
static ssize_t (*real_pread)(int, void*, size_t, off_t);
static ssize_t (*real_pread64)(int, void*, size_t, off_t);
static int (*real_close)(int);
static DIR* (*real_opendir)(const char*);
static int (*real_closedir)(DIR*);
static struct dirent* (*real_readdir)(DIR*);
static struct dirent64* (*real_readdir64)(DIR*);
static int (*real_lstat)(const char*, struct stat*);
static int (*real_lstat64)(const char*, struct stat64*);
static int (*real_stat)(const char*, struct stat*);
static int (*real_stat64)(const char*, struct stat64*);
static char* (*real_realpath)(const char*, char*);
static ssize_t (*real_pwrite)(int, const void*, size_t, off_t);
static int (*real_dup2)(int, int);
static int (*real_dup3)(int, int, int);
static int (*real_dup)(int);
static int (*real_fcntl)(int, int, ...);
static int (*real_fcntl64)(int, int, ...);
static ssize_t (*real_readv)(int, const struct iovec*, int);
static ssize_t (*real_preadv)(int, const struct iovec*, int, off_t);
static ssize_t (*real_preadv64)(int, const struct iovec*, int, off_t);
static ssize_t (*real_preadv2)(int, const struct iovec*, int, off_t, int);
static ssize_t (*real_preadv64v2)(int, const struct iovec*, int, off_t, int);

// Descriptors opened for reading under the folder (their reads may fail).
static atomic_uchar g_marked[MAX_FDS];
static atomic_int g_on;
static atomic_llong g_nextLook;  // ms of the coarse monotonic clock
static atomic_ulong g_failedOpens, g_failedReads, g_failedListings, g_failedLooks;

static __thread uint64_t t_random __attribute__((tls_model("initial-exec")));

static void Resolve(void) {
  real_open = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
  real_open64 = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open64");
  real_openat = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, "openat");
  real_openat64 = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, "openat64");
  real_read = (ssize_t (*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
  real_pread = (ssize_t (*)(int, void*, size_t, off_t))dlsym(RTLD_NEXT, "pread");
  real_pread64 = (ssize_t (*)(int, void*, size_t, off_t))dlsym(RTLD_NEXT, "pread64");
  real_close = (int (*)(int))dlsym(RTLD_NEXT, "close");
  real_opendir = (DIR * (*)(const char*)) dlsym(RTLD_NEXT, "opendir");
  real_closedir = (int (*)(DIR*))dlsym(RTLD_NEXT, "closedir");
  real_readdir = (struct dirent * (*)(DIR*)) dlsym(RTLD_NEXT, "readdir");
  real_readdir64 = (struct dirent64 * (*)(DIR*)) dlsym(RTLD_NEXT, "readdir64");
  real_lstat = (int (*)(const char*, struct stat*))dlsym(RTLD_NEXT, "lstat");
  real_lstat64 = (int (*)(const char*, struct stat64*))dlsym(RTLD_NEXT, "lstat64");
  real_stat = (int (*)(const char*, struct stat*))dlsym(RTLD_NEXT, "stat");
  real_stat64 = (int (*)(const char*, struct stat64*))dlsym(RTLD_NEXT, "stat64");
  real_realpath = (char* (*)(const char*, char*))dlsym(RTLD_NEXT, "realpath");
  real_pwrite = (ssize_t (*)(int, const void*, size_t, off_t))dlsym(RTLD_NEXT, "pwrite");
  real_dup2 = (int (*)(int, int))dlsym(RTLD_NEXT, "dup2");
  real_dup3 = (int (*)(int, int, int))dlsym(RTLD_NEXT, "dup3");
  real_dup = (int (*)(int))dlsym(RTLD_NEXT, "dup");
  real_fcntl = (int (*)(int, int, ...))dlsym(RTLD_NEXT, "fcntl");
  real_fcntl64 = (int (*)(int, int, ...))dlsym(RTLD_NEXT, "fcntl64");
  real_readv = (ssize_t (*)(int, const struct iovec*, int))dlsym(RTLD_NEXT, "readv");
  real_preadv = (ssize_t (*)(int, const struct iovec*, int, off_t))dlsym(RTLD_NEXT, "preadv");
  real_preadv64 = (ssize_t (*)(int, const struct iovec*, int, off_t))dlsym(RTLD_NEXT, "preadv64");
  real_preadv2 = (ssize_t (*)(int, const struct iovec*, int, off_t, int))dlsym(RTLD_NEXT, "preadv2");
  real_preadv64v2 = (ssize_t (*)(int, const struct iovec*, int, off_t, int))dlsym(RTLD_NEXT, "preadv64v2");
}

static size_t AppendNumber(char* out, size_t at, size_t size, unsigned long n) {
  char digits[24];
  size_t count = 0;
  do {
    digits[count++] = (char)('0' + n % 10);
    n /= 10;
  } while (n != 0);
  while (count > 0 && at + 1 < size) out[at++] = digits[--count];
  out[at] = '\0';
  return at;
}

static void Copy(char* to, const char* from) {
  size_t n = from ? strlen(from) : 0;
  if (n >= PATH_BYTES) n = 0;  // too long to be ours: none
  memcpy(to, from ? from : "", n);
  to[n] = '\0';
}

__attribute__((constructor)) static void Start(void) {
  Resolve();
  Copy(g_under, getenv("ZEK_FAIL_READS_UNDER"));
  g_underLength = strlen(g_under);
  while (g_underLength > 1 && g_under[g_underLength - 1] == '/') g_under[--g_underLength] = '\0';
  const char* rate = getenv("ZEK_FAIL_READS_RATE");
  double p = rate ? strtod(rate, NULL) : 0.0;
  if (!(p > 0.0)) p = 0.0;
  if (p > 1.0) p = 1.0;
  g_threshold = (uint64_t)(p * 4294967296.0);
  Copy(g_switch, getenv("ZEK_FAIL_READS_SWITCH"));
  const char* counts = getenv("ZEK_FAIL_READS_COUNTS");
  if (counts && *counts && strlen(counts) < PATH_BYTES - 32) {
    size_t at = strlen(counts);
    memcpy(g_counts, counts, at);
    g_counts[at++] = '/';
    AppendNumber(g_counts, at, PATH_BYTES, (unsigned long)getpid());
  }
  const char* calls = getenv("ZEK_FAIL_READS_CALLS");
  if (calls && *calls) {
    g_opens = strstr(calls, "open") != NULL;
    g_reads = strstr(calls, "read") != NULL;
    g_listings = strstr(calls, "list") != NULL;
    g_looks = strstr(calls, "look") != NULL;
  }
  const char* wait = getenv("ZEK_FAIL_READS_WAIT_MS");
  const long waitMs = wait ? strtol(wait, NULL, 10) : 0;
  if (waitMs > 0) {
    g_wait.tv_sec = waitMs / 1000;
    g_wait.tv_nsec = (waitMs % 1000) * 1000000L;
  }
  atomic_store(&g_on, g_switch[0] == '\0');
}

static long long NowMillis(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
  return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// One line of three numbers of fixed width, written whole at the start of
// the file: threads writing at once leave one of their lines, never a mix.
static void WriteCounts(void) {
  const unsigned long counts[4] = {atomic_load(&g_failedOpens), atomic_load(&g_failedReads),
                                   atomic_load(&g_failedListings), atomic_load(&g_failedLooks)};
  if (!g_counts[0] || counts[0] + counts[1] + counts[2] + counts[3] == 0) return;
  char text[4 * 21];
  for (int i = 0; i < 4; ++i) {
    unsigned long n = counts[i];
    for (int d = 19; d >= 0; --d) {
      text[i * 21 + d] = (char)('0' + n % 10);
      n /= 10;
    }
    text[i * 21 + 20] = i < 3 ? ' ' : '\n';
  }
  const int fd = real_open(g_counts, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (fd < MAX_FDS) atomic_store(&g_marked[fd], 0);
  (void)!real_pwrite(fd, text, sizeof text, 0);
  real_close(fd);
}

__attribute__((destructor)) static void Stop(void) {
  const int saved = errno;
  WriteCounts();
  errno = saved;
}

// Whether failures are on now: the switch file is looked at by one caller at
// a time, at most every 100 ms. Keeps errno.
static int On(void) {
  if (g_threshold == 0 || g_underLength == 0) return 0;
  const int saved = errno;
  const long long now = NowMillis();
  long long next = atomic_load(&g_nextLook);
  if (now >= next && atomic_compare_exchange_strong(&g_nextLook, &next, now + 100)) {
    if (g_switch[0]) atomic_store(&g_on, syscall(SYS_faccessat, AT_FDCWD, g_switch, F_OK) == 0);
    WriteCounts();
  }
  errno = saved;
  return atomic_load(&g_on);
}

// One draw: nonzero with the configured chance.
static int Draw(void) {
  if (t_random == 0) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t_random = ((uint64_t)t.tv_nsec << 20) ^ (uint64_t)syscall(SYS_gettid) ^ (uint64_t)(uintptr_t)&t;
    if (t_random == 0) t_random = 0x9E3779B97F4A7C15ull;
  }
  t_random ^= t_random << 13;
  t_random ^= t_random >> 7;
  t_random ^= t_random << 17;
  return (t_random >> 32) < g_threshold;
}

// What a failing call waits before it fails (none unless asked).
static void WaitAsADrive(void) {
  if (g_wait.tv_sec == 0 && g_wait.tv_nsec == 0) return;
  struct timespec left = g_wait;
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// Whether `path` (relative to `dir`) lies under the folder. Keeps errno.
static int Under(int dir, const char* path) {
  if (!path || g_underLength == 0) return 0;
  char whole[PATH_BYTES];
  const char* full = path;
  if (path[0] != '/') {
    const int saved = errno;
    ssize_t n;
    if (dir == AT_FDCWD) {
      n = getcwd(whole, sizeof whole) ? (ssize_t)strlen(whole) : -1;
    } else {
      char link[40] = "/proc/self/fd/";
      AppendNumber(link, strlen(link), sizeof link, (unsigned long)dir);
      n = readlink(link, whole, sizeof whole - 1);
    }
    errno = saved;
    const size_t rest = strlen(path);
    if (n < 0 || (size_t)n + 1 + rest >= sizeof whole) return 0;
    whole[n] = '/';
    memcpy(whole + n + 1, path, rest + 1);
    full = whole;
  }
  return strncmp(full, g_under, g_underLength) == 0 && (full[g_underLength] == '/' || full[g_underLength] == '\0');
}

static void Mark(int fd, int marked) {
  if (fd >= 0 && fd < MAX_FDS) atomic_store(&g_marked[fd], (unsigned char)marked);
}

static int Marked(int fd) { return fd >= 0 && fd < MAX_FDS && atomic_load(&g_marked[fd]); }

static int Reading(int flags) { return (flags & O_ACCMODE) == O_RDONLY && !(flags & (O_CREAT | O_PATH)); }

// Decides an open before it is made: -1 (errno set) when it fails here.
static int FailOpen(int dir, const char* path, int flags, int* ours) {
  *ours = Reading(flags) && Under(dir, path);
  if (*ours && g_opens && On() && Draw()) {
    atomic_fetch_add(&g_failedOpens, 1);
    WriteCounts();  // now: a process may fail once and never call again
    const int error = (t_random & 1) ? EMFILE : EIO;
    WaitAsADrive();
    errno = error;
    return 1;
  }
  return 0;
}

static mode_t ModeOf(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) ? va_arg(args, mode_t) : 0;
}

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeOf(flags, args);
  va_end(args);
  if (!real_open) Resolve();
  int ours;
  if (FailOpen(AT_FDCWD, path, flags, &ours)) return -1;
  const int fd = real_open(path, flags, mode);
  Mark(fd, ours);
  return fd;
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeOf(flags, args);
  va_end(args);
  if (!real_open64) Resolve();
  int ours;
  if (FailOpen(AT_FDCWD, path, flags, &ours)) return -1;
  const int fd = real_open64(path, flags, mode);
  Mark(fd, ours);
  return fd;
}

int openat(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeOf(flags, args);
  va_end(args);
  if (!real_openat) Resolve();
  int ours;
  if (FailOpen(dir, path, flags, &ours)) return -1;
  const int fd = real_openat(dir, path, flags, mode);
  Mark(fd, ours);
  return fd;
}

int openat64(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeOf(flags, args);
  va_end(args);
  if (!real_openat64) Resolve();
  int ours;
  if (FailOpen(dir, path, flags, &ours)) return -1;
  const int fd = real_openat64(dir, path, flags, mode);
  Mark(fd, ours);
  return fd;
}

static int FailRead(int fd) {
  if (g_reads && Marked(fd) && On() && Draw()) {
    atomic_fetch_add(&g_failedReads, 1);
    WriteCounts();  // now: a process may fail once and never call again
    WaitAsADrive();
    errno = EIO;
    return 1;
  }
  return 0;
}

ssize_t read(int fd, void* buffer, size_t count) {
  if (!real_read) Resolve();
  if (FailRead(fd)) return -1;
  return real_read(fd, buffer, count);
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
  if (!real_pread) Resolve();
  if (FailRead(fd)) return -1;
  return real_pread(fd, buffer, count, offset);
}

ssize_t pread64(int fd, void* buffer, size_t count, off_t offset) {
  if (!real_pread64) Resolve();
  if (FailRead(fd)) return -1;
  return real_pread64(fd, buffer, count, offset);
}

ssize_t readv(int fd, const struct iovec* parts, int count) {
  if (!real_readv) Resolve();
  if (FailRead(fd)) return -1;
  return real_readv(fd, parts, count);
}

ssize_t preadv(int fd, const struct iovec* parts, int count, off_t offset) {
  if (!real_preadv) Resolve();
  if (FailRead(fd)) return -1;
  return real_preadv(fd, parts, count, offset);
}

ssize_t preadv64(int fd, const struct iovec* parts, int count, off_t offset) {
  if (!real_preadv64) Resolve();
  if (FailRead(fd)) return -1;
  return real_preadv64(fd, parts, count, offset);
}

ssize_t preadv2(int fd, const struct iovec* parts, int count, off_t offset, int flags) {
  if (!real_preadv2) Resolve();
  if (FailRead(fd)) return -1;
  return real_preadv2(fd, parts, count, offset, flags);
}

ssize_t preadv64v2(int fd, const struct iovec* parts, int count, off_t offset, int flags) {
  if (!real_preadv64v2) Resolve();
  if (FailRead(fd)) return -1;
  return real_preadv64v2(fd, parts, count, offset, flags);
}

int close(int fd) {
  if (!real_close) Resolve();
  Mark(fd, 0);
  return real_close(fd);
}

// A descriptor made over another number is that file's now.
int dup2(int from, int to) {
  if (!real_dup2) Resolve();
  const int fd = real_dup2(from, to);
  if (fd >= 0) Mark(fd, Marked(from));
  return fd;
}

int dup3(int from, int to, int flags) {
  if (!real_dup3) Resolve();
  const int fd = real_dup3(from, to, flags);
  if (fd >= 0) Mark(fd, Marked(from));
  return fd;
}

int dup(int from) {
  if (!real_dup) Resolve();
  const int fd = real_dup(from);
  if (fd >= 0) Mark(fd, Marked(from));
  return fd;
}

// Every command's argument is an int or a pointer: passed on as a pointer-sized
// word, as the library's own wrapper reads it.
static int Fcntl(int (*real)(int, int, ...), int fd, int command, void* argument) {
  const int result = real(fd, command, argument);
  if (result >= 0 && (command == F_DUPFD || command == F_DUPFD_CLOEXEC)) Mark(result, Marked(fd));
  return result;
}

int fcntl(int fd, int command, ...) {
  if (!real_fcntl) Resolve();
  va_list args;
  va_start(args, command);
  void* argument = va_arg(args, void*);
  va_end(args);
  return Fcntl(real_fcntl, fd, command, argument);
}

int fcntl64(int fd, int command, ...) {
  if (!real_fcntl64) Resolve();
  va_list args;
  va_start(args, command);
  void* argument = va_arg(args, void*);
  va_end(args);
  return Fcntl(real_fcntl64 ? real_fcntl64 : real_fcntl, fd, command, argument);
}

DIR* opendir(const char* path) {
  if (!real_opendir) Resolve();
  const int ours = Under(AT_FDCWD, path);
  if (ours && g_listings && On() && Draw()) {
    atomic_fetch_add(&g_failedListings, 1);
    WriteCounts();  // now: a process may fail once and never call again
    const int error = (t_random & 1) ? EMFILE : EIO;
    WaitAsADrive();
    errno = error;
    return NULL;
  }
  DIR* dir = real_opendir(path);
  if (dir) Mark(dirfd(dir), ours);
  return dir;
}

int closedir(DIR* dir) {
  if (!real_closedir) Resolve();
  Mark(dirfd(dir), 0);
  return real_closedir(dir);
}

static int FailListing(DIR* dir) {
  if (g_listings && Marked(dirfd(dir)) && On() && Draw()) {
    atomic_fetch_add(&g_failedListings, 1);
    WriteCounts();  // now: a process may fail once and never call again
    WaitAsADrive();
    errno = EIO;
    return 1;
  }
  return 0;
}

struct dirent* readdir(DIR* dir) {
  if (!real_readdir) Resolve();
  if (FailListing(dir)) return NULL;
  return real_readdir(dir);
}

struct dirent64* readdir64(DIR* dir) {
  if (!real_readdir64) Resolve();
  if (FailListing(dir)) return NULL;
  return real_readdir64(dir);
}

// Looks at an entry under the folder (its status, its real path): EIO, as
// from a drive that cannot read the folder's sector.
static int FailLook(const char* path) {
  if (g_looks && Under(AT_FDCWD, path) && On() && Draw()) {
    atomic_fetch_add(&g_failedLooks, 1);
    WriteCounts();  // now: a process may fail once and never call again
    WaitAsADrive();
    errno = EIO;
    return 1;
  }
  return 0;
}

int lstat(const char* path, struct stat* st) {
  if (!real_lstat) Resolve();
  if (FailLook(path)) return -1;
  return real_lstat(path, st);
}

int lstat64(const char* path, struct stat64* st) {
  if (!real_lstat64) Resolve();
  if (FailLook(path)) return -1;
  return real_lstat64(path, st);
}

int stat(const char* path, struct stat* st) {
  if (!real_stat) Resolve();
  if (FailLook(path)) return -1;
  return real_stat(path, st);
}

int stat64(const char* path, struct stat64* st) {
  if (!real_stat64) Resolve();
  if (FailLook(path)) return -1;
  return real_stat64(path, st);
}

char* realpath(const char* path, char* resolved) {
  if (!real_realpath) Resolve();
  if (FailLook(path)) return NULL;
  return real_realpath(path, resolved);
}

// The checked forms a program built with _FORTIFY_SOURCE calls instead.
char* __realpath_chk(const char* path, char* resolved, size_t size) {
  (void)size;
  return realpath(path, resolved);
}
int __open_2(const char* path, int flags) { return open(path, flags); }
int __open64_2(const char* path, int flags) { return open64(path, flags); }
int __openat_2(int dir, const char* path, int flags) { return openat(dir, path, flags); }
int __openat64_2(int dir, const char* path, int flags) { return openat64(dir, path, flags); }
ssize_t __read_chk(int fd, void* buffer, size_t count, size_t size) {
  if (count > size) abort();  // as the library's own check: a read past the buffer
  return read(fd, buffer, count);
}
