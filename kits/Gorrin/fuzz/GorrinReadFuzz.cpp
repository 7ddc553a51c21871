// Arbitrary bytes as a blob over the memory back end: open, walk, copy every
// file into a buffer of its size, extract the whole tree and one entry into a
// fresh folder, and check that nothing appeared beside it.
#include <Gorrin/Gorrin.h>

#include <druvelle/testing.h>

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const fs::path& Box() {
  static fs::path box = [] {
    char tmpl[] = "/tmp/gorrin-fuzz-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    zek::druvelle::StartCapture();  // kit lines are kept off stderr
    return fs::path(tmpl);
  }();
  return box;
}

// The box holds nothing but what the run was allowed to write.
void CheckBox(const std::vector<std::string>& allowed) {
  for (auto& e : fs::directory_iterator(Box())) {
    std::string name = e.path().filename().string();
    bool ok = false;
    for (auto& a : allowed) ok = ok || a == name;
    if (!ok) {
      std::fprintf(stderr, "extraction wrote outside its destination: %s\n", e.path().c_str());
      std::abort();
    }
  }
  for (auto& e : fs::recursive_directory_iterator(Box()))
    if (e.is_symlink()) {
      std::fprintf(stderr, "extraction made a link: %s\n", e.path().c_str());
      std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path& box = Box();
  std::vector<uint8_t> bytes(data, data + size);
  zekblob_t* h = nullptr;
  if (size == 0 || zekblob_open_memory(&h, bytes.data(), bytes.size()) != 0) {
    zek::druvelle::TakeCapture();
    return 0;
  }
  zekblob_entry_ref_t* ref = nullptr;
  std::string first_file;
  for (int rc = zekblob_first_entry(h, &ref); rc == 0; rc = zekblob_next_entry(h, &ref)) {
    if (ref->entry->type == 68) continue;
    if (ref->entry->size < 0 || static_cast<uint64_t>(ref->entry->size) > size) std::abort();  // checked at opening
    if (first_file.empty()) first_file = ref->entry->name;
    std::vector<uint8_t> out(static_cast<size_t>(ref->entry->size) + 1);
    void* p = out.data();
    zekblob_extract_current_entry_to_buffer(h, nullptr, &p);
  }
  fs::path dest = box / "dest";
  fs::create_directory(dest);
  zekblob_extract_dir(h, 1, dest.c_str());
  if (!first_file.empty()) zekblob_extract_file(h, 0, nullptr, first_file.c_str(), dest.c_str());
  zekblob_close(&h);
  CheckBox({"dest"});
  std::error_code ec;
  fs::remove_all(dest, ec);
  zek::druvelle::TakeCapture();
  return 0;
}
