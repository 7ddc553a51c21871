/*
 * Packs an empty memory blob, without the shared fixture, and checks its size.
 */
#include <Gorrin/Gorrin.h>
#include <gtest/gtest.h>
TEST(GorrinSmoke, Empty) {
  zekblob_t* h = nullptr;
  ASSERT_EQ(zekblob_open_memory(&h, nullptr, 0), 0);
  ASSERT_EQ(zekblob_write(h), 0);
  void* p; uint64_t n;
  zekblob_get_memory(h, &p, &n);
  EXPECT_EQ(n, 420u);
  zekblob_close(&h);
}
