#pragma once
// A private folder (mode 0700, made once per fuzzer process) for the fuzzers
// whose road reads a file by name, and the writing of one input into it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace zek::fuzz {

inline const std::string& ScratchFolder() {
  // Never destroyed: the clean-up at exit still reads it.
  static const std::string* const folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "zek-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    auto* made = new std::string(pattern);
    // Gone when the fuzzer ends on its own; a finding keeps it, with the input.
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(ScratchFolder(), ignored);
    });
    return made;
  }();
  return *folder;
}

// The file's path; it holds exactly the input's bytes.
inline std::string WriteScratch(const char* name, const uint8_t* data, size_t size) {
  std::string path = ScratchFolder() + "/" + name;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || (size > 0 && std::fwrite(data, 1, size, f) != size) || std::fclose(f) != 0) {
    std::perror(path.c_str());
    std::abort();
  }
  return path;
}

}  // namespace zek::fuzz
