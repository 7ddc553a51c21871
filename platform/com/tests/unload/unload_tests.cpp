// Every library of the build in one process: loaded, released, and each
// in-process server gone from the process after its last release (a library
// glibc must keep mapped, for a GNU-unique symbol or anything else, stays
// behind). The process then ends as any program does, running every library's
// exit code: a table of a longer-lived library that still held code of an
// unloaded one would crash it there.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "unload_list.h"

namespace {

using CanUnloadNow = int (*)();

// Loads and releases every library; the names of the servers still mapped
// after their release, one a line. Libraries that fail to load are named too.
std::string LoadAndReleaseEverything() {
  std::string problems;
  for (const BuiltLibrary& library : kBuiltLibraries) {
    void* handle = dlopen(library.path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      problems += std::string("cannot load ") + library.path + ": " + dlerror() + "\n";
      continue;
    }
    if (library.comServer) {
      auto canUnload = reinterpret_cast<CanUnloadNow>(dlsym(handle, "DllCanUnloadNow"));
      if (canUnload == nullptr || canUnload() != 0) problems += std::string("not ready to unload: ") + library.path + "\n";
    }
    dlclose(handle);
    if (!library.comServer) continue;
    if (void* still = dlopen(library.path, RTLD_NOW | RTLD_NOLOAD)) {
      dlclose(still);
      problems += std::string("still mapped after its last release: ") + library.path + "\n";
    }
  }
  return problems;
}

TEST(LibraryUnload, EveryInProcessServerIsUnmappedAfterItsLastRelease) {
  size_t servers = 0;
  for (const BuiltLibrary& library : kBuiltLibraries) servers += library.comServer;
  ASSERT_GT(servers, 5u);  // the list is the build's, not an empty one
  EXPECT_EQ(LoadAndReleaseEverything(), "");
}

// Loads every library (each then released), loads them all again and keeps
// them, and ends the process normally.
TEST(LibraryUnload, AProcessThatLoadedEveryLibraryExitsCleanly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        LoadAndReleaseEverything();
        for (const BuiltLibrary& library : kBuiltLibraries) dlopen(library.path, RTLD_NOW | RTLD_LOCAL);
        std::fputs("done", stderr);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "done");
}

}  // namespace
