// Row resizing and the file helpers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <Imrisk/ZekIVImageConverterEngine.h>
#include <Volteth/testing/ReportRecorder.h>

namespace fs = std::filesystem;

namespace {

// A grey image whose value at (y, x) is f(y, x).
template <class T, class F>
std::unique_ptr<CZekIPData> Grey(tagEZekIPImageType type, int rows, int columns, F f) {
  // One plane, filled through the row pointers. T must have the sample size that type stands for,
  // or the writes miss the pixels.
  auto image = std::make_unique<CZekIPData>(type, rows, columns, 1, tagSZekIPDataBuildInfo{}, true);
  for (int y = 0; y < rows; ++y) {
    auto* row = reinterpret_cast<T*>(image->GetRowData(0)[y]);
    for (int x = 0; x < columns; ++x) row[x] = static_cast<T>(f(y, x));
  }
  return image;
}

// The index x counts samples within a row, so for interleaved colour the caller passes 3 * column
// + sample.
template <class T>
T At(const CZekIPData& image, int y, int x, int plane = 0) {
  return reinterpret_cast<const T*>(image.GetRowData(plane)[y])[x];
}

// Returns the new image as the caller's own, or null when the resize is refused, as out starts
// null. The outcome is checked against expectOk here, so tests of refusals pass false.
std::unique_ptr<CZekIPData> Resize(const CZekIPData* image, int rows, CZekIVReturnMessage& msg, bool expectOk = true) {
  CZekIVImageConverterEngine engine;
  CZekIPData* out = nullptr;
  EXPECT_EQ(engine.RowResize(image, rows, &out, msg), expectOk);
  return std::unique_ptr<CZekIPData>(out);
}

TEST(RowResize, SizeTypeAndInversionFollowTheSource) {
  // 16-bit signed, 12 used bits, inverted, with a horizontal ramp.
  tagSZekIPDataBuildInfo build{};
  build.m_nUsedBits = 12;
  CZekIPData src(SignedWordMonochrome, 4, 8, 1, build, true);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 8; ++x) reinterpret_cast<int16_t*>(src.GetRowData(0)[y])[x] = static_cast<int16_t>(-700 + 200 * x);
  // The expected values below follow the plain ramp, so inversion travels as a flag beside the
  // samples and does not alter them.
  src.InvertGrayLevels(true);
  CZekIVReturnMessage msg;
  // Only rows are given; columns follow in proportion, 8 x 2 / 4 = 4.
  auto half = Resize(&src, 2, msg);
  ASSERT_TRUE(half);
  EXPECT_EQ(half->GetRows(), 2);
  EXPECT_EQ(half->GetColumns(), 4);
  EXPECT_EQ(half->GetImageType(), SignedWordMonochrome);
  EXPECT_EQ(half->GetUsedBits(), 12);
  EXPECT_TRUE(half->IsInverted());
  // Output column x samples source position 2x + 0.5: the mean of two steps.
  for (int x = 0; x < 4; ++x) EXPECT_EQ(At<int16_t>(*half, 1, x), -700 + 200 * (2 * x) + 100) << x;

  // Rows not above 0 keep the size: a copy with new pixels.
  auto same = Resize(&src, 0, msg);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->GetRows(), 4);
  EXPECT_EQ(same->GetColumns(), 8);
  EXPECT_EQ(At<int16_t>(*same, 3, 7), 700);
  // Different row addresses show that the copy does not share the source's pixels.
  EXPECT_NE(same->GetRowData(0)[0], src.GetRowData(0)[0]);
  EXPECT_TRUE(msg.GetText().empty());
}

TEST(RowResize, ColourInterleavedAndInPlanes) {
  // Each sample keeps its own values: red 10, green 20, blue 30 everywhere.
  for (int planes : {1, 3}) {
    CZekIPData src(UnsignedByteColorRGB, 3, 6, planes, tagSZekIPDataBuildInfo{}, true);
    // Interleaved, one plane holds 6 x 3 = 18 bytes a row, with the colour given by x % 3. In
    // planes, each of the three holds 6 bytes a row of a single colour.
    for (int p = 0; p < planes; ++p)
      for (int y = 0; y < 3; ++y)
        for (int x = 0; x < (planes == 1 ? 18 : 6); ++x)
          src.GetRowData(p)[y][x] = static_cast<BYTE>(planes == 1 ? 10 * (x % 3 + 1) : 10 * (p + 1));
    CZekIVReturnMessage msg;
    auto big = Resize(&src, 6, msg);
    ASSERT_TRUE(big) << planes;
    EXPECT_EQ(big->GetColumns(), 12);
    EXPECT_EQ(big->GetPlanes(), planes);
    for (int s = 0; s < 3; ++s) {
      // Looks at the last pixel of the 6 x 12 result, where a mix-up of samples or a wrong row
      // length would show. Interleaved, its samples are at 33 to 35.
      BYTE v = planes == 1 ? At<BYTE>(*big, 5, 11 * 3 + s) : At<BYTE>(*big, 5, 11, s);
      EXPECT_EQ(v, 10 * (s + 1)) << planes << " " << s;
    }
  }
}

