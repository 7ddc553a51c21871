/*
 * Checks the task allocator: zero sizes, null pointers, reallocation, injected failures and large
 * blocks taken one after another. LiveComBlocks() is compared before and after to show that each
 * block is freed exactly once.
 */
#include <gtest/gtest.h>

#include <cstring>

#include <objbase.h>
#include <zek/testing/com_alloc.h>

namespace {

TEST(TaskMem, ZeroBytesGivesDistinctUsableBlocks) {
  long before = zek::testing::LiveComBlocks();
  void* a = CoTaskMemAlloc(0);
  void* b = CoTaskMemAlloc(0);
  // Null would mean out of memory, so a request for no bytes must still give a real block that has
  // to be freed.
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(zek::testing::LiveComBlocks(), before + 2);
  CoTaskMemFree(a);
  CoTaskMemFree(b);
  CoTaskMemFree(nullptr);
  EXPECT_EQ(zek::testing::LiveComBlocks(), before);
}

TEST(TaskMem, ReallocKeepsContentsAndHandlesNullAndZero) {
  long before = zek::testing::LiveComBlocks();
  auto* p = static_cast<char*>(CoTaskMemRealloc(nullptr, 4));  // null allocates
  ASSERT_NE(p, nullptr);
  std::memcpy(p, "abc", 4);
  // The block may move, so p has to be replaced by the result.
  p = static_cast<char*>(CoTaskMemRealloc(p, 4096));
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p, "abc");
  EXPECT_EQ(zek::testing::LiveComBlocks(), before + 1);
  // Null here reports a freed block and not a failure, so p must not be used or freed again.
  EXPECT_EQ(CoTaskMemRealloc(p, 0), nullptr);  // 0 bytes frees
  EXPECT_EQ(zek::testing::LiveComBlocks(), before);
}

TEST(TaskMem, InjectedFailureLeavesBlockIntact) {
  zek::testing::ComAllocFailureScope scope;
  long before = zek::testing::LiveComBlocks();
  auto* p = static_cast<char*>(CoTaskMemAlloc(4));
  std::memcpy(p, "abc", 4);

  zek::testing::FailNthComAlloc(1, zek::testing::kTaskAlloc);
  // The result is not assigned to p: after a failed reallocation the old block is still alive and
  // p is the only way to free it.
  EXPECT_EQ(CoTaskMemRealloc(p, 64), nullptr);
  EXPECT_STREQ(p, "abc");
  void* q = CoTaskMemAlloc(1);  // only the first one failed
  EXPECT_NE(q, nullptr);

  zek::testing::FailAllComAllocs(zek::testing::kTaskAlloc);
  EXPECT_EQ(CoTaskMemAlloc(0), nullptr);
  EXPECT_EQ(CoTaskMemAlloc(10), nullptr);
  // Only the task kind is set to fail, so a string allocation goes through.
  BSTR s = SysAllocString(u"bstr unaffected");
  EXPECT_NE(s, nullptr);
  SysFreeString(s);

  zek::testing::StopComAllocFailures();
  CoTaskMemFree(q);
  CoTaskMemFree(p);
  EXPECT_EQ(zek::testing::LiveComBlocks(), before);
}

}  // namespace

// Large blocks freed and taken again, larger, smaller and far smaller than the
// last: each one is wholly usable (the sanitizer build catches a block reused
// for more than it holds) and a reused block grows with its contents.
TEST(TaskMem, LargeBlocksOneAfterAnotherAreWhollyUsable) {
  long before = zek::testing::LiveComBlocks();
  // In order: 2 MiB, 3 MiB, one byte less than that, 1 MiB, 5 MiB and 64 bytes.
  const size_t sizes[] = {2u << 20, 3u << 20, (3u << 20) - 1, 1u << 20, 5u << 20, 64};
  for (size_t n : sizes) {
    SCOPED_TRACE(n);
    auto* p = static_cast<unsigned char*>(CoTaskMemAlloc(n));
    ASSERT_NE(p, nullptr);
    std::memset(p, 0xA5, n);
    EXPECT_EQ(p[n - 1], 0xA5);
    CoTaskMemFree(p);
  }
  auto* p = static_cast<unsigned char*>(CoTaskMemAlloc(2u << 20));
  std::memset(p, 0x5A, 2u << 20);
  p = static_cast<unsigned char*>(CoTaskMemRealloc(p, 6u << 20));
  ASSERT_NE(p, nullptr);
  // This is the last byte of the old 2 MiB, so a copy that stopped short would show here.
  EXPECT_EQ(p[(2u << 20) - 1], 0x5A);
  std::memset(p, 0, 6u << 20);
  CoTaskMemFree(p);
  EXPECT_EQ(zek::testing::LiveComBlocks(), before);
}
