#pragma once
// The hook registry: what kind of session this machine runs.
//
//   HookReg_Activate();                          // once, first thing in a program
//   if (HookReg_GetSessionType() == kSessionTypeShortStartUp) ...   // asked anew each time
//
// Stand-in: the type comes from the environment variable ZEK_HOOK_SESSION_TYPE,
// read on every call (a decimal integer); unset, empty or not a number, it is 3.
#include <cstdint>

enum eSessionType : int32_t {};

// The session type of a shortened start-up (a disc): no domain and no Windows
// user look-ups.
inline constexpr eSessionType kSessionTypeShortStartUp{3};

extern "C" {
bool HookReg_Activate();
eSessionType HookReg_GetSessionType();
}
