#pragma once
// Threads: creation with a start routine, waitable thread handles (signalled when
// the thread ends), exit codes, thread and process ids.
#include <win32/sync.h>

inline constexpr DWORD STILL_ACTIVE = 259;
#define CREATE_SUSPENDED 0x00000004
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000
#define THREAD_ALL_ACCESS 0x1FFFFF
#define THREAD_QUERY_INFORMATION 0x0040
#define THREAD_SET_INFORMATION 0x0020

#define THREAD_PRIORITY_IDLE (-15)
#define THREAD_PRIORITY_LOWEST (-2)
#define THREAD_PRIORITY_BELOW_NORMAL (-1)
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_ABOVE_NORMAL 1
#define THREAD_PRIORITY_HIGHEST 2
#define THREAD_PRIORITY_TIME_CRITICAL 15
#define THREAD_PRIORITY_ERROR_RETURN 0x7FFFFFFF

using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID);
using PTHREAD_START_ROUTINE = LPTHREAD_START_ROUTINE;

// A stack size of 0 takes the default; a thread created suspended runs once
// ResumeThread brings its suspend count to 0.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                    DWORD creationFlags, LPDWORD threadId);
// Starts counting down a suspended thread. A running thread cannot be suspended
// here (SuspendThread fails with ERROR_NOT_SUPPORTED); the pool only creates threads suspended.
DWORD ResumeThread(HANDLE thread);
DWORD SuspendThread(HANDLE thread);
[[noreturn]] void ExitThread(DWORD exitCode);
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
DWORD GetThreadId(HANDLE thread);

// Priorities are recorded and reported back; the scheduler is not asked to
// change them (raising a priority needs privileges a user's session lacks).
BOOL SetThreadPriority(HANDLE thread, int priority);
int GetThreadPriority(HANDLE thread);

// The kernel's thread id (gettid) and process id.
DWORD GetCurrentThreadId();
DWORD GetCurrentProcessId();
// Pseudo-handles: valid in the calling thread without CloseHandle.
HANDLE GetCurrentThread();
HANDLE GetCurrentProcess();

// Within this process only: the source and target process must be the current one.
#define DUPLICATE_CLOSE_SOURCE 0x00000001
#define DUPLICATE_SAME_ACCESS 0x00000002
BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, HANDLE* target, DWORD access,
                     BOOL inherit, DWORD options);

// The C runtime's thread start: the handle as an integer, 0 on failure (errno set).
uintptr_t _beginthreadex(void* security, unsigned stackSize, unsigned (*start)(void*), void* argument,
                         unsigned initFlags, unsigned* threadId);
[[noreturn]] void _endthreadex(unsigned exitCode);
