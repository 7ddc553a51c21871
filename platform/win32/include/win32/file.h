#pragma once
// Files: the Win32 file calls the system makes, and the native helpers under them.
// Native paths are UTF-8 with '/' separators.
#include <string>
#include <string_view>

#include <win32/handle.h>
#include <win32/types.h>

namespace zek {

// Replaces the file at `path` whole: the bytes go to a temporary file in the same
// folder, which is flushed to disk and renamed over `path`, so a reader (or a
// crash) sees the old file or the new one, never a part. A new file gets `mode`;
// an existing one keeps its mode. Returns 0 or an errno value.
// A temporary file that a killed writer left (named `.<name>.zek-<pid>-<6
// letters or digits>`) is removed by the next write of the same name there.
int AtomicWriteFile(const std::string& path, std::string_view bytes, unsigned mode = 0600);

// What a writer leaves beside its target while it works: a regular file or a
// folder.
enum class WriterEntry { File, Folder };

// A temporary entry of a writer, named `<prefix><pid>-<6 letters or digits>`
// and locked (flock) from before anyone can see it until this object goes, so
// RemoveLeftoversOfEndedWriters never takes it while its writer runs, whatever
// pid namespace the writer is in. The entry itself stays: the writer renames
// or removes it before letting go of the lock.
class WriterTemporary {
 public:
  WriterTemporary() = default;
  ~WriterTemporary();
  WriterTemporary(WriterTemporary&& other) noexcept;
  WriterTemporary& operator=(WriterTemporary&& other) noexcept;
  WriterTemporary(const WriterTemporary&) = delete;
  WriterTemporary& operator=(const WriterTemporary&) = delete;

  // Makes the entry in `folder` (mode 0600 for a file, 0700 for a folder).
  // For a file, `*writeFd` gets a descriptor open for writing, the caller's to
  // close. Returns 0 or an errno value.
  int Make(const std::string& folder, std::string_view prefix, WriterEntry kind, int* writeFd = nullptr);
  // Locks an unnamed file (O_TMPFILE) of `folder` and links it under a new
  // name of the form above. Returns 0 or an errno value.
  int LinkUnnamed(int fd, const std::string& folder, std::string_view prefix);
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int lock_ = -1;
};

// Removes what writers that no longer run left in `folder`: the entries named
// exactly `<prefix><pid>-<6 letters or digits>` (the pid in decimal, as
// written) that are of `kind` (never a link), owned by the effective user,
// whose process has ended here, and that can be locked, which proves their
// writer gone in any pid namespace. Anything else stays, a folder for a file
// writer's name included.
void RemoveLeftoversOfEndedWriters(const std::string& folder, std::string_view prefix, WriterEntry kind);

// Makes sure `path` is a folder that only the effective user can enter: created
// with mode 0700 when missing (missing parents too); an existing one must be a
// real folder (not a link) owned by the user, and loses any group or other access.
// Returns 0, or ELOOP for a link, ENOTDIR for something else, EPERM when another
// user owns it, or the errno of the failed call.
int EnsurePrivateFolder(const std::string& path);

// Opens `path` as a folder without following a link at its name, so that what
// is checked through the descriptor cannot be swapped under the caller. Returns
// the descriptor, or -ELOOP for a link, -ENOTDIR for something else, -errno.
int OpenFolderNoFollow(const std::string& path);

// Opens a file in a private folder without following a link at its name; a file
// it creates gets mode 0600. `flags` are open(2) flags. Returns the descriptor or
// -errno.
int OpenPrivateFile(const std::string& path, int flags);

// True when `path` is a folder owned by the effective user that no one else can
// enter or list (no group or other bits), and not a link.
bool IsPrivateFolder(const std::string& path);

// The per-user temporary folder, ending in '/': $XDG_RUNTIME_DIR or $TMPDIR when
// private to the user, else /tmp/zek-<uid>/ made private. When another user
// made that name first, a fallback: /tmp/zek-<uid>-XXXXXX/ of a fresh name
// (zek-tmp-<host>/ in the user's cache folder when none can be made there),
// recorded by the link zek-tmp-<host>.link in the cache folder, which every
// later process of the user follows while the folder lasts, even once
// /tmp/zek-<uid> is free again. Empty when none can be had (a fallback that
// cannot be recorded is not used), or when $XDG_RUNTIME_DIR holds a relative
// path, which is refused rather than replaced. $XDG_RUNTIME_DIR is a small
// memory file system removed at logout: for sockets and short-lived files only.
std::string PerUserTempFolder();

// The user's home folder: $HOME when absolute, else the password database's;
// empty when neither is known.
std::string UserHomeFolder();

// Per-user folders on disk, ending in '/', for files that must outlive a
// session and may be large: trace files and other state under $XDG_STATE_HOME
// (else ~/.local/state), caches under $XDG_CACHE_HOME (else ~/.cache). A missing
// folder is made with mode 0700; an existing one is used only when it is a
// folder (not a link) owned by the user that no one else may write to. Empty
// when none can be had.
std::string PerUserStateFolder();

// The user's folder of trace files, ending in '/': Low/KVZ/Logs/ in the state
// folder (its Low/ step left out when the state folder is itself a Low folder,
// so a normal and a low-integrity process of one user share it), each step
// made private when missing. Empty when the state folder cannot be had.
std::string PerUserLogFolder();
std::string PerUserCacheFolder();

}  // namespace zek

