#pragma once
// Shared by the blob kit's tests: golden container bytes written field by field
// (never by the kit), a private temporary folder, captured error lines.
#include <Dunmor/Dunmor.h>
#include <Gorrin/GorrinInternal.h>

#include <druvelle/testing.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace blobtest {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

inline void Le(Bytes& b, size_t at, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

inline const char kSig[] = "ZEK B.L.O.B. File!  Packed tree of files and folders, format 1998 - Now";

struct Rec {
  uint32_t flags, id, parent;
  std::string name;
  uint32_t type;
  uint32_t mode;
  int64_t size;
  uint32_t version = 2;
  uint32_t time = 0;  // both date words and time words get this
};

inline Bytes Header(uint32_t version = 2, uint64_t node_size = 160) {
  Bytes b(100, 0);
  std::memcpy(b.data(), kSig, 71);
  Le(b, 80, version, 4);
  Le(b, 84, node_size, version == 1 ? 4 : 8);
  return b;
}

inline Bytes Node(const Rec& r) {
  Bytes b(160, 0);
  std::memcpy(b.data(), "ZEK B.L.O.B. Entry", 18);
  Le(b, 20, r.version, 4);
  Le(b, 24, r.flags, 4);
  Le(b, 28, r.id, 4);
  Le(b, 32, r.parent, 4);
  std::memcpy(b.data() + 36, r.name.data(), std::min<size_t>(r.name.size(), 64));
  Le(b, 100, r.type, 4);
  Le(b, 104, r.mode, 4);
  if (r.version == 1) {
    Le(b, 108, static_cast<uint64_t>(r.size), 4);
    for (size_t at : {112u, 116u, 120u, 124u}) Le(b, at, r.time, 4);
  } else {
    Le(b, 108, static_cast<uint64_t>(r.size), 8);
    for (size_t at : {116u, 120u, 124u, 128u}) Le(b, at, r.time, 4);
  }
  return b;
}

inline void Add(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }
inline void Add(Bytes& to, const std::string& more) { to.insert(to.end(), more.begin(), more.end()); }

constexpr uint32_t D = 68, F = 70, TOC = 2, CONTENT = 4, FINAL = 1;

inline Rec Root(uint32_t flags, uint32_t version = 2) { return {flags | FINAL, 0, 0, "-ROOT-", D, 0, 0, version}; }

// The 420-byte empty blob.
inline Bytes EmptyBlob() {
  Bytes b = Header();
  Add(b, Node(Root(TOC)));
  Add(b, Node(Root(CONTENT)));
  return b;
}

// The 1065-byte blob: folder "d" holding "f.txt" with "hello".
inline Bytes FolderFileBlob(uint32_t version = 2) {
  Bytes b = Header(version);
  Rec d{TOC, 1, 0, "d", D, 040755, 0, version};
  Rec f{TOC, 2, 1, "f.txt", F, 0100644, 5, version};
  Add(b, Node(d));
  Add(b, Node(f));
  Add(b, Node(Root(TOC, version)));
  d.flags = f.flags = CONTENT;
  Add(b, Node(d));
  Add(b, Node(f));
  Add(b, std::string("hello"));
  Add(b, Node(Root(CONTENT, version)));
  return b;
}

// Header and node times cleared, for comparing with a blob the kit wrote.
inline Bytes MaskTimes(Bytes b) {
  if (b.size() < 100) return b;
  std::fill(b.begin() + 72, b.begin() + 80, 0);
  size_t at = 100;
  while (at + 160 <= b.size()) {
    std::fill(b.begin() + at + 116, b.begin() + at + 132, 0);
    uint64_t size = 0;
    for (int i = 7; i >= 0; --i) size = (size << 8) | b[at + 108 + i];
    bool content = b[at + 24] & CONTENT;
    at += 160 + (content ? size : 0);
  }
  return b;
}

inline Bytes ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
inline void WriteAll(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
inline std::string Text(const fs::path& p) {
  Bytes b = ReadAll(p);
  return std::string(b.begin(), b.end());
}

// A private folder and captured kit lines for each test.
class BlobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/gorrin-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The notifier reads its settings on first use; its lines are no blob errors.
    archive_notif_reset_file_count();
    zek::druvelle::StartCapture();
  }
  void TearDown() override {
    zek::druvelle::StopCapture();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // "[Tag] text" of the error lines, "W text" of the warnings since the last call.
  std::vector<std::string> Errors() {
    std::vector<std::string> out;
    for (auto& l : zek::druvelle::TakeCapture())
      if (l.kind != 'T') out.push_back((l.kind == 'E' ? "[" + l.tag + "] " : "W ") + l.text);
    return out;
  }
  bool AnyErrorHas(const std::string& part) {
    for (auto& e : Errors())
      if (e.find(part) != std::string::npos) return true;
    return false;
  }
  // Opens bytes over the memory back end (the bytes must outlive the handle).
  int OpenMem(zekblob_t** h, Bytes& b) { return zekblob_open_memory(h, b.data(), b.size()); }
  // Packs a folder's contents into memory.
  Bytes Pack(const fs::path& folder) {
    zekblob_t* h = nullptr;
    EXPECT_EQ(zekblob_open_memory(&h, nullptr, 0), 0);
    EXPECT_EQ(zekblob_add_dir(h, nullptr, folder.c_str(), 0), 0);
    EXPECT_EQ(zekblob_write(h), 0);
    void* p = nullptr;
    uint64_t n = 0;
    zekblob_get_memory(h, &p, &n);
    Bytes out(static_cast<uint8_t*>(p), static_cast<uint8_t*>(p) + n);
    zekblob_close(&h);
    return out;
  }
  // Every path below a folder (relative), sorted, folders with a trailing '/'.
  static std::vector<std::string> Tree(const fs::path& root) {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root)) {
      std::string rel = fs::relative(e.path(), root).string();
      out.push_back(e.is_symlink() ? rel + "@" : e.is_directory() ? rel + "/" : rel);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path dir_;
};

}  // namespace blobtest
