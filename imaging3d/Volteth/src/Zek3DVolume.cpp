/*
 * Lends image planes to a Kit3D stack slice by slice, and gives the kit's renderers a raster laid
 * over an image allocated here. CreateVolume only settles voxel size, sign and row stride; the
 * stack itself is made by the first AddImageToVolume, so Lock fails before that. The canvas needs
 * Allocate before GetImage or GetImageCopy can return anything, and each Allocate deletes the
 * canvas image of the one before.
 */
#include <Volteth/Zek3DVolume.h>

#include <climits>
#include <new>

#include <Wrothe/Wrothe.h>

namespace {

void VolumeError(const WCHAR* operation, const WCHAR* message) {
  std::u16string location = u"CZek3DVolume::";
  location += operation;
  g_ZekIPError.SetError(location.c_str(), message, eWrotheError);
}

// Bytes and sign of a voxel of a grey type; false for any other type.
bool VoxelTypeOf(tagEZekIPImageType type, unsigned& bytes, bool& isSigned) {
  switch (type) {
    case SignedByteMonochrome: bytes = 1, isSigned = true; return true;
    case UnsignedByteMonochrome: bytes = 1, isSigned = false; return true;
    case SignedWordMonochrome: bytes = 2, isSigned = true; return true;
    case UnsignedWordMonochrome: bytes = 2, isSigned = false; return true;
    default: return false;
  }
}

void CanvasError(const WCHAR* operation, const WCHAR* message) {
  std::u16string location = u"CZekIPVoxarImage::";
  location += operation;
  g_ZekIPError.SetError(location.c_str(), message, eWrotheError);
}

}  // namespace

CZek3DVolume::~CZek3DVolume() { DestroyVolume(); }

bool CZek3DVolume::CreateVolume(tagEZekIPImageType type, unsigned columns, unsigned rows, unsigned slices,
                                unsigned rowPaddingBytes) {
  DestroyVolume();
  if (columns == 0 || rows == 0 || slices == 0) {
    VolumeError(u"CreateVolume", u"Invalid volume dimension");
    return false;
  }
  if (!VoxelTypeOf(type, m_nBytesPerVoxel, m_bSigned)) {
    VolumeError(u"CreateVolume", u"Unknown pixel type");
    return false;
  }
  // With 512 columns of 2 bytes and 4 bytes of padding the stride is 1028 bytes. The number of
  // slices is tested for zero but not stored.
  m_nRowStride = columns * m_nBytesPerVoxel + rowPaddingBytes;
  return true;
}

// Voxel type and row stride stay set, so a later AddImageToVolume starts a new stack that is held
// to the same type.
void CZek3DVolume::DestroyVolume() {
  delete m_pStack;
  m_pStack = nullptr;
}

bool CZek3DVolume::AddImageToVolume(double z, CZekIPData* image) {
  if (!image) {
    VolumeError(u"AddImageToVolume", u"Null input image pointer ");
    return false;
  }
  // Once the stack exists, IsEmpty answers false, even if the image is refused further down.
  if (!m_pStack) {
    m_pStack = VxrImageStack::Create();
    if (!m_pStack) {
      VolumeError(u"AddImageToVolume", u"Volume allocation failure");
      return false;
    }
  }
  BYTE* plane = image->GetPlaneData(0);
  if (!plane) {
    VolumeError(u"AddImageToVolume", u"Invalid image data");
    return false;
  }
  // Every slice is read as the volume's voxel type: an image of another type
  // (the other sign, as slices of one series decoded with different rescales
  // may be, another width, colour) would be read as numbers it does not hold.
  if (m_nBytesPerVoxel != 0) {
    unsigned bytes = 0;
    bool isSigned = false;
    if (!VoxelTypeOf(image->GetImageType(), bytes, isSigned) || bytes != m_nBytesPerVoxel || isSigned != m_bSigned)
      return false;
  }
  // The ranges include both ends, and the extra columns count towards the stride: 64 columns, 2
  // extra ones and 2 bytes per value give columns 0 to 63, padded columns 0 to 65 and a stride of
  // 132 bytes.
  const int c = image->GetColumns(), r = image->GetRows(), e = image->GetExtColumns(), b = image->GetBytesPerValue();
  auto* raster = new (std::nothrow)
      VxrMemoryRasterImage({0, c - 1}, {0, r - 1}, {0, c + e - 1}, b, static_cast<std::ptrdiff_t>(b) * (c + e), plane);
  if (!raster) return false;
  // The kit refuses a slice unlike the first, so no read passes a borrowed plane.
  if (!m_pStack->AddSlice(raster, static_cast<float>(z), true, m_bSigned)) {
    // A refused raster was not taken over by the stack, so it is deleted here; the image's plane
    // is only borrowed.
    delete raster;
    return false;
  }
  return true;
}

bool CZek3DVolume::Lock() {
  if (!m_pStack) {
    VolumeError(u"Lock", u"Volume not created yet");
    return false;
  }
  m_pStack->Lock();
  return true;
}

