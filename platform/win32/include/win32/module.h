#pragma once
// Dynamic libraries over dlopen. A library the system names X.dll is the file
// libX.so: LoadLibraryW(u"X.dll") tries, in order,
//   1. <folder of the running program>/libX.so,
//   2. libX.so through the dynamic loader's own search (LD_LIBRARY_PATH, ...),
// and a name with a folder ("C:\\...\\X.dll" stored with either separator, or a
// native path) tries <that folder>/libX.so, then the path as given. A name
// without an extension is X.dll, as on Windows; a name that already ends in
// ".so" is taken as it is. zek::LibraryCandidates lists the files tried.
#include <string>
#include <string_view>
#include <vector>

#include <win32/lasterror.h>
#include <win32/types.h>

using FARPROC = INT_PTR (*)();

#define DONT_RESOLVE_DLL_REFERENCES 0x00000001
#define LOAD_LIBRARY_AS_DATAFILE 0x00000002
#define LOAD_WITH_ALTERED_SEARCH_PATH 0x00000008
#define LOAD_LIBRARY_AS_IMAGE_RESOURCE 0x00000020
#define LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR 0x00000100
#define LOAD_LIBRARY_SEARCH_DEFAULT_DIRS 0x00001000

#define GET_MODULE_HANDLE_EX_FLAG_PIN 0x00000001
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x00000002
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x00000004

// Null with ERROR_MOD_NOT_FOUND when no candidate loads (zek::LastLoadError says why).
HMODULE LoadLibraryW(LPCWSTR name);
// The flags are accepted; every library is loaded as code.
HMODULE LoadLibraryExW(LPCWSTR name, HANDLE file, DWORD flags);
// Null with ERROR_PROC_NOT_FOUND for a missing name; ordinals are not supported.
FARPROC GetProcAddress(HMODULE module, LPCSTR name);
BOOL FreeLibrary(HMODULE module);
// Ends the calling thread, then gives back one reference on `module`: the
// release runs in this layer once the thread's frames are unwound, so code of
// that module may call it as its last act.
[[noreturn]] void FreeLibraryAndExitThread(HMODULE module, DWORD exitCode);
// A loaded library (no new reference), or the program itself for null.
HMODULE GetModuleHandleW(LPCWSTR name);
// With GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, `name` is an address inside the
// module wanted (how a library finds its own file).
BOOL GetModuleHandleExW(DWORD flags, LPCWSTR name, HMODULE* module);
// The module's native path; null: the program (/proc/self/exe). A buffer too
// small gets the path cut to size - 1 and terminated, returns `size`, and
// sets ERROR_INSUFFICIENT_BUFFER.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size);

// The string of `id` from a module; null module: the program. With bufferMax 0
// the buffer receives a pointer to the module's own read-only text instead of a
// copy. Only string-table modules (zek::LoadStringTableModule) hold strings
// here; 0 with ERROR_RESOURCE_NAME_NOT_FOUND when the id has none.
int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int bufferMax);

inline HMODULE LoadLibrary(LPCWSTR name) { return LoadLibraryW(name); }
inline HMODULE LoadLibraryEx(LPCWSTR name, HANDLE file, DWORD flags) { return LoadLibraryExW(name, file, flags); }
inline HMODULE GetModuleHandle(LPCWSTR name) { return GetModuleHandleW(name); }
inline DWORD GetModuleFileName(HMODULE module, LPWSTR buffer, DWORD size) {
  return GetModuleFileNameW(module, buffer, size);
}

namespace zek {
// The native files LoadLibraryW tries for a name, in order.
std::vector<std::string> LibraryCandidates(std::u16string_view name);
// Why the calling thread's last failed LoadLibraryW failed (the loader's message).
std::string LastLoadError();
// A resource-only library in place: the string table file at `path` (see
// win32/stringtable.h) loaded as data, never as code. LoadStringW reads it and
// FreeLibrary releases it. Null with ERROR_FILE_NOT_FOUND (missing) or
// ERROR_BAD_FORMAT (not a table).
HMODULE LoadStringTableModule(const std::string& path);
// Releases a string-table module; false when `module` is not one.
bool FreeStringTableModule(HMODULE module);
}  // namespace zek
