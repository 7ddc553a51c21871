// An account library that answers every login with the code in
// ZEK_TEST_ULVERIN_CODE (0 when unset), loaded by name beside the tests.
#include <cstdlib>

extern "C" __attribute__((visibility("default"))) int VerifyUserAccount(char*, char*, char*) {
  const char* code = std::getenv("ZEK_TEST_ULVERIN_CODE");
  return code ? std::atoi(code) : 0;
}
