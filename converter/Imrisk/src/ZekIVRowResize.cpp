// Resizing an image to a row count: bilinear interpolation of every sample.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include <Imrisk/ZekIVImageConverterEngine.h>
#include <Kettridge/ZekDSDicomConverter.h>

#include "Report.h"

using namespace zek::imrisk;

namespace {

// Where output index i of n falls among the m source indices (pixel centres
// aligned), as a lower index and a weight for the next one.
struct Tap {
  int lo;
  int hi;
  double w;
};

std::vector<Tap> Taps(int n, int m) {
  std::vector<Tap> taps(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    double s = (i + 0.5) * m / n - 0.5;
    s = std::clamp(s, 0.0, static_cast<double>(m - 1));
    int lo = static_cast<int>(s);
    taps[static_cast<size_t>(i)] = {lo, std::min(lo + 1, m - 1), s - lo};
  }
  return taps;
}

template <class T>
void Resample(const CZekIPData& src, CZekIPData& dst, int samples) {
  std::vector<Tap> ys = Taps(dst.GetRows(), src.GetRows()), xs = Taps(dst.GetColumns(), src.GetColumns());
  for (int p = 0; p < src.GetPlanes(); ++p) {
    BYTE* const* in = src.GetRowData(p);
    BYTE* const* out = dst.GetRowData(p);
    for (size_t y = 0; y < ys.size(); ++y) {
      auto* r0 = reinterpret_cast<const T*>(in[ys[y].lo]);
      auto* r1 = reinterpret_cast<const T*>(in[ys[y].hi]);
      auto* o = reinterpret_cast<T*>(out[y]);
      double wy = ys[y].w;
      for (size_t x = 0; x < xs.size(); ++x) {
        size_t a = static_cast<size_t>(xs[x].lo) * samples, b = static_cast<size_t>(xs[x].hi) * samples;
        double wx = xs[x].w;
        for (int s = 0; s < samples; ++s) {
          double top = r0[a + s] + (r0[b + s] - static_cast<double>(r0[a + s])) * wx;
          double bottom = r1[a + s] + (r1[b + s] - static_cast<double>(r1[a + s])) * wx;
          o[x * samples + s] = static_cast<T>(std::lround(top + (bottom - top) * wy));
        }
      }
    }
  }
}

}  // namespace

bool CZekIVImageConverterEngine::RowResize(const CZekIPData* image, int rows, CZekIPData** out, CZekIVReturnMessage& msg) {
  const char* kMethod = "RowResize";
  const char kNoController[] = "Failed to create the pipeline controller";
  if (image == nullptr || !image->IsValid()) {
    FailSink("BuildPipelineController", "Invalid null input image pointer");
    return Fail(msg, kMethod, kNoController);
  }
  if (out == nullptr) return false;
  tagEZekIPImageType type = image->GetImageType();
  if (type == UnknownImageType || static_cast<int>(type) > 8) return Fail(msg, kMethod, "Unrecognized image type");
  int outRows = 0, outColumns = 0;
  if (!OutputSize(image->GetRows(), image->GetColumns(), rows, 0, outRows, outColumns)) return Fail(msg, kMethod, kNoController);
  // Checked before anything is allocated: the image's fields and our limit.
  uint64_t bytes = static_cast<uint64_t>(outRows) * static_cast<uint64_t>(outColumns) * image->GetPlanes() *
                   image->GetSamplesPerPixel() * image->GetBytesPerValue();
  if (outRows < 1 || outColumns < 1 || outRows > 65535 || outColumns > 65535 || bytes > kZekDSMaxImageBytes) {
    FailSink(kMethod, "Requested output size is out of range");
    return Fail(msg, kMethod, kNoController);
  }
  tagSZekIPDataBuildInfo build{};
  build.m_nUsedBits = image->GetUsedBits();
  auto resized = std::make_unique<CZekIPData>(type, outRows, outColumns, image->GetPlanes(), build, true);
  if (!resized->IsValid()) return Fail(msg, kMethod, "Failed to create new cropped image");
  int samples = image->HasBitPlanes() ? 1 : image->GetSamplesPerPixel();
  bool isSigned = (static_cast<int>(type) & 1) != 0;
  if (image->GetBytesPerValue() == 2) {
    if (isSigned) Resample<int16_t>(*image, *resized, samples);
    else Resample<uint16_t>(*image, *resized, samples);
  } else {
    if (isSigned) Resample<int8_t>(*image, *resized, samples);
    else Resample<uint8_t>(*image, *resized, samples);
  }
  resized->InvertGrayLevels(image->IsInverted());
  *out = resized.release();
  return true;
}
