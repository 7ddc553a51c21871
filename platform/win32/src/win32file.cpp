// The Win32 file calls over POSIX. Each W and A form converts its path to a
// native one and calls one shared implementation.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <new>
#include <random>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

#include <win32/file.h>
#include <win32/lasterror.h>
#include <win32/path.h>
#include <win32/readdir.h>
#include <win32/text.h>

#include "fold.h"
#include "folder_index.h"
#include "read_fault.h"
#include "wildcard.h"

namespace {

using zek::detail::Upcase;

// ---- paths ----

bool NativeOf(LPCWSTR path, std::string& out) {
  // Each failing path sets the last error here, so the exported calls can return their failure
  // value at once.
  if (!path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  auto native = zek::ToNativePath(zek::WideView(path));
  if (!native) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  out = std::move(*native);
  return true;
}

// The narrow form is taken as native bytes: separators are turned and nothing else is converted,
// so a null pointer is its one failure. A drive such as "D:" stays in the text, which
// ClustersNative reckons with.
bool NativeOf(LPCSTR path, std::string& out) {
  if (!path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  out = path;
  std::replace(out.begin(), out.end(), '\\', '/');
  return true;
}

bool Exists(const std::string& p) {
  // lstat does not follow links, so a link that leads nowhere still counts as an entry standing at
  // the name.
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// The existing entry the path names, matched without regard to case where it
// does not exist as written; else the path as it is.
// The read error that kept the last name given on this thread from being
// matched without regard to case (a folder's listing cut on the way): the
// entry may well be there in another case, so a call that then meets ENOENT
// reports this error instead, and nothing is created beside it.
struct Unresolved {
  // The spelling that was looked up. SetErrorFor compares it with the path it reports on, so an
  // error kept for one path is not blamed on another.
  std::string path;
  int error = 0;
};
thread_local Unresolved t_unresolved;

// These three errors count as a plain miss and give 0. Another error, such as EIO, is handed back
// because the look-up could not be finished.
int CutLookUp(int error) { return error == ENOENT || error == ENOTDIR || error == EINVAL ? 0 : error; }

// Each look-up first clears the thread's record, so a second one wipes what the first one found.
// Callers that resolve two paths therefore run ForCreate and CreateWouldBeBlind before they call
// Existing. A path that exists as written costs a single lstat and no folder listing.
std::string Existing(const std::string& p) {
  t_unresolved.error = 0;
  if (p.empty() || Exists(p)) return p;
  int error = 0;
  auto found = zek::ResolveExistingNoCase(p, &error);
  if (found) return *found;
  if (int cut = CutLookUp(error)) t_unresolved = {p, cut};
  return p;
}

// For a path that may be created: an existing entry whatever its case, else the
// folder matched without regard to case and the name as given.
std::string ForCreate(const std::string& p) {
  t_unresolved.error = 0;
  if (p.empty()) return p;
  bool folderAsWritten;
  int error = 0;
  if (auto found = zek::detail::ResolveExistingNoCase(p, &folderAsWritten, &error)) return *found;  // p when it exists
  if (int cut = CutLookUp(error)) {
    t_unresolved = {p, cut};
    return p;
  }
  std::string_view folder = zek::PathFolder(p);
  if (folder.empty()) return p;
  std::string name(zek::PathFileName(p));
  // The folder is already right as written, so the name is joined to it without a second look-up.
  if (folderAsWritten && !zek::IsPathSeparator(p.back())) return zek::JoinPath(folder, std::string_view(name));
  // Existing may record a cut look-up for the folder alone; CreateWouldBeBlind tests just the
  // error, so it notices that one too.
  return zek::JoinPath(std::string_view(Existing(std::string(folder))), std::string_view(name));
}

// True, with the last error set, when ForCreate could not read a folder whole:
// made beside an entry of another case that could not be seen, the entry
// would stand twice.
bool CreateWouldBeBlind() {
  // Ask this straight after ForCreate, before another look-up clears the record. Reporting the
  // error uses it up, so a later call on this thread does not meet it again.
  if (t_unresolved.error == 0) return false;
  zek::SetLastErrorFromErrno(t_unresolved.error);
  t_unresolved.error = 0;
  return true;
}

// ENOENT means "file not found" only when the folder is there.
void SetErrorFor(int err, const std::string& path) {
  // A look-up cut by EIO followed by ENOENT from the real call is reported as EIO, since the entry
  // may exist in another case. The paths must be equal, so callers pass the same string they had
  // resolved.
  if (err == ENOENT && t_unresolved.error != 0 && t_unresolved.path == path) err = t_unresolved.error;
  t_unresolved.error = 0;
  if (err == ENOENT) {
    std::string_view folder = zek::PathFolder(path);
    struct stat st {};
    // stat follows links, so a link to a folder counts as the folder being there. An empty folder
    // part means the current folder and needs no check.
    bool folderThere = folder.empty() || (::stat(std::string(folder).c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    SetLastError(folderThere ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
    return;
  }
  zek::SetLastErrorFromErrno(err);
}

// Unix time 0 becomes 116444736000000000 ticks, stored as high 0x019DB1DE and low 0xD53E8000.
FILETIME FileTimeOf(const timespec& ts) {
  // 100-ns ticks since 1601-01-01.
  int64_t ticks = (static_cast<int64_t>(ts.tv_sec) + 11644473600LL) * 10000000LL + ts.tv_nsec / 100;
  // A time before 1601 has no place in the unsigned result, so it becomes 0 instead of wrapping to
  // a far future date.
  if (ticks < 0) ticks = 0;
  return FILETIME{static_cast<DWORD>(ticks & 0xFFFFFFFF), static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32)};
}

// Builds the flags from the mode and the name alone. Read-only looks at the owner's write bit, not
// at what the calling user may do. A leading dot means hidden, except for "." and "..".
// FILE_ATTRIBUTE_NORMAL stands alone, so it is returned just when no other flag applies.
DWORD AttributesOf(const struct stat& st, std::string_view name) {
  DWORD a = 0;
  if (S_ISDIR(st.st_mode)) a |= FILE_ATTRIBUTE_DIRECTORY;
  if (!(st.st_mode & S_IWUSR)) a |= FILE_ATTRIBUTE_READONLY;
  if (name.size() > 1 && name[0] == '.' && name != "..") a |= FILE_ATTRIBUTE_HIDDEN;
  return a ? a : FILE_ATTRIBUTE_NORMAL;
}

// ---- file handles ----

class FileObject : public zek::HandleObject {
 public:
  // Takes over the descriptor, which the destructor closes. An empty path means the file stays; a
  // path given here is unlinked after the close, when the object is destroyed rather than when the
  // file is opened.
  FileObject(int fd, std::string deleteOnClose) : HandleObject(Kind::File), fd_(fd), unlink_(std::move(deleteOnClose)) {}
  ~FileObject() override {
    ::close(fd_);
    if (!unlink_.empty()) ::unlink(unlink_.c_str());
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string unlink_;
};

// Gives null when the handle does not resolve to a file object, such as one from FindFirst.
// Callers then return failure without setting an error of their own.
zek::HandleRef<FileObject> FileOf(HANDLE h) {
  return zek::ResolveHandleAs<FileObject>(h, zek::HandleObject::Kind::File);
}

// Opens a file, or a folder with FILE_FLAG_BACKUP_SEMANTICS; anything else at
// the name (a FIFO, a device, a socket) is refused with ERROR_ACCESS_DENIED.
HANDLE CreateFileNative(const std::string& given, DWORD access, DWORD disposition, DWORD flags) {
  int oflags = O_CLOEXEC;
  bool write = access & (GENERIC_WRITE | GENERIC_ALL);
  // Execute access is served as read. A call that asks for neither read nor write, as one does to
  // query a file, ends up with O_RDONLY below.
  bool read = access & (GENERIC_READ | GENERIC_ALL | GENERIC_EXECUTE);
  oflags |= write ? (read ? O_RDWR : O_WRONLY) : O_RDONLY;
  switch (disposition) {
    case CREATE_NEW: oflags |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: oflags |= O_CREAT | O_TRUNC; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: oflags |= O_CREAT; break;
    case TRUNCATE_EXISTING:
      // Truncating changes the file, so the request is refused unless write access was asked for.
      if (!write) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
      }
      oflags |= O_TRUNC;
      break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return INVALID_HANDLE_VALUE;
  }
  // Handles work synchronously here; ReadFile and WriteFile refuse an OVERLAPPED structure in the
  // same way.
  if (flags & FILE_FLAG_OVERLAPPED) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return INVALID_HANDLE_VALUE;
  }
  // Dispositions that may create go through ForCreate, so CREATE_ALWAYS on "A.TXT" reuses an
  // existing "a.txt" instead of making a second entry beside it. The others need just the existing
  // entry.
  std::string path = (oflags & O_CREAT) ? ForCreate(given) : Existing(given);
  if ((oflags & O_CREAT) && CreateWouldBeBlind()) return INVALID_HANDLE_VALUE;
  // Windows tells the two "always" dispositions apart through the last error.
  const bool always = disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS;
  // Must be asked before the open: with O_CREAT alone, open succeeds either way and does not tell
  // whether it made the file.
  const bool existed = always && Exists(path);
  // The mode matters just for a file made by this call, and the umask still narrows it. A new file
  // with mode 0444 can be written through this handle, because the mode binds later opens.
  mode_t mode = (flags & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  // Never waits on what stands at the name: a FIFO found there (the file
  // system has no such thing for Windows callers) is refused below.
  int fd = ::open(path.c_str(), oflags | O_NONBLOCK | O_NOCTTY, mode);
  if (fd < 0) {
    // O_EXCL comes with CREATE_NEW alone, so this answer means that the new file's name was
    // already taken.
    if (errno == EEXIST) {
      SetLastError(ERROR_FILE_EXISTS);
    } else if (errno == EISDIR) {
      // A folder opened for writing fails in open itself, before the type check below, and gets
      // the same error as that check gives.
      SetLastError(ERROR_ACCESS_DENIED);
    } else {
      SetErrorFor(errno, path);
    }
    return INVALID_HANDLE_VALUE;
  }
  // A file, or a folder asked for with backup semantics; nothing else (a FIFO,
  // a device, a socket) is opened.
  struct stat st {};
  // The type is read from the open descriptor and not from the path, so what is checked is what
  // was opened, even if the name has changed hands meanwhile.
  if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || (S_ISDIR(st.st_mode) && (flags & FILE_FLAG_BACKUP_SEMANTICS)))) {
    ::close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // From here the object owns the descriptor, so this function must not close it. The resolved
  // path is kept for deletion, not the caller's spelling, which may differ in case.
  HANDLE h = zek::RegisterHandle(
      zek::MakeHandleObject<FileObject>(fd, (flags & FILE_FLAG_DELETE_ON_CLOSE) ? path : std::string()));
  // A success sets the last error too: OPEN_ALWAYS on an existing file returns a valid handle
  // together with ERROR_ALREADY_EXISTS.
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

// Shared by both pointer calls. `result` is written on success alone, and a position past the end
// is accepted, since lseek does not change the file's size.
bool Seek(HANDLE h, int64_t distance, DWORD method, int64_t& result) {
  auto f = FileOf(h);
  if (!f) return false;
  int whence = method == FILE_BEGIN ? SEEK_SET : method == FILE_CURRENT ? SEEK_CUR : method == FILE_END ? SEEK_END : -1;
  if (whence < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  // The target is worked out beforehand so that one before the start gets ERROR_NEGATIVE_SEEK and
  // leaves the position alone. From position 100, a move of -150 gives -50 and is refused.
  if (whence != SEEK_SET) {
    off_t base = whence == SEEK_CUR ? ::lseek(f->fd(), 0, SEEK_CUR) : 0;
    struct stat st {};
    if (whence == SEEK_END && ::fstat(f->fd(), &st) == 0) base = st.st_size;
    if (base + distance < 0) {
      SetLastError(ERROR_NEGATIVE_SEEK);
      return false;
    }
  } else if (distance < 0) {
    SetLastError(ERROR_NEGATIVE_SEEK);
    return false;
  }
  off_t r = ::lseek(f->fd(), distance, whence);
  if (r < 0) {
    zek::SetLastErrorFromErrno(errno);
    return false;
  }
  result = r;
  return true;
}

bool FileSize(HANDLE h, int64_t& size) {
  auto f = FileOf(h);
  if (!f) return false;
  struct stat st {};
  if (::fstat(f->fd(), &st) != 0) {
    zek::SetLastErrorFromErrno(errno);
    return false;
  }
  size = st.st_size;
  return true;
}

// ---- attributes, folders, moves and copies ----

DWORD GetAttributesNative(const std::string& given, struct stat* out = nullptr) {
  std::string path = Existing(given);
  struct stat st {};
  // A link reports its target; one that leads nowhere falls back on the link itself, so it still
  // has attributes. StatEntry does the same for listings.
  if (::stat(path.c_str(), &st) != 0 && ::lstat(path.c_str(), &st) != 0) {
    SetErrorFor(errno, path);
    return INVALID_FILE_ATTRIBUTES;
  }
  // Hands the status to GetFileAttributesExW, so its times and size come from the same reading as
  // the attributes.
  if (out) *out = st;
  return AttributesOf(st, zek::PathFileName(path));
}

// Read-only is the one attribute stored; the rest are accepted and dropped, and the call still
// succeeds.
BOOL SetAttributesNative(const std::string& given, DWORD attributes) {
  std::string path = Existing(given);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    SetErrorFor(errno, path);
    return FALSE;
  }
  mode_t mode = st.st_mode & 07777;
  // Setting the flag clears the write bits of owner, group and others, while clearing it gives
  // back the owner's alone: 0664 becomes 0444 and then 0644.
  mode = (attributes & FILE_ATTRIBUTE_READONLY) ? (mode & ~0222) : (mode | S_IWUSR);
  // chmod is skipped when nothing changes, so setting the attributes a file already has also works
  // for a user who may not change its mode.
  if (mode != (st.st_mode & 07777) && ::chmod(path.c_str(), mode) != 0) {
    zek::SetLastErrorFromErrno(errno);
    return FALSE;
  }
  return TRUE;
}

// ForCreate returns an entry that differs just in case, so making "DATA" beside "data" meets
// EEXIST and reports ERROR_ALREADY_EXISTS.
BOOL CreateDirectoryNative(const std::string& given) {
  std::string path = ForCreate(given);
  if (CreateWouldBeBlind()) return FALSE;
  if (::mkdir(path.c_str(), 0777) != 0) {
    if (errno == EEXIST) {
      SetLastError(ERROR_ALREADY_EXISTS);
    } else if (errno == ENOENT) {
      // For mkdir, ENOENT means a folder on the way is missing, so the answer is settled without
      // the check in SetErrorFor.
      SetLastError(ERROR_PATH_NOT_FOUND);
    } else {
      zek::SetLastErrorFromErrno(errno);
    }
    return FALSE;
  }
  return TRUE;
}

BOOL RemoveDirectoryNative(const std::string& given) {
  std::string path = Existing(given);
  if (::rmdir(path.c_str()) != 0) {
    if (errno == ENOTDIR) {
      // rmdir gives ENOTDIR when the name is a file, which callers expect to see as
      // ERROR_DIRECTORY.
      SetLastError(ERROR_DIRECTORY);
    } else {
      SetErrorFor(errno, path);
    }
    return FALSE;
  }
  return TRUE;
}

// The read-only test has to be made here because unlink looks at the folder's permissions and not
// at the file's. lstat sees a link itself, so a link to a folder is deleted as a link and the
// folder stays.
BOOL DeleteFileNative(const std::string& given) {
  std::string path = Existing(given);
  struct stat st {};
  // Windows deletes no folder, and no read-only file.
  if (::lstat(path.c_str(), &st) == 0 &&
      (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0))) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (::unlink(path.c_str()) != 0) {
    SetErrorFor(errno, path);
    return FALSE;
  }
  return TRUE;
}

// The name of a copy in the making, before its writer's pid.
constexpr std::string_view kCopyTemporary = ".zek-copy-";

// Copies bytes, permission bits and times into `to`; a copy that fails leaves
// no half-written file and the old `to` as it was.
BOOL CopyNative(const std::string& fromGiven, const std::string& toGiven, bool failIfExists) {
  // The destination is resolved and checked first, since Existing clears the record that
  // CreateWouldBeBlind reads.
  std::string to = ForCreate(toGiven);
  if (CreateWouldBeBlind()) return FALSE;
  std::string from = Existing(fromGiven);
  // As CreateFileW: a FIFO at the name is refused, never waited on.
  int in = ::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (in < 0) {
    SetErrorFor(errno, from);
    return FALSE;
  }
  struct stat st {};
  // Checked on the descriptor: a folder can be opened for reading and would otherwise fail later,
  // inside the copy loop.
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) & ~O_NONBLOCK);
  struct stat dst {};
  // stat follows links, so a destination that links to the source shows the source's own device
  // and inode. With failIfExists set, the existing name is reported before the two files are
  // compared.
  if (::stat(to.c_str(), &dst) == 0) {
    // A file onto itself (under another case or link) would be emptied first.
    DWORD error = failIfExists                                         ? ERROR_FILE_EXISTS
                  : dst.st_dev == st.st_dev && dst.st_ino == st.st_ino ? ERROR_SHARING_VIOLATION
                                                                       : ERROR_SUCCESS;
    if (error != ERROR_SUCCESS) {
      ::close(in);
      SetLastError(error);
      return FALSE;
    }
  }
  // Into a temporary file beside the destination, renamed into place: a copy
  // that fails leaves the old destination as it was. The next copy there
  // removes what a killed copier left.
  std::string folder(zek::PathFolder(to));
  // A bare file name has no folder part. The temporary file must lie in the destination's folder,
  // as rename cannot cross file systems.
  if (folder.empty()) folder = ".";
  zek::RemoveLeftoversOfEndedWriters(folder, kCopyTemporary, zek::WriterEntry::File);
  zek::WriterTemporary temporary;
  int out = -1;
  // Make returns 0 or an errno and gives the open descriptor in `out`. The failure is reported
  // against the destination, the name the caller knows.
  if (int e = temporary.Make(folder, kCopyTemporary, zek::WriterEntry::File, &out)) {
    ::close(in);
    SetErrorFor(e, to);
    return FALSE;
  }
  const std::string& temp = temporary.path();
  // No memory for the buffer fails the copy like a failed read: no exception
  // leaves the call, and the temporary file goes.
  constexpr size_t kBufferBytes = 1 << 16;
  std::unique_ptr<char[]> buf(new (std::nothrow) char[kBufferBytes]);
  // From here on errors gather in `err` instead of returning, so that both descriptors and the
  // temporary file go through the one clean-up below.
  int err = buf ? 0 : ENOMEM;
  while (!err) {
    ssize_t n = ::read(in, buf.get(), kBufferBytes);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    // write may take fewer bytes than it is given, so the rest is offered again until the whole
    // block is out.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf.get() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        err = errno;
        break;
      }
      done += w;
    }
    if (err) break;
  }
  if (!err) {
    ::fchmod(out, st.st_mode & 07777);
    // The times go on after the last write, which would have moved the modification time. Mode and
    // times are both in place before the rename shows the file under its final name.
    timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out, times);
  }
  // Some file systems report a failed write at close, so this result counts as part of the copy.
  // An earlier error is kept, as it is the cause.
  if (::close(out) != 0 && !err) err = errno;
  ::close(in);
  if (!err) {
    // The check above can be out of date by now. RENAME_NOREPLACE makes the kernel refuse a
    // destination that has appeared since, and the EEXIST becomes ERROR_FILE_EXISTS below.
    unsigned flags = failIfExists ? RENAME_NOREPLACE : 0;
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, to.c_str(), flags) != 0) err = errno;
  }
  if (err) {
    ::unlink(temp.c_str());
    if (err == EEXIST)
      SetLastError(ERROR_FILE_EXISTS);
    else
      SetErrorFor(err, to);
    return FALSE;
  }
  return TRUE;
}

