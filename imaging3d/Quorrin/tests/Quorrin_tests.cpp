#include <Quorrin/Zek3DValidation.h>
#include <gtest/gtest.h>
TEST(Placeholder, Builds) {}
