// .sif study file read and write against the memory-bandwidth bound (a plain copy
// of the same bytes) and against what a disc would carry instead: a DICOMDIR that
// describes the same images, read with DCMTK. Also the deep copy of an image array
// against memcpy.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <objbase.h>
#include <oleauto.h>

#include <Brennick/SifFile.h>
#include <Brennick/SifMemory.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcdicdir.h>
#include <dcmtk/dcmdata/dcdirrec.h>
#include <dcmtk/dcmdata/dcuid.h>

namespace {

// One made-up study of this many images feeds the measurements. On first use, Data() builds a
// Fixture that encodes the study once, keeps the bytes, stores them as a .sif file and writes a
// DICOMDIR naming the same images. The read benchmarks and the plain copy start from that data;
// the write benchmarks encode a study of their own. The copy and the .sif benchmarks divide by the
// size of the same encoded bytes, so their rates can be compared directly.
constexpr uint32_t kImages = 10000;

// The array size N is deduced from the field, and n + 1 < N keeps one place for the terminator:
// with N = 4, "ABCDE" is stored as "ABC" and a zero. Each char is widened on its own, so the text
// must be ASCII.
template <size_t N>
void SetText(char16_t (&field)[N], const std::string& s) {
  size_t n = 0;
  for (; n < s.size() && n + 1 < N; ++n) field[n] = static_cast<char16_t>(s[n]);
  field[n] = 0;
}

// Used for both the .sif study and the DICOMDIR, as FileId is, so the two describe the same
// images. Numbering starts at 1 for i = 0.
std::string SopUid(uint32_t i) { return "1.2.826.0.1.3680043.8.498.1001." + std::to_string(i + 1); }
std::string FileId(uint32_t i) {
  char name[32];
  // Puts 500 images in a folder: i = 1234 gives IMAGES\S0002\I01234, and the last one, 9999, falls
  // in S0019. These names take 19 characters, well within the buffer.
  std::snprintf(name, sizeof name, "IMAGES\\S%04u\\I%05u", i / 500, i);
  return name;
}

StudyInfo* MakeStudy() {
  StudyInfo* c = nullptr;
  SifAllocRecord(&c);
  c->studyInfo_.pkStudyId_ = 1;
  SetText(c->studyInfo_.wsModality_, "CT");
  SetText(c->patientInfo_.wsLastName_, "Doe");
  c->nII_ = kImages;
  SifAllocArray(&c->pII_, kImages);
  for (uint32_t i = 0; i < kImages; ++i) {
    SetText(c->pII_[i].sImageSOPUid_, SopUid(i));
    SetText(c->pII_[i].sImageFilePath_, FileId(i));
    // The ull suffix makes the product 64-bit. Already at i = 4 it is 5000000035, more than 32
    // bits can hold.
    SetText(c->pII_[i].sImageFileUid_, "2.25." + std::to_string(1000000007ull * (i + 1)));
  }
  return c;
}

// Frees what the record points to before the record, which is the only way to reach it.
void FreeStudy(StudyInfo* c) {
  MakeSifValue(c).Free();
  CoTaskMemFree(c);
}

// A read-only stream over bytes in memory that can tell its size.
class MemoryIn : public std::streambuf {
 public:
  // setg takes non-const pointers, hence the cast; the class only reads through them. The bytes
  // are not copied, so the string must outlive the stream and stay unchanged.
  MemoryIn(const std::string& bytes) {
    char* b = const_cast<char*>(bytes.data());
    setg(b, b, b + bytes.size());
  }

 protected:
  // The base class refuses to seek, so this override is what lets a reader find the size. With 100
  // bytes, offset 0 from the end returns 100, while offset 1 from the end returns -1 and leaves
  // the position where it was.
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
    char* base = dir == std::ios_base::beg ? eback() : dir == std::ios_base::cur ? gptr() : egptr();
    char* target = base + off;
    if (target < eback() || target > egptr()) return pos_type(off_type(-1));
    setg(eback(), target, egptr());
    return pos_type(target - eback());
  }
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
    return seekoff(off_type(pos), std::ios_base::beg, which);
  }
};

// A write stream into a buffer reserved once.
class MemoryOut : public std::streambuf {
 public:
  // Keeps a reference, so the vector must outlive the stream and must not be resized. There is no
  // overflow handling: once the buffer is full, further writes fail instead of growing it.
  explicit MemoryOut(std::vector<char>& buffer) : buffer_(buffer) { Rewind(); }
  // Sets the write position back to the start, so Written() counts only what came after the last
  // Rewind.
  void Rewind() { setp(buffer_.data(), buffer_.data() + buffer_.size()); }
  size_t Written() const { return static_cast<size_t>(pptr() - pbase()); }

