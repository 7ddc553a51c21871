/*
 * Pins IID_IUnknown to its published value, field by field.
 */
#include <gtest/gtest.h>
#include <unknwn.h>

TEST(Unknown, UuidOfIUnknown) {
  constexpr GUID expected = {0, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
  EXPECT_TRUE(IsEqualGUID(IID_IUnknown, expected));
}
