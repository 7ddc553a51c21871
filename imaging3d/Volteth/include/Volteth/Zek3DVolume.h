#pragma once
// The slice stack the reconstruction engine fills, and the raster canvas the
// kit's reslicing renderers draw into. Neither copies pixels: the stack borrows
// each image's plane 0, the canvas points its raster at its own image's plane.
#include <Kit3D/VxrImage.h>
#include <Merrowin/ZekIPData.h>
#include <Volteth/Volteth.h>

class VOLTETH_API CZek3DVolume {
 public:
  CZek3DVolume() = default;
  CZek3DVolume(const CZek3DVolume&) = delete;
  CZek3DVolume& operator=(const CZek3DVolume&) = delete;
  virtual ~CZek3DVolume();

  virtual bool CreateVolume(tagEZekIPImageType type, unsigned columns, unsigned rows, unsigned slices,
                            unsigned rowPaddingBytes);
  virtual void DestroyVolume();
  // Lends the image's plane 0 to the stack at z; the image must outlive the
  // stack's use of it.
  virtual bool AddImageToVolume(double z, CZekIPData* image);
  virtual operator VxrImageStack*() const { return m_pStack; }
  virtual explicit operator bool() const { return m_pStack != nullptr; }
  virtual bool Lock();
  virtual bool UnLock();
  virtual bool IsEmpty() const { return m_pStack == nullptr; }

  bool operator!() const { return m_pStack == nullptr; }
  VxrImageStack* operator->() const { return m_pStack; }
  VxrImageStack& operator*() const { return *m_pStack; }
  VxrImageStack** operator&() { return &m_pStack; }
  CZek3DVolume& operator=(VxrImageStack* stack);

  unsigned GetBytesPerVoxel() const { return m_nBytesPerVoxel; }
  unsigned GetRowStride() const { return m_nRowStride; }
  bool IsSigned() const { return m_bSigned; }

 private:
  VxrImageStack* m_pStack = nullptr;
  unsigned m_nBytesPerVoxel = 0;
  unsigned m_nRowStride = 0;
  bool m_bSigned = false;
};

class VOLTETH_API CZekIPVoxarImage : public VxrRasterImage {
 public:
  CZekIPVoxarImage() = default;
  // Always false: the canvas is sized only by Allocate.
  bool Resize(int bytesPerPixel, const VxrIntRange& columns, const VxrIntRange& rows,
              const VxrIntRange& paddedColumns, const VxrIntRange& slices, const VxrIntRange& reserved1,
              const VxrIntRange& reserved2) override;
  ~CZekIPVoxarImage() override;
  // A new image of (y1 - y0 + 1) rows and (x1 - x0 + 1) columns for the raster.
  virtual bool Allocate(tagEZekIPImageType type, tagSZekIPDataBuildInfo build, int x0, int x1, int y0, int y1);
  // A deep copy with the canvas image's calibration, inversion and units; the
  // caller owns it.
  virtual CZekIPData* GetImageCopy();
  // A second handle on the canvas image (same pixels and state); the caller
  // owns the handle.
  virtual CZekIPData* GetImage();

 protected:
  int GetBytesPerPixel(tagEZekIPImageType type);

 private:
  CZekIPData* m_pImage = nullptr;
};
