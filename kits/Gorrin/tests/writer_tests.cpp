// Packing: folder scans, names, paths and files that change before writing.
#include "blob_fixture.h"

#include <sys/stat.h>

#include <functional>
#include <tuple>

using namespace blobtest;

namespace {

class BlobWriter : public BlobTest {
 protected:
  // The full paths of a packed blob, in table order.
  std::vector<std::string> Entries(Bytes& blob) {
    std::vector<std::string> out;
    zekblob_t* h = nullptr;
    // An ASSERT cannot be used here, since it returns without a value and this function returns a
    // list.
    EXPECT_EQ(OpenMem(&h, blob), 0);
    zekblob_entry_ref_t* ref = nullptr;
    // The loop ends on any nonzero code, the end of the table and an error alike, so a damaged
    // table shows up as a list that is too short.
    for (int rc = zekblob_first_entry(h, &ref); rc == 0; rc = zekblob_next_entry(h, &ref))
      out.push_back(std::string(ref->fullpath) + (ref->entry->type == ZEKBLOB_TYPE_DIR ? "/" : ""));
    zekblob_close(&h);
    return out;
  }
};

TEST_F(BlobWriter, ScanSkipsLinksAndSpecialFiles) {
  fs::path src = dir_ / "src", outside = dir_ / "outside";
  fs::create_directories(src / "sub");
  fs::create_directories(outside);
  WriteAll(outside / "secret", "s");
  WriteAll(src / "b.txt", "bb");
  WriteAll(src / "sub" / "a.txt", "a");
  // Each of these four would do harm if followed: two lead outside the packed folder, one leads
  // back into it without end, and a FIFO could block the read.
  fs::create_symlink(outside, src / "sub" / "to-outside");
  fs::create_symlink(outside / "secret", src / "file-link");
  fs::create_directory_symlink(src, src / "sub" / "loop");
  ASSERT_EQ(::mkfifo((src / "fifo").c_str(), 0600), 0);

  zekblob_t* h = nullptr;
  ASSERT_EQ(zekblob_open_memory(&h, nullptr, 0), 0);
  zekblob_entry_ref_t* ref = nullptr;
  // The last argument 1 keeps the folder itself as an entry, "src"; the tests that pass 0 get only
  // what is inside it.
  ASSERT_EQ(zekblob_add_dir(h, &ref, src.c_str(), 1), 0);
  EXPECT_STREQ(ref->entry->name, "src");
  ASSERT_EQ(zekblob_write(h), 0);
  void* p = nullptr;
  uint64_t n = 0, estimate = 0;
  zekblob_get_memory(h, &p, &n);
  zekblob_get_estimated_size(h, &estimate);
  EXPECT_EQ(n, estimate);
  // 420 bytes fixed, 320 for each of the four entries (src, b.txt, sub, a.txt), and 2 + 1 bytes of
  // file data: 1703 in all.
  EXPECT_EQ(n, 420u + 4 * 320 + 3);
  // Copied before the close, because the buffer still belongs to the handle.
  Bytes blob(static_cast<uint8_t*>(p), static_cast<uint8_t*>(p) + n);
  zekblob_close(&h);
  EXPECT_EQ(Entries(blob), (std::vector<std::string>{"src/", "src/b.txt", "src/sub/", "src/sub/a.txt"}));
  int skipped = 0;
  // rfind with position 0 tests the prefix only. The four skipped names are three links and the
  // FIFO, each with its own warning.
  for (auto& e : Errors()) skipped += e.rfind("W Skipping ", 0) == 0;
  EXPECT_EQ(skipped, 4);
}

TEST_F(BlobWriter, RefusedEntries) {
  fs::create_directory(dir_ / "x");
  struct stat dirst {}, filest {};
  ::stat(dir_.c_str(), &dirst);
  WriteAll(dir_ / "x" / "f", "f");
  ::stat((dir_ / "x" / "f").c_str(), &filest);
  zekblob_t* h = nullptr;
  ASSERT_EQ(zekblob_open_memory(&h, nullptr, 0), 0);
  // The slash makes it 301 characters, well over the limit of 255.
  std::string longpath = "/" + std::string(300, 'p');
  std::string name70 = std::string(70, 'n');
  struct Case {
    // The calls capture h by reference and run in the order of the table on that one handle, so a
    // row can be affected by what the rows before it did.
    std::function<int()> call;
    int rc;
    std::string error;
  } cases[] = {
      {[&] { return zekblob_pop_dir(h, nullptr); }, zekblob_POP_ERR, "was called too many times."},
      {[&] { return zekblob_push_dir(h, nullptr, "/a/..", &dirst); }, zekblob_DIR_ERR,
       "the name \"..\" cannot be unpacked safely"},
      {[&] { return zekblob_push_dir(h, nullptr, longpath.c_str(), &dirst); }, zekblob_DIR_ERR,
       "is longer than 255 characters"},
      {[&] { return zekblob_add_file(h, nullptr, "", &filest); }, zekblob_FILE_ERR,
       "[Usage] Cannot init entry data with \"\" fullpath"},
      {[&] { return zekblob_add_file(h, nullptr, "/x", nullptr); }, zekblob_DATA_ERR,
       "[Usage] Cannot init entry data with NULL stabufp."},
      {[&] { return zekblob_add_dir(h, nullptr, "", 0); }, zekblob_DIR_ERR, "fullpath must not be \"\"."},
      {[&] { return zekblob_add_dir(h, nullptr, (dir_ / "none").c_str(), 0); }, zekblob_DIR_ERR,
       "[Missing] Failed to stat ("},
      {[&] { return zekblob_add_dir(h, nullptr, (dir_ / "x" / "f").c_str(), 0); }, zekblob_DIR_ERR,
       "called with non-directory."},
      // Two names that agree in their first 63 bytes would unpack as one file.
      {[&] {
         // The paths differ in their folders, but both files land in the handle's current folder
         // under their last part. That part is 71 bytes long and differs only in the last one,
         // which is lost when the name is cut to 63. Only the second call's result is checked.
         zekblob_add_file(h, nullptr, ("/a/" + name70 + "1").c_str(), &filest);
         return zekblob_add_file(h, nullptr, ("/b/" + name70 + "2").c_str(), &filest);
       },
       zekblob_FILE_ERR, "the stored name of /a/" + name70 + "1 in the same folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(c.call(), c.rc);
    EXPECT_TRUE(AnyErrorHas(c.error));
  }
  zekblob_close(&h);
}

TEST_F(BlobWriter, OverlongScannedPathsFail) {
  fs::path deep = dir_;
  while (deep.string().size() < 240) deep /= std::string(20, 'd');
  fs::create_directories(deep);
  // The folder path has at least 240 characters, and the slash and 30 letters bring the file to
  // 271 or more, past the limit of 255.
  WriteAll(deep / std::string(30, 'f'), "x");
  zekblob_t* h = nullptr;
  ASSERT_EQ(zekblob_open_memory(&h, nullptr, 0), 0);
  // Unlike a link, a path that is too long fails the whole scan instead of being skipped.
  EXPECT_EQ(zekblob_add_dir(h, nullptr, dir_.c_str(), 0), zekblob_FILE_ERR);
  EXPECT_TRUE(AnyErrorHas("is longer than 255 characters"));
  zekblob_close(&h);
}

TEST_F(BlobWriter, FilesThatChangeBeforeWritingFail) {
  // The size of 5 is noted when the folder is added, so the change shows only at the write: 3
  // bytes are too few, 7 are too many, and "" stands for a file that is gone.
  for (auto [after, rc, error] : std::vector<std::tuple<std::string, int, std::string>>{
           {"abc", zekblob_READ_ERR, "[SizeChange] Read only 3 bytes of 5 from "},
           {"abcdefg", zekblob_CHANGE_ERR, "[SizeChange] Expected 5 bytes in "},
           {"", zekblob_OPEN_ERR, "[Read] Failed to open input file"}}) {
    SCOPED_TRACE(error);
    fs::path f = dir_ / "f";
    WriteAll(f, "abcde");
    zekblob_t* h = nullptr;
    ASSERT_EQ(zekblob_open_memory(&h, nullptr, 0), 0);
    ASSERT_EQ(zekblob_add_dir(h, nullptr, dir_.c_str(), 0), 0);
    if (after.empty()) fs::remove(f);
    else WriteAll(f, after);
    EXPECT_EQ(zekblob_write(h), rc);
    EXPECT_TRUE(AnyErrorHas(error));
    zekblob_close(&h);
  }
}

// A write that failed part-way leaves bytes in the file: writing again on the
// same handle replaces them, it does not follow them.
TEST_F(BlobWriter, AWriteAfterAFailedOneReplacesIt) {
  // A folder apart from the blob, so that out.blob is not packed into itself.
  fs::path src = dir_ / "src";
  fs::create_directory(src);
  WriteAll(src / "f", "abcde");
  fs::path blob = dir_ / "out.blob";
  zekblob_t* h = nullptr;
  ASSERT_EQ(zekblob_open_file(&h, blob.c_str(), 'W'), 0);
  ASSERT_EQ(zekblob_add_dir(h, nullptr, src.c_str(), 0), 0);
  uint64_t estimate = 0;
  // Taken while the file still has its 5 bytes, so it is the size that a good write must reach.
  zekblob_get_estimated_size(h, &estimate);
  WriteAll(src / "f", "abc");  // shrinks while it is packed
  EXPECT_EQ(zekblob_write(h), zekblob_READ_ERR);
  EXPECT_GT(fs::file_size(blob), 0u);
  // Back to the 5 bytes noted by the scan; any other length would fail the second write as well.
  WriteAll(src / "f", "abcde");
  ASSERT_EQ(zekblob_write(h), 0);
  zekblob_close(&h);
  // Bytes left over from the failed write would make the file longer than the estimate.
  EXPECT_EQ(fs::file_size(blob), estimate);
  Bytes b = ReadAll(blob);
  ASSERT_EQ(OpenMem(&h, b), 0);
  zekblob_entry_ref_t* ref = nullptr;
  ASSERT_EQ(zekblob_first_entry(h, &ref), 0);
  // Five bytes of content and a zero that ends the string. Passing the address of a non-null
  // pointer makes the extraction fill this array.
  char text[6] = {};
  void* buf = text;
  ASSERT_EQ(zekblob_extract_current_entry_to_buffer(h, nullptr, &buf), 0);
  EXPECT_STREQ(text, "abcde");
  // The folder was added with 0, so f is the only entry.
  EXPECT_EQ(zekblob_next_entry(h, &ref), zekblob_EOF_WARNING);
  zekblob_close(&h);
}

// A name added as a plain file is read only while it still is one: not
// through a link, nor from a fifo put in its place.
TEST_F(BlobWriter, ANameThatIsNoLongerAPlainFileFails) {
  WriteAll(dir_ / "target", "abcde");
  const std::vector<std::tuple<std::string, int, std::string>> cases = {
      {"link", zekblob_OPEN_ERR, "[Read] Failed to open input file"},
      {"fifo", zekblob_FILE_ERR, "is not a plain file"},
  };
  for (auto& [kind, rc, error] : cases) {
    SCOPED_TRACE(kind);
    fs::path f = dir_ / "f";
    WriteAll(f, "abcde");
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    zekblob_t* h = nullptr;
    ASSERT_EQ(zekblob_open_memory(&h, nullptr, 0), 0);
    ASSERT_EQ(zekblob_add_file(h, nullptr, f.c_str(), &st), 0);
    fs::remove(f);
    // The link's target holds the same five bytes as f, so a size check would not notice the swap;
    // the open itself has to refuse it. The FIFO is turned down with another code, as not being a
    // plain file.
    if (kind == "link") fs::create_symlink(dir_ / "target", f);
    else ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
    EXPECT_EQ(zekblob_write(h), rc);
    EXPECT_TRUE(AnyErrorHas(error));
    zekblob_close(&h);
    // Frees the name for the next round, whose WriteAll would otherwise go through the link and
    // change its target.
    fs::remove(f);
  }
}

}  // namespace
