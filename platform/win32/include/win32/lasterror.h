#pragma once
// The calling thread's last error code, and the mapping from errno to it.
#include <winerror.h>

DWORD GetLastError();
void SetLastError(DWORD error);

namespace zek {
// The Win32 error code that stands for an errno value (ERROR_GEN_FAILURE-like
// codes fall back to ERROR_INVALID_FUNCTION when there is no closer one).
DWORD Win32ErrorFromErrno(int errnum);
// SetLastError(Win32ErrorFromErrno(errnum)).
void SetLastErrorFromErrno(int errnum);
}  // namespace zek
