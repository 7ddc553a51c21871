/*
 * Checks page-file-backed sections through the Win32 mapping calls: what a view shares and how
 * long it lives, then which requests are refused and with what error. Each refusal is followed at
 * once by GetLastError, since a later call could replace the code.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <unistd.h>

#include <cstring>

namespace {
const DWORD kPage = static_cast<DWORD>(::sysconf(_SC_PAGESIZE));
}

TEST(FileMapping, AViewOutlivesTheMappingHandleAndSeesOneSection) {
  HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 3 * kPage, nullptr);
  ASSERT_NE(nullptr, mapping);
  auto* whole = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
  // Offset one page and size 0 leave two of the three pages, so second[0] is the same byte as
  // whole[kPage].
  auto* second = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, kPage, 0));  // to the end
  ASSERT_NE(nullptr, whole);
  ASSERT_NE(nullptr, second);
  EXPECT_TRUE(CloseHandle(mapping));
  // Seven bytes take the terminator along, so the read through the other view ends there. Both
  // views must still work with the handle already closed.
  std::memcpy(whole + kPage, "shared", 7);
  EXPECT_STREQ("shared", second);
  EXPECT_EQ(0, second[2 * kPage - 1]);  // the view reaches the section's end
  EXPECT_TRUE(UnmapViewOfFile(whole));
  EXPECT_TRUE(UnmapViewOfFile(second));
  EXPECT_FALSE(UnmapViewOfFile(second));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_ADDRESS), GetLastError());
}

TEST(FileMapping, RefusedRequests) {
  HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READONLY, 0, 2 * kPage, nullptr);
  ASSERT_NE(nullptr, mapping);
  // With a section of two pages, offset 1 is off a page boundary, one byte over the full size runs
  // past the end, and an offset at the end leaves nothing to map.
  struct Row {
    DWORD access, offset;
    SIZE_T bytes;
    DWORD error;
  } rows[] = {
      {FILE_MAP_READ, 1, 0, ERROR_MAPPED_ALIGNMENT},
      {FILE_MAP_READ, 0, 2 * kPage + 1, ERROR_ACCESS_DENIED},
      {FILE_MAP_READ, 2 * kPage, 0, ERROR_ACCESS_DENIED},
      {FILE_MAP_WRITE, 0, 0, ERROR_ACCESS_DENIED},  // a read-only section
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.offset);
    EXPECT_EQ(nullptr, MapViewOfFile(mapping, row.access, 0, row.offset, row.bytes));
    EXPECT_EQ(row.error, GetLastError());
  }
  CloseHandle(mapping);
  EXPECT_EQ(nullptr, MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  // With no file behind the section there is no length to take over, so size 0 is refused.
  EXPECT_EQ(nullptr, CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}
