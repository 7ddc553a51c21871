#pragma once
// Raster images (a window over pixel memory the raster does not own), image
// stacks of such slices at float z positions, and the render pieces.
#include <cstdint>
#include <memory>
#include <vector>

#include <Kit3D/VxrGeometry.h>

struct VxrIntRange {
  int lo = 0, hi = -1;  // inclusive; empty when hi < lo
  VxrIntRange() = default;
  VxrIntRange(int l, int h) : lo(l), hi(h) {}
  int Count() const { return hi < lo ? 0 : hi - lo + 1; }
  bool operator==(const VxrIntRange& o) const { return lo == o.lo && hi == o.hi; }
};

// Describes pixels: columns, rows, padded columns (the row holds them all),
// bytes per pixel, row stride in bytes, origin of pixel (0, 0).
class VxrRasterImage {
 public:
  VxrRasterImage() = default;
  VxrRasterImage(const VxrRasterImage&) = delete;
  VxrRasterImage& operator=(const VxrRasterImage&) = delete;
  virtual ~VxrRasterImage() = default;

  // Resizing belongs to the image's owner; the base refuses.
  virtual bool Resize(int bytesPerPixel, const VxrIntRange& columns, const VxrIntRange& rows,
                      const VxrIntRange& paddedColumns, const VxrIntRange& slices, const VxrIntRange& reserved1,
                      const VxrIntRange& reserved2);

  void SetRaster(const VxrIntRange& columns, const VxrIntRange& rows, const VxrIntRange& paddedColumns,
                 int bytesPerPixel, std::ptrdiff_t rowStride, void* origin);
  void ClearRaster() { SetRaster({}, {}, {}, 0, 0, nullptr); }

  const VxrIntRange& Columns() const { return m_Columns; }
  const VxrIntRange& Rows() const { return m_Rows; }
  const VxrIntRange& PaddedColumns() const { return m_PaddedColumns; }
  int BytesPerPixel() const { return m_nBytesPerPixel; }
  std::ptrdiff_t RowStride() const { return m_nRowStride; }
  void* Origin() const { return m_pOrigin; }

 private:
  VxrIntRange m_Columns, m_Rows, m_PaddedColumns;
  int m_nBytesPerPixel = 0;
  std::ptrdiff_t m_nRowStride = 0;
  void* m_pOrigin = nullptr;
};

// A raster over memory owned by someone else (a slice lent to a stack).
class VxrMemoryRasterImage : public VxrRasterImage {
 public:
  VxrMemoryRasterImage(const VxrIntRange& columns, const VxrIntRange& rows, const VxrIntRange& paddedColumns,
                       int bytesPerPixel, std::ptrdiff_t rowStride, void* origin) {
    SetRaster(columns, rows, paddedColumns, bytesPerPixel, rowStride, origin);
  }
};

// Parallel slices of 8- or 16-bit values at float z positions, kept in z order.
// Every slice must have the first slice's columns, rows and bytes per pixel.
class VxrImageStack {
 public:
  struct Slice {
    float z;
    const VxrRasterImage* image;
  };

  static VxrImageStack* Create();  // the stack factory; null on allocation failure
  virtual ~VxrImageStack();

  // Adds a slice at z; with bTakeOwnership the stack deletes the raster. A slice
  // already at exactly this z is replaced. bSigned must match earlier slices.
  // False (the raster is not taken) for a null raster, differing size, width or
  // sign, a width other than 1 or 2 bytes or a non-finite z.
  bool AddSlice(VxrRasterImage* image, float z, bool bTakeOwnership, bool bSigned);
  void Lock() { m_bLocked = true; }
  void UnLock() { m_bLocked = false; }
  bool IsLocked() const { return m_bLocked; }

  int SliceCount() const { return static_cast<int>(m_Slices.size()); }
  const Slice& SliceAt(int i) const { return m_Slices[static_cast<std::size_t>(i)]; }
  int Columns() const { return m_nColumns; }
  int Rows() const { return m_nRows; }
  int BytesPerPixel() const { return m_nBytes; }
  bool IsSigned() const { return m_bSigned; }

 private:
  VxrImageStack() = default;
  std::vector<Slice> m_Slices;
  std::vector<std::unique_ptr<VxrRasterImage>> m_Owned;
  int m_nColumns = 0, m_nRows = 0, m_nBytes = 0;
  bool m_bSigned = false;
  bool m_bLocked = false;
};

// A pixel value of a given width (8 or 16 bits).
struct VxrPixelVariant {
  int bits = 8;
  std::int32_t value = 0;
  VxrPixelVariant() = default;
  VxrPixelVariant(int b, std::int32_t v) : bits(b), value(v) {}
};