TEST(RowResize, RefusedInputs) {
  zek::imaging::CReportRecorder reports;
  // At 1000 x 1, a height of 1 would leave 1 / 1000 of a column, which rounds down to none.
  auto thin = Grey<BYTE>(UnsignedByteMonochrome, 1000, 1, [](int, int) { return 1; });
  struct Case {
    const CZekIPData* image;
    int rows;
  } cases[] = {
      {nullptr, 10},
      {thin.get(), 1},      // columns would be 0
      {thin.get(), 65536},  // beyond what an image holds
  };
  for (const Case& c : cases) {
    CZekIVReturnMessage msg;
    EXPECT_FALSE(Resize(c.image, c.rows, msg, false)) << c.rows;
    // The message is the same for all three; the reason is found only in the reports checked after
    // the loop.
    EXPECT_EQ(msg.GetText(), "errmsg=Failed to create the pipeline controller") << c.rows;
  }
  EXPECT_TRUE(reports.Has(u"Invalid null input image pointer"));
  EXPECT_TRUE(reports.Has(u"Requested output size is out of range"));
}

// Gives each test an empty folder of its own and removes it afterwards, so the tests can compare
// the folder's full listing. The process id keeps test programs running side by side apart.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::path(::testing::TempDir()) / ("imrisk_files-" + std::to_string(::getpid()));
    // Clears what an earlier run with the same process id may have left.
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string Path(const char* name) const { return (dir / name).string(); }
  // A file that cannot be opened reads as an empty string, so a missing file and an empty one look
  // alike here.
  static std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The folder's entries, sorted.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir;
  CZekIVImageConverterEngine engine;
};

TEST_F(Files, WriteThenReadWholeFile) {
  std::string data(70000, '\0');
  // Multiples of 7 taken modulo 256 pass through every byte value, zero and line ends included, so
  // any text handling or stop at a zero byte would show.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  std::string path = Path("a.bin");
  CZekIVReturnMessage msg;
  // A short file goes first, so the next write has to replace an existing one.
  ASSERT_TRUE(engine.WriteFile(path.c_str(), "old", 3, msg));
  ASSERT_TRUE(engine.WriteFile(path.c_str(), data.data(), static_cast<int>(data.size()), msg));
  char* out = nullptr;
  int length = -1;
  ASSERT_TRUE(engine.ReadFile(path.c_str(), &out, &length, msg));
  EXPECT_EQ(std::string(out, out + length), data);
  std::free(out);
  // An empty file reads as an empty buffer, still to be freed.
  ASSERT_TRUE(engine.WriteFile(Path("empty").c_str(), nullptr, 0, msg));
  ASSERT_TRUE(engine.ReadFile(Path("empty").c_str(), &out, &length, msg));
  EXPECT_EQ(length, 0);
  std::free(out);
  EXPECT_TRUE(msg.GetText().empty());
  EXPECT_EQ(Entries(), (std::vector<std::string>{"a.bin", "empty"})) << "a file in the making stayed";
}