 private:
  std::vector<char>& buffer_;
};

struct Fixture {
  std::string bytes;
  // Declared before the two paths because their initialisers use it.
  std::string dir = (std::filesystem::temp_directory_path() / "zek_sif_bench").string();
  std::string sifPath = dir + "/StudyInf.sif";
  std::string dicomdirPath = dir + "/DICOMDIR";

  Fixture() {
    std::filesystem::create_directories(dir);
    StudyInfo* c = MakeStudy();
    std::stringbuf out;
    SifWriteContainer(&out, *c);
    bytes = out.str();
    FreeStudy(c);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before anything reads it.
    std::ofstream(sifPath, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    WriteDicomdir();
  }

  // One patient, study and series with the same 10,000 images.
  void WriteDicomdir() {
    // DcmDicomDir loads an existing file of this name, so one left by an earlier run would add its
    // records to these and upset the count that DicomdirRead checks.
    std::filesystem::remove(dicomdirPath);
    DcmDicomDir dicomdir(dicomdirPath.c_str(), "ZEKBENCH");
    DcmDirectoryRecord& root = dicomdir.getRootRecord();
    auto* patient = new DcmDirectoryRecord(ERT_Patient, nullptr, OFFilename());
    patient->putAndInsertString(DCM_PatientName, "Doe^John");
    patient->putAndInsertString(DCM_PatientID, "P1");
    // The parent record takes ownership of what is inserted, so the records made with new here are
    // not deleted by hand.
    root.insertSub(patient);
    auto* study = new DcmDirectoryRecord(ERT_Study, nullptr, OFFilename());
    study->putAndInsertString(DCM_StudyInstanceUID, "1.2.826.0.1.3680043.8.498.1");
    study->putAndInsertString(DCM_StudyDate, "20240101");
    study->putAndInsertString(DCM_StudyTime, "120000");
    study->putAndInsertString(DCM_AccessionNumber, "A1");
    study->putAndInsertString(DCM_StudyID, "1");
    patient->insertSub(study);
    auto* series = new DcmDirectoryRecord(ERT_Series, nullptr, OFFilename());
    series->putAndInsertString(DCM_Modality, "CT");
    series->putAndInsertString(DCM_SeriesInstanceUID, "1.2.826.0.1.3680043.8.498.2");
    series->putAndInsertString(DCM_SeriesNumber, "1");
    study->insertSub(series);
    for (uint32_t i = 0; i < kImages; ++i) {
      auto* image = new DcmDirectoryRecord(ERT_Image, nullptr, OFFilename());
      image->putAndInsertString(DCM_ReferencedFileID, FileId(i).c_str());
      image->putAndInsertString(DCM_ReferencedSOPClassUIDInFile, UID_CTImageStorage);
      image->putAndInsertString(DCM_ReferencedSOPInstanceUIDInFile, SopUid(i).c_str());
      image->putAndInsertString(DCM_ReferencedTransferSyntaxUIDInFile, UID_LittleEndianExplicitTransferSyntax);
      image->putAndInsertString(DCM_InstanceNumber, std::to_string(i + 1).c_str());
      series->insertSub(image);
    }
    if (dicomdir.write().bad()) std::fprintf(stderr, "sif_bench: writing the DICOMDIR failed\n");
  }
};

Fixture& Data() {
  static Fixture f;
  return f;
}

void PlainCopy(benchmark::State& state) {
  const std::string& bytes = Data().bytes;
  // The vector fills its memory with zeros here, so the page faults of the first touch fall
  // outside the loop.
  std::vector<char> target(bytes.size());
  for (auto _ : state) {
    std::memcpy(target.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(PlainCopy)->Name("StudyInf/plain_copy_of_the_bytes");

void SifReadMemory(benchmark::State& state) {
  const std::string& bytes = Data().bytes;
  for (auto _ : state) {
    StudyInfo* c = nullptr;
    SifAllocRecord(&c);
    // A new stream for each iteration starts again at the first byte. Allocating and freeing the
    // study is timed along with the decoding.
    MemoryIn in(bytes);
    if (SifReadContainer(&in, c) != SifFileResult::Ok) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(c->pII_);
    FreeStudy(c);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(SifReadMemory)->Name("StudyInf/sif_read_from_memory");

void SifReadFile(benchmark::State& state) {
  for (auto _ : state) {
    StudyInfo* c = nullptr;
    SifAllocRecord(&c);
    if (SifLoadFile(zek::Utf8ToUtf16(Data().sifPath), c) != SifFileResult::Ok) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(c->pII_);
    FreeStudy(c);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Data().bytes.size()));
}
BENCHMARK(SifReadFile)->Name("StudyInf/sif_read_file");

void SifWriteMemory(benchmark::State& state) {
  StudyInfo* c = MakeStudy();
  // The 64 spare bytes let a slightly longer encoding still fit, so it is reported as a wrong size
  // below and not as a failed write.
  std::vector<char> buffer(Data().bytes.size() + 64);
  MemoryOut out(buffer);
  for (auto _ : state) {
    out.Rewind();
    if (!SifWriteContainer(&out, *c)) state.SkipWithError("write failed");
    benchmark::DoNotOptimize(buffer.data());
  }
  if (out.Written() != Data().bytes.size()) state.SkipWithError("wrong size");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Data().bytes.size()));
  FreeStudy(c);
}
BENCHMARK(SifWriteMemory)->Name("StudyInf/sif_write_to_memory");

void SifWriteFile(benchmark::State& state) {
  StudyInfo* c = MakeStudy();
  // A name of its own, so that this benchmark does not replace the file that SifReadFile loads.
  const std::u16string path = zek::Utf8ToUtf16(Data().dir + "/StudyInf.out.sif");
  for (auto _ : state) {
    if (SifSaveFile(path, *c) != SifFileResult::Ok) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Data().bytes.size()));
  FreeStudy(c);
}
BENCHMARK(SifWriteFile)->Name("StudyInf/sif_write_file");

// The peer: open the DICOMDIR and take each image's file id and SOP instance UID.
void DicomdirRead(benchmark::State& state) {
  uint64_t images = 0;
  for (auto _ : state) {
    // Opened inside the loop, because parsing the file is the main part of what a reader of the
    // directory pays.
    DcmDicomDir dicomdir(Data().dicomdirPath.c_str());
    DcmDirectoryRecord& root = dicomdir.getRootRecord();
    // nextSub(nullptr) gives the first child, and passing the current child gives the one after
    // it, until null ends each level.
    for (DcmDirectoryRecord* patient = root.nextSub(nullptr); patient; patient = root.nextSub(patient))
      for (DcmDirectoryRecord* study = patient->nextSub(nullptr); study; study = patient->nextSub(study))
        for (DcmDirectoryRecord* series = study->nextSub(nullptr); series; series = study->nextSub(series))
          for (DcmDirectoryRecord* image = series->nextSub(nullptr); image; image = series->nextSub(image)) {
            OFString fileId, sop;
            // A backslash separates values in DICOM, so the file id counts as several. The array
            // call returns them joined; findAndGetOFString would give only the first, IMAGES.
            image->findAndGetOFStringArray(DCM_ReferencedFileID, fileId);
            image->findAndGetOFString(DCM_ReferencedSOPInstanceUIDInFile, sop);
            benchmark::DoNotOptimize(fileId.c_str());
            ++images;
          }
  }
  // Three iterations must have met 30,000 images, so an incomplete directory is reported instead
  // of passing as a fast read.
  if (images != uint64_t(state.iterations()) * kImages) state.SkipWithError("DICOMDIR incomplete");
  state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(Data().dicomdirPath));
}
BENCHMARK(DicomdirRead)->Name("StudyInf/dcmtk_dicomdir_read_same_images");

void DuplicateImages(benchmark::State& state) {
  StudyInfo* c = MakeStudy();
  for (auto _ : state) {
    uint32_t count = 0;
    tagVyKBSImageInfo* copy = nullptr;
    SifDuplicateArray(c->nII_, c->pII_, &count, &copy);
    benchmark::DoNotOptimize(copy);
    SifFreeMemory(&copy);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kImages * sizeof(tagVyKBSImageInfo)));
  FreeStudy(c);
}
BENCHMARK(DuplicateImages)->Name("ImageArray/SifDuplicateArray_10000");

void MemcpyImages(benchmark::State& state) {
  StudyInfo* c = MakeStudy();
  for (auto _ : state) {
    // Allocates and frees within the loop, so that the peer also pays for a new block for each
    // copy.
    void* copy = CoTaskMemAlloc(kImages * sizeof(tagVyKBSImageInfo));
    std::memcpy(copy, c->pII_, kImages * sizeof(tagVyKBSImageInfo));
    benchmark::DoNotOptimize(copy);
    CoTaskMemFree(copy);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kImages * sizeof(tagVyKBSImageInfo)));
  FreeStudy(c);
}
BENCHMARK(MemcpyImages)->Name("ImageArray/memcpy_10000");

}  // namespace

BENCHMARK_MAIN();
