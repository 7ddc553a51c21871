// The container's bytes: golden blobs, our writer against them, reading them,
// and a table of corruptions.
#include "blob_fixture.h"

#include <Dunmor/testing.h>

#include <functional>

using namespace blobtest;

namespace {

// Builds the metadata a caller hands over when adding an entry: mode and size are chosen by the
// test, the modification time is fixed and the remaining fields are zero. The entry described
// therefore needs no real counterpart on disc.
struct stat Stat(mode_t mode, off_t size) {
  struct stat st {};
  st.st_mode = mode;
  st.st_size = size;
  st.st_mtime = 1000000000;
  return st;
}

class BlobFormat : public BlobTest {};

// The sizes follow from a 100-byte header and 160-byte node records. An empty blob is 100 + 2 *
// 160 = 420, its two records being the roots that end the TOC and CONTENT sections. One folder and
// one 5-byte file appear once in each section, so 100 + 6 * 160 + 5 = 1065.
TEST_F(BlobFormat, WriterMatchesTheGoldenBlobs) {
  Bytes empty = EmptyBlob(), one = FolderFileBlob();
  ASSERT_EQ(empty.size(), 420u);
  ASSERT_EQ(one.size(), 1065u);

  zekblob_t* h = nullptr;
  ASSERT_EQ(zekblob_open_memory(&h, nullptr, 0), 0);
  uint64_t estimate = 0;
  zekblob_get_estimated_size(h, &estimate);
  EXPECT_EQ(estimate, 420u);
  ASSERT_EQ(zekblob_write(h), 0);
  void* p = nullptr;
  uint64_t n = 0;
  ASSERT_EQ(zekblob_get_memory(h, &p, &n), 0);
  // The bytes are copied out while the handle is still open. Times are masked on both sides, so
  // the comparison covers everything but them.
  EXPECT_EQ(MaskTimes(Bytes(static_cast<uint8_t*>(p), static_cast<uint8_t*>(p) + n)), MaskTimes(empty));
  zekblob_close(&h);

  // The file back end, one folder with one 5-byte file.
  WriteAll(dir_ / "f.txt", "hello");
  fs::path blob = dir_ / "one.blob";
  ASSERT_EQ(zekblob_open_file(&h, blob.c_str(), 'W'), 0);
  // The folder claims 4096 bytes, yet the estimate below stays 1065: a folder's own size must not
  // be counted or stored as content.
  struct stat sd = Stat(S_IFDIR | 0755, 4096), sf = Stat(S_IFREG | 0644, 5);
  zekblob_entry_ref_t* ref = nullptr;
  // The path need not exist, because the metadata comes from sd. Matching the golden blob also
  // requires that just the last component, "d", is stored.
  ASSERT_EQ(zekblob_push_dir(h, &ref, "/somewhere/d", &sd), 0);
  EXPECT_EQ(zekblob_get_node_id(ref), 1u);
  ASSERT_EQ(zekblob_add_file(h, &ref, (dir_ / "f.txt").c_str(), &sf), 0);
  EXPECT_EQ(zekblob_get_node_id(ref), 2u);
  EXPECT_STREQ(ref->entry->name, "f.txt");
  // A null reference yields 0, the number that top-level records carry as their parent ID.
  EXPECT_EQ(zekblob_get_node_id(nullptr), 0u);
  ASSERT_EQ(zekblob_pop_dir(h, nullptr), 0);
  zekblob_get_estimated_size(h, &estimate);
  EXPECT_EQ(estimate, 1065u);
  ASSERT_EQ(zekblob_write(h), 0);
  ASSERT_EQ(zekblob_write(h), 0);  // written again: replaces, never appends
  zekblob_close(&h);
  EXPECT_EQ(MaskTimes(ReadAll(blob)), MaskTimes(one));
}

TEST_F(BlobFormat, ReadsBothVersionsAndWalksInPreorder) {
  for (uint32_t version : {1u, 2u}) {
    SCOPED_TRACE(version);
    Bytes b = FolderFileBlob(version);
    zekblob_t* h = nullptr;
    ASSERT_EQ(OpenMem(&h, b), 0);
    zekblob_entry_ref_t* ref = nullptr;
    ASSERT_EQ(zekblob_first_entry(h, &ref), 0);
    EXPECT_STREQ(ref->fullpath, "d");
    EXPECT_EQ(ref->entry->type, ZEKBLOB_TYPE_DIR);
    ASSERT_EQ(zekblob_next_entry(h, &ref), 0);
    EXPECT_STREQ(ref->fullpath, "d/f.txt");
    EXPECT_EQ(ref->entry->size, 5);
    EXPECT_EQ(ref->entry->mode, 0100644u);
    // Six zeroed bytes for five bytes of content: the extraction adds no terminator, so the spare
    // zero is what lets the result be compared as a string.
    char text[6] = {};
    void* buf = text;
    ASSERT_EQ(zekblob_extract_current_entry_to_buffer(h, nullptr, &buf), 0);
    EXPECT_STREQ(text, "hello");
    // Running off the end gives the warning once and finishes the walk. From then on there is no
    // current entry, so both further calls are usage errors.
    EXPECT_EQ(zekblob_next_entry(h, &ref), zekblob_EOF_WARNING);
    EXPECT_EQ(zekblob_next_entry(h, &ref), zekblob_CALL_SEQUENCE_ERR);
    EXPECT_EQ(zekblob_current_entry(h, &ref), zekblob_CALL_SEQUENCE_ERR);
    // The list is compared whole, so reaching the end must not record a message of its own.
    EXPECT_EQ(Errors(), (std::vector<std::string>{
                            "[Usage] The zekblob_next_entry() function was called before zekblob_first_entry() or EOF "
                            "has been reached.",
                            "[Usage] The zekblob_current_entry() function was called before zekblob_first_entry() or "
                            "zekblob_next_entry(), or EOF has been reached."}));
    ASSERT_EQ(zekblob_extract_dir(h, 0, dir_.c_str()), 0);
    EXPECT_EQ(Text(dir_ / "d/f.txt"), "hello");
    zekblob_close(&h);
    // Without this the second version would find d/f.txt in place, and extracting with overwrite 0
    // would return the overwrite warning instead of 0.
    fs::remove_all(dir_ / "d");
  }
}

TEST_F(BlobFormat, EmptyBlobOpensWalksAndExtracts) {
  Bytes b = EmptyBlob();
  zekblob_t* h = nullptr;
  ASSERT_EQ(OpenMem(&h, b), 0);
  EXPECT_EQ(zekblob_first_entry(h, nullptr), zekblob_EOF_WARNING);
  zek::dunmor::StartRecording();
  EXPECT_EQ(zekblob_extract_dir(h, 0, dir_.c_str()), 0);
  EXPECT_EQ(zek::dunmor::TakeCalls(), std::vector<std::string>{"set_total_file_count(0)"});
  zek::dunmor::StopRecording();
  zekblob_close(&h);
}

// Offsets in the 1065-byte blob: header 0, d TOC 100, f TOC 260, root TOC 420,
// d CONTENT 580, f CONTENT 740, bytes 900, root CONTENT 905.
TEST_F(BlobFormat, CorruptionsAreRefusedAtOpening) {
  // One way to spoil a fresh copy of the good blob. Inside a record the edits address the version
  // at 20, flags at 24, ID at 28, parent at 32 and size at 108, so 260 + 108 is the file's size in
  // the TOC. Raising that from 5 to 6 makes the blob need 1066 bytes where 1065 exist.
  struct Case {
    const char* what;
    std::function<void(Bytes&)> spoil;
    int rc;
    // A fragment that must occur in a recorded message, which tells apart the cases sharing a
    // return code.
    const char* error;
  } cases[] = {
      {"header signature", [](Bytes& b) { b[5] = 'x'; }, 1311, "[Header] Failed to find ZEK Blob file signature"},
      {"node signature", [](Bytes& b) { b[260 + 3] = 'x'; }, 1311, "[ReadNode] Failed to find ZEK Blob node signature"},
      {"version 3", [](Bytes& b) { b[80] = 3; }, 1312, "[Header] Gorrin version 2 is too old to read version 3"},
      {"node size 159", [](Bytes& b) { b[84] = 159; }, 1312, "holds node records of 159 bytes"},
      {"node size 161", [](Bytes& b) { b[84] = 161; }, 1312, "holds node records of 161 bytes"},
      {"node size beyond 32 bits", [](Bytes& b) { b[88] = 1; }, 1312, "node records of"},
      {"record version", [](Bytes& b) { b[260 + 20] = 1; }, 1312, "node version is 1"},
      {"IDs out of order", [](Bytes& b) { Le(b, 100 + 28, 3, 4); Le(b, 260 + 32, 3, 4); }, 1315, "out of sequence"},
      {"unknown parent", [](Bytes& b) { Le(b, 260 + 32, 9, 4); }, 1315,
       "[Order] Cannot easily locate parent node for file f.txt (ID 2) parent ID 9."},
      {"CONTENT in the TOC", [](Bytes& b) { b[260 + 24] = CONTENT; }, 1315,
       "[ReadTOC] A CONTENT node was found in the TOC section"},
      {"negative size", [](Bytes& b) { Le(b, 260 + 108, static_cast<uint64_t>(-5), 8); }, 1315, "impossible size"},
      {"folder with a size", [](Bytes& b) { Le(b, 100 + 108, 7, 8); }, 1315, "impossible size"},
      {"size past the blob", [](Bytes& b) { Le(b, 260 + 108, 6, 8); }, 1310, "is truncated"},
      {"size past any blob", [](Bytes& b) { Le(b, 260 + 108, 0x7fffffffffffffffull, 8); }, 1310, "is truncated"},
      {"no FINAL record", [](Bytes& b) { b[420 + 24] = TOC; }, 1315, "out of sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes b = FolderFileBlob();
    c.spoil(b);
    // Starts as a non-null dummy, so the null check after the call proves that a refused opening
    // clears the caller's pointer.
    zekblob_t* h = reinterpret_cast<zekblob_t*>(1);
    EXPECT_EQ(OpenMem(&h, b), c.rc);
    EXPECT_EQ(h, nullptr);
    EXPECT_TRUE(AnyErrorHas(c.error));
  }
}

// With separators, four levels give 4 * 60 + 3 = 243 characters and five give 304, so the limit
// falls between the two depths.
TEST_F(BlobFormat, TablePathsLongerThan255AreRefused) {
  // Five nested folders of 60 characters: the fifth's path passes 255.
  for (uint32_t depth : {4u, 5u}) {
    Bytes b = Header();
    for (uint32_t flags : {TOC, CONTENT}) {
      // Each folder's parent is the ID before it, which nests them in a single chain; the first
      // has parent 0.
      for (uint32_t id = 1; id <= depth; ++id) Add(b, Node({flags, id, id - 1, std::string(60, 'a'), D, 0, 0}));
      Add(b, Node(Root(flags)));
    }
    zekblob_t* h = nullptr;
    EXPECT_EQ(OpenMem(&h, b), depth == 4 ? 0 : zekblob_DIR_ERR);
    EXPECT_EQ(AnyErrorHas("is longer than 255 characters"), depth == 5);
    zekblob_close(&h);
  }
}

// Tries every shortened length from 1 to 1064. Both back ends know how long the blob is, so even a
// cut inside the contents or the last record is reported at opening, before anything is extracted.
TEST_F(BlobFormat, EveryCutFailsAsTruncated) {
  Bytes whole = FolderFileBlob();
  for (size_t cut = 1; cut < whole.size(); ++cut) {
    SCOPED_TRACE(cut);
    Bytes b(whole.begin(), whole.begin() + static_cast<long>(cut));
    zekblob_t* h = nullptr;
    EXPECT_EQ(OpenMem(&h, b), zekblob_TRUNCATION_ERR);
    fs::path file = dir_ / "cut.blob";
    WriteAll(file, std::string(b.begin(), b.end()));
    EXPECT_EQ(zekblob_open_file(&h, file.c_str(), 'R'), zekblob_TRUNCATION_ERR);
    Errors();
  }
}

// A back end that does not know the blob's length: a cut inside the contents is
// found while extracting.
struct Stream {
  Bytes bytes;
  // Read position, never beyond bytes.size(); the callbacks rely on that when they subtract it.
  size_t at = 0;
};
// All or nothing: a request larger than what remains copies nothing and leaves the position alone.
// Comparing with the remainder avoids a sum that a huge count could overflow.
int StreamRead(zekblob_t*, void* user, void* buffer, uint64_t count) {
  auto* s = static_cast<Stream*>(user);
  if (count > s->bytes.size() - s->at) return zekblob_EOF_WARNING;
  std::memcpy(buffer, s->bytes.data() + s->at, count);
  s->at += count;
  return 0;
}
int StreamWrite(zekblob_t*, void*, const void*, uint64_t) { return zekblob_WRITE_ERR; }
int StreamGet(zekblob_t*, void* user, uint64_t* pos) {
  *pos = static_cast<Stream*>(user)->at;
  return 0;
}
// Skipping checks the remainder as reading does, so a skip over missing bytes fails at once
// instead of moving past the end.
int StreamFwd(zekblob_t*, void* user, uint64_t count) {
  auto* s = static_cast<Stream*>(user);
  if (count > s->bytes.size() - s->at) return zekblob_TRUNCATION_ERR;
  s->at += count;
  return 0;
}

TEST_F(BlobFormat, CallerBackEndWithoutSeekingExtractsAndReportsCuts) {
  // The slots are filled by position. The null just before StreamFwd is the one for setting a
  // position, so this back end can tell where it is and move forward, but cannot go back.
  ZEKBlobVMT vmt{"Stream", nullptr, nullptr, nullptr, StreamWrite, nullptr, nullptr,
                 StreamRead, nullptr, StreamGet, nullptr, StreamFwd};
  Bytes whole = FolderFileBlob();
  // Each cut lies past 580, where the TOC ends, so opening succeeds. 740 stops before the file's
  // CONTENT record, 903 after three of its five bytes, and 1000 inside the closing root record.
  for (size_t cut : {whole.size(), size_t{580 + 160}, size_t{903}, size_t{1000}}) {
    SCOPED_TRACE(cut);
    // The handle's callbacks work on this object through a raw pointer, so it has to outlive the
    // handle.
    Stream s{Bytes(whole.begin(), whole.begin() + static_cast<long>(cut))};
    zekblob_t* h = nullptr;
    ASSERT_EQ(zekblob_open_vmt(&h, nullptr, 'R', &vmt, &s), 0);
    EXPECT_STREQ(zekblob_name(h), "Stream");
    fs::path to = dir_ / std::to_string(cut);
    fs::create_directory(to);
    EXPECT_EQ(zekblob_extract_dir(h, 0, to.c_str()), cut == whole.size() ? 0 : zekblob_TRUNCATION_ERR);
    // Finding one file's contents needs a seek to the section's start.
    zekblob_first_entry(h, nullptr);
    // Moves from the folder to the file. The walk still works after the stream has been consumed;
    // it is fetching the contents that fails, even for the uncut blob.
    zekblob_next_entry(h, nullptr);
    char buf[5];
    void* p = buf;
    EXPECT_EQ(zekblob_extract_current_entry_to_buffer(h, nullptr, &p), zekblob_VMT_NOT_SUPPORTED_ERR);
    EXPECT_TRUE(AnyErrorHas("[NotSupported] Positioning not supported by Stream VMT"));
    zekblob_close(&h);
  }
}

TEST_F(BlobFormat, UnsafeNamesAreWalkedButNeverExtracted) {
  for (std::string bad : {"..", ".", "", "a/b", "a\\b", "tab\there", "x\x7f"}) {
    SCOPED_TRACE(bad);
    Bytes b = FolderFileBlob();
    // The whole 64-byte name field is cleared first, since a shorter name would otherwise keep the
    // tail of the old one: ".." over "f.txt" would read "..txt". The CONTENT record gets the same
    // name so that the two sections agree.
    std::fill(b.begin() + 260 + 36, b.begin() + 260 + 100, 0);
    std::memcpy(b.data() + 260 + 36, bad.data(), bad.size());
    std::fill(b.begin() + 740 + 36, b.begin() + 740 + 100, 0);
    std::memcpy(b.data() + 740 + 36, bad.data(), bad.size());
    zekblob_t* h = nullptr;
    ASSERT_EQ(OpenMem(&h, b), 0);
    fs::path to = dir_ / "to";
    fs::create_directory(to);
    EXPECT_EQ(zekblob_extract_dir(h, 1, to.c_str()), zekblob_CREATION_ERR);
    EXPECT_TRUE(AnyErrorHas("[UnsafeName] Entry d/" + bad + " (ID 2)"));
    // Folder "d" has a harmless name and comes first, yet it is missing too: one bad name stops
    // the extraction before anything is created.
    EXPECT_TRUE(fs::is_empty(to));
    // One by one: the entry itself is refused into a folder; its bytes still read.
    zekblob_entry_ref_t* ref = nullptr;
    ASSERT_EQ(zekblob_first_entry(h, nullptr), 0);
    ASSERT_EQ(zekblob_next_entry(h, &ref), 0);
    EXPECT_EQ(zekblob_extract_current_entry(h, 1, nullptr, to.c_str()), zekblob_CREATION_ERR);
    EXPECT_TRUE(fs::is_empty(to));
    char text[6] = {};
    void* p = text;
    // Reading into memory uses no name on disc, so the bad one does not matter here.
    EXPECT_EQ(zekblob_extract_current_entry_to_buffer(h, nullptr, &p), 0);
    EXPECT_STREQ(text, "hello");
    zekblob_close(&h);
    fs::remove_all(to);
  }
}

TEST_F(BlobFormat, NamesAreCutAt63BytesOnACharacterBoundary) {
  std::string ascii(70, 'n');
  // The two bytes of the accented letter are the 63rd and 64th. A plain cut at 63 would keep half
  // of it, so the stored name ends after 62.
  std::string utf8 = std::string(62, 'u') + "\xC3\xA9" + "tail";  // é would straddle byte 63
  for (auto& [name, stored] : std::vector<std::pair<std::string, std::string>>{
           {ascii, std::string(63, 'n')}, {utf8, std::string(62, 'u')}}) {
    WriteAll(dir_ / name, "x");
    zekblob_t* h = nullptr;
    ASSERT_EQ(zekblob_open_memory(&h, nullptr, 0), 0);
    struct stat st {};
    ::stat((dir_ / name).c_str(), &st);
    zekblob_entry_ref_t* ref = nullptr;
    ASSERT_EQ(zekblob_add_file(h, &ref, (dir_ / name).c_str(), &st), 0);
    // The name is already cut when the entry is added, so no write is needed to see it. 63 bytes
    // leave room for a closing zero in the 64-byte field.
    EXPECT_EQ(std::string(ref->entry->name), stored);
    zekblob_close(&h);
    fs::remove(dir_ / name);
  }
}

}  // namespace
