#include <Merrowin/ZekIPData.h>
#include <gtest/gtest.h>
TEST(Placeholder, Builds) {}
