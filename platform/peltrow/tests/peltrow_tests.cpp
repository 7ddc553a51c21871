/*
 * Checks both hook functions, changing the environment variable row by row in one process, so an
 * answer cached from an earlier row would fail a later one.
 */
#include <Peltrow/Peltrow.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(HookRegistry, ActivateAnswersTrue) { EXPECT_TRUE(HookReg_Activate()); }

TEST(HookRegistry, SessionTypeReadOnEveryCall) {
  struct Case {
    const char* value;  // null: unset
    int expected;
  };
  // 99999999999 fits a 64-bit long, so there it tests the INT32_MAX check.
  const Case cases[] = {{nullptr, 3}, {"", 3},  {"1", 1},    {"2", 2},          {"3", 3},
                        {"4", 4},     {"0", 0}, {"-1", -1},  {"x", 3},          {"3x", 3},
                        {" 2", 2},    {"99999999999", 3}};
  for (const Case& c : cases) {
    if (c.value)
      setenv("ZEK_HOOK_SESSION_TYPE", c.value, 1);
    else
      unsetenv("ZEK_HOOK_SESSION_TYPE");
    EXPECT_EQ(static_cast<int>(HookReg_GetSessionType()), c.expected) << (c.value ? c.value : "(unset)");
  }
  unsetenv("ZEK_HOOK_SESSION_TYPE");
}

}  // namespace