// ---- Win32 file calls ----
//
// Paths may use '\' or '/'; wide paths are converted to UTF-8 without loss (a
// path that cannot be is refused with ERROR_INVALID_NAME). A path that does not
// exist as written is looked up again without regard to case, component by
// component, as Windows' file systems would match it. Narrow (A) forms take
// UTF-8. Paths handed out are native, with '/'. Drive letters mean nothing here.
// Differences from Windows, on purpose:
// - sharing modes are accepted and not enforced; security attributes ignored;
// - FILE_ATTRIBUTE_HIDDEN is reported for names that begin with '.', and setting
//   it changes nothing; FILE_ATTRIBUTE_READONLY is the owner's write bit;
// - a listing is sorted by case-folded name (repeatable), not in disk order, and
//   leaves out names that are not valid UTF-8; there are no short (8.3) names;
// - creation time is reported as the last write time;
// - overlapped I/O is not supported.

struct _OVERLAPPED;

constexpr DWORD GENERIC_READ = 0x80000000;
constexpr DWORD GENERIC_WRITE = 0x40000000;
constexpr DWORD GENERIC_EXECUTE = 0x20000000;
constexpr DWORD GENERIC_ALL = 0x10000000;
constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD FILE_SHARE_DELETE = 0x4;
constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;
constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x1;
constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x2;
constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x4;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x20;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD FILE_ATTRIBUTE_TEMPORARY = 0x100;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;
constexpr DWORD FILE_FLAG_WRITE_THROUGH = 0x80000000;
constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;
constexpr DWORD FILE_FLAG_NO_BUFFERING = 0x20000000;
constexpr DWORD FILE_FLAG_RANDOM_ACCESS = 0x10000000;
constexpr DWORD FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000;
constexpr DWORD FILE_FLAG_DELETE_ON_CLOSE = 0x04000000;
constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000;
constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;
constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFF;
constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFF;
constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
constexpr DWORD MOVEFILE_COPY_ALLOWED = 0x2;
constexpr DWORD MOVEFILE_WRITE_THROUGH = 0x8;

struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  WCHAR cFileName[MAX_PATH];
  WCHAR cAlternateFileName[14];
};
using LPWIN32_FIND_DATAW = WIN32_FIND_DATAW*;
struct WIN32_FIND_DATAA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  CHAR cFileName[MAX_PATH];
  CHAR cAlternateFileName[14];
};
using LPWIN32_FIND_DATAA = WIN32_FIND_DATAA*;

enum GET_FILEEX_INFO_LEVELS { GetFileExInfoStandard, GetFileExMaxInfoLevel };
struct WIN32_FILE_ATTRIBUTE_DATA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
};

HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, LPSECURITY_ATTRIBUTES lpSecurity,
                   DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, LPSECURITY_ATTRIBUTES lpSecurity,
                   DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              _OVERLAPPED* lpOverlapped);
BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               _OVERLAPPED* lpOverlapped);
DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, LONG* lpDistanceToMoveHigh, DWORD dwMoveMethod);
BOOL SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, LARGE_INTEGER* lpNewFilePointer,
                      DWORD dwMoveMethod);
DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh);
BOOL GetFileSizeEx(HANDLE hFile, LARGE_INTEGER* lpFileSize);
BOOL FlushFileBuffers(HANDLE hFile);
BOOL SetEndOfFile(HANDLE hFile);

