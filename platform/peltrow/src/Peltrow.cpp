#include <Peltrow/Peltrow.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {
constexpr int32_t kDefaultSessionType = 3;
}

extern "C" bool HookReg_Activate() { return true; }

extern "C" eSessionType HookReg_GetSessionType() {
  const char* text = std::getenv("ZEK_HOOK_SESSION_TYPE");
  if (text == nullptr || *text == 0) return eSessionType(kDefaultSessionType);
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text, &end, 10);
  if (errno != 0 || *end != 0 || value < INT32_MIN || value > INT32_MAX)
    return eSessionType(kDefaultSessionType);
  return eSessionType(static_cast<int32_t>(value));
}
