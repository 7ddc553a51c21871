// An account library that answers every login with the code in
// ZEK_TEST_ULVERIN_CODE (0 when unset), loaded by name beside the tests.
#include <cstdlib>

#include <win32/env.h>

extern "C" __attribute__((visibility("default"))) int VerifyUserAccount(char*, char*, char*) {
  const std::optional<std::string> code = zek::GetEnvironmentString("ZEK_TEST_ULVERIN_CODE");
  return code ? std::atoi(code->c_str()) : 0;
}
