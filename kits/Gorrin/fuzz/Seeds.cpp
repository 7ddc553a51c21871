// Writes the seeds of GorrinReadFuzz into the folder given: small trees packed
// by the kit itself (an empty tree, files, an empty file, nested and sibling
// folders), each also as the version-1 container the reader still accepts.
#include <Gorrin/Gorrin.h>

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

// (relative path, contents); a path ending in '/' is a folder.
using Tree = std::vector<std::pair<std::string, std::string>>;

Bytes Pack(const fs::path& scratch, const Tree& tree) {
  fs::remove_all(scratch);
  fs::create_directories(scratch);
  for (auto& [path, text] : tree) {
    if (path.back() == '/') {
      fs::create_directories(scratch / path);
    } else {
      fs::create_directories((scratch / path).parent_path());
      std::ofstream(scratch / path, std::ios::binary) << text;
    }
  }
  zekblob_t* h = nullptr;
  Bytes out;
  if (zekblob_open_memory(&h, nullptr, 0) == 0 && zekblob_add_dir(h, nullptr, scratch.c_str(), 0) == 0 &&
      zekblob_write(h) == 0) {
    void* p = nullptr;
    uint64_t n = 0;
    if (zekblob_get_memory(h, &p, &n) == 0) out.assign(static_cast<uint8_t*>(p), static_cast<uint8_t*>(p) + n);
  }
  zekblob_close(&h);
  return out;
}

uint64_t Get(const Bytes& b, size_t at, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | b[at + i];
  return v;
}

// The same container in version 1: a 32-bit record size in the header, and
// in each record the version, a 32-bit entry size and the times a word lower.
Bytes ToVersion1(Bytes b) {
  b[80] = 1;
  std::memset(b.data() + 88, 0, 4);
  for (size_t at = ZEKBLOB_HEADER_SIZE; at + ZEKBLOB_NODE_SIZE <= b.size();) {
    uint8_t* rec = b.data() + at;
    const uint64_t size = Get(b, at + 108, 8);
    const bool content = (rec[24] & ZEKBLOB_CONTENT) != 0;
    rec[20] = 1;
    std::memmove(rec + 112, rec + 116, 16);
    std::memset(rec + 128, 0, 4);
    at += ZEKBLOB_NODE_SIZE + (content ? size : 0);
  }
  return b;
}

// A seed the reader refuses would only teach the fuzzer the refusal.
bool Reads(Bytes b) {
  zekblob_t* h = nullptr;
  zekblob_entry_ref_t* ref = nullptr;
  bool ok = zekblob_open_memory(&h, b.data(), b.size()) == 0;
  for (int rc = ok ? zekblob_first_entry(h, &ref) : 0; ok && rc == 0; rc = zekblob_next_entry(h, &ref))
    ok = ref->entry->size >= 0;
  if (h != nullptr) zekblob_close(&h);
  return ok;
}

void Put(const fs::path& folder, const std::string& name, const Bytes& bytes) {
  std::ofstream(folder / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: GorrinSeeds <folder>\n");
    return 2;
  }
  const fs::path folder = argv[1];
  fs::create_directories(folder);
  char tmpl[] = "/tmp/gorrin-seeds-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const fs::path scratch = fs::path(tmpl) / "tree";
  const std::vector<std::pair<std::string, Tree>> seeds = {
      {"empty", {}},
      {"file", {{"f.txt", "hello"}}},
      {"empty-file", {{"zero", ""}}},
      {"folder-file", {{"d/f.txt", "hello"}}},
      {"empty-folder", {{"d/", ""}}},
      {"nested", {{"a/b/c/deep.bin", std::string("\0\1\2\377", 4)}, {"a/top.txt", "top"}}},
      {"siblings", {{"x/1", "one"}, {"x/2", "two"}, {"y/", ""}, {"z.txt", "zed"}}},
  };
  int rc = 0;
  for (auto& [name, tree] : seeds) {
    Bytes blob = Pack(scratch, tree);
    if (blob.size() < ZEKBLOB_HEADER_SIZE) {
      std::fprintf(stderr, "GorrinSeeds: could not pack %s\n", name.c_str());
      rc = 1;
      continue;
    }
    for (auto& [suffix, bytes] : {std::pair{".v2", blob}, std::pair{".v1", ToVersion1(blob)}}) {
      if (!Reads(bytes)) {
        std::fprintf(stderr, "GorrinSeeds: the reader refuses %s%s\n", name.c_str(), suffix);
        rc = 1;
      }
      Put(folder, name + suffix, bytes);
    }
  }
  std::error_code ec;
  fs::remove_all(tmpl, ec);
  return rc;
}