// Renames where it can, and copies then deletes where the two names lie on different file systems.
// The destination is resolved and checked before the source, because the source's look-up clears
// the shared record.
BOOL MoveNative(const std::string& fromGiven, const std::string& toGiven, DWORD flags) {
  std::string to = ForCreate(toGiven);
  if (CreateWouldBeBlind()) return FALSE;
  std::string from = Existing(fromGiven);
  if (!Exists(from)) {
    SetErrorFor(ENOENT, from);
    return FALSE;
  }
  bool replace = flags & MOVEFILE_REPLACE_EXISTING;
  struct stat target {};
  if (::lstat(to.c_str(), &target) == 0) {
    bool same = false;
    struct stat source {};
    if (::lstat(from.c_str(), &source) == 0) same = source.st_dev == target.st_dev && source.st_ino == target.st_ino;
    // A plain rename would silently replace a file, so the caller's flag is enforced here. A
    // folder in the way is refused even with the flag, then with ERROR_ACCESS_DENIED.
    if (!same && (!replace || S_ISDIR(target.st_mode))) {
      SetLastError(replace ? ERROR_ACCESS_DENIED : ERROR_ALREADY_EXISTS);
      return FALSE;
    }
  }
  if (::rename(from.c_str(), to.c_str()) == 0) return TRUE;
  // Saved at once, since the calls below may change errno.
  int e = errno;
  if (e == EXDEV) {
    struct stat st {};
    // The copy route needs the caller's consent and handles no folders, because CopyNative takes a
    // single file.
    if (!(flags & MOVEFILE_COPY_ALLOWED) || ::lstat(from.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
      SetLastError(ERROR_NOT_SAME_DEVICE);
      return FALSE;
    }
    // The replace rule carries over turned round: without MOVEFILE_REPLACE_EXISTING the copy must
    // fail if the destination exists.
    if (!CopyNative(from, to, !replace)) return FALSE;
    // The new file is synced before the old one is unlinked, so the data is not left to the cache
    // alone once the source is gone.
    if (flags & MOVEFILE_WRITE_THROUGH) {
      int fd = ::open(to.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
      }
    }
    // If the source cannot be removed the call fails, and the finished copy stays at the
    // destination.
    if (::unlink(from.c_str()) != 0) {
      zek::SetLastErrorFromErrno(errno);
      return FALSE;
    }
    return TRUE;
  }
  SetErrorFor(e, from);
  return FALSE;
}

// ---- listings ----

struct FoundEntry {
  std::u16string name;
  // The sort key: the upcased name, or empty for "." and "..", which puts them ahead of the rest.
  std::u16string folded;
  DWORD attributes = 0;
  FILETIME written{};
  FILETIME accessed{};
  uint64_t size = 0;
};

// Holds a listing that was read whole at the first call, so later changes in the folder do not
// show. `next_` is the one part that moves: FindFirst takes the first entry and each FindNext
// takes one more. The pointer from Next points into the object and is good while the object lives.
class FindObject : public zek::HandleObject {
 public:
  FindObject(std::vector<FoundEntry> entries, DWORD endError)
      : HandleObject(Kind::FindFile), entries_(std::move(entries)), endError_(endError) {}
  const FoundEntry* Next() { return next_ < entries_.size() ? &entries_[next_++] : nullptr; }
  // ERROR_NO_MORE_FILES, or the error that cut the listing.
  DWORD EndError() const { return endError_; }

 private:
  std::vector<FoundEntry> entries_;
  DWORD endError_;
  size_t next_ = 0;
};

// An entry's status, its link's own where the link leads nowhere: 0, or the
// errno of the failed read.
int StatEntry(int dfd, const std::string& folder, const char* name, struct stat& st) {
  // A fault returned here takes the place of the real status call, and List then handles it like a
  // failed read.
  if (int fault = zek::detail::InjectedPathReadFault(folder + "/" + name)) return fault;
  // The second call looks at the link itself and runs after the first has failed, so errno below
  // comes from the second.
  if (::fstatat(dfd, name, &st, 0) == 0 || ::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) return 0;
  return errno;
}

// All entries of the folder that match the mask, in case-folded order with "."
// and ".." first. `endError` is ERROR_NO_MORE_FILES, or the error that cut the
// listing part-way (the entries read before it are listed).
bool List(const std::string& patternGiven, std::vector<FoundEntry>& out, DWORD& endError) {
  endError = ERROR_NO_MORE_FILES;
  std::string_view folderPart = zek::PathFolder(patternGiven);
  std::string mask(zek::PathFileName(patternGiven));
  // Without a mask there is nothing to match, so the pattern is refused before a folder is opened.
  if (mask.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  std::string folder = folderPart.empty() ? std::string(".") : Existing(std::string(folderPart));
  DIR* d = ::opendir(folder.c_str());
  if (!d) {
    // A missing folder, or a file where the folder should be, is a path error;
    // ERROR_FILE_NOT_FOUND is kept for a folder in which nothing matches.
    SetLastError(errno == ENOTDIR || errno == ENOENT ? ERROR_PATH_NOT_FOUND : zek::Win32ErrorFromErrno(errno));
    return false;
  }
  zek::detail::Wildcard wildcard(zek::Utf8ToUtf16(mask));
  struct stat rootSt {};
  struct stat folderSt {};
  // Device and inode are compared rather than text, so other spellings of the root, such as
  // "/usr/..", are recognised too.
  bool isRoot = ::stat("/", &rootSt) == 0 && ::stat(folder.c_str(), &folderSt) == 0 &&
                rootSt.st_dev == folderSt.st_dev && rootSt.st_ino == folderSt.st_ino;
  int dfd = ::dirfd(d);
  int readError = 0;
  while (dirent* e = zek::ReadFolderEntry(d, readError)) {
    std::string_view name(e->d_name);
    bool dots = name == "." || name == "..";
    if (dots && isRoot) continue;  // a drive's root has neither
    std::u16string wide = zek::Utf8ToUtf16(name);
    // A name whose bytes do not survive the trip to UTF-16 and back is left out: the caller could
    // not open it by the name it was given.
    if (zek::Utf16ToUtf8Exact(wide) != std::optional<std::string>(std::string(name))) continue;
    // cFileName has room for MAX_PATH units with the ending zero, so 259 units is the longest name
    // listed. Fill relies on this and does not check again.
    if (wide.size() >= MAX_PATH) continue;
    // Matching comes before the status read, so an entry the mask leaves out costs no system call
    // and cannot cut the listing.
    if (!wildcard.Matches(wide)) continue;
    struct stat st {};
    if (int statError = StatEntry(dfd, folder, e->d_name, st)) {
      if (statError == ENOENT) continue;  // removed since it was listed
      // An entry that cannot be read cuts the listing as a failed readdir does.
      readError = statError;
      break;
    }
    FoundEntry f;
    f.name = std::move(wide);
    f.folded = dots ? std::u16string() : Upcase(f.name);
    f.attributes = AttributesOf(st, name);
    f.written = FileTimeOf(st.st_mtim);
    f.accessed = FileTimeOf(st.st_atim);
    // Folders report size 0, whatever size the file system keeps for them.
    f.size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
    out.push_back(std::move(f));
  }
  ::closedir(d);
  if (readError != 0) endError = zek::Win32ErrorFromErrno(readError);
  std::sort(out.begin(), out.end(), [](const FoundEntry& a, const FoundEntry& b) {
    // Names that differ just in case have equal keys, so the exact name decides and the order does
    // not depend on how readdir returned them.
    if (a.folded != b.folded) return a.folded < b.folded;
    return a.name < b.name;
  });
  if (out.empty()) {
    // A read error fails the call here just when nothing was gathered. Otherwise the listing
    // succeeds and the error waits in `endError` for the FindNext that runs off the end.
    SetLastError(readError != 0 ? endError : ERROR_FILE_NOT_FOUND);
    return false;
  }
  return true;
}

void Fill(const FoundEntry& e, WIN32_FIND_DATAW* d) {
  std::memset(d, 0, sizeof *d);
  d->dwFileAttributes = e.attributes;
  // The status read holds no creation time, so the last write time stands in for it.
  d->ftCreationTime = e.written;
  d->ftLastAccessTime = e.accessed;
  d->ftLastWriteTime = e.written;
  // The size is split into halves: 5 GiB is 0x140000000, so high is 1 and low is 0x40000000.
  d->nFileSizeHigh = static_cast<DWORD>(e.size >> 32);
  d->nFileSizeLow = static_cast<DWORD>(e.size & 0xFFFFFFFF);
  // No zero is written after the name; the memset above has already put it there.
  std::copy(e.name.begin(), e.name.end(), d->cFileName);
}

void Fill(const FoundEntry& e, WIN32_FIND_DATAA* d) {
  std::memset(d, 0, sizeof *d);
  d->dwFileAttributes = e.attributes;
  d->ftCreationTime = e.written;
  d->ftLastAccessTime = e.accessed;
  d->ftLastWriteTime = e.written;
  d->nFileSizeHigh = static_cast<DWORD>(e.size >> 32);
  d->nFileSizeLow = static_cast<DWORD>(e.size & 0xFFFFFFFF);
  std::string narrow = zek::Utf16ToUtf8(e.name);
  // The UTF-8 form can be longer than the UTF-16 one that List measured, so the copy stops at 259
  // bytes and the zeroed last byte ends the string.
  std::strncpy(d->cFileName, narrow.c_str(), MAX_PATH - 1);
}

template <class Data>
HANDLE FindFirst(const std::string& pattern, Data* data) {
  if (!data) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::vector<FoundEntry> entries;
  DWORD endError = ERROR_NO_MORE_FILES;
  if (!List(pattern, entries, endError)) return INVALID_HANDLE_VALUE;
  auto object = zek::MakeHandleObject<FindObject>(std::move(entries), endError);
  // Next cannot be null here, because List returns true just when it has found at least one entry.
  Fill(*object->Next(), data);
  return zek::RegisterHandle(object);
}

template <class Data>
BOOL FindNext(HANDLE h, Data* data) {
  auto f = zek::ResolveHandleAs<FindObject>(h, zek::HandleObject::Kind::FindFile);
  if (!f) return FALSE;
  if (!data) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // At the end Next stays where it is, so further calls return the same end error.
  const FoundEntry* e = f->Next();
  if (!e) {
    SetLastError(f->EndError());
    return FALSE;
  }
  Fill(*e, data);
  return TRUE;
}

// ---- free space, current and full paths ----

BOOL FreeSpaceNative(const std::string& given, ULARGE_INTEGER* avail, ULARGE_INTEGER* total, ULARGE_INTEGER* free) {
  // Empty stands for the current folder; that is also how the exported calls pass on a null
  // folder.
  std::string path = given.empty() ? std::string(".") : Existing(given);
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) {
    SetErrorFor(errno, path);
    return FALSE;
  }
  // Block counts are in units of f_frsize; a file system that leaves it 0 is counted by f_bsize.
  uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  // f_bavail is what an ordinary user can still fill, while f_bfree below also counts blocks kept
  // for the superuser, so `avail` can be less than `free`.
  if (avail) avail->QuadPart = static_cast<ULONGLONG>(vfs.f_bavail) * unit;
  if (total) total->QuadPart = static_cast<ULONGLONG>(vfs.f_blocks) * unit;
  if (free) free->QuadPart = static_cast<ULONGLONG>(vfs.f_bfree) * unit;
  return TRUE;
}

BOOL ClustersNative(std::string path, LPDWORD spc, LPDWORD bps, LPDWORD freeClusters, LPDWORD totalClusters) {
  // "D:" or "D:/" names a drive, which means nothing here: take the current folder.
  if (path.empty() || (path.size() <= 3 && path.size() >= 2 && path[1] == ':')) path = ".";
  struct statvfs vfs {};
  if (::statvfs(Existing(path).c_str(), &vfs) != 0) {
    SetErrorFor(errno, path);
    return FALSE;
  }
  uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  // Sectors are taken as 512 bytes: a 4096-byte block gives 8 sectors to a cluster. The lower
  // bound of 1 keeps the divisions below from dividing by zero.
  uint64_t sectors = std::max<uint64_t>(1, unit / 512);
  // Counts that do not fit 32 bits stop at the top value instead of wrapping to a small one. With
  // 4096-byte clusters that happens from 16 TiB on.
  auto clamp = [](uint64_t v) { return static_cast<DWORD>(std::min<uint64_t>(v, 0xFFFFFFFFu)); };
  if (spc) *spc = clamp(sectors);
  if (bps) *bps = 512;
  if (freeClusters) *freeClusters = clamp(vfs.f_bavail * unit / (sectors * 512));
  if (totalClusters) *totalClusters = clamp(vfs.f_blocks * unit / (sectors * 512));
  return TRUE;
}

// The buffer doubles while getcwd answers ERANGE, so a path longer than PATH_MAX still works.
// Other failures give an empty string, and callers then read errno.
std::string CurrentFolder() {
  std::vector<char> buf(PATH_MAX);
  while (!::getcwd(buf.data(), buf.size())) {
    if (errno != ERANGE) return {};
    buf.resize(buf.size() * 2);
  }
  return buf.data();
}

// Absolute, with "." and ".." worked out on the text as Windows does.
std::string FullPath(const std::string& p) {
  std::string whole = p.size() && p[0] == '/' ? p : CurrentFolder() + "/" + p;
  std::vector<std::string> parts;
  size_t start = 0;
  // The loop runs one step past the end so that a last part without a slash after it is stored
  // too. "/a/./b/../c" gives the parts "a" and "c", and so "/a/c".
  for (size_t i = 0; i <= whole.size(); ++i) {
    if (i == whole.size() || whole[i] == '/') {
      std::string part = whole.substr(start, i - start);
      start = i + 1;
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        // ".." at the root has nothing to remove and is dropped, so the result cannot climb above
        // "/".
        if (!parts.empty()) parts.pop_back();
        continue;
      }
      parts.push_back(std::move(part));
    }
  }
  std::string out;
  for (const auto& part : parts) out += "/" + part;
  if (out.empty()) out = "/";
  // A slash at the end of the input is put back, which FullPathOut later reads as having no file
  // part.
  if (!p.empty() && (p.back() == '/') && out != "/") out += '/';
  return out;
}

