#pragma once
// What the decisions taken from other processes may rely on: whose a process
// is, and whether a listing of them is whole. Another user's process shows
// only its short name, which its owner sets at will: no evidence about it.
#include <vector>

#include <win32/process.h>

namespace zek {

// What reading a process's entries in /proc told. Gone only when no process
// runs under the id (an ended one not yet reaped is gone too); Unreadable when
// the read failed otherwise (ENOMEM, EMFILE, EIO, ...): the process may well
// run, and a decision must not take it for gone.
enum class ProcessRead { Found, Gone, Unreadable };

// The base name of the process's program, else the kernel's short name (which
// may be empty), when Found.
ProcessRead ReadProcessProgramName(DWORD processId, std::u16string& name);
// Whether the process runs as this process's effective user, when Found.
ProcessRead ReadProcessOwner(DWORD processId, bool& own);
// ListProcesses, with `complete` false when reading /proc failed part-way or a
// process's entry could not be read (the list then lacks processes that run).
std::vector<ProcessEntry> ListProcesses(bool* complete);

}  // namespace zek