// Two writers of one name (two conversions into one folder) each publish a
// whole file of their own: each writes a new file beside the target, never a
// shared one the other truncates and fills meanwhile.
TEST_F(Files, TwoWritersOfOneNamePublishOnlyWholeFiles) {
  const std::string path = Path("same.bin");
  std::atomic<int> mixed{0}, failed{0};
  // Each writer fills its files with one letter, so a file holding both letters must come from two
  // writes. The threads share only the path and the atomic counters; engine and message are their
  // own.
  auto writer = [&](char fill) {
    CZekIVImageConverterEngine own;
    const std::string data(256 * 1024, fill);
    for (int round = 0; round < 100; ++round) {
      CZekIVReturnMessage msg;
      if (!own.WriteFile(path.c_str(), data.data(), static_cast<int>(data.size()), msg)) ++failed;
      const std::string now = Contents(path);
      // Either letter is accepted, since the other writer may have replaced the file between the
      // write and this read. A wrong size or a second letter counts as mixed.
      if (now.size() != data.size() || now.find_first_not_of(now.empty() ? 'x' : now[0]) != std::string::npos) ++mixed;
    }
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  a.join();
  b.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(mixed.load(), 0) << "a published file held parts of both writers' data";
  EXPECT_EQ(Entries(), (std::vector<std::string>{"same.bin"})) << "a file in the making stayed";
}

TEST_F(Files, FailuresAreReportedAndLeaveTheOldFile) {
  std::string path = Path("keep.bin");
  std::ofstream(path) << "kept";
  struct Case {
    // A missing folder and an empty name both fail on opening, before any data is written.
    std::string name;
    std::string expected;
  } cases[] = {
      {Path("missing/x.bin"), "errmsg=Failed to open file fo writing"},
      {"", "errmsg=Failed to open file fo writing"},
  };
  for (const Case& c : cases) {
    CZekIVReturnMessage msg;
    EXPECT_FALSE(engine.WriteFile(c.name.c_str(), "x", 1, msg));
    EXPECT_EQ(msg.GetText(), c.expected) << c.name;
  }
  // A target that cannot be replaced (a folder) keeps its place and no part file stays.
  fs::create_directories(dir / "folder" / "inside");
  CZekIVReturnMessage msg;
  EXPECT_FALSE(engine.WriteFile(Path("folder").c_str(), "x", 1, msg));
  // Not the message for a failed open: here the new file could be made, and only putting it in the
  // folder's place failed.
  EXPECT_EQ(msg.GetText(), "errmsg=Failed to write buffer to file");
  EXPECT_EQ(Entries(), (std::vector<std::string>{"folder", "keep.bin"})) << "a file in the making stayed";
  EXPECT_TRUE(fs::exists(dir / "folder" / "inside"));
  EXPECT_EQ(Contents(path), "kept");

  // A marker address that is never read through. It must come back unchanged, so after a failed
  // read the caller has nothing to free.
  char* out = reinterpret_cast<char*>(1);
  int length = -1;
  CZekIVReturnMessage readMsg;
  EXPECT_FALSE(engine.ReadFile(Path("nothing").c_str(), &out, &length, readMsg));
  EXPECT_EQ(readMsg.GetText(), "errmsg=Failed to open file for reading");
  EXPECT_EQ(out, reinterpret_cast<char*>(1));
}

TEST_F(Files, Fragments) {
  std::string path = Path("f.bin");
  std::ofstream(path, std::ios::binary) << "0123456789";
  // Failure is a null handle, whatever the second argument.
  EXPECT_EQ(engine.OpenReadFile("", true), nullptr);
  EXPECT_EQ(engine.OpenReadFile(Path("none").c_str(), false), nullptr);
  HANDLE file = engine.OpenReadFile(path.c_str(), false);
  ASSERT_NE(file, nullptr);
  int64_t size = 0;
  EXPECT_TRUE(engine.GetFileSize(file, size));
  EXPECT_EQ(size, 10);

  BYTE* out = nullptr;
  // Bytes 6 to 9 end exactly at the file's end, the furthest a read may go.
  ASSERT_TRUE(engine.ReadFragment(file, 6, 4, &out));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 4), "6789");
  std::free(out);
  ASSERT_TRUE(engine.ReadFragment(file, 0, 2, &out));  // back again: every read seeks
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 2), "01");
  std::free(out);

  zek::imaging::CReportRecorder reports;
  struct Case {
    // The file has 10 bytes: offset 7 with a count of 4 would need 11, and offset 20 lies past the
    // end altogether. A negative offset fails earlier, at the seek.
    int64_t offset;
    int count;
    const char16_t* message;  // null: refused without a report
  } cases[] = {
      {0, 0, nullptr},
      {0, -1, nullptr},
      {-1, 2, u"Failed to seek to offset in file"},
      {7, 4, u"Failed to read file fragment"},  // one byte short
      {20, 1, u"Failed to read file fragment"},
      {0, 0x7FFFFFFF, u"Failed to read file fragment"},  // found before allocating
  };
  for (const Case& c : cases) {
    // Dropped for each case, so that an empty list really means that this call reported nothing.
    reports.reports.clear();
    out = reinterpret_cast<BYTE*>(1);
    EXPECT_FALSE(engine.ReadFragment(file, c.offset, c.count, &out)) << c.offset << " " << c.count;
    EXPECT_EQ(out, reinterpret_cast<BYTE*>(1));
    if (c.message == nullptr) EXPECT_TRUE(reports.reports.empty());
    else EXPECT_TRUE(reports.Has(c.message)) << c.offset << " " << c.count;
  }
  EXPECT_FALSE(engine.ReadFragment(nullptr, 0, 1, &out));
  CloseHandle(file);
}

TEST_F(Files, WriteIPDataWritesInvertedRawData) {
  auto image = Grey<BYTE>(UnsignedByteMonochrome, 2, 3, [](int y, int x) { return y * 3 + x; });
  image->InvertGrayLevels(true);
  CZekIVReturnMessage msg;
  ASSERT_TRUE(engine.WriteIPData(image.get(), Path("raw").c_str(), msg));
  // The samples 0 to 5 are written as 255 - v, from FF down to FA, so the inversion flag is
  // applied on the way out. The explicit length makes the comparison cover exactly six bytes, with
  // no header.
  EXPECT_EQ(Contents(Path("raw")), std::string("\xFF\xFE\xFD\xFC\xFB\xFA", 6));
  EXPECT_FALSE(engine.WriteIPData(nullptr, Path("raw2").c_str(), msg));
  EXPECT_EQ(msg.GetText(), "errmsg=Input image is not valid;errmsg=Failed to convert IP data to raw data");
  // The refusal comes before any file is created.
  EXPECT_FALSE(fs::exists(Path("raw2")));
}

}  // namespace