// Copies text to a caller's buffer by the rules of the Get...Name calls.
template <class Ch>
DWORD Hand(const std::basic_string<Ch>& text, DWORD size, Ch* buf) {
  // The two results count differently: the size needed includes the ending zero, the length
  // written does not. For "/tmp" a buffer of 4 is left untouched and gives 5, while a buffer of 5
  // is filled and gives 4.
  if (!buf || size <= text.size()) return static_cast<DWORD>(text.size() + 1);
  std::copy(text.begin(), text.end(), buf);
  buf[text.size()] = 0;
  return static_cast<DWORD>(text.size());
}

template <class Ch>
DWORD FullPathOut(const std::string& native, DWORD size, Ch* buf, Ch** filePart) {
  std::string full = FullPath(native);
  std::basic_string<Ch> text;
  if constexpr (sizeof(Ch) == 2) {
    text = zek::Utf8ToUtf16(full);
  } else {
    text = full;
  }
  DWORD r = Hand(text, size, buf);
  // Hand returns the text's length just when it has filled the buffer, so `filePart` is not set to
  // point into a buffer that was left untouched.
  if (filePart && r == text.size()) {
    size_t slash = text.find_last_of(Ch('/'));
    *filePart = (slash == text.size() - 1) ? nullptr : buf + slash + 1;
  }
  return r;
}

