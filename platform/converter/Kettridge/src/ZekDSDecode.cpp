#include <Kettridge/ZekDSDecode.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmimage/diregist.h>
#include <dcmtk/dcmimgle/dcmimage.h>
#include <dcmtk/dcmimgle/dipixel.h>
#include <Merrowin/ZekIPData.h>

#include "J2k.h"

namespace {

template <class Src, class Dst>
void CopyClamped(const Src* src, Dst* dst, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    auto v = static_cast<long long>(src[i]);
    dst[i] = static_cast<Dst>(std::clamp<long long>(v, std::numeric_limits<Dst>::min(), std::numeric_limits<Dst>::max()));
  }
}

bool MakeImage(DicomImage& image, ZekDSDecodedImage& out, std::string& error) {
  int rows = static_cast<int>(image.getHeight()), columns = static_cast<int>(image.getWidth());
  tagSZekIPDataBuildInfo build{};
  if (!image.isMonochrome()) {
    const void* rgb = image.getOutputData(8, 0, 0);
    if (rgb == nullptr) {
      error = "Failed to render colour pixel data";
      return false;
    }
    auto ip = std::make_unique<CZekIPData>(UnsignedByteColorRGB, rows, columns, 1, build, true);
    if (!ip->IsValid()) {
      error = "Failed to create image";
      return false;
    }
    std::memcpy(ip->GetPlaneData(0), rgb, static_cast<size_t>(rows) * columns * 3);
    out.pImage = ip.release();
    return true;
  }
  const DiPixel* inter = image.getInterData();
  if (inter == nullptr || inter->getData() == nullptr || inter->getCount() < static_cast<unsigned long>(rows) * columns) {
    error = "Failed to obtain pixel values";
    return false;
  }
  size_t n = static_cast<size_t>(rows) * columns;
  double lo = 0, hi = 0;
  image.getMinMaxValues(lo, hi);
  tagEZekIPImageType type;
  switch (inter->getRepresentation()) {
    case EPR_Uint8: type = UnsignedByteMonochrome; break;
    case EPR_Sint8: type = SignedByteMonochrome; break;
    case EPR_Uint16: type = UnsignedWordMonochrome; break;
    case EPR_Sint16: type = SignedWordMonochrome; break;
    default: type = lo < 0 ? SignedWordMonochrome : UnsignedWordMonochrome; break;
  }
  int depth = image.getDepth();
  build.m_nUsedBits = type == UnsignedByteMonochrome || type == SignedByteMonochrome ? 0 : std::clamp(depth, 1, 16);
  auto ip = std::make_unique<CZekIPData>(type, rows, columns, 1, build, true);
  if (!ip->IsValid()) {
    error = "Failed to create image";
    return false;
  }
  BYTE* dst = ip->GetPlaneData(0);
  const void* src = inter->getData();
  auto copy = [&](auto* d) {
    using D = std::remove_pointer_t<decltype(d)>;
    switch (inter->getRepresentation()) {
      case EPR_Uint8: CopyClamped(static_cast<const Uint8*>(src), d, n); break;
      case EPR_Sint8: CopyClamped(static_cast<const Sint8*>(src), d, n); break;
      case EPR_Uint16: CopyClamped(static_cast<const Uint16*>(src), d, n); break;
      case EPR_Sint16: CopyClamped(static_cast<const Sint16*>(src), d, n); break;
      case EPR_Uint32: CopyClamped(static_cast<const Uint32*>(src), d, n); break;
      case EPR_Sint32: CopyClamped(static_cast<const Sint32*>(src), d, n); break;
    }
    (void)sizeof(D);
  };
  switch (type) {
    case UnsignedByteMonochrome: copy(reinterpret_cast<uint8_t*>(dst)); break;
    case SignedByteMonochrome: copy(reinterpret_cast<int8_t*>(dst)); break;
    case UnsignedWordMonochrome: copy(reinterpret_cast<uint16_t*>(dst)); break;
    default: copy(reinterpret_cast<int16_t*>(dst)); break;
  }
  if (image.getPhotometricInterpretation() == EPI_Monochrome1) ip->InvertGrayLevels(true);
  if (image.getWindowCount() > 0 && image.setWindow(0) && image.getWindow(out.dCenter, out.dWidth)) out.bHasWindow = true;
  out.pImage = ip.release();
  return true;
}

