/*
 * Keeps the last error code separately for each thread and translates errno values into the Win32
 * codes stored there. The errno is passed in as an argument, so a caller can save it before
 * cleanup calls overwrite it.
 */
#include <cerrno>

#include <win32/lasterror.h>

namespace {
thread_local DWORD t_lastError = ERROR_SUCCESS;
}

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD error) { t_lastError = error; }

namespace zek {

// Many to one, so the errno can't be recovered from the result: EROFS and EPERM both come out as
// ERROR_ACCESS_DENIED.
DWORD Win32ErrorFromErrno(int errnum) {
  switch (errnum) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case EINVAL:
    case ESRCH: return ERROR_INVALID_PARAMETER;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case EBUSY: return ERROR_BUSY;
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    case EAGAIN: return ERROR_NO_SYSTEM_RESOURCES;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case ENOEXEC: return ERROR_BAD_EXE_FORMAT;
    case ENOSYS:
    case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case EILSEQ: return ERROR_NO_UNICODE_TRANSLATION;
    case EIO: return ERROR_WRITE_FAULT;
    // An unlisted errno still becomes a failure code; only 0 maps to ERROR_SUCCESS.
    default: return ERROR_INVALID_FUNCTION;
  }
}

void SetLastErrorFromErrno(int errnum) { SetLastError(Win32ErrorFromErrno(errnum)); }

}  // namespace zek