UINT TempFileNative(const std::string& folder, std::string prefix, UINT unique, std::string& out) {
  if (prefix.size() > 3) prefix.resize(3);
  auto nameFor = [&](unsigned n) {
    char hex[8];
    // At most four hex digits remain after the mask, so the name fits the buffer. Prefix "abc" and
    // number 0x1A2B give "abc1A2B.tmp".
    std::snprintf(hex, sizeof hex, "%X", n & 0xFFFF);
    return zek::JoinPath(std::string_view(folder), std::string_view(prefix + hex + ".tmp"));
  };
  // A number chosen by the caller just builds the name: no file is made, and whether one exists is
  // not checked.
  if (unique) {
    out = nameFor(unique);
    return unique & 0xFFFF;
  }
  std::string where = Existing(folder);
  std::random_device rd;
  // The search starts at a random number and wraps round, so it can try all 65535 usable names.
  // Zero is left out because it is the failure result.
  unsigned start = rd() & 0xFFFF;
  for (unsigned i = 0; i < 0x10000; ++i) {
    unsigned n = (start + i) & 0xFFFF;
    if (n == 0) continue;
    std::string candidate = zek::JoinPath(std::string_view(where), std::string_view(zek::PathFileName(nameFor(n))));
    // O_EXCL makes the test and the creation one step, so two processes cannot be given the same
    // name. The empty file stays behind to hold it.
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      out = candidate;
      return n;
    }
    // Just a taken name is worth another try; a missing or unwritable folder would fail for the
    // other numbers as well.
    if (errno != EEXIST) {
      SetErrorFor(errno, candidate);
      return 0;
    }
  }
  SetLastError(ERROR_FILE_EXISTS);
  return 0;
}

}  // namespace

