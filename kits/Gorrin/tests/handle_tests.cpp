// Handles, back ends, settings, codes and the usage checks every operation shares.
#include "blob_fixture.h"

#include <sys/wait.h>

#include <iterator>

using namespace blobtest;

namespace {

// Adds nothing to BlobTest; the subclass only gives the tests here a suite name of their own.
class BlobHandle : public BlobTest {};

TEST_F(BlobHandle, Texts) {
  struct Case {
    int code;
    const char* text;
  } codes[] = {
      {0, "OK"},
      {-1, "ERR (Generic error)"},
      {1201, "zekblob_OVERWRITE_WARNING (Extracted file exists)"},
      {1316, "zekblob_CREATION_ERR (Cannot create file/directory)"},
      {1500, "zekblob_VMT_NOT_SUPPORTED_ERR (Function not suported by current VMT)"},
      {1319, "<UNKNOWN ERROR 1319>"},
  };
  // 1319 is a code without a name, so it takes the fallback that prints the number.
  for (const auto& c : codes) EXPECT_STREQ(zekblobstr_error(c.code), c.text);
  EXPECT_STREQ(zekblobstr_mode('R'), "READ");
  EXPECT_STREQ(zekblobstr_mode('W'), "WRITE");
  // The fallback prints the character's number, not the character: 'x' is 120.
  EXPECT_STREQ(zekblobstr_mode('x'), "<UNKNOWN MODE 120>");
  EXPECT_STREQ(zekblobstr_entry_type(68), "DIR");
  EXPECT_STREQ(zekblobstr_entry_type(70), "FILE");
  EXPECT_STREQ(zekblobstr_entry_type(7), "<UNKNOWN FILE TYPE 7>");
  EXPECT_STREQ(blobstr_ionode_type(ZEKBLOB_FINAL | ZEKBLOB_CONTENT), "FINAL CONTENT");
  // The two flags exclude each other, yet the answer is still a text rather than null.
  EXPECT_STREQ(blobstr_ionode_type(ZEKBLOB_CONTENT | ZEKBLOB_TOC), "CONTENT+TOC = illegal");
  EXPECT_STREQ(blobstr_string(""), "\"\"");
}

TEST_F(BlobHandle, BufferSizeSetting) {
  // Passing 0 only asks: it returns the current size and changes nothing. The setting takes no
  // handle, so it belongs to the whole process, and the 65536 expected next holds only while no
  // earlier test has left another size.
  uint32_t start = zekblob_set_buffer_size(0);
  EXPECT_EQ(start, 65536u);
  // 255 is one below the smallest size that is taken. The call logs, returns the size still in
  // force and leaves it alone, which the following call with 0 confirms.
  EXPECT_EQ(zekblob_set_buffer_size(255), start);
  EXPECT_EQ(zekblob_set_buffer_size(0), start);
  EXPECT_EQ(Errors(), std::vector<std::string>{"[SizeMatters] Specified buffer size (255) is smaller than the minimum "
                                               "recommended (256).  Leaving current buffer size at 65536 bytes."});
  // 256 is taken, and each call returns the size it replaces: this one gives the start value, the
  // next gives 256 while it puts the start value back for later tests.
  EXPECT_EQ(zekblob_set_buffer_size(256), start);
  EXPECT_EQ(zekblob_set_buffer_size(start), 256u);
}

// These two serve as non-null table entries; every open in the next test is expected to be
// refused.
int NoRead(zekblob_t*, void*, void*, uint64_t) { return 0; }
int NoWrite(zekblob_t*, void*, const void*, uint64_t) { return 0; }

TEST_F(BlobHandle, CallerTablesAreChecked) {
  zekblob_t* h = nullptr;
  ZEKBlobVMT no_read{"Mine", nullptr, nullptr, nullptr, NoWrite, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr};
  // The open is for writing and still fails for want of read_data, so the table check does not
  // depend on the mode.
  EXPECT_EQ(zekblob_open_vmt(&h, "x", 'W', &no_read, nullptr), zekblob_VMT_ERROR);
  // The copy gains a read function, which leaves the empty name as the fault that gets reported.
  ZEKBlobVMT no_name = no_read;
  no_name.name = "";
  no_name.read_data = NoRead;
  EXPECT_EQ(zekblob_open_vmt(&h, "x", 'W', &no_name, nullptr), zekblob_VMT_ERROR);
  EXPECT_EQ(zekblob_open_vmt(&h, "x", 'W', nullptr, nullptr), zekblob_PROGRAMMER_ERR);
  // This table is bad as well, so getting the handle error shows that the handle address is
  // checked before the table.
  EXPECT_EQ(zekblob_open_vmt(nullptr, "x", 'W', &no_name, nullptr), zekblob_HANDLE_ERR);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(Errors(), (std::vector<std::string>{
                          "[Parameters] Invalid VMT passed to zekblob_open_vmt (x, WRITE, ...).  vmt.read_data must "
                          "not be NULL.",
                          "[Parameters] Invalid VMT passed to zekblob_open_vmt (x, WRITE, ...).  vmt.name must not be "
                          "NULL or empty string.",
                          "[Parameters] NULL VMT passed to zekblob_open_vmt (x, ...)",
                          "[Handle] Invalid handle passed to zekblob_open_vmt (NULL, ...)"}));
}

TEST_F(BlobHandle, UsageAndModeChecks) {
  EXPECT_EQ(zekblob_write(nullptr), zekblob_HANDLE_ERR);
  EXPECT_EQ(zekblob_name(nullptr), nullptr);
  // Closing a null address is a quiet no-op, unlike the calls around it: six calls are made up to
  // the count below, and only five messages are expected.
  EXPECT_EQ(zekblob_close(nullptr), 0);
  EXPECT_EQ(zekblob_open_memory(nullptr, nullptr, 0), zekblob_HANDLE_ERR);
  char b[4];
  zekblob_t* h = nullptr;
  // A buffer with size 0 is an error, while a null buffer with size 0, used further down, opens a
  // new blob for writing.
  EXPECT_EQ(zekblob_open_memory(&h, b, 0), zekblob_MEMORY_ERR);
  EXPECT_EQ(zekblob_open_file(&h, (dir_ / "none").c_str(), 'R'), zekblob_OPEN_ERR);
  // Errors() hands over what was logged since its last call and empties the log; the exact
  // two-line list further down relies on that.
  auto errors = Errors();
  ASSERT_EQ(errors.size(), 5u);
  EXPECT_EQ(errors[0], "[Usage] zekblob_write (NULL,...) cannot be called with NULL zekblob_p parameter.");
  EXPECT_EQ(errors[1], "[Usage] zekblob_name (NULL,...) cannot be called with NULL zekblob_p parameter.");
  EXPECT_EQ(errors[4], "[WriteOpen] Failed fopen(" + (dir_ / "none").string() +
                           ", rb), for READ.  No such file or directory.");

  Bytes blob = EmptyBlob();
  ASSERT_EQ(OpenMem(&h, blob), 0);
  EXPECT_EQ(zekblob_write(h), zekblob_MODE_ERR);
  EXPECT_EQ(zekblob_pop_dir(h, nullptr), zekblob_MODE_ERR);
  // The messages contain the handle's address, so it has to be turned into text while the handle
  // is open.
  std::string at = blobstr_pointer(h);
  EXPECT_EQ(Errors(), (std::vector<std::string>{
                          "[Usage] blobio_write (" + at + "->MemoryFile) called with READ mode file.",
                          "[Usage] zekblob_pop_dir (" + at +
                              ", MemoryFile) requires WRITE mode, but ZEK Blob file MemoryFile was opened in READ "
                              "mode."}));
  zekblob_close(&h);
  // Closing takes the address of the handle and sets it to null, so the same variable can serve
  // the next open.
  EXPECT_EQ(h, nullptr);
  ASSERT_EQ(zekblob_open_memory(&h, nullptr, 0), 0);
  // The reverse case: a blob opened for writing cannot be walked.
  EXPECT_EQ(zekblob_first_entry(h, nullptr), zekblob_MODE_ERR);
  zekblob_close(&h);
  // Takes out what was logged since the last check, without comparing it.
  Errors();
}

// What stands at a blob's name and is not a regular file is refused at once,
// for reading and writing: a FIFO is not waited on, a link is not followed
// (a write would empty the file it leads to), a folder is not opened.
TEST_F(BlobHandle, OnlyARegularFileAtTheNameIsOpened) {
  const fs::path user = dir_ / "user.txt", good = dir_ / "good.blob";
  WriteAll(user, "keep me");
  {
    Bytes blob = EmptyBlob();
    std::ofstream(good, std::ios::binary).write(reinterpret_cast<const char*>(blob.data()),
                                                static_cast<std::streamsize>(blob.size()));
  }
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_symlink(user, dir_ / "to-user");
  fs::create_symlink(good, dir_ / "to-blob");
  fs::create_directory(dir_ / "folder");
  // "to-blob" leads to a valid blob, so a refusal there can only come from the link and not from
  // bad contents.
  struct Row {
    const char* name;
    char mode;
  } rows[] = {{"fifo", 'R'}, {"fifo", 'W'}, {"to-user", 'W'}, {"to-blob", 'R'}, {"folder", 'R'}, {"folder", 'W'}};
  // In a child with an alarm: an open held by a FIFO ends there.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(20);
    // The child reports through its exit status, which carries eight bits, so the six rows fit as
    // bits 0 to 5. If only row 2 were opened, the status would be 1 << 2 = 4. More than eight rows
    // would need another way to report.
    int failures = 0;
    for (size_t i = 0; i < std::size(rows); ++i) {
      zekblob_t* h = nullptr;
      if (zekblob_open_file(&h, (dir_ / rows[i].name).c_str(), rows[i].mode) != zekblob_OPEN_ERR) failures |= 1 << i;
      zekblob_close(&h);
    }
    ::_exit(failures);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The alarm covers the whole loop, not one row. If it fires, the child dies by SIGALRM,
  // WIFEXITED is false and the message names the signal.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "bit i: row i was opened";
  // The child shares the file system with the parent, so a write through the link would show here.
  EXPECT_EQ(Text(user), "keep me");
  EXPECT_TRUE(fs::is_fifo(dir_ / "fifo"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "to-user"));
  // A regular file still opens both ways.
  zekblob_t* h = nullptr;
  // Without these two opens, a library that refused every name would pass the test.
  ASSERT_EQ(zekblob_open_file(&h, good.c_str(), 'R'), 0);
  zekblob_close(&h);
  ASSERT_EQ(zekblob_open_file(&h, (dir_ / "new.blob").c_str(), 'W'), 0);
  zekblob_close(&h);
  Errors();
}

TEST_F(BlobHandle, CloseUnwrittenWarnsAndLeavesAnEmptyFile) {
  zekblob_t* h = nullptr;
  fs::path p = dir_ / "never.blob";
  ASSERT_EQ(zekblob_open_file(&h, p.c_str(), 'W'), 0);
  zekblob_close(&h);
  // Warnings begin with "W " in the list, which tells them from the errors checked elsewhere.
  EXPECT_EQ(Errors(), std::vector<std::string>{"W The ZEK Blob file " + p.string() + " was not flushed before closing."});
  EXPECT_TRUE(fs::exists(p));
  // Opening for writing already creates the file, but its bytes come only with zekblob_write.
  EXPECT_EQ(fs::file_size(p), 0u);
}

TEST_F(BlobHandle, MemoryBlobsAcrossWritesAndRetention) {
  zekblob_t* h = nullptr;
  ASSERT_EQ(zekblob_open_memory(&h, nullptr, 0), 0);
  ASSERT_EQ(zekblob_write(h), 0);
  ASSERT_EQ(zekblob_write(h), 0);  // the first buffer is freed (the leak check sees it)
  void* first = nullptr;
  uint64_t size = 0;
  ASSERT_EQ(zekblob_retain_memory(h, &first, &size), 0);
  // 420 bytes is the size of a blob without entries.
  EXPECT_EQ(size, 420u);
  ASSERT_EQ(zekblob_write(h), 0);  // a retained buffer stays the caller's
  void* second = nullptr;
  // This call only lends the buffer: it stays with the handle until it is retained.
  zekblob_get_memory(h, &second, &size);
  // The first buffer is still allocated here, so equal pointers would mean that the write had
  // reused the caller's memory.
  EXPECT_NE(first, second);
  EXPECT_EQ(std::memcmp(first, ZEKBLOB_SIGNATURE, 71), 0);
  std::free(first);
  // Retained before the close, which would otherwise free it while the test still needs it.
  ASSERT_EQ(zekblob_retain_memory(h, &second, &size), 0);
  zekblob_close(&h);
  // Still readable after closing; freed by the caller.
  zekblob_t* r = nullptr;
  ASSERT_EQ(zekblob_open_memory(&r, second, size), 0);
  zekblob_close(&r);
  std::free(second);

  ASSERT_EQ(zekblob_open_file(&h, (dir_ / "f.blob").c_str(), 'W'), 0);
  EXPECT_EQ(zekblob_retain_memory(h, nullptr, nullptr), zekblob_MODE_ERR);
  EXPECT_TRUE(AnyErrorHas("[Mode] Cannot retain memory for a file unless it is a Memory File in WRITE mode.  This ZEK "
                          "Blob file " + (dir_ / "f.blob").string() + " is a Native file in WRITE mode."));
  // Written so that closing does not log the unflushed warning.
  ASSERT_EQ(zekblob_write(h), 0);
  zekblob_close(&h);
}

// The callback takes no context argument, so the count has to live in a global.
int g_polls = 0;
void Poll() { ++g_polls; }

TEST_F(BlobHandle, PollCallbackAfterEveryRecord) {
  zekblob_set_poll_callback(Poll);
  Bytes b = FolderFileBlob();
  zekblob_t* h = nullptr;
  ASSERT_EQ(OpenMem(&h, b), 0);
  EXPECT_EQ(g_polls, 3);  // the table of contents
  ASSERT_EQ(zekblob_extract_dir(h, 0, dir_.c_str()), 0);
  EXPECT_EQ(g_polls, 6);
  zekblob_close(&h);
  g_polls = 0;
  ASSERT_EQ(zekblob_open_memory(&h, nullptr, 0), 0);
  // dir_ now holds what the extraction above left there, and that is what gets packed. The
  // expected count depends on this order.
  ASSERT_EQ(zekblob_add_dir(h, nullptr, dir_.c_str(), 0), 0);
  ASSERT_EQ(zekblob_write(h), 0);
  // The table of contents is written too but not polled; counting it as well would give 6 instead
  // of 3.
  EXPECT_EQ(g_polls, 3);  // contents records only
  zekblob_close(&h);
  // The callback is not tied to a handle, so leaving it set would count in later tests too.
  zekblob_set_poll_callback(nullptr);
}

TEST_F(BlobHandle, TreeWalks) {
  // root -> a(b, c(d)), e: pre-order a b c d e, post-order b d c a e.
  Bytes blob = Header();
  uint32_t id = 1;
  // Each pair is a name and its parent's id. Ids follow the order of the list from 1, with 0 for
  // the root, so d, the fourth, has id 4 and hangs under c, which is 3.
  std::vector<std::pair<std::string, uint32_t>> shape = {{"a", 0}, {"b", 1}, {"c", 1}, {"d", 3}, {"e", 0}};
  for (uint32_t flags : {TOC, CONTENT}) {
    // The ids restart so that a record has the same id in the table of contents and in the
    // contents part.
    id = 1;
    for (auto& [name, parent] : shape) Add(blob, Node({flags, id++, parent, name, D, 0, 0}));
    if (flags == TOC) Add(blob, Node(Root(TOC)));
  }
  Add(blob, Node(Root(CONTENT)));
  zekblob_t* h = nullptr;
  ASSERT_EQ(OpenMem(&h, blob), 0);
  std::string order;
  auto visit = [](zekblob_node_t* n, void* ctx) {
    *static_cast<std::string*>(ctx) += n->entry.name;
    return 0;
  };
  // The walk starts at the root's first child and goes on to its siblings, otherwise e would be
  // missing. The root itself is not visited.
  blobtree_preorder_contents(visit, &order, h->root->first_child, 0);
  EXPECT_EQ(order, "abcde");
  order.clear();
  blobtree_postorder_contents(visit, &order, h->root->first_child, 0);
  EXPECT_EQ(order, "bdcae");
  auto stop_at_c = [](zekblob_node_t* n, void*) { return n->entry.name[0] == 'c' ? 7 : 0; };
  // A visitor returns 0 to go on; another value ends the walk and becomes its result.
  EXPECT_EQ(blobtree_preorder_contents(stop_at_c, nullptr, h->root->first_child, 0), 7);
  // The search goes below the level it starts on: d is two levels under a.
  EXPECT_EQ(blobtree_find_node_with_name(h->root->first_child, "d")->id, 4u);
  EXPECT_EQ(blobtree_find_node_with_name(h->root->first_child, "z"), nullptr);
  EXPECT_EQ(zekblob_extract_dir(h, 0, dir_.c_str()), 0);
  EXPECT_EQ(Tree(dir_), (std::vector<std::string>{"a/", "a/b/", "a/c/", "a/c/d/", "e/"}));
  zekblob_close(&h);
}

}  // namespace
