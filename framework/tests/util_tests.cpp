/*
 * Checks which exception type an HRESULT leads to, that raise keeps the thrown type, and how
 * CCritSection counts its locks.
 */
#include <gtest/gtest.h>

#include <framework/util.h>

#include <thread>

TEST(FrameworkUtil, ThrowIfFailedPicksTheExceptionByHResult) {
  EXPECT_NO_THROW(util::ThrowIfFailed(S_OK, "ok"));
  EXPECT_NO_THROW(util::ThrowIfFailed(S_FALSE, "false"));

  for (HRESULT hr : {E_POINTER, E_INVALIDARG}) {
    try {
      util::ThrowIfFailed(hr, "bad argument");
      FAIL();
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "bad argument");
      // std::logic_error has no HRESULT, so the cast checks that the thrown object is a
      // com_exception as well.
      auto* c = dynamic_cast<const util::com_exception*>(&e);
      ASSERT_NE(c, nullptr);
      EXPECT_EQ(c->hresult(), hr);
    }
  }
  for (HRESULT hr : {E_FAIL, E_OUTOFMEMORY, static_cast<HRESULT>(0x80040200u)}) {
    try {
      util::ThrowIfFailed(hr, "failed");
      FAIL();
    } catch (const util::com_exception& e) {
      EXPECT_EQ(e.hresult(), hr);
      EXPECT_STREQ(e.what(), "failed");
      EXPECT_NE(dynamic_cast<const std::runtime_error*>(&e), nullptr);
    }
  }
}

TEST(FrameworkUtil, RaiseThrowsACopyOfItsOwnType) {
  util::runtime_errorh original("copy me", E_ABORT);
  try {
    original.raise();
    FAIL();
  } catch (const util::runtime_errorh& e) {
    EXPECT_EQ(e.hresult(), E_ABORT);
    EXPECT_STREQ(e.what(), "copy me");
  }
}

TEST(FrameworkUtil, CritSectionIsRecursiveAndIgnoresTimeout) {
  util::CCritSection cs;
  EXPECT_TRUE(cs.Lock(0));
  EXPECT_TRUE(cs.Lock(0));
  bool otherGotIt = false;
  std::thread other([&] {
    otherGotIt = cs.Lock(0);  // waits although the timeout is 0
    cs.Unlock();
  });
  // Two Locks need two Unlocks: after the first one the other thread still has to wait.
  cs.Unlock();
  cs.Unlock();
  // Joining first makes it safe to read the plain bool that the other thread writes.
  other.join();
  EXPECT_TRUE(otherGotIt);
}