// ---- exported calls ----

HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD, LPSECURITY_ATTRIBUTES, DWORD disposition, DWORD flags, HANDLE) {
  // The unnamed parameters (share mode, security attributes and template file) have no effect
  // here.
  std::string p;
  return NativeOf(name, p) ? CreateFileNative(p, access, disposition, flags) : INVALID_HANDLE_VALUE;
}
HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD, LPSECURITY_ATTRIBUTES, DWORD disposition, DWORD flags, HANDLE) {
  std::string p;
  return NativeOf(name, p) ? CreateFileNative(p, access, disposition, flags) : INVALID_HANDLE_VALUE;
}

// Keeps reading until the count is met or the file ends, so TRUE with fewer bytes than asked for,
// or none, means the end was reached. After an error `read` still tells how many bytes arrived
// before it.
BOOL ReadFile(HANDLE h, LPVOID buffer, DWORD toRead, LPDWORD read, _OVERLAPPED* overlapped) {
  if (read) *read = 0;
  if (overlapped || (!buffer && toRead)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto f = FileOf(h);
  if (!f) return FALSE;
  DWORD done = 0;
  while (done < toRead) {
    ssize_t n = ::read(f->fd(), static_cast<char*>(buffer) + done, toRead - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (read) *read = done;
      zek::SetLastErrorFromErrno(errno);
      return FALSE;
    }
    if (n == 0) break;
    done += static_cast<DWORD>(n);
  }
  if (read) *read = done;
  return TRUE;
}

// Repeats short writes until the whole buffer is out. On failure `written` holds the part that did
// reach the file, and the file position has moved by that much.
BOOL WriteFile(HANDLE h, LPCVOID buffer, DWORD toWrite, LPDWORD written, _OVERLAPPED* overlapped) {
  if (written) *written = 0;
  if (overlapped || (!buffer && toWrite)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto f = FileOf(h);
  if (!f) return FALSE;
  DWORD done = 0;
  while (done < toWrite) {
    ssize_t n = ::write(f->fd(), static_cast<const char*>(buffer) + done, toWrite - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (written) *written = done;
      zek::SetLastErrorFromErrno(errno);
      return FALSE;
    }
    done += static_cast<DWORD>(n);
  }
  if (written) *written = done;
  return TRUE;
}

// `high` goes both ways: it brings the upper half of the distance and takes back that of the new
// position. With it, `low` is a plain lower half, so high 1 and low 0 move 4294967296 bytes.
// Without it, `low` is a signed distance, and -1 moves one byte back.
DWORD SetFilePointer(HANDLE h, LONG low, LONG* high, DWORD method) {
  int64_t distance = high ? static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(*high)) << 32) |
                                                 static_cast<uint32_t>(low))
                          : static_cast<int64_t>(low);
  int64_t result = 0;
  if (!Seek(h, distance, method, result)) return INVALID_SET_FILE_POINTER;
  if (high) {
    *high = static_cast<LONG>(result >> 32);
  } else if (result > 0xFFFFFFFFLL) {
    // Without `high` there is nowhere to put the upper half, and the lower half alone would name a
    // wrong position.
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  SetLastError(ERROR_SUCCESS);  // tells a real 0xFFFFFFFF position from a failure
  return static_cast<DWORD>(result & 0xFFFFFFFF);
}

