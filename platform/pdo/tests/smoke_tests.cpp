/*
 * Checks that pdo compiles, links and compares equal texts as equal.
 */
#include <gtest/gtest.h>
#include <pdo/object.h>
TEST(Smoke, Builds) { EXPECT_TRUE(zek::pdo::Str("a")->isEqual(*zek::pdo::Str("a"))); }
