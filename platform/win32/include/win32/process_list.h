#pragma once
// What the decisions taken from other processes may rely on: whose a process
// is, and whether a listing of them is whole. Another user's process shows
// only its short name, which its owner sets at will: no evidence about it.
#include <vector>

#include <win32/process.h>

namespace zek {

// True when the process runs as this process's effective user; false when it
// is another user's or gone.
bool IsOwnUsersProcess(DWORD processId);
// ListProcesses, with `complete` false when reading /proc failed part-way (the
// list then lacks processes that run).
std::vector<ProcessEntry> ListProcesses(bool* complete);

}  // namespace zek
