#pragma once
// Bilinear resampling shared by the preprocessor and the pipeline controller:
// pixel centres aligned, each sample of each plane on its own, rounded to the
// nearest value the type holds.
#include <Merrowin/ZekIPData.h>
#include <Vesketh/ZekIPPreprocessor.h>

namespace zek::vesketh {

// dst must have src's type and planes; false for types outside 1..8.
bool Resample(const CZekIPData& src, CZekIPData& dst);
// The same in single precision (within a unit of Resample where a value falls
// half-way), returning the smallest and largest value it wrote; with a
// runner, its parts of the rows may run on other threads (the same pixels).
bool ResampleSingle(const CZekIPData& src, CZekIPData& dst, double& dMin, double& dMax,
                    const RowRunner* runner = nullptr);

}  // namespace zek::vesketh
