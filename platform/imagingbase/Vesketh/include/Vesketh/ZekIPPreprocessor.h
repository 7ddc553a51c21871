#pragma once
// Stand-in for the image controllers' preprocessor: the part the 3D engine
// calls, which resamples an image to square pixels (bilinear) when the options
// ask for it.
#include <Merrowin/ZekIPData.h>
#include <Tandrell/ZekIPPElement.h>

// EZekIPPTypePreprocessorOptions (43): six 32-bit fields; the fourth asks for
// resampling to square pixels.
struct tagSZekIPPPreprocessorOptions {
  INT m_anReserved[3];
  INT m_bResampleToSquarePixels;
  INT m_anReserved2[2];
};
static_assert(sizeof(tagSZekIPPPreprocessorOptions) == 24);

// Flips and rotation applied after the preprocessing; all zero: none.
struct tagSZekIPGeometricInfo {
  INT m_bFlipHorizontal;
  INT m_bFlipVertical;
  double m_dRotationDegrees;
  INT m_bHasRotationCentre;
  INT m_nReserved;
  double m_dRotationCentreX;
  double m_dRotationCentreY;
  INT m_bHasRotationRect;
  INT m_anRotationRect[4];
  INT m_nReserved2;
  BYTE m_abReserved[16];
};
static_assert(sizeof(tagSZekIPGeometricInfo) == 80);

// The most pixels a resampled image may have (8192 x 8192): the size follows
// the calibration, which comes from outside.
inline constexpr double kZekIPMaxPreprocessedPixels = 67108864.0;
// The most the converter's resample (PreprocessImage) may grow an image:
// real pixels are at most a few times as long as they are wide.
inline constexpr double kZekIPMaxResampleGrowth = 16.0;

// The size of a rows x columns image resampled to square pixels from its pixels
// per mm (x along a row, y along a column): the side with the smaller pixels
// per mm (the larger spacing) gets n x larger / smaller pixels, rounded up
// (whole values stay); equal values leave the size. False for a size not above
// 0, pixels per mm that are not positive and finite, or a result above
// kZekIPMaxPreprocessedPixels. The one rule for the resample and for whoever
// announces its size.
bool ZekIPSquarePixelsSize(double rows, double columns, double pixelsPerMmX, double pixelsPerMmY, double& outRows,
                           double& outColumns);

class CZekIPPreprocessor {
 public:
  CZekIPPreprocessor() = default;
  virtual ~CZekIPPreprocessor() = default;

  // With the options' resample flag and a calibration element whose pixels per
  // mm differ, *ppResult is a new image resampled to square pixels of the
  // smaller spacing (the longer side's pixel count rounded up), calibrated at
  // the larger pixels-per-mm value; otherwise *ppResult is null and the source
  // stands. A resampled image beyond kZekIPMaxPreprocessedPixels is refused. Geometric information other than all zero is refused, as are
  // images other than one-plane monochrome. nMode 1 (the 3D engine's)
  // resamples in single precision and gives the result its used and values
  // range, found while writing it. A target size (both above 0) is the size
  // of the resampled image, as whoever announced it computed it with
  // ZekIPSquarePixelsSize. The remaining arguments are accepted for callers
  // and not used.
  // The final adjustment of a decoded image from its presentation: grey images
  // go through InternalPreprocessImage with the presentation's calibration
  // element; colour images stand (true, *ppResult null).
  bool PreprocessImage(const CZekIPPCollection* presentation, bool bOriginal, const void* attributes,
                       const CZekIPPElement* options, const CZekIPData* source, CZekIPData** ppResult, int nReserved1,
                       int nReserved2, bool bKeepType);
  bool InternalPreprocessImage(const CZekIPPElement* options, const tagSZekIPGeometricInfo* geometry,
                               const CZekIPPCollection* presentation, const CZekIPPElement* calibration,
                               const CZekIPPElement* lut, const void* attributes, const CZekIPData* source,
                               CZekIPData** ppResult, bool bKeepType, tagEZekIPImageType outputType, int nMode,
                               int nTargetRows = 0, int nTargetColumns = 0);
};

namespace zek::vesketh {
// Spreads count rows over threads: calls part(job, first, last) for parts that
// cover [0, count) once, on any threads, and returns when all are done.
struct RowRunner {
  void (*run)(void* context, int count, void (*part)(void* job, int first, int last), void* job);
  void* context;
};

// While alive, a resample of mode 1 (the 3D engine's) on the constructing
// thread spreads its rows with the runner: the engine lends the threads that
// drew the image. The same pixels and range as on one thread.
class ScopedResampleRunner {
 public:
  explicit ScopedResampleRunner(const RowRunner& runner);
  ~ScopedResampleRunner();
  ScopedResampleRunner(const ScopedResampleRunner&) = delete;
  ScopedResampleRunner& operator=(const ScopedResampleRunner&) = delete;

 private:
  const RowRunner* m_pPrevious;
  RowRunner m_Runner;
};
}  // namespace zek::vesketh

namespace zek::vesketh::testing {
// Test seam: while set on the calling thread, the resampled image cannot be
// allocated, as when memory runs out.
void FailResampleAllocation(bool fail);
// Test seam: false keeps the resample to its blocks of sixteen values; true
// (the default) lets it take thirty-two a block where the processor can.
// Returns whether it may from now on.
bool UseWideResample(bool use);
}  // namespace zek::vesketh::testing