BOOL SetFilePointerEx(HANDLE h, LARGE_INTEGER distance, LARGE_INTEGER* newPointer, DWORD method) {
  int64_t result = 0;
  if (!Seek(h, distance.QuadPart, method, result)) return FALSE;
  if (newPointer) newPointer->QuadPart = result;
  return TRUE;
}

DWORD GetFileSize(HANDLE h, LPDWORD high) {
  int64_t size = 0;
  if (!FileSize(h, size)) return INVALID_FILE_SIZE;
  if (high) *high = static_cast<DWORD>(static_cast<uint64_t>(size) >> 32);
  // A size whose lower half is 0xFFFFFFFF looks like INVALID_FILE_SIZE; the cleared last error
  // tells the caller that it is real.
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(size & 0xFFFFFFFF);
}

BOOL GetFileSizeEx(HANDLE h, LARGE_INTEGER* size) {
  int64_t s = 0;
  if (!size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!FileSize(h, s)) return FALSE;
  size->QuadPart = s;
  return TRUE;
}

BOOL FlushFileBuffers(HANDLE h) {
  auto f = FileOf(h);
  if (!f) return FALSE;
  // EINVAL means the descriptor does not support syncing, so there is nothing to flush and the
  // call counts as done.
  if (::fsync(f->fd()) != 0 && errno != EINVAL) {
    zek::SetLastErrorFromErrno(errno);
    return FALSE;
  }
  return TRUE;
}

