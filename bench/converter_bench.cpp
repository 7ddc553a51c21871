// The converter's decoding and thumbnails against DCMTK's own image toolkit on
// the same 512 x 512 16-bit lossless JPEG object.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmimgle/dcmimage.h>
#include <Imrisk/ZekIVImageConverterEngine.h>
#include <ImriskFixtures/Fixtures.h>

using namespace zek::imrisk::testing;

namespace {

const std::vector<char>& Object() {
  static const std::vector<char> blob = [] {
    DicomSpec s;
    s.rows = s.columns = 512;
    s.bitsAllocated = 16;
    s.bitsStored = 12;
    s.windowCenter = 2048;
    s.windowWidth = 4096;
    s.transferSyntax = "1.2.840.10008.1.2.4.70";
    return MakeDicom(s);
  }();
  return blob;
}

std::unique_ptr<DicomImage> DcmtkImage(DcmFileFormat& ff) {
  const std::vector<char>& blob = Object();
  DcmInputBufferStream in;
  in.setBuffer(blob.data(), static_cast<offile_off_t>(blob.size()));
  in.setEos();
  ff.transferInit();
  ff.read(in);
  ff.transferEnd();
  return std::make_unique<DicomImage>(ff.getDataset(), ff.getDataset()->getOriginalXfer(), CIF_UsePartialAccessToPixelData, 0, 1);
}

void BM_Ours_DecodeToIPData(benchmark::State& state) {
  CZekIVImageConverterEngine engine;
  CZekIVImageConverterOptions options;
  for (auto _ : state) {
    CZekIVReturnMessage msg;
    CZekIPData* image = nullptr;
    if (!engine.ConvertDicomBlobToIPData(Object().data(), static_cast<int>(Object().size()), options, &image, msg))
      state.SkipWithError("decode failed");
    delete image;
  }
}
BENCHMARK(BM_Ours_DecodeToIPData)->Unit(benchmark::kMillisecond);

void BM_Dcmtk_DicomImage(benchmark::State& state) {
  for (auto _ : state) {
    DcmFileFormat ff;
    std::unique_ptr<DicomImage> image = DcmtkImage(ff);
    benchmark::DoNotOptimize(image->getInterData());
  }
}
BENCHMARK(BM_Dcmtk_DicomImage)->Unit(benchmark::kMillisecond);

void BM_Ours_Thumbnail128(benchmark::State& state) {
  CZekIVImageConverterEngine engine;
  CZekIVImageConverterOptions options;
  CZekIVReturnMessage msg;
  CZekIPData* image = nullptr;
  engine.ConvertDicomBlobToIPData(Object().data(), static_cast<int>(Object().size()), options, &image, msg);
  std::unique_ptr<CZekIPData> keep(image);
  for (auto _ : state) {
    char* out = nullptr;
    int length = 0;
    if (!engine.ConvertIPDataToThumbnailBlob(image, 128, 128, true, &out, &length, msg)) state.SkipWithError("thumbnail failed");
    std::free(out);
  }
}
BENCHMARK(BM_Ours_Thumbnail128)->Unit(benchmark::kMillisecond);

void BM_Dcmtk_ScaledWindowed128(benchmark::State& state) {
  DcmFileFormat ff;
  std::unique_ptr<DicomImage> image = DcmtkImage(ff);
  for (auto _ : state) {
    std::unique_ptr<DicomImage> scaled(image->createScaledImage(128UL, 128UL, 1, 0));
    scaled->setWindow(0);
    benchmark::DoNotOptimize(scaled->getOutputData(8));
  }
}
BENCHMARK(BM_Dcmtk_ScaledWindowed128)->Unit(benchmark::kMillisecond);

void BM_Ours_EntryPointLosslessJpeg(benchmark::State& state) {
  for (auto _ : state) {
    char* out = nullptr;
    int length = 0;
    char* text = nullptr;
    ZekIVConvertImage(Object().data(), static_cast<int>(Object().size()), "output=1", &out, &length, &text);
    std::free(out);
    std::free(text);
  }
}
BENCHMARK(BM_Ours_EntryPointLosslessJpeg)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
