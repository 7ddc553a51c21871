/*
 * Follows a handle from registration through resolving to closing, and checks the last-error value
 * that goes with refusals. Each handle test registers a Probe, whose destructor sets a flag in the
 * test's own frame, so the moment of destruction can be observed. The last test covers the error
 * value itself: separate for each thread, and derived from errno by a mapping.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <cerrno>
#include <thread>

namespace {

struct Probe : zek::HandleObject {
  explicit Probe(bool* destroyed) : HandleObject(Kind::File), destroyed(destroyed) {}
  ~Probe() override { *destroyed = true; }
  bool* destroyed;
};

TEST(Handles, CloseReleasesTheObjectOnceAndRefusesStaleValues) {
  bool destroyed = false;
  HANDLE h = zek::RegisterHandle(zek::MakeHandleObject<Probe>(&destroyed));
  ASSERT_NE(h, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  {
    // A resolved reference keeps the object alive across CloseHandle.
    zek::HandleRef<Probe> held = zek::ResolveHandleAs<Probe>(h, zek::HandleObject::Kind::File);
    ASSERT_TRUE(held);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_FALSE(destroyed);
  }
  // CloseHandle left the object to `held`; the end of the scope gives up that last reference and
  // runs the destructor.
  EXPECT_TRUE(destroyed);

  // Cleared first, so the code read below must come from the refused close.
  SetLastError(0);
  EXPECT_FALSE(CloseHandle(h));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(zek::ResolveHandle(h));

  // A new object never gets the closed value back.
  bool other = false;
  HANDLE h2 = zek::RegisterHandle(zek::MakeHandleObject<Probe>(&other));
  EXPECT_NE(h2, h);
  EXPECT_TRUE(CloseHandle(h2));
  EXPECT_TRUE(other);
}

TEST(Handles, ResolveChecksTheKind) {
  bool destroyed = false;
  HANDLE h = zek::RegisterHandle(zek::MakeHandleObject<Probe>(&destroyed));
  SetLastError(0);
  // The object was made as a File, so asking for an Event is refused; the handle stays open, and
  // the close below still succeeds.
  EXPECT_FALSE(zek::ResolveHandleAs<Probe>(h, zek::HandleObject::Kind::Event));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(CloseHandle(h));
  // Values that never were handles.
  for (HANDLE bad : {HANDLE(nullptr), HANDLE(reinterpret_cast<void*>(0x7)), INVALID_HANDLE_VALUE}) {
    EXPECT_FALSE(zek::ResolveHandle(bad));
  }
}

TEST(LastError, IsPerThreadAndMapsErrno) {
  SetLastError(ERROR_ACCESS_DENIED);
  // Starts nonzero, so ERROR_SUCCESS (0) can only have been written by the new thread.
  DWORD seen = 1;
  std::thread([&] { seen = GetLastError(); }).join();
  EXPECT_EQ(seen, ERROR_SUCCESS);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  struct Case {
    int errnum;
    DWORD expected;
  } cases[] = {{ENOENT, ERROR_FILE_NOT_FOUND}, {ENOTDIR, ERROR_PATH_NOT_FOUND}, {EACCES, ERROR_ACCESS_DENIED},
               {EEXIST, ERROR_ALREADY_EXISTS}, {ENOSPC, ERROR_DISK_FULL},        {ENOTEMPTY, ERROR_DIR_NOT_EMPTY}};
  for (const Case& c : cases) EXPECT_EQ(zek::Win32ErrorFromErrno(c.errnum), c.expected) << c.errnum;
}

}  // namespace
