#include <Vesketh/ZekIPPreprocessor.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

#include "ZekIPResample.h"

namespace {

thread_local bool t_failResampleAllocation = false;
// The runner of the innermost live ScopedResampleRunner on this thread.
thread_local const zek::vesketh::RowRunner* t_resampleRunner = nullptr;

// n scaled and rounded up (whole values stay); in double, as it may not fit
// an int.
double CeilScaled(double n, double factor) {
  const double v = n * factor;
  const double t = std::trunc(v);
  return t + (v == t ? 0.0 : 1.0);
}

}  // namespace

bool ZekIPSquarePixelsSize(double rows, double columns, double pixelsPerMmX, double pixelsPerMmY, double& outRows,
                           double& outColumns) {
  const double cx = pixelsPerMmX, cy = pixelsPerMmY;
  if (!(rows > 0.0) || !(columns > 0.0) || !(cx > 0.0) || !(cy > 0.0) || !std::isfinite(cx) || !std::isfinite(cy))
    return false;
  // Spacing s = 1 / c: the side with the larger spacing gets more pixels.
  if (cx < cy)
    columns = CeilScaled(columns, cy / cx);
  else if (cy < cx)
    rows = CeilScaled(rows, cx / cy);
  if (!(rows * columns <= kZekIPMaxPreprocessedPixels)) return false;
  outRows = rows;
  outColumns = columns;
  return true;
}

namespace zek::vesketh {
ScopedResampleRunner::ScopedResampleRunner(const RowRunner& runner) : m_pPrevious(t_resampleRunner), m_Runner(runner) {
  t_resampleRunner = &m_Runner;
}
ScopedResampleRunner::~ScopedResampleRunner() { t_resampleRunner = m_pPrevious; }
}  // namespace zek::vesketh

namespace zek::vesketh::testing {
void FailResampleAllocation(bool fail) { t_failResampleAllocation = fail; }
}  // namespace zek::vesketh::testing

bool CZekIPPreprocessor::InternalPreprocessImage(const CZekIPPElement* options, const tagSZekIPGeometricInfo* geometry,
                                                 const CZekIPPCollection*, const CZekIPPElement* calibration,
                                                 const CZekIPPElement*, const void*, const CZekIPData* source,
                                                 CZekIPData** ppResult, bool, tagEZekIPImageType, int nMode,
                                                 int nTargetRows, int nTargetColumns) {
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
  double rows = 0.0, columns = 0.0;
  if (nTargetRows > 0 && nTargetColumns > 0) {
    rows = nTargetRows;
    columns = nTargetColumns;
    if (!(rows * columns <= kZekIPMaxPreprocessedPixels)) return false;
  } else if (!ZekIPSquarePixelsSize(source->GetRows(), source->GetColumns(), cx, cy, rows, columns)) {
    return false;
  }
  tagSZekIPDataBuildInfo build{};
  build.m_nUsedBits = source->GetUsedBits() == source->GetBytesPerValue() * 8 ? 0 : source->GetUsedBits();
  if (t_failResampleAllocation) return false;
  // Not zeroed first: the resample writes every value of every row (the rows
  // have no padding), on any number of threads.
  auto result = std::make_unique<CZekIPData>(source->GetImageType(), static_cast<int>(rows), static_cast<int>(columns), 1,
                                             build, CZekIPData::kUnsetPixels);
  if (!result->IsValid()) return false;
  if (nMode == 1) {
    // The 3D engine's mode: single precision, as the renderer that drew the
    // image, and the value range taken while the pixels are written.
    double lo = 0.0, hi = 0.0;
    if (!zek::vesketh::ResampleSingle(*source, *result, lo, hi, t_resampleRunner) || !result->SetUsedValuesRange(lo, hi, true))
      return false;
  } else if (!zek::vesketh::Resample(*source, *result)) {
    return false;
  }
  const double c = std::max(cx, cy);
  result->SetCalibrationInfo(c, c, 1);
  result->SetCalibrationInfoLegacy(c, c, 1);
  result->InvertGrayLevels(source->IsInverted());
  // The values keep their meaning (a decoder's mapping onto the type).
  WCHAR units[CZekIPData::UNITS_NAME_LENGTH];
  double slope = 1, offset = 0;
  if (source->GetUnits(units, slope, offset)) result->SetUnits(units, slope, offset);
  *ppResult = result.release();
  return true;
}

bool CZekIPPreprocessor::PreprocessImage(const CZekIPPCollection* presentation, bool, const void* attributes,
                                         const CZekIPPElement* options, const CZekIPData* source, CZekIPData** ppResult, int,
                                         int, bool) {
  if (!ppResult) return false;
  *ppResult = nullptr;
  if (!source || !source->IsValid()) return false;
  // Only grey images are resampled to square pixels; colour stands as it is.
  if (source->GetPlanes() != 1 || source->GetSamplesPerPixel() != 1) return true;
  const CZekIPPElement* calibration = nullptr;
  for (int i = 0; presentation && !calibration && i < presentation->GetNumberOfElements(); ++i) {
    const CZekIPPElement* e = presentation->GetElementAt(i);
    if (e->GetType() == EZekIPPTypeCalibration) calibration = e;
  }
  // The spacings' ratio comes from the object: the image grows by at most
  // kZekIPMaxResampleGrowth (a 64 x 64 image of 8 KB became 128 MB).
  const auto* cal = ZekIPPRecord<tagSZekIPPCalibration>(calibration);
  double rows = 0.0, columns = 0.0;
  if (cal != nullptr &&
      ZekIPSquarePixelsSize(source->GetRows(), source->GetColumns(), cal->m_dPixelsPerMmX, cal->m_dPixelsPerMmY, rows, columns) &&
      !(rows * columns <= kZekIPMaxResampleGrowth * source->GetRows() * static_cast<double>(source->GetColumns())))
    return false;
  return InternalPreprocessImage(options, nullptr, presentation, calibration, nullptr, attributes, source, ppResult, true,
                                 source->GetImageType(), 0);
}
