#include <Vesketh/ZekIPPreprocessor.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

namespace {

// x scaled and rounded up (whole values stay).
int CeilScaled(int n, double factor) {
  const double v = n * factor;
  const double t = std::trunc(v);
  return static_cast<int>(t) + (v == t ? 0 : 1);
}

template <class T>
void Resample(const CZekIPData& src, CZekIPData& dst) {
  const int sc = src.GetColumns(), sr = src.GetRows(), dc = dst.GetColumns(), dr = dst.GetRows();
  BYTE* const* srcRows = src.GetRowData(0);
  BYTE* const* dstRows = dst.GetRowData(0);
  const double fx = static_cast<double>(sc) / dc, fy = static_cast<double>(sr) / dr;
  for (int y = 0; y < dr; ++y) {
    const double py = std::clamp((y + 0.5) * fy - 0.5, 0.0, sr - 1.0);
    const int y0 = static_cast<int>(py), y1 = std::min(y0 + 1, sr - 1);
    const double ay = py - y0;
    const T* r0 = reinterpret_cast<const T*>(srcRows[y0]);
    const T* r1 = reinterpret_cast<const T*>(srcRows[y1]);
    T* out = reinterpret_cast<T*>(dstRows[y]);
    for (int x = 0; x < dc; ++x) {
      const double px = std::clamp((x + 0.5) * fx - 0.5, 0.0, sc - 1.0);
      const int x0 = static_cast<int>(px), x1 = std::min(x0 + 1, sc - 1);
      const double ax = px - x0;
      const double top = r0[x0] + ax * (static_cast<double>(r0[x1]) - r0[x0]);
      const double bottom = r1[x0] + ax * (static_cast<double>(r1[x1]) - r1[x0]);
      const double v = std::floor(top + ay * (bottom - top) + 0.5);
      out[x] = static_cast<T>(std::clamp(v, static_cast<double>(std::numeric_limits<T>::lowest()),
                                         static_cast<double>(std::numeric_limits<T>::max())));
    }
  }
}

}  // namespace

bool CZekIPPreprocessor::InternalPreprocessImage(const CZekIPPElement* options, const tagSZekIPGeometricInfo* geometry,
                                                 const CZekIPPCollection*, const CZekIPPElement* calibration,
                                                 const CZekIPPElement*, const void*, const CZekIPData* source,
                                                 CZekIPData** ppResult, bool, tagEZekIPImageType, int) {
  if (!ppResult) return false;
  *ppResult = nullptr;
  if (!source || !source->IsValid()) return false;
  if (geometry) {
    static const tagSZekIPGeometricInfo none{};
    if (std::memcmp(geometry, &none, sizeof none) != 0) return false;
  }
  const auto* opts = ZekIPPRecord<tagSZekIPPPreprocessorOptions>(options);
  const auto* cal = ZekIPPRecord<tagSZekIPPCalibration>(calibration);
  if (!opts || !opts->m_bResampleToSquarePixels || !cal) return true;
  const double cx = cal->m_dPixelsPerMmX, cy = cal->m_dPixelsPerMmY;
  if (!(cx > 0.0) || !(cy > 0.0) || !std::isfinite(cx) || !std::isfinite(cy)) return false;
  if (cx == cy) return true;
  if (source->GetPlanes() != 1 || source->GetSamplesPerPixel() != 1) return false;
  // Spacing s = 1 / c: the side with the larger spacing gets more pixels.
  int columns = source->GetColumns(), rows = source->GetRows();
  if (cx < cy)
    columns = CeilScaled(columns, cy / cx);
  else
    rows = CeilScaled(rows, cx / cy);
  tagSZekIPDataBuildInfo build{};
  build.m_nUsedBits = source->GetUsedBits() == source->GetBytesPerValue() * 8 ? 0 : source->GetUsedBits();
  auto result = std::make_unique<CZekIPData>(source->GetImageType(), rows, columns, 1, build, true);
  if (!result->IsValid()) return false;
  switch (source->GetImageType()) {
    case SignedByteMonochrome: Resample<std::int8_t>(*source, *result); break;
    case UnsignedByteMonochrome: Resample<std::uint8_t>(*source, *result); break;
    case SignedWordMonochrome: Resample<std::int16_t>(*source, *result); break;
    case UnsignedWordMonochrome: Resample<std::uint16_t>(*source, *result); break;
    default: return false;
  }
  const double c = std::max(cx, cy);
  result->SetCalibrationInfo(c, c, 1);
  result->SetCalibrationInfoLegacy(c, c, 1);
  result->InvertGrayLevels(source->IsInverted());
  *ppResult = result.release();
  return true;
}