bool Decode(DcmItem* item, E_TransferSyntax xfer, const ZekDSOutputSize& size, ZekDSDecodedImage& out, std::string& error) {
  ZekDSRegisterCodecs();
  Uint16 rows = 0, columns = 0, samples = 1, bits = 0;
  item->findAndGetUint16(DCM_Rows, rows);
  item->findAndGetUint16(DCM_Columns, columns);
  item->findAndGetUint16(DCM_SamplesPerPixel, samples);
  item->findAndGetUint16(DCM_BitsAllocated, bits);
  if (rows == 0 || columns == 0 || bits == 0 || !item->tagExists(DCM_PixelData)) {
    error = "DICOM object holds no image";
    return false;
  }
  // Decoded frames are held as 32-bit values at most (and colour as 3 samples).
  uint64_t frameBytes = static_cast<uint64_t>(rows) * columns * std::max<Uint16>(samples, 3) * 4;
  if (frameBytes > kZekDSMaxImageBytes) {
    error = "Decoded image would exceed the size limit";
    return false;
  }
  int outRows = rows, outColumns = columns;
  if (!size(rows, columns, outRows, outColumns)) return false;
  if (outRows < 1 || outColumns < 1 || outRows > 65535 || outColumns > 65535 ||
      static_cast<uint64_t>(outRows) * outColumns * 12 > kZekDSMaxImageBytes) {
    error = "Requested output size is out of range";
    return false;
  }
  if (zek::kettridge::IsJ2k(xfer)) {
    auto* dataset = dynamic_cast<DcmDataset*>(item);
    if (dataset == nullptr || !zek::kettridge::J2kToNative(*dataset)) {
      error = "Failed to decode JPEG 2000 pixel data";
      return false;
    }
    xfer = EXS_LittleEndianExplicit;
  }
  DicomImage image(item, xfer, CIF_UsePartialAccessToPixelData, 0, 1);
  if (image.getStatus() != EIS_Normal) {
    error = std::string("Failed to decode DICOM image: ") + DicomImage::getString(image.getStatus());
    return false;
  }
  if (outRows != rows || outColumns != columns) {
    std::unique_ptr<DicomImage> scaled(image.createScaledImage(static_cast<unsigned long>(outColumns),
                                                               static_cast<unsigned long>(outRows), 1, 0));
    if (!scaled || scaled->getStatus() != EIS_Normal) {
      error = "Failed to resize DICOM image";
      return false;
    }
    if (image.getWindowCount() > 0) {
      // The scaled copy keeps the values; take the window from the original.
      if (!MakeImage(*scaled, out, error)) return false;
      if (image.setWindow(0) && image.getWindow(out.dCenter, out.dWidth)) out.bHasWindow = true;
      return true;
    }
    return MakeImage(*scaled, out, error);
  }
  return MakeImage(image, out, error);
}

bool Load(const char* file, DcmFileFormat& ff, std::string& error) {
  if (file == nullptr || ff.loadFile(OFFilename(file), EXS_Unknown, EGL_noChange, DCM_MaxReadLength, ERM_autoDetect).bad()) {
    error = "Failed to read DICOM file";
    return false;
  }
  return true;
}

}  // namespace

bool ZekDSDecodeDicomImage(const uint8_t* blob, int length, const ZekDSOutputSize& size, ZekDSDecodedImage& out,
                           std::string& error) {
  if (blob == nullptr || length <= 0) {
    error = "Invalid DICOM buffer";
    return false;
  }
  DcmFileFormat ff;
  DcmInputBufferStream in;
  in.setBuffer(blob, static_cast<offile_off_t>(length));
  in.setEos();
  ff.transferInit();
  OFCondition c = ff.read(in, EXS_Unknown, EGL_noChange, DCM_MaxReadLength);
  ff.transferEnd();
  if (c.bad()) {
    error = "Failed to read DICOM BLOB";
    return false;
  }
  return Decode(ff.getDataset(), ff.getDataset()->getOriginalXfer(), size, out, error);
}

bool ZekDSDecodeThumbnailSource(const char* file, bool& icon, ZekDSDecodedImage& out, std::string& error) {
  icon = false;
  DcmFileFormat ff;
  if (!Load(file, ff, error)) return false;
  auto keep = [](int, int, int&, int&) { return true; };
  DcmItem* item = nullptr;
  if (ff.getDataset()->findAndGetSequenceItem(DCM_IconImageSequence, item, 0).good() && item != nullptr) {
    icon = true;
    return Decode(item, ff.getDataset()->getOriginalXfer(), keep, out, error);
  }
  return Decode(ff.getDataset(), ff.getDataset()->getOriginalXfer(), keep, out, error);
}
