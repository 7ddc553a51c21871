/*
 * Answers two C-linkage hook queries: activation succeeds unconditionally, and the session type is
 * read afresh from the environment on each call.
 */
#include <Peltrow/Peltrow.h>

#include <win32/env.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

namespace {
constexpr int32_t kDefaultSessionType = 3;
}

extern "C" bool HookReg_Activate() { return true; }

extern "C" eSessionType HookReg_GetSessionType() {
  std::string text = zek::GetEnvironmentString("ZEK_HOOK_SESSION_TYPE").value_or("");
  if (text.empty()) return eSessionType(kDefaultSessionType);
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text.c_str(), &end, 10);
  // *end catches trailing text: "2x" gives the default 3, not 2.
  if (errno != 0 || *end != 0 || value < INT32_MIN || value > INT32_MAX)
    return eSessionType(kDefaultSessionType);
  return eSessionType(static_cast<int32_t>(value));
}