// Kept for callers that hand one to the renderers; the stand-in allocates with
// the C++ heap.
class VxrMemoryManager {
 public:
  virtual ~VxrMemoryManager() = default;
};

// What a renderer draws: the canvas, the transform from volume voxel
// coordinates to canvas coordinates (the drawn plane is canvas z = 0) and the
// value of canvas pixels whose position lies outside the volume.
class VxrRenderSpec {
 public:
  void SetCanvas(VxrRasterImage* canvas) { m_pCanvas = canvas; }
  VxrRasterImage* Canvas() const { return m_pCanvas; }
  void SetTransform(const VxrMatrix34& t) { m_Transform = t; }
  const VxrMatrix34& Transform() const { return m_Transform; }
  void SetBackground(bool bEnabled, const VxrPixelVariant& value) {
    m_bBackground = bEnabled;
    m_Background = value;
  }
  bool BackgroundEnabled() const { return m_bBackground; }
  const VxrPixelVariant& Background() const { return m_Background; }

 private:
  VxrRasterImage* m_pCanvas = nullptr;
  VxrMatrix34 m_Transform = VxrMatrix34::Identity();
  bool m_bBackground = false;
  VxrPixelVariant m_Background;
};

// Worker threads the renderers share, made once per process on first use.
// 0 restores the default (the core count); 1 draws on the calling thread.
// A worker thread that cannot start leaves its share to the others and to the
// calling thread.
void VxrSetRenderThreads(int count);
int VxrGetRenderThreads();

// Calls fn(context, first, last) over [0, count) in chunks of at least
// minChunk items (while every thread still gets one) on the render threads and
// the calling thread, one run or draw at a time; returns when every chunk is
// done. For the work that goes with a draw (the resample of a slice);
// fn must not draw or call VxrParallelFor itself.
void VxrParallelFor(int count, int minChunk, void (*fn)(void* context, int first, int last), void* context);

namespace kit3d::testing {
// Test seam: false keeps the renderers on their plain sampler; true (the
// default) lets them take the vector one where the processor has it. Returns
// whether draws take the vector sampler from now on.
bool UseVectorRoad(bool use);
// Test seam: false keeps the vector sampler to its eight-sample blocks; true
// (the default) lets it draw sixteen a block where the processor can. Returns
// whether it may from now on.
bool UseWideVectorRoad(bool use);
// Test seam: after this many more worker threads have started, starting one
// fails, as when the process may make no more; -1 lifts the limit. The
// workers start afresh at the next draw.
void FailThreadStartsAfter(int starts);
}  // namespace kit3d::testing

// Reslicing renderers: canvas pixel (x, y) is the volume sampled at the voxel
// position p with Transform(p) = (x, y, 0); positions outside the volume get
// the background (or stay untouched when it is disabled). In-plane taps take
// the slice grid; across slices the taps are neighbouring slices, weighted by
// the fractional slice index (slices may be unevenly spaced). Results round
// half up and are clamped to the stack's type.
// The most canvases one VxrImageStackMprRenderer::DrawLayers draws.
inline constexpr int kVxrMaxLayers = 16;

class VxrImageStackMprRenderer {
 public:
  // Trilinear.
  static VxrImageStackMprRenderer* Create(VxrMemoryManager* memory, int flags);
  virtual ~VxrImageStackMprRenderer() = default;
  // False for a stack without slices, a canvas whose width differs from the
  // stack's, a singular transform or no memory for the slice tables.
  virtual bool Draw(const VxrImageStack& stack, const VxrRenderSpec& spec);
  // Draws each of count specs (1 to kVxrMaxLayers) as Draw draws it, in one
  // pass: the planes of neighbouring output slices read much the same voxels,
  // which one pass over a part of the canvas reads while they are cached.
  // Every canvas has the first one's extent and pixel size, and every spec its
  // background; false (nothing drawn) otherwise or where Draw is false.
  bool DrawLayers(const VxrImageStack& stack, const VxrRenderSpec* const* specs, int count);

 protected:
  explicit VxrImageStackMprRenderer(bool bCubic) : m_bCubic(bCubic) {}

 private:
  bool m_bCubic;
};

// Catmull-Rom (a = -0.5) in x, y and along the fractional slice index, edge
// taps repeated.
class VxrImageStackTriCubicMprRenderer : public VxrImageStackMprRenderer {
 public:
  explicit VxrImageStackTriCubicMprRenderer(VxrMemoryManager* memory);
};
