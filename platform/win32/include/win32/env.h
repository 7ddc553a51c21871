#pragma once
// The process environment, the user's and the computer's names, and the debug
// output channel.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <win32/lasterror.h>
#include <win32/types.h>

#define MAX_COMPUTERNAME_LENGTH 15
#define UNLEN 256

// Variable names are case-sensitive here (Linux environments are); the system
// names its variables in one case throughout. Sizes count characters:
// a buffer large enough gets the value and the length without the terminator;
// a smaller one is left alone and the size needed with the terminator returned;
// an unset variable gives 0 with ERROR_ENVVAR_NOT_FOUND (an empty one 0 with
// ERROR_SUCCESS).
DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size);
// A null value removes the variable.
BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value);
// Replaces each %NAME% of a set variable by its value (unset ones stay as
// written); returns the size needed with the terminator, and fills `destination`
// only when that fits in `size`.
DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size);

// The effective user's login name. `size` in: the buffer's characters; out: the
// characters written with the terminator, or needed (ERROR_INSUFFICIENT_BUFFER).
BOOL GetUserNameW(LPWSTR buffer, LPDWORD size);
// The host name as Windows gives a computer name: the first label, upper case,
// at most MAX_COMPUTERNAME_LENGTH characters. `size` out: the characters written
// without the terminator, or needed with it (ERROR_BUFFER_OVERFLOW).
BOOL GetComputerNameW(LPWSTR buffer, LPDWORD size);

// Text for a debugger: goes to the installed sink, by default to stderr.
void OutputDebugStringW(LPCWSTR text);
void OutputDebugStringA(LPCSTR text);

inline DWORD GetEnvironmentVariable(LPCWSTR name, LPWSTR buffer, DWORD size) {
  return GetEnvironmentVariableW(name, buffer, size);
}
inline BOOL SetEnvironmentVariable(LPCWSTR name, LPCWSTR value) { return SetEnvironmentVariableW(name, value); }
inline DWORD ExpandEnvironmentStrings(LPCWSTR source, LPWSTR destination, DWORD size) {
  return ExpandEnvironmentStringsW(source, destination, size);
}
inline BOOL GetUserName(LPWSTR buffer, LPDWORD size) { return GetUserNameW(buffer, size); }
inline BOOL GetComputerName(LPWSTR buffer, LPDWORD size) { return GetComputerNameW(buffer, size); }
inline void OutputDebugString(LPCWSTR text) { OutputDebugStringW(text); }

namespace zek {
// A variable's value as the process environment holds it (nothing when unset),
// read under the lock SetEnvironmentVariableW writes under: a bare getenv can
// meet an environment that setenv is moving. Every read of this layer goes here.
std::optional<std::string> GetEnvironmentString(const char* name);

using DebugOutputSink = std::function<void(std::u16string_view text)>;
// Installs the sink of OutputDebugString (tests capture with it); an empty one
// restores stderr. Returns the previous sink.
DebugOutputSink SetDebugOutputSink(DebugOutputSink sink);
}  // namespace zek
