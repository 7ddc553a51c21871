#include <Tandrell/ZekIPPElement.h>
#include <gtest/gtest.h>
TEST(Placeholder, Builds) {}