DWORD GetFileAttributesW(LPCWSTR lpFileName);
DWORD GetFileAttributesA(LPCSTR lpFileName);
BOOL GetFileAttributesExW(LPCWSTR lpFileName, GET_FILEEX_INFO_LEVELS level, LPVOID lpFileInformation);
BOOL SetFileAttributesW(LPCWSTR lpFileName, DWORD dwFileAttributes);
BOOL SetFileAttributesA(LPCSTR lpFileName, DWORD dwFileAttributes);
BOOL CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurity);
BOOL CreateDirectoryA(LPCSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurity);
BOOL RemoveDirectoryW(LPCWSTR lpPathName);
BOOL RemoveDirectoryA(LPCSTR lpPathName);
BOOL DeleteFileW(LPCWSTR lpFileName);
BOOL DeleteFileA(LPCSTR lpFileName);
// Within one file system a rename; across file systems a file is copied and then
// deleted when MOVEFILE_COPY_ALLOWED is given (MoveFileW gives it), as on Windows.
BOOL MoveFileExW(LPCWSTR lpExisting, LPCWSTR lpNew, DWORD dwFlags);
BOOL MoveFileExA(LPCSTR lpExisting, LPCSTR lpNew, DWORD dwFlags);
BOOL MoveFileW(LPCWSTR lpExisting, LPCWSTR lpNew);
BOOL MoveFileA(LPCSTR lpExisting, LPCSTR lpNew);
// Copies the bytes, the permission bits and the last write time.
BOOL CopyFileW(LPCWSTR lpExisting, LPCWSTR lpNew, BOOL bFailIfExists);
BOOL CopyFileA(LPCSTR lpExisting, LPCSTR lpNew, BOOL bFailIfExists);

HANDLE FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData);
HANDLE FindFirstFileA(LPCSTR lpFileName, LPWIN32_FIND_DATAA lpFindFileData);
BOOL FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData);
BOOL FindNextFileA(HANDLE hFindFile, LPWIN32_FIND_DATAA lpFindFileData);
BOOL FindClose(HANDLE hFindFile);

// Free space of the file system that holds the folder (the current one when null).
BOOL GetDiskFreeSpaceExW(LPCWSTR lpDirectoryName, ULARGE_INTEGER* lpFreeBytesAvailableToCaller,
                         ULARGE_INTEGER* lpTotalNumberOfBytes, ULARGE_INTEGER* lpTotalNumberOfFreeBytes);
BOOL GetDiskFreeSpaceExA(LPCSTR lpDirectoryName, ULARGE_INTEGER* lpFreeBytesAvailableToCaller,
                         ULARGE_INTEGER* lpTotalNumberOfBytes, ULARGE_INTEGER* lpTotalNumberOfFreeBytes);
// Clusters are the file system's fragment size, in sectors of 512 bytes. Any
// path names the file system (a drive "D:" means the current folder's).
BOOL GetDiskFreeSpaceW(LPCWSTR lpRootPathName, LPDWORD lpSectorsPerCluster, LPDWORD lpBytesPerSector,
                       LPDWORD lpNumberOfFreeClusters, LPDWORD lpTotalNumberOfClusters);
BOOL GetDiskFreeSpaceA(LPCSTR lpRootPathName, LPDWORD lpSectorsPerCluster, LPDWORD lpBytesPerSector,
                       LPDWORD lpNumberOfFreeClusters, LPDWORD lpTotalNumberOfClusters);

// The buffer rules of Windows: the length without the terminator on success; the
// size needed with the terminator when the buffer is too small; 0 on failure.
DWORD GetFullPathNameW(LPCWSTR lpFileName, DWORD nBufferLength, LPWSTR lpBuffer, LPWSTR* lpFilePart);
DWORD GetFullPathNameA(LPCSTR lpFileName, DWORD nBufferLength, LPSTR lpBuffer, LPSTR* lpFilePart);
DWORD GetCurrentDirectoryW(DWORD nBufferLength, LPWSTR lpBuffer);
DWORD GetCurrentDirectoryA(DWORD nBufferLength, LPSTR lpBuffer);
BOOL SetCurrentDirectoryW(LPCWSTR lpPathName);
BOOL SetCurrentDirectoryA(LPCSTR lpPathName);
// The per-user temporary folder (zek::PerUserTempFolder), ending in '/'; 0 with
// ERROR_ACCESS_DENIED when no private folder can be had.
DWORD GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer);
DWORD GetTempPathA(DWORD nBufferLength, LPSTR lpBuffer);
// <path>/<prefix, 3 characters at most><hex number>.tmp; with uUnique 0 the file
// is created (mode 0600) under a number not in use and that number returned.
UINT GetTempFileNameW(LPCWSTR lpPathName, LPCWSTR lpPrefixString, UINT uUnique, LPWSTR lpTempFileName);
UINT GetTempFileNameA(LPCSTR lpPathName, LPCSTR lpPrefixString, UINT uUnique, LPSTR lpTempFileName);