// Cuts or extends the file to the current position, which itself does not move. Bytes added by
// extending read as zero.
BOOL SetEndOfFile(HANDLE h) {
  auto f = FileOf(h);
  if (!f) return FALSE;
  off_t pos = ::lseek(f->fd(), 0, SEEK_CUR);
  if (pos < 0 || ::ftruncate(f->fd(), pos) != 0) {
    zek::SetLastErrorFromErrno(errno);
    return FALSE;
  }
  return TRUE;
}

DWORD GetFileAttributesW(LPCWSTR name) {
  std::string p;
  return NativeOf(name, p) ? GetAttributesNative(p) : INVALID_FILE_ATTRIBUTES;
}
DWORD GetFileAttributesA(LPCSTR name) {
  std::string p;
  return NativeOf(name, p) ? GetAttributesNative(p) : INVALID_FILE_ATTRIBUTES;
}

BOOL GetFileAttributesExW(LPCWSTR name, GET_FILEEX_INFO_LEVELS level, LPVOID info) {
  std::string p;
  if (!NativeOf(name, p)) return FALSE;
  // The standard level is the one layout filled below; `info` is cast to it without a further
  // check.
  if (level != GetFileExInfoStandard || !info) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  struct stat st {};
  DWORD a = GetAttributesNative(p, &st);
  if (a == INVALID_FILE_ATTRIBUTES) return FALSE;
  auto* d = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(info);
  d->dwFileAttributes = a;
  // The last write time stands in for creation, as in Fill, so both calls agree about the same
  // file.
  d->ftCreationTime = FileTimeOf(st.st_mtim);
  d->ftLastAccessTime = FileTimeOf(st.st_atim);
  d->ftLastWriteTime = FileTimeOf(st.st_mtim);
  uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
  d->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  d->nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFF);
  return TRUE;
}

BOOL SetFileAttributesW(LPCWSTR name, DWORD attributes) {
  std::string p;
  return NativeOf(name, p) && SetAttributesNative(p, attributes);
}
BOOL SetFileAttributesA(LPCSTR name, DWORD attributes) {
  std::string p;
  return NativeOf(name, p) && SetAttributesNative(p, attributes);
}

BOOL CreateDirectoryW(LPCWSTR name, LPSECURITY_ATTRIBUTES) {
  std::string p;
  return NativeOf(name, p) && CreateDirectoryNative(p);
}
BOOL CreateDirectoryA(LPCSTR name, LPSECURITY_ATTRIBUTES) {
  std::string p;
  return NativeOf(name, p) && CreateDirectoryNative(p);
}
BOOL RemoveDirectoryW(LPCWSTR name) {
  std::string p;
  return NativeOf(name, p) && RemoveDirectoryNative(p);
}
BOOL RemoveDirectoryA(LPCSTR name) {
  std::string p;
  return NativeOf(name, p) && RemoveDirectoryNative(p);
}
BOOL DeleteFileW(LPCWSTR name) {
  std::string p;
  return NativeOf(name, p) && DeleteFileNative(p);
}
BOOL DeleteFileA(LPCSTR name) {
  std::string p;
  return NativeOf(name, p) && DeleteFileNative(p);
}

BOOL MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags) {
  std::string a, b;
  return NativeOf(from, a) && NativeOf(to, b) && MoveNative(a, b, flags);
}
BOOL MoveFileExA(LPCSTR from, LPCSTR to, DWORD flags) {
  std::string a, b;
  return NativeOf(from, a) && NativeOf(to, b) && MoveNative(a, b, flags);
}
// Plain moves may copy across file systems but do not replace, so an existing destination fails
// with ERROR_ALREADY_EXISTS.
BOOL MoveFileW(LPCWSTR from, LPCWSTR to) { return MoveFileExW(from, to, MOVEFILE_COPY_ALLOWED); }
BOOL MoveFileA(LPCSTR from, LPCSTR to) { return MoveFileExA(from, to, MOVEFILE_COPY_ALLOWED); }

BOOL CopyFileW(LPCWSTR from, LPCWSTR to, BOOL failIfExists) {
  std::string a, b;
  return NativeOf(from, a) && NativeOf(to, b) && CopyNative(a, b, failIfExists);
}
BOOL CopyFileA(LPCSTR from, LPCSTR to, BOOL failIfExists) {
  std::string a, b;
  return NativeOf(from, a) && NativeOf(to, b) && CopyNative(a, b, failIfExists);
}

HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data) {
  std::string p;
  return NativeOf(pattern, p) ? FindFirst(p, data) : INVALID_HANDLE_VALUE;
}
HANDLE FindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA data) {
  std::string p;
  return NativeOf(pattern, p) ? FindFirst(p, data) : INVALID_HANDLE_VALUE;
}
BOOL FindNextFileW(HANDLE h, LPWIN32_FIND_DATAW data) { return FindNext(h, data); }
BOOL FindNextFileA(HANDLE h, LPWIN32_FIND_DATAA data) { return FindNext(h, data); }
BOOL FindClose(HANDLE h) {
  // The kind is checked before the handle is taken, so a file handle passed here by mistake is
  // refused and stays open.
  if (!zek::ResolveHandleAs<FindObject>(h, zek::HandleObject::Kind::FindFile)) return FALSE;
  return zek::TakeHandle(h) ? TRUE : FALSE;
}

BOOL GetDiskFreeSpaceExW(LPCWSTR folder, ULARGE_INTEGER* avail, ULARGE_INTEGER* total, ULARGE_INTEGER* free) {
  std::string p;
  // A null folder leaves `p` empty, which FreeSpaceNative takes as the current folder.
  if (folder && !NativeOf(folder, p)) return FALSE;
  return FreeSpaceNative(p, avail, total, free);
}
BOOL GetDiskFreeSpaceExA(LPCSTR folder, ULARGE_INTEGER* avail, ULARGE_INTEGER* total, ULARGE_INTEGER* free) {
  std::string p;
  if (folder && !NativeOf(folder, p)) return FALSE;
  return FreeSpaceNative(p, avail, total, free);
}
BOOL GetDiskFreeSpaceW(LPCWSTR root, LPDWORD spc, LPDWORD bps, LPDWORD freeClusters, LPDWORD totalClusters) {
  std::string p;
  if (root && !NativeOf(root, p)) return FALSE;
  return ClustersNative(p, spc, bps, freeClusters, totalClusters);
}
BOOL GetDiskFreeSpaceA(LPCSTR root, LPDWORD spc, LPDWORD bps, LPDWORD freeClusters, LPDWORD totalClusters) {
  std::string p;
  if (root && !NativeOf(root, p)) return FALSE;
  return ClustersNative(p, spc, bps, freeClusters, totalClusters);
}

DWORD GetFullPathNameW(LPCWSTR name, DWORD size, LPWSTR buf, LPWSTR* filePart) {
  std::string p;
  if (!NativeOf(name, p)) return 0;
  // FullPath would turn an empty name into the current folder, so it is refused here.
  if (p.empty()) {
    SetLastError(ERROR_INVALID_NAME);
    return 0;
  }
  return FullPathOut<char16_t>(p, size, buf, filePart);
}
DWORD GetFullPathNameA(LPCSTR name, DWORD size, LPSTR buf, LPSTR* filePart) {
  std::string p;
  if (!NativeOf(name, p)) return 0;
  if (p.empty()) {
    SetLastError(ERROR_INVALID_NAME);
    return 0;
  }
  return FullPathOut<char>(p, size, buf, filePart);
}

DWORD GetCurrentDirectoryW(DWORD size, LPWSTR buf) {
  std::string cwd = CurrentFolder();
  if (cwd.empty()) {
    zek::SetLastErrorFromErrno(errno);
    return 0;
  }
  return Hand(zek::Utf8ToUtf16(cwd), size, buf);
}
DWORD GetCurrentDirectoryA(DWORD size, LPSTR buf) {
  std::string cwd = CurrentFolder();
  if (cwd.empty()) {
    zek::SetLastErrorFromErrno(errno);
    return 0;
  }
  return Hand(cwd, size, buf);
}

namespace {
BOOL ChangeFolder(const std::string& given) {
  // The current folder belongs to the whole process, so a change here moves the base of relative
  // paths for the other threads too.
  std::string p = Existing(given);
  if (::chdir(p.c_str()) != 0) {
    if (errno == ENOENT) {
      SetLastError(ERROR_FILE_NOT_FOUND);
    } else if (errno == ENOTDIR) {
      SetLastError(ERROR_DIRECTORY);
    } else {
      zek::SetLastErrorFromErrno(errno);
    }
    return FALSE;
  }
  return TRUE;
}
}  // namespace

BOOL SetCurrentDirectoryW(LPCWSTR name) {
  std::string p;
  return NativeOf(name, p) && ChangeFolder(p);
}
BOOL SetCurrentDirectoryA(LPCSTR name) {
  std::string p;
  return NativeOf(name, p) && ChangeFolder(p);
}

DWORD GetTempPathW(DWORD size, LPWSTR buf) {
  std::string folder = zek::PerUserTempFolder();
  if (folder.empty()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  return Hand(zek::Utf8ToUtf16(folder), size, buf);
}
DWORD GetTempPathA(DWORD size, LPSTR buf) {
  std::string folder = zek::PerUserTempFolder();
  if (folder.empty()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  return Hand(folder, size, buf);
}

UINT GetTempFileNameW(LPCWSTR folder, LPCWSTR prefix, UINT unique, LPWSTR out) {
  std::string f, name;
  if (!NativeOf(folder, f) || !out) {
    // NativeOf has already set the last error for a bad folder, so just a missing buffer needs its
    // own.
    if (!out) SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string pre = prefix ? zek::Utf16ToUtf8(std::u16string(zek::WideView(prefix)).substr(0, 3)) : "";
  UINT n = TempFileNative(f, pre, unique, name);
  if (!n) return 0;
  std::u16string wide = zek::Utf8ToUtf16(name);
  if (wide.size() >= MAX_PATH) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    // With a number given by the caller no file was made, and one that stands at the name is not
    // ours to remove.
    if (!unique) ::unlink(name.c_str());
    return 0;
  }
  std::copy(wide.begin(), wide.end(), out);
  out[wide.size()] = 0;
  return n;
}
UINT GetTempFileNameA(LPCSTR folder, LPCSTR prefix, UINT unique, LPSTR out) {
  std::string f, name;
  if (!NativeOf(folder, f) || !out) {
    if (!out) SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  UINT n = TempFileNative(f, prefix ? prefix : "", unique, name);
  if (!n) return 0;
  // The limit counts bytes here, not UTF-16 units, so a path with non-ASCII letters reaches it
  // sooner than in the wide form.
  if (name.size() >= MAX_PATH) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    if (!unique) ::unlink(name.c_str());
    return 0;
  }
  std::memcpy(out, name.c_str(), name.size() + 1);
  return n;
}
