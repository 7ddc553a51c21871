// Every library of the build in one process: loaded, released, and each
// in-process server gone from the process after its last release (a library
// glibc must keep mapped, for a GNU-unique symbol or anything else, stays
// behind). The process then ends as any program does, running every library's
// exit code: a table of a longer-lived library that still held code of an
// unloaded one would crash it there.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "unload_list.h"

namespace {

using CanUnloadNow = int (*)();

// Loads and releases one library; for a server still mapped after its release,
// or a library that fails to load, a line that says so.
std::string LoadAndRelease(const BuiltLibrary& library) {
  void* handle = dlopen(library.path, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return std::string("cannot load ") + library.path + ": " + dlerror() + "\n";
  std::string problems;
  if (library.comServer) {
    auto canUnload = reinterpret_cast<CanUnloadNow>(dlsym(handle, "DllCanUnloadNow"));
    if (canUnload == nullptr || canUnload() != 0) problems += std::string("not ready to unload: ") + library.path + "\n";
  }
  dlclose(handle);
  if (!library.comServer) return problems;
  if (void* still = dlopen(library.path, RTLD_NOW | RTLD_NOLOAD)) {
    dlclose(still);
    problems += std::string("still mapped after its last release: ") + library.path + "\n";
  }
  return problems;
}

// Loads and releases every library; the problems, one a line.
std::string LoadAndReleaseEverything() {
  std::string problems;
  for (const BuiltLibrary& library : kBuiltLibraries) problems += LoadAndRelease(library);
  return problems;
}

TEST(LibraryUnload, EveryInProcessServerIsUnmappedAfterItsLastRelease) {
  size_t servers = 0;
  for (const BuiltLibrary& library : kBuiltLibraries) servers += library.comServer;
  ASSERT_GT(servers, 5u);  // the list is the build's, not an empty one
  EXPECT_EQ(LoadAndReleaseEverything(), "");
}

// Each server as the first library of a fresh process, so that it is the one
// that brings the platform in: whatever the platform's libraries bind to in it
// would keep it mapped.
TEST(LibraryUnload, EachServerLoadedFirstInAFreshProcessIsUnmappedAfterItsRelease) {
  std::string problems;
  for (const BuiltLibrary& library : kBuiltLibraries) {
    if (!library.comServer) continue;
    int channel[2];
    ASSERT_EQ(pipe(channel), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(channel[0]);
      const std::string says = LoadAndRelease(library);
      const bool written = write(channel[1], says.data(), says.size()) == static_cast<ssize_t>(says.size());
      _exit(written ? 0 : 1);
    }
    close(channel[1]);
    char buffer[4096];
    for (ssize_t n; (n = read(channel[0], buffer, sizeof buffer)) > 0;) problems.append(buffer, static_cast<size_t>(n));
    close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) problems += std::string("the process ended badly: ") + library.path + "\n";
  }
  EXPECT_EQ(problems, "");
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