bool CZek3DVolume::UnLock() {
  if (!m_pStack) {
    VolumeError(u"UnLock", u"Volume not created yet");
    return false;
  }
  return true;
}

// The volume takes ownership: the former stack is deleted now and the new one by DestroyVolume.
// Without the comparison, assigning the stack already held would delete it and keep a dangling
// pointer.
CZek3DVolume& CZek3DVolume::operator=(VxrImageStack* stack) {
  if (stack != m_pStack) {
    DestroyVolume();
    m_pStack = stack;
  }
  return *this;
}

bool CZekIPVoxarImage::Resize(int, const VxrIntRange&, const VxrIntRange&, const VxrIntRange&, const VxrIntRange&,
                              const VxrIntRange&, const VxrIntRange&) {
  return false;
}

CZekIPVoxarImage::~CZekIPVoxarImage() { delete m_pImage; }

bool CZekIPVoxarImage::Allocate(tagEZekIPImageType type, tagSZekIPDataBuildInfo build, int x0, int x1, int y0,
                                int y1) {
  delete m_pImage;
  m_pImage = nullptr;
  // The raster pointed into the image just deleted, so it is cleared before any of the early
  // returns below.
  ClearRaster();
  // The sides are counted in 64 bits: a box wider than an int holds is refused,
  // not wrapped.
  const long long rows = static_cast<long long>(y1) - y0 + 1;
  // Both ends count: x0 = -10 and x1 = 10 give 21 columns, while x1 = x0 - 1 gives 0 and is
  // refused.
  const long long columns = static_cast<long long>(x1) - x0 + 1;
  if (rows <= 0 || columns <= 0 || rows > INT_MAX || columns > INT_MAX) {
    CanvasError(u"Allocate", u"Invalid voxar image size");
    return false;
  }
  m_pImage = new (std::nothrow) CZekIPData(type, static_cast<int>(rows), static_cast<int>(columns), 1, build, true);
  if (!m_pImage) {
    CanvasError(u"Allocate", u"Unable to allocate voxar image");
    return false;
  }
  if (!m_pImage->IsGood() || !m_pImage->IsValid()) {
    CanvasError(u"Allocate", u"Invalid voxar image");
    return false;
  }
  if (m_pImage->HasBlocks()) {
    CanvasError(u"Allocate", u"Block allocated images not supported in this version");
    return false;
  }
  const int e = m_pImage->GetExtColumns(), b = m_pImage->GetBytesPerValue();
  // The raster is numbered from 0 whatever x0 and y0 are: -10 to 10 becomes columns 0 to 20. With
  // 3 extra columns and 2 bytes per value, each row then takes (21 + 3) * 2 = 48 bytes.
  SetRaster({0, x1 - x0}, {0, y1 - y0}, {0, x1 - x0 + e}, b, static_cast<std::ptrdiff_t>(b) * (x1 - x0 + 1 + e),
            m_pImage->GetPlaneData(0));
  return true;
}

CZekIPData* CZekIPVoxarImage::GetImageCopy() {
  if (!m_pImage) {
    CanvasError(u"GetImageCopy", u"Null image");
    return nullptr;
  }
  CZekIPData* copy = new (std::nothrow) CZekIPData(*m_pImage, nullptr, true);
  if (!copy) {
    CanvasError(u"GetImageCopy", u"Unable to allocate copy image");
    return nullptr;
  }
  double x, y;
  int type;
  // The two calibration records are carried over separately through the same three variables, so
  // each pair of get and set has to stay together.
  m_pImage->GetCalibrationInfo(x, y, type);
  copy->SetCalibrationInfo(x, y, type);
  m_pImage->GetCalibrationInfoLegacy(x, y, type);
  copy->SetCalibrationInfoLegacy(x, y, type);
  copy->InvertGrayLevels(m_pImage->IsInverted());
  WCHAR name[CZekIPData::UNITS_NAME_LENGTH] = {};
  double slope = 1.0, offset = 0.0;
  // Units are set only when the canvas image reports some, so the defaults above never reach the
  // copy as if they were real units.
  if (m_pImage->GetUnits(name, slope, offset)) copy->SetUnits(name, slope, offset);
  return copy;
}

CZekIPData* CZekIPVoxarImage::GetImage() {
  if (!m_pImage) {
    CanvasError(u"GetImage", u"Null image");
    return nullptr;
  }
  CZekIPData* handle = new (std::nothrow) CZekIPData(*m_pImage, CZekIPData::kShareBody);
  if (!handle) CanvasError(u"GetImage", u"Unable to allocate wraper image");
  return handle;
}

// A result of 0 marks an unsupported type, which has been reported by then; it must not be used as
// a pixel size.
int CZekIPVoxarImage::GetBytesPerPixel(tagEZekIPImageType type) {
  switch (type) {
    case SignedByteMonochrome:
    case UnsignedByteMonochrome: return 1;
    case SignedWordMonochrome:
    case UnsignedWordMonochrome: return 2;
    default: CanvasError(u"GetBytesPerPixel", u"Unsupported image type"); return 0;
  }
}
