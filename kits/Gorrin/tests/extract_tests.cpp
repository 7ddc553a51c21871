// Unpacking: round trips, kept and replaced files, planted links, single entries.
#include "blob_fixture.h"

#include <Dunmor/testing.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

using namespace blobtest;

namespace {

class BlobExtract : public BlobTest {
 protected:
  void SetUp() override {
    BlobTest::SetUp();
    src_ = dir_ / "src";
    fs::create_directories(src_ / "with blanks" / "ünïcødé");
    fs::create_directories(src_ / "empty");
    WriteAll(src_ / "with blanks" / "a file.txt", "blank");
    WriteAll(src_ / "with blanks" / "ünïcødé" / "名前.dcm", std::string(200000, 'x') + "end");
    WriteAll(src_ / std::string(70, 'L'), "long");
    WriteAll(src_ / "zero", "");
    blob_ = Pack(src_);
    to_ = dir_ / "to";
    fs::create_directory(to_);
  }
  int Open(zekblob_t** h) { return OpenMem(h, blob_); }
  fs::path src_, to_;
  Bytes blob_;
};

TEST_F(BlobExtract, RoundTripOfATree) {
  zekblob_t* h = nullptr;
  ASSERT_EQ(Open(&h), 0);
  zek::dunmor::StartRecording();
  ASSERT_EQ(zekblob_extract_dir(h, 0, to_.c_str()), 0);
  auto calls = zek::dunmor::TakeCalls();
  zek::dunmor::StopRecording();
  std::string cut(63, 'L');
  EXPECT_EQ(Tree(to_), (std::vector<std::string>{cut, "empty/", "with blanks/", "with blanks/a file.txt",
                                                  "with blanks/ünïcødé/", "with blanks/ünïcødé/名前.dcm", "zero"}));
  EXPECT_EQ(Text(to_ / cut), "long");
  EXPECT_EQ(Text(to_ / "with blanks" / "ünïcødé" / "名前.dcm"), Text(src_ / "with blanks" / "ünïcødé" / "名前.dcm"));
  EXPECT_EQ(fs::file_size(to_ / "zero"), 0u);
  EXPECT_EQ(calls, (std::vector<std::string>{"set_total_file_count(7)", "send_notif(" + cut + ")",
                                             "send_notif(a file.txt)", "send_notif(名前.dcm)", "send_notif(zero)"}));
  // The same handle again, and each file into memory.
  fs::path again = dir_ / "again";
  fs::create_directory(again);
  ASSERT_EQ(zekblob_extract_dir(h, 0, again.c_str()), 0);
  EXPECT_EQ(Tree(again), Tree(to_));
  zekblob_entry_ref_t* ref = nullptr;
  for (int rc = zekblob_first_entry(h, &ref); rc == 0; rc = zekblob_next_entry(h, &ref)) {
    if (ref->entry->type != ZEKBLOB_TYPE_FILE) continue;
    std::string bytes(static_cast<size_t>(ref->entry->size), '\0');
    void* p = bytes.data();
    ASSERT_EQ(zekblob_extract_current_entry_to_buffer(h, nullptr, &p), 0);
    EXPECT_EQ(bytes, Text(to_ / ref->fullpath)) << ref->fullpath;
  }
  zekblob_close(&h);
}

TEST_F(BlobExtract, ExistingFilesAreKeptOrReplaced) {
  zekblob_t* h = nullptr;
  ASSERT_EQ(Open(&h), 0);
  ASSERT_EQ(zekblob_extract_dir(h, 0, to_.c_str()), 0);
  WriteAll(to_ / "zero", "changed");
  zek::dunmor::StartRecording();
  EXPECT_EQ(zekblob_extract_dir(h, 0, to_.c_str()), zekblob_OVERWRITE_WARNING);
  EXPECT_EQ(zek::dunmor::TakeCalls().size(), 5u);  // kept files are still reported
  EXPECT_EQ(Text(to_ / "zero"), "changed");
  EXPECT_EQ(zekblob_extract_dir(h, 1, to_.c_str()), zekblob_OVERWRITE_WARNING);
  EXPECT_EQ(Text(to_ / "zero"), "");
  zek::dunmor::StopRecording();
  zekblob_close(&h);
}

TEST_F(BlobExtract, PlantedLinksAreNeverFollowed) {
  fs::path outside = dir_ / "outside";
  fs::create_directory(outside);
  WriteAll(outside / "a file.txt", "mine");
  zekblob_t* h = nullptr;
  ASSERT_EQ(Open(&h), 0);

  // A link where a folder goes: refused, nothing lands outside.
  fs::create_directory_symlink(outside, to_ / "with blanks");
  EXPECT_EQ(zekblob_extract_dir(h, 1, to_.c_str()), zekblob_CREATION_ERR);
  EXPECT_EQ(Tree(outside), std::vector<std::string>{"a file.txt"});
  EXPECT_EQ(Text(outside / "a file.txt"), "mine");
  fs::remove(to_ / "with blanks");

  // A link where a file goes: kept without overwriting, replaced with it.
  fs::create_directory(to_ / "with blanks");
  fs::create_symlink(outside / "a file.txt", to_ / "with blanks" / "a file.txt");
  EXPECT_EQ(zekblob_extract_dir(h, 0, to_.c_str()), zekblob_OVERWRITE_WARNING);
  EXPECT_TRUE(fs::is_symlink(to_ / "with blanks" / "a file.txt"));
  EXPECT_EQ(zekblob_extract_dir(h, 1, to_.c_str()), zekblob_OVERWRITE_WARNING);
  EXPECT_FALSE(fs::is_symlink(to_ / "with blanks" / "a file.txt"));
  EXPECT_EQ(Text(to_ / "with blanks" / "a file.txt"), "blank");
  EXPECT_EQ(Text(outside / "a file.txt"), "mine");

  // One entry to a destination that is a link to a file outside.
  fs::create_symlink(outside / "a file.txt", dir_ / "single");
  EXPECT_EQ(zekblob_extract_file(h, 0, nullptr, "a file.txt", (dir_ / "single").c_str()), zekblob_OVERWRITE_WARNING);
  EXPECT_EQ(zekblob_extract_file(h, 1, nullptr, "a file.txt", (dir_ / "single").c_str()), zekblob_OVERWRITE_WARNING);
  EXPECT_FALSE(fs::is_symlink(dir_ / "single"));
  EXPECT_EQ(Text(outside / "a file.txt"), "mine");

  // A second name of a file outside, and a fifo, where files go: replaced
  // without writing through or blocking.
  fs::remove(to_ / "with blanks" / "a file.txt");
  fs::create_hard_link(outside / "a file.txt", to_ / "with blanks" / "a file.txt");
  fs::remove(to_ / "zero");
  ASSERT_EQ(::mkfifo((to_ / "zero").c_str(), 0600), 0);
  EXPECT_EQ(zekblob_extract_dir(h, 1, to_.c_str()), zekblob_OVERWRITE_WARNING);
  EXPECT_EQ(Text(outside / "a file.txt"), "mine");
  EXPECT_EQ(Text(to_ / "with blanks" / "a file.txt"), "blank");
  EXPECT_TRUE(fs::is_regular_file(to_ / "zero"));
  // A folder where a file goes stays and fails the extraction.
  fs::remove(to_ / "zero");
  fs::create_directory(to_ / "zero");
  EXPECT_EQ(zekblob_extract_dir(h, 1, to_.c_str()), zekblob_OPEN_ERR);
  zekblob_close(&h);
}

TEST_F(BlobExtract, OverlongTargetsFail) {
  fs::path deep = to_;
  while (deep.string().size() < 230) deep /= std::string(20, 'd');
  fs::create_directories(deep);
  zekblob_t* h = nullptr;
  ASSERT_EQ(Open(&h), 0);
  EXPECT_EQ(zekblob_extract_dir(h, 0, deep.c_str()), zekblob_FILE_ERR);
  EXPECT_TRUE(AnyErrorHas("the path is longer than 255 characters"));
  EXPECT_TRUE(fs::is_empty(deep));
  EXPECT_EQ(zekblob_extract_file(h, 0, nullptr, std::string(63, 'L').c_str(), deep.c_str()), zekblob_FILE_ERR);
  zekblob_close(&h);
}

TEST_F(BlobExtract, SingleEntries) {
  // Two files named "x": the first in pre-order is taken.
  fs::create_directories(dir_ / "two" / "a");
  fs::create_directories(dir_ / "two" / "b");
  WriteAll(dir_ / "two" / "a" / "x", "first");
  WriteAll(dir_ / "two" / "b" / "x", "second");
  Bytes blob = Pack(dir_ / "two");
  zekblob_t* h = nullptr;
  ASSERT_EQ(OpenMem(&h, blob), 0);
  zekblob_entry_ref_t* ref = nullptr;
  ASSERT_EQ(zekblob_extract_file(h, 0, &ref, "x", to_.c_str()), 0);  // into a folder: under its name
  EXPECT_STREQ(ref->fullpath, "a/x");
  EXPECT_EQ(Text(to_ / "x"), "first");
  WriteAll(to_ / "other", "old");
  EXPECT_EQ(zekblob_extract_file(h, 0, nullptr, "x", (to_ / "other").c_str()), zekblob_OVERWRITE_WARNING);
  EXPECT_EQ(Text(to_ / "other"), "old");
  EXPECT_EQ(zekblob_extract_file(h, 1, nullptr, "x", (to_ / "other").c_str()), zekblob_OVERWRITE_WARNING);
  EXPECT_EQ(Text(to_ / "other"), "first");
  EXPECT_EQ(zekblob_extract_file(h, 0, nullptr, "x", (to_ / "new").c_str()), 0);
  EXPECT_EQ(Text(to_ / "new"), "first");
  EXPECT_EQ(zekblob_extract_file(h, 0, nullptr, "b", (to_ / "b").c_str()), 0);  // a folder alone
  EXPECT_TRUE(fs::is_directory(to_ / "b") && fs::is_empty(to_ / "b"));
  Errors();

  struct Case {
    const char* name;
    std::string to;
    int rc;
    const char* error;
  } cases[] = {
      {"x", (to_ / "no" / "where").string(), zekblob_DIR_ERR, "[MissingPath] Cannot extract a/x to "},
      {"z", to_.string(), zekblob_MISSING_ERROR, "[ExtractFile] Failed to locate entry with name \"z\"."},
      {"a", (to_ / "other").string(), zekblob_FILE_ERR, "because destination is a file but node is a DIR."},
      {"", to_.string(), zekblob_FILE_ERR, "called, but src_path must not be \"\""},
      {"x", "", zekblob_DIR_ERR, "called, but dst_fullpath must not be \"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(zekblob_extract_file(h, 0, nullptr, c.name, c.to.c_str()), c.rc);
    EXPECT_TRUE(AnyErrorHas(c.error));
  }

  // The walk's current entry.
  EXPECT_EQ(zekblob_extract_current_entry(h, 0, nullptr, to_.c_str()), zekblob_CALL_SEQUENCE_ERR);
  void* none = nullptr;
  EXPECT_EQ(zekblob_extract_current_entry_to_buffer(h, nullptr, &none), zekblob_CALL_SEQUENCE_ERR);
  ASSERT_EQ(zekblob_first_entry(h, nullptr), 0);
  ASSERT_EQ(zekblob_next_entry(h, nullptr), 0);
  ASSERT_EQ(zekblob_next_entry(h, nullptr), 0);
  ASSERT_EQ(zekblob_next_entry(h, &ref), 0);
  EXPECT_STREQ(ref->fullpath, "b/x");
  ASSERT_EQ(zekblob_extract_current_entry(h, 0, nullptr, (to_ / "second").c_str()), 0);
  EXPECT_EQ(Text(to_ / "second"), "second");
  EXPECT_EQ(zekblob_extract_current_entry_to_buffer(h, nullptr, nullptr), zekblob_PROGRAMMER_ERR);
  EXPECT_EQ(zekblob_extract_current_entry_to_buffer(h, nullptr, &none), zekblob_MEMORY_ERR);
  zekblob_close(&h);
}

TEST_F(BlobExtract, FileBackEndAndSmallBuffers) {
  uint32_t before = zekblob_set_buffer_size(256);
  fs::path blob = dir_ / "tree.blob";
  zekblob_t* h = nullptr;
  ASSERT_EQ(zekblob_open_file(&h, blob.c_str(), 'W'), 0);
  ASSERT_EQ(zekblob_add_dir(h, nullptr, src_.c_str(), 1), 0);
  ASSERT_EQ(zekblob_write(h), 0);
  zekblob_close(&h);
  ASSERT_EQ(zekblob_open_file(&h, blob.c_str(), 'R'), 0);
  ASSERT_EQ(zekblob_extract_file(h, 0, nullptr, "名前.dcm", to_.c_str()), 0);
  EXPECT_EQ(Text(to_ / "名前.dcm"), Text(src_ / "with blanks" / "ünïcødé" / "名前.dcm"));
  ASSERT_EQ(zekblob_extract_dir(h, 0, to_.c_str()), 0);
  EXPECT_EQ(Text(to_ / "src" / "with blanks" / "a file.txt"), "blank");
  zekblob_close(&h);
  zekblob_set_buffer_size(before);
}

// A file-size limit stands in for a full disc. A failed extraction leaves the
// name as it was (absent, or the old file), and nothing of its own: a later
// extraction that keeps existing files then delivers the whole file. Each road
// that writes a file, from memory and from a file.
TEST_F(BlobExtract, AFailedWriteLeavesNoCutFile) {
  fs::path blob = dir_ / "tree.blob";
  {
    zekblob_t* w = nullptr;
    ASSERT_EQ(zekblob_open_file(&w, blob.c_str(), 'W'), 0);
    ASSERT_EQ(zekblob_add_dir(w, nullptr, src_.c_str(), 0), 0);
    ASSERT_EQ(zekblob_write(w), 0);
    zekblob_close(&w);
  }
  const fs::path big = src_ / "with blanks" / "ünïcødé" / "名前.dcm";
  struct Road {
    const char* name;
    fs::path target;
    int (*run)(zekblob_t*, uint8_t, const char*);
  } roads[] = {
      {"dir", to_ / "with blanks" / "ünïcødé" / "名前.dcm",
       [](zekblob_t* h, uint8_t o, const char* to) { return zekblob_extract_dir(h, o, to); }},
      {"file", to_ / "名前.dcm",
       [](zekblob_t* h, uint8_t o, const char* to) { return zekblob_extract_file(h, o, nullptr, "名前.dcm", to); }},
      {"current entry", to_ / "名前.dcm",
       [](zekblob_t* h, uint8_t o, const char* to) {
         zekblob_entry_ref_t* ref = nullptr;
         for (int rc = zekblob_first_entry(h, &ref); rc == 0; rc = zekblob_next_entry(h, &ref))
           if (std::string(ref->entry->name) == "名前.dcm") return zekblob_extract_current_entry(h, o, nullptr, to);
         return -1;
       }},
  };
  auto leftovers = [&] {
    std::vector<std::string> out;
    for (const std::string& e : Tree(to_))
      if (e.find(".zek-") != std::string::npos) out.push_back(e);
    return out;
  };
  ::signal(SIGXFSZ, SIG_IGN);
  for (const Road& road : roads) {
    for (bool fromFile : {false, true}) {
      SCOPED_TRACE(std::string(road.name) + (fromFile ? " from a file" : " from memory"));
      fs::remove_all(to_);
      fs::create_directories(road.target.parent_path());
      auto attempt = [&](uint8_t overwrite, rlim_t limit) {
        zekblob_t* h = nullptr;
        EXPECT_EQ(fromFile ? zekblob_open_file(&h, blob.c_str(), 'R') : Open(&h), 0);
        rlimit old{};
        ::getrlimit(RLIMIT_FSIZE, &old);
        rlimit lim = old;
        lim.rlim_cur = limit;
        ::setrlimit(RLIMIT_FSIZE, &lim);
        zek::dunmor::StartRecording();
        int rc = road.run(h, overwrite, to_.c_str());
        ::setrlimit(RLIMIT_FSIZE, &old);
        auto calls = zek::dunmor::TakeCalls();
        zek::dunmor::StopRecording();
        zekblob_close(&h);
        if (rc != 0 && rc != zekblob_OVERWRITE_WARNING) {
          EXPECT_EQ(std::count(calls.begin(), calls.end(), "send_notif(名前.dcm)"), 0) << "announced though cut";
        }
        return rc;
      };
      // Replacing an old file: it stays as it was.
      WriteAll(road.target, "old");
      EXPECT_EQ(attempt(1, 100 * 1024), zekblob_WRITE_ERR);
      EXPECT_TRUE(Text(road.target) == "old") << fs::file_size(road.target) << " bytes";
      EXPECT_EQ(leftovers(), std::vector<std::string>{});
      // A new file: no name at all.
      fs::remove(road.target);
      EXPECT_EQ(attempt(0, 100 * 1024), zekblob_WRITE_ERR);
      EXPECT_FALSE(fs::exists(fs::symlink_status(road.target)));
      EXPECT_EQ(leftovers(), std::vector<std::string>{});
      // Room again, keeping what is there (the tree's smaller files came
      // whole before): the whole file.
      int rc = attempt(0, RLIM_INFINITY);
      EXPECT_TRUE(rc == 0 || rc == zekblob_OVERWRITE_WARNING) << rc;
      EXPECT_EQ(fs::file_size(road.target), fs::file_size(big));
      EXPECT_TRUE(Text(road.target) == Text(big));
      EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }
  }
  ::signal(SIGXFSZ, SIG_DFL);
}

// A blob read through a back end that lets another writer make `plant` (with
// "other") while the bytes of the file of that name are being read, as a
// second extraction of the same archive into the same folder would.
struct RacedBlob {
  Bytes bytes;
  uint64_t at = 0;
  fs::path plant;
  bool planted = false;
  static RacedBlob& Of(void* user) { return *static_cast<RacedBlob*>(user); }
  static int Read(zekblob_t*, void* user, void* buffer, uint64_t count) {
    RacedBlob& b = Of(user);
    if (b.at + count > b.bytes.size()) return zekblob_EOF_WARNING;
    if (count == 5 && !b.planted) {  // the first file's bytes
      WriteAll(b.plant, "other");
      b.planted = true;
    }
    std::memcpy(buffer, b.bytes.data() + b.at, count);
    b.at += count;
    return 0;
  }
  static int Write(zekblob_t*, void*, const void*, uint64_t) { return zekblob_WRITE_ERR; }
  static int Get(zekblob_t*, void* user, uint64_t* pos) {
    *pos = Of(user).at;
    return 0;
  }
  static int Set(zekblob_t*, void* user, uint64_t pos) {
    Of(user).at = pos;
    return 0;
  }
  static int Fwd(zekblob_t*, void* user, uint64_t n) {
    Of(user).at += n;
    return 0;
  }
};

// A name free when its file began but taken by another writer before the file
// is whole: replaced when existing files are to be replaced, kept (with the
// warning, the rest of the archive still extracted) when they are to be kept.
TEST_F(BlobExtract, ANameTakenWhileItsFileIsWrittenIsReplacedOrKeptAsAsked) {
  // Folder "d" holding "f.txt" ("hello") and "g.txt" ("world").
  Bytes bytes = Header();
  std::vector<Rec> recs = {{TOC, 1, 0, "d", D, 040755, 0},
                           {TOC, 2, 1, "f.txt", F, 0100644, 5},
                           {TOC, 3, 1, "g.txt", F, 0100644, 5}};
  for (const Rec& r : recs) Add(bytes, Node(r));
  Add(bytes, Node(Root(TOC)));
  for (Rec r : recs) {
    r.flags = CONTENT;
    Add(bytes, Node(r));
    if (r.id == 2) Add(bytes, std::string("hello"));
    if (r.id == 3) Add(bytes, std::string("world"));
  }
  Add(bytes, Node(Root(CONTENT)));
  const ZEKBlobVMT vmt = {"raced",         nullptr,     nullptr,        nullptr,        RacedBlob::Write,
                          nullptr,         nullptr,     RacedBlob::Read, nullptr,       RacedBlob::Get,
                          RacedBlob::Set,  RacedBlob::Fwd};
  struct Case {
    const char* road;
    uint8_t overwrite;
    int rc;
    const char* f;
  } cases[] = {
      {"dir", 1, 0, "hello"},
      {"dir", 0, zekblob_OVERWRITE_WARNING, "other"},
      {"file", 1, 0, "hello"},
      {"file", 0, zekblob_OVERWRITE_WARNING, "other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.road) + (c.overwrite ? ", replacing" : ", keeping"));
    fs::remove_all(to_);
    fs::create_directories(to_ / "d");
    RacedBlob blob;
    blob.bytes = bytes;
    blob.plant = to_ / "d" / "f.txt";
    zekblob_t* h = nullptr;
    ASSERT_EQ(zekblob_open_vmt(&h, "raced", ZEKBLOB_MODE_READ, &vmt, &blob), 0);
    const std::string dest = (to_ / "d").string();
    const int rc = std::string(c.road) == "dir" ? zekblob_extract_dir(h, c.overwrite, to_.c_str())
                                                : zekblob_extract_file(h, c.overwrite, nullptr, "f.txt", dest.c_str());
    zekblob_close(&h);
    EXPECT_TRUE(blob.planted);
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(Text(to_ / "d" / "f.txt"), c.f);
    if (std::string(c.road) == "dir") {
      EXPECT_EQ(Text(to_ / "d" / "g.txt"), "world");
    }
    for (const std::string& e : Tree(to_)) EXPECT_EQ(e.find(".zek-"), std::string::npos) << e;
  }
}

// What a killed extraction left (its temporary, named by its pid) goes at the
// next extraction into that folder, on every road; anything else stays: a
// writer still running (this process), another name, a folder.
TEST_F(BlobExtract, TemporariesOfKilledExtractionsAreSwept) {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  const std::string dead = ".zek-extract-" + std::to_string(child) + "-AbC123";
  const std::string running = ".zek-extract-" + std::to_string(::getpid()) + "-AbC123";
  const std::vector<std::string> kept = {running, dead + "x", "keep.zek-extract-1-AbC123"};
  struct Road {
    const char* name;
    fs::path folder;
    int (*run)(zekblob_t*, const char*);
  } roads[] = {
      {"dir, its top", to_, [](zekblob_t* h, const char* to) { return zekblob_extract_dir(h, 1, to); }},
      {"dir, a folder below", to_ / "with blanks",
       [](zekblob_t* h, const char* to) { return zekblob_extract_dir(h, 1, to); }},
      {"file", to_, [](zekblob_t* h, const char* to) { return zekblob_extract_file(h, 1, nullptr, "zero", to); }},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    fs::remove_all(to_);
    fs::create_directories(road.folder);
    WriteAll(road.folder / dead, std::string(1000, 'c'));
    for (const std::string& name : kept) WriteAll(road.folder / name, "k");
    fs::create_directory(road.folder / (".zek-extract-" + std::to_string(child) + "-DeF456"));
    zekblob_t* h = nullptr;
    ASSERT_EQ(Open(&h), 0);
    int rc = road.run(h, to_.c_str());
    EXPECT_TRUE(rc == 0 || rc == zekblob_OVERWRITE_WARNING) << rc;
    zekblob_close(&h);
    EXPECT_FALSE(fs::exists(road.folder / dead));
    for (const std::string& name : kept) EXPECT_TRUE(fs::exists(road.folder / name)) << name;
    EXPECT_TRUE(fs::is_directory(road.folder / (".zek-extract-" + std::to_string(child) + "-DeF456")));
  }
}

// An extracted file gets what a file made at its place gets: the process's
// umask, or, in a folder with a default ACL, that ACL (which then stands in
// for the umask: a folder that keeps its files from other users keeps the
// extracted ones from them too).
TEST_F(BlobExtract, AnExtractedFileGetsWhatAFileMadeInItsPlaceGets) {
  // A default ACL in its stored form (a version word, then tag, permissions
  // and id of each entry): owner rwx, user 65534 rw-, group r-x, mask rwx,
  // others nothing.
  std::string acl;
  auto put = [&acl](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) acl.push_back(static_cast<char>(v >> (8 * i)));
  };
  put(2, 4);
  const uint32_t kAny = ~0u;
  const uint32_t entries[][3] = {{1, 7, kAny}, {2, 6, 65534}, {4, 5, kAny}, {0x10, 7, kAny}, {0x20, 0, kAny}};
  for (const auto& e : entries) {
    put(e[0], 2);
    put(e[1], 2);
    put(e[2], 4);
  }
  auto accessAcl = [](const fs::path& p) {
    std::string v(256, '\0');
    ssize_t n = ::getxattr(p.c_str(), "system.posix_acl_access", v.data(), v.size());
    v.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return v;
  };
  struct Road {
    const char* name;
    bool replace;
    int (*run)(zekblob_t*, const char*);
  } roads[] = {
      {"dir", false, [](zekblob_t* h, const char* to) { return zekblob_extract_dir(h, 0, to); }},
      {"dir over an older file", true, [](zekblob_t* h, const char* to) { return zekblob_extract_dir(h, 1, to); }},
      {"file", false, [](zekblob_t* h, const char* to) { return zekblob_extract_file(h, 0, nullptr, "zero", to); }},
  };
  const mode_t before = ::umask(022);
  for (bool withAcl : {false, true}) {
    for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{002}}) {
      for (const Road& road : roads) {
        SCOPED_TRACE(std::string(road.name) + (withAcl ? ", folder ACL" : "") + ", umask 0" +
                     std::to_string((mask >> 3) & 7) + std::to_string(mask & 7));
        ::umask(022);
        fs::remove_all(to_);
        fs::create_directory(to_);
        if (withAcl && ::setxattr(to_.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) != 0) {
          const int e = errno;
          ::umask(before);
          GTEST_SKIP() << "no ACLs on this file system: " << std::strerror(e);
        }
        ::umask(mask);
        if (road.replace) {
          WriteAll(to_ / "zero", "older");
          fs::permissions(to_ / "zero", fs::perms::owner_read | fs::perms::owner_write);
        }
        const int made = ::open((to_ / "in place").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        ASSERT_GE(made, 0);
        ::close(made);
        zekblob_t* h = nullptr;
        ASSERT_EQ(Open(&h), 0);
        int rc = road.run(h, to_.c_str());
        zekblob_close(&h);
        EXPECT_TRUE(rc == 0 || rc == zekblob_OVERWRITE_WARNING) << rc;
        struct stat extracted {}, inPlace {};
        ASSERT_EQ(::stat((to_ / "zero").c_str(), &extracted), 0);
        ASSERT_EQ(::stat((to_ / "in place").c_str(), &inPlace), 0);
        EXPECT_EQ(extracted.st_mode & 07777, inPlace.st_mode & 07777);
        EXPECT_EQ(accessAcl(to_ / "zero"), accessAcl(to_ / "in place"));
      }
    }
  }
  ::umask(before);
}

}  // namespace
