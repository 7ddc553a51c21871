/*
 * Checks how Windows-style library calls work over shared objects: mapping names to candidate
 * files, loading and releasing modules, looking up symbols and reporting paths. Most tests use
 * real libraries, while the thread test loads a string table from a temporary file, because
 * LoadStringW then shows whether the module is still loaded. Each successful load is paired with
 * one release. Failure checks clear the last error first, so a stale code cannot pass.
 */
#include <gtest/gtest.h>
#include <unistd.h>
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string ProgramFolder() {
  std::string p = zek::OwnProgramPath();
  // Cuts before the last slash, so callers add their own: "/a/b/prog" gives "/a/b".
  return p.substr(0, p.rfind('/'));
}

TEST(Libraries, WindowsNamesMapToSharedObjects) {
  struct Case {
    std::u16string name;
    std::vector<std::string> files;
  } cases[] = {
      {u"Quennet.dll", {ProgramFolder() + "/libQuennet.so", "libQuennet.so"}},
      {u"Quennet", {ProgramFolder() + "/libQuennet.so", "libQuennet.so"}},
      {u"D:\\VIEWER\\bin\\Talliv.DLL", {"D:/VIEWER/bin/libTalliv.so", "D:/VIEWER/bin/Talliv.DLL"}},
      {u"/opt/zek/lib/libX.so", {"/opt/zek/lib/libX.so"}},
      {u"libm.so.6", {ProgramFolder() + "/libm.so.6", "libm.so.6"}},
  };
  // Order counts in this comparison: a bare name is tried beside the program first, then alone for
  // the loader's own search. A name with a folder stays in that folder.
  for (const Case& c : cases) EXPECT_EQ(zek::LibraryCandidates(c.name), c.files) << zek::Utf16ToUtf8(c.name);
}

// The reference goes only once the thread's frames are gone: what unwinds them
// may still need the library.
TEST(Libraries, FreeLibraryAndExitThreadReleasesAfterTheThreadsFrames) {
  const std::string path = ::testing::TempDir() + "free-and-exit.txt";
  { std::ofstream(path) << "1=One\n"; }
  // Shared by the test and its thread; the test reads the flag only after waiting for the thread
  // to end.
  struct Call {
    HMODULE module;
    bool loadedWhileUnwinding = false;
  } call{zek::LoadStringTableModule(path)};
  ASSERT_NE(call.module, nullptr);
  auto body = [](LPVOID parameter) -> DWORD {
    auto* c = static_cast<Call*>(parameter);
    struct Frame {
      Call* c;
      ~Frame() {
        OLECHAR text[8] = {};
        // LoadStringW returns the number of characters copied, so 3 for "One" proves the table is
        // still there while the frame unwinds.
        c->loadedWhileUnwinding = LoadStringW(c->module, 1, text, 8) == 3;
      }
    } frame{c};
    // Never returns, so the lambda needs no return statement; 7 becomes the thread's exit code.
    FreeLibraryAndExitThread(c->module, 7);
  };
  HANDLE thread = CreateThread(nullptr, 0, body, &call, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 7u);
  CloseHandle(thread);
  EXPECT_TRUE(call.loadedWhileUnwinding);
  // Released at the thread's very end, which the wait may see a moment early.
  OLECHAR text[8] = {};
  // Allows at least about a second, in 1 ms steps, and stops as soon as the string can no longer
  // be read.
  for (int i = 0; i < 1000 && LoadStringW(call.module, 1, text, 8) != 0; ++i) Sleep(1);
  EXPECT_EQ(LoadStringW(call.module, 1, text, 8), 0);
  std::remove(path.c_str());
}

TEST(Libraries, MissingLibraryAndSymbolFail) {
  SetLastError(0);
  EXPECT_EQ(LoadLibraryW(u"ZekNoSuchLibrary.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  EXPECT_NE(zek::LastLoadError().find("libZekNoSuchLibrary.so"), std::string::npos) << zek::LastLoadError();
  EXPECT_EQ(GetModuleHandleW(u"ZekNoSuchLibrary.dll"), nullptr);
}

TEST(Libraries, OwnModuleFoundByAddressLoadedByPathAndNamed) {
  HMODULE self = nullptr;
  // The address of a function inside the library identifies the module. The unchanged-refcount
  // flag means `self` owns no reference and must not be freed.
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 reinterpret_cast<LPCWSTR>(&GetTickCount), &self));
  WCHAR path[4096];
  DWORD n = GetModuleFileNameW(self, path, 4096);
  ASSERT_GT(n, 0u);
  std::u16string file(path, n);
  EXPECT_TRUE(file.ends_with(u"/libPlatformWin32.so")) << zek::Utf16ToUtf8(file);

  HMODULE loaded = LoadLibraryW(path);
  ASSERT_NE(loaded, nullptr) << zek::LastLoadError();
  EXPECT_TRUE(FreeLibrary(loaded));
  // Symbols are looked up by their C names.
  loaded = LoadLibraryW(u"libc.so.6");
  ASSERT_NE(loaded, nullptr) << zek::LastLoadError();
  EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(loaded, "getpid")), reinterpret_cast<void*>(&getpid));
  SetLastError(0);
  EXPECT_EQ(GetProcAddress(loaded, "ZekNoSuchSymbol"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  EXPECT_TRUE(FreeLibrary(loaded));

  // The program itself, and a buffer too small for its path.
  std::u16string program = zek::Utf8ToUtf16(zek::OwnProgramPath());
  ASSERT_EQ(GetModuleFileNameW(nullptr, path, 4096), program.size());
  EXPECT_EQ(std::u16string(path), program);
  WCHAR small[5];
  SetLastError(0);
  // Five units hold four characters and the terminator. A cut path returns the buffer size, 5, not
  // the 4 characters copied, so the error code tells the caller to retry with more room.
  EXPECT_EQ(GetModuleFileNameW(nullptr, small, 5), 5u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::u16string(small), program.substr(0, 4));
}

}  // namespace
