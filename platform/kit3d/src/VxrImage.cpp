/*
 * Holds the raster descriptor's setters and the slice bookkeeping of an image stack. AddSlice
 * checks a raster, takes ownership if asked, then inserts it by z or replaces the slice already
 * there. The renderers rely on the result: strictly ascending finite z and one layout for all
 * slices.
 */
#include <Kit3D/VxrImage.h>

#include <algorithm>
#include <cmath>
#include <new>

bool VxrRasterImage::Resize(int, const VxrIntRange&, const VxrIntRange&, const VxrIntRange&, const VxrIntRange&,
                            const VxrIntRange&, const VxrIntRange&) {
  return false;
}

void VxrRasterImage::SetRaster(const VxrIntRange& columns, const VxrIntRange& rows,
                               const VxrIntRange& paddedColumns, int bytesPerPixel, std::ptrdiff_t rowStride,
                               void* origin) {
  m_Columns = columns;
  m_Rows = rows;
  m_PaddedColumns = paddedColumns;
  m_nBytesPerPixel = bytesPerPixel;
  m_nRowStride = rowStride;
  m_pOrigin = origin;
}

VxrImageStack* VxrImageStack::Create() { return new (std::nothrow) VxrImageStack(); }

VxrImageStack::~VxrImageStack() = default;

bool VxrImageStack::AddSlice(VxrRasterImage* image, float z, bool bTakeOwnership, bool bSigned) {
  // A NaN would also break the ordering the binary search below depends on.
  if (!image || !image->Origin() || !std::isfinite(z)) return false;
  const int columns = image->Columns().Count(), rows = image->Rows().Count(), bytes = image->BytesPerPixel();
  if (columns <= 0 || rows <= 0 || (bytes != 1 && bytes != 2)) return false;
  // Rows may be padded but not overlap, which also rules out negative strides.
  if (image->RowStride() < static_cast<std::ptrdiff_t>(columns) * bytes) return false;
  if (m_Slices.empty()) {
    m_nColumns = columns, m_nRows = rows, m_nBytes = bytes, m_bSigned = bSigned;
  } else if (columns != m_nColumns || rows != m_nRows || bytes != m_nBytes || bSigned != m_bSigned) {
    // A renderer reads every slice with the first one's layout.
    return false;
  }
  // Ownership passes only after the last check that can return false, so a refused raster stays
  // with the caller.
  if (bTakeOwnership) m_Owned.emplace_back(image);
  // Finds the first slice at or above z: with slices at 0, 2 and 4, z = 3 goes in before 4.
  auto at = std::lower_bound(m_Slices.begin(), m_Slices.end(), z,
                             [](const Slice& s, float value) { return s.z < value; });
  if (at != m_Slices.end() && at->z == z) {
    // Remembered before it is overwritten; if the same raster is given again it is still in use
    // and must not be deleted.
    const VxrRasterImage* replaced = at->image;
    at->image = image;
    // The slice replaced is drawn no more: a raster the stack owns goes now,
    // not with the stack (slices given again and again would pile up).
    if (replaced != image) {
      // A borrowed raster is not found here and is left to its owner.
      const auto owned = std::find_if(m_Owned.begin(), m_Owned.end(),
                                      [&](const std::unique_ptr<VxrRasterImage>& o) { return o.get() == replaced; });
      if (owned != m_Owned.end()) m_Owned.erase(owned);
    }
  } else {
    m_Slices.insert(at, Slice{z, image});
  }
  return true;
}
