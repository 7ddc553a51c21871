#pragma once
// Processes: starting a program from an argument vector (never a command string),
// waitable process handles over pidfds, termination, exit codes, the list of
// running processes and the own program's path.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <win32/thread.h>

#define PROCESS_TERMINATE 0x0001
#define PROCESS_VM_READ 0x0010
#define PROCESS_QUERY_INFORMATION 0x0400
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000
#define PROCESS_ALL_ACCESS 0x1FFFFF

namespace zek {

struct ProcessStart {
  // A native path. Without a '/', the folders of PATH are searched. A name that
  // ends in ".exe" (any case) and does not exist is tried without it, since a
  // program the system calls X.exe is the file X here.
  std::string program;
  // The whole argument vector, argv[0] included; empty: just the program.
  std::vector<std::string> arguments;
  // Empty: the caller's current folder.
  std::string workingDirectory;
  // "NAME=value" entries; none: the caller's environment.
  std::optional<std::vector<std::string>> environment;
  // The program's standard input, output and error are /dev/null rather than
  // the caller's: a server started on a client's behalf must not hold the
  // client's pipes open after the client has ended.
  bool nullStandardStreams = false;
  // The program runs in a session (and process group) of its own, so what a
  // terminal sends to the caller's job (ctrl-C, ctrl-Z, its closing) does not
  // reach it: a server started on one client's behalf serves the others too.
  bool ownSession = false;
};

struct StartedProcess {
  DWORD processId = 0;
  HANDLE process = nullptr;  // waitable; close with CloseHandle
};

// Starts the program with only the standard streams inherited, unless
// `nullStandardStreams` (every other file descriptor is closed in the child) and default signal handling. False with the
// last error set (ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ...) when it cannot start.
bool StartProcess(const ProcessStart& start, StartedProcess* started);

struct ProcessEntry {
  DWORD processId;
  std::u16string name;  // base name of the program file ("sleep"), else the kernel's short name
};
// Every running process that can be seen (ended ones not yet reaped are left out).
std::vector<ProcessEntry> ListProcesses();
// The base name of a running process's program, or nothing when it is gone or
// cannot be read (ReadProcessProgramName in win32/process_list.h tells which).
std::optional<std::u16string> ProcessProgramName(DWORD processId);
// True when a process's program name stands for `wanted`: case-insensitive, and
// "X" and "X.exe" name the same program either way round.
bool ProgramNameMatches(std::u16string_view programName, std::u16string_view wanted);
// The running program's own path (/proc/self/exe).
std::string OwnProgramPath();

// The exit status a program returns for a result: 0 for success; for a failure
// the low 7 bits of the HRESULT, or 1 when they are 0, so every failure exits
// non-zero and below 128 (an HRESULT's low byte may be 0).
int ExitCodeFromHResult(HRESULT hr);

}  // namespace zek

// A handle to a running process (a pidfd). Fails with ERROR_INVALID_PARAMETER
// when no such process exists.
HANDLE OpenProcess(DWORD access, BOOL inherit, DWORD processId);
// Kills the process (SIGKILL); its exit code becomes `exitCode`.
BOOL TerminateProcess(HANDLE process, UINT exitCode);
// STILL_ACTIVE while the process runs. The exit status of a process this process
// did not start belongs to its parent: after such a process ends this fails with
// ERROR_NOT_SUPPORTED (unless it was ended by TerminateProcess from here).
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode);
DWORD GetProcessId(HANDLE process);
[[noreturn]] void ExitProcess(UINT exitCode);

// The process status functions the system's code calls. A process has one module
// here, its program; the handle EnumProcessModules gives stands for it.
BOOL EnumProcesses(DWORD* processIds, DWORD bytes, DWORD* bytesReturned);
BOOL EnumProcessModules(HANDLE process, HMODULE* modules, DWORD bytes, LPDWORD bytesNeeded);
DWORD GetModuleBaseNameW(HANDLE process, HMODULE module, LPWSTR name, DWORD size);
DWORD GetModuleBaseNameA(HANDLE process, HMODULE module, LPSTR name, DWORD size);
BOOL QueryFullProcessImageNameW(HANDLE process, DWORD flags, LPWSTR name, LPDWORD size);
