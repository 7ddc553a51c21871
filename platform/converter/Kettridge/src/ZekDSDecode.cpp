#include <Kettridge/ZekDSDecode.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmimage/diregist.h>
#include <dcmtk/dcmimgle/dcmimage.h>
#include <dcmtk/dcmimgle/dipixel.h>
#include <Kettridge/ZekDSDicomConverter.h>
#include <Merrowin/ZekIPData.h>

#include "J2k.h"
#include "PixelCheck.h"

namespace {

template <class Src, class Dst>
void CopyClamped(const Src* src, Dst* dst, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    auto v = static_cast<long long>(src[i]);
    dst[i] = static_cast<Dst>(std::clamp<long long>(v, std::numeric_limits<Dst>::min(), std::numeric_limits<Dst>::max()));
  }
}

// The object's padding pixels (Pixel Padding Value, up to Pixel Padding Range
// Limit when there is one), as stored or, with `modality`, after its Rescale
// Slope/Intercept: these pixels are no data. False when the object declares no
// padding, or maps its values through a Modality LUT.
bool PaddingRange(DcmItem* item, bool modality, double& low, double& high) {
  if (item == nullptr || item->tagExists(DCM_ModalityLUTSequence)) return false;
  long pad = 0, limit = 0;
  if (item->findAndGetLongInt(DCM_PixelPaddingValue, pad).bad()) return false;
  const bool hasLimit = item->findAndGetLongInt(DCM_PixelPaddingRangeLimit, limit).good();
  // Implicit VR reads the value as US; a signed object stores it as SS.
  Uint16 representation = 0, allocated = 0;
  item->findAndGetUint16(DCM_PixelRepresentation, representation);
  item->findAndGetUint16(DCM_BitsAllocated, allocated);
  const auto asStored = [&](long v) { return representation == 1 && allocated == 16 && v > 32767 ? v - 65536 : v; };
  pad = asStored(pad);
  limit = hasLimit ? asStored(limit) : pad;
  Float64 slope = 1, intercept = 0;
  if (!modality || item->findAndGetFloat64(DCM_RescaleSlope, slope).bad()) slope = 1;
  if (!modality || item->findAndGetFloat64(DCM_RescaleIntercept, intercept).bad()) intercept = 0;
  if (!std::isfinite(slope) || !std::isfinite(intercept)) return false;
  const double a = static_cast<double>(pad) * slope + intercept, b = static_cast<double>(limit) * slope + intercept;
  // DCMTK's integer modality values round.
  low = std::min(a, b) - 0.5;
  high = std::max(a, b) + 0.5;
  return true;
}

// value = image value x slope + intercept, for an image decoded from stored
// values whose rescale is not applied to its pixels.
struct Rescale {
  double slope = 1, intercept = 0;
  bool Identity() const { return slope == 1 && intercept == 0; }
};

// `kept`: the rescale still to apply to the image's values (its inter data
// are stored values), identity when they are modality values already.
bool MakeImage(DcmItem* item, DicomImage& image, const Rescale& kept, CZekIPData** out, std::string& error) {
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
    *out = ip.release();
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
  // Grey images are 8 or 16 bits. Values of a wider image (32 bits stored, or
  // a rescale that widens them: a PET slice in Bq/ml) that do not fit 16 bits
  // are mapped onto the unsigned 16-bit range, neither cut to it (a dose map
  // came out white from its fourth row on) nor refused; the image records the
  // mapping as its units (value = stored x slope + offset), so a window in the
  // object's units can be brought into the image's.
  bool mapped = false;
  double mapLow = 0, mapStep = 1;
  if (inter->getRepresentation() == EPR_Uint32 || inter->getRepresentation() == EPR_Sint32) {
    const bool wide = inter->getRepresentation() == EPR_Uint32;
    auto value = [&](size_t i) {
      return wide ? static_cast<long long>(static_cast<const Uint32*>(inter->getData())[i])
                  : static_cast<long long>(static_cast<const Sint32*>(inter->getData())[i]);
    };
    // Padding pixels are left out of the range that decides the mapping (a CT
    // slice's padding at -32768 with intercept -1024 is below the type while
    // every HU value fits it); they end at the type's lowest value.
    double padLow = 0, padHigh = 0;
    const bool padded = PaddingRange(item, kept.Identity(), padLow, padHigh);
    const auto isPadding = [&](long long v) {
      return padded && static_cast<double>(v) >= padLow && static_cast<double>(v) <= padHigh;
    };
    long long least = 0, most = 0;
    bool any = false;
    for (int pass = 0; pass < 2 && !any; ++pass) {  // a slice of padding alone: every pixel counts
      for (size_t i = 0; i < n; ++i) {
        const long long v = value(i);
        if (pass == 0 && isPadding(v)) continue;
        if (!any || v < least) least = v;
        if (!any || v > most) most = v;
        any = true;
      }
    }
    const long long low = type == SignedWordMonochrome ? -32768 : 0, high = type == SignedWordMonochrome ? 32767 : 65535;
    if (n > 0 && (least < low || most > high)) {
      mapped = true;
      type = UnsignedWordMonochrome;
      mapLow = static_cast<double>(least);
      mapStep = most > least ? static_cast<double>(most - least) / 65535.0 : 1.0;  // one value: 0
    }
  }
  int depth = mapped ? 16 : image.getDepth();
  build.m_nUsedBits = type == UnsignedByteMonochrome || type == SignedByteMonochrome ? 0 : std::clamp(depth, 1, 16);
  auto ip = std::make_unique<CZekIPData>(type, rows, columns, 1, build, true);
  if (!ip->IsValid()) {
    error = "Failed to create image";
    return false;
  }
  BYTE* dst = ip->GetPlaneData(0);
  const void* src = inter->getData();
  if (mapped) {
    auto* d = reinterpret_cast<uint16_t*>(dst);
    for (size_t i = 0; i < n; ++i) {
      const double v = inter->getRepresentation() == EPR_Uint32 ? static_cast<double>(static_cast<const Uint32*>(src)[i])
                                                                : static_cast<double>(static_cast<const Sint32*>(src)[i]);
      d[i] = static_cast<uint16_t>(std::clamp(std::floor((v - mapLow) / mapStep + 0.5), 0.0, 65535.0));
    }
    ip->SetUnits(u"", mapStep * kept.slope, mapLow * kept.slope + kept.intercept);
    if (image.getPhotometricInterpretation() == EPI_Monochrome1) ip->InvertGrayLevels(true);
    *out = ip.release();
    return true;
  }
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
  if (!kept.Identity()) ip->SetUnits(u"", kept.slope, kept.intercept);
  if (image.getPhotometricInterpretation() == EPI_Monochrome1) ip->InvertGrayLevels(true);
  *out = ip.release();
  return true;
}

using zek::kettridge::PixelModule;

// The fragments of an encapsulated value (items, little endian) as DCMTK's
// pixel sequence.
DcmPixelData* Encapsulated(const BYTE* p, uint64_t n, E_TransferSyntax xfer, const PixelModule& m, std::string& error) {
  const Sint32 frames = m.frames;
  const zek::kettridge::JpegFrameLimit limit{m.rows, m.columns, m.samples, m.bitsAllocated};
  auto* sequence = new DcmPixelSequence(DcmTag(DCM_PixelData, EVR_OB));
  uint64_t at = 0;
  while (at + 8 <= n) {
    Uint16 group = static_cast<Uint16>(p[at] | p[at + 1] << 8), element = static_cast<Uint16>(p[at + 2] | p[at + 3] << 8);
    uint32_t length = uint32_t{p[at + 4]} | uint32_t{p[at + 5]} << 8 | uint32_t{p[at + 6]} << 16 | uint32_t{p[at + 7]} << 24;
    at += 8;
    if (group == 0xFFFE && element == 0xE0DD) break;
    if (group != 0xFFFE || element != 0xE000 || length == 0xFFFFFFFFu || length > n - at) {
      delete sequence;
      error = "Pixel data fragments are malformed or run past the end of the stream";
      return nullptr;
    }
    auto* item = new DcmPixelItem(DcmTag(DCM_Item, EVR_OB));
    if (length > 0) item->putUint8Array(p + at, length);
    sequence->insert(item);
    at += length;
  }
  if (sequence->card() < 2) {
    delete sequence;
    error = "Pixel data holds no fragments";
    return nullptr;
  }
  // What the codecs trust of the fragments is checked here, for every way
  // they go on (ours, the image toolkit's), as on every other road.
  if ((xfer == EXS_RLELossless && !zek::kettridge::RleFramesWellFormed(*sequence, frames, uint64_t{m.rows} * m.columns)) ||
      (zek::kettridge::IsIjgJpeg(xfer) && !zek::kettridge::JpegFramesWellFormed(*sequence, &limit)) ||
      (zek::kettridge::IsJpegLs(xfer) && !zek::kettridge::JpegLsFramesWithinBudget(*sequence, frames, m.frameBytes))) {
    delete sequence;
    error = kZekDSMalformedPixelData;
    return nullptr;
  }
  auto* pixels = new DcmPixelData(DcmTag(DCM_PixelData, EVR_OB));
  pixels->putOriginalRepresentation(xfer, nullptr, sequence);
  return pixels;
}

// The sample precision of the JPEG codestream in the first fragment after the
// offset table of an encapsulated value (items, little endian); 0 when there
// is none or it is no JPEG stream the frame header reader knows.
int JpegPrecision(const BYTE* p, uint64_t n) {
  uint64_t at = 0;
  for (int item = 0; item < 2 && at + 8 <= n; ++item) {
    const uint32_t length = uint32_t{p[at + 4]} | uint32_t{p[at + 5]} << 8 | uint32_t{p[at + 6]} << 16 | uint32_t{p[at + 7]} << 24;
    const bool fragment = p[at] == 0xFE && p[at + 1] == 0xFF && p[at + 2] == 0x00 && p[at + 3] == 0xE0;
    at += 8;
    if (!fragment || length > n - at) return 0;
    ZekDSJpegFrameInfo info{};
    if (item == 1) return length <= 0x7FFFFFFFu && ZekDSReadJpegFrameHeader(p + at, static_cast<int>(length), info) ? info.nPrecision : 0;
    at += length;
  }
  return 0;
}

// A native value as DCMTK's pixel data (16-bit words in host order).
DcmPixelData* Native(const BYTE* p, uint64_t n, const PixelModule& m, bool bigEndian) {
  if (m.bitsAllocated <= 8) {
    auto* pixels = new DcmPixelData(DcmTag(DCM_PixelData, EVR_OB));
    pixels->putUint8Array(p, static_cast<unsigned long>(n));
    return pixels;
  }
  auto* pixels = new DcmPixelData(DcmTag(DCM_PixelData, EVR_OW));
  std::vector<Uint16> words(static_cast<size_t>(n / 2));
  std::memcpy(words.data(), p, words.size() * 2);
  if (bigEndian)
    for (Uint16& w : words) w = static_cast<Uint16>(w >> 8 | w << 8);
  pixels->putUint16Array(words.data(), static_cast<unsigned long>(words.size()));
  return pixels;
}

// Grey images whose stored values are the modality values, decoded straight
// into the image's own pixels.
bool Direct(DcmItem* item, const PixelModule& m) {
  if (m.samples != 1 || (m.photometric != "MONOCHROME1" && m.photometric != "MONOCHROME2")) return false;
  if (!((m.bitsAllocated == 8 && m.bitsStored == 8) || (m.bitsAllocated == 16 && m.bitsStored > 8 && m.bitsStored <= 16)))
    return false;
  if (m.highBit != m.bitsStored - 1 || item->tagExists(DCM_ModalityLUTSequence)) return false;
  // dcmdata's getters zero their output when the attribute is missing.
  Float64 slope = 1, intercept = 0;
  if (item->findAndGetFloat64(DCM_RescaleSlope, slope).bad()) slope = 1;
  if (item->findAndGetFloat64(DCM_RescaleIntercept, intercept).bad()) intercept = 0;
  return slope == 1 && intercept == 0;
}

template <class T>
void ToStoredBits(BYTE* plane, size_t n, int bits, bool isSigned) {
  auto* v = reinterpret_cast<T*>(plane);
  using U = std::make_unsigned_t<T>;
  const U mask = static_cast<U>((1u << bits) - 1), sign = static_cast<U>(1u << (bits - 1));
  for (size_t i = 0; i < n; ++i) {
    U u = static_cast<U>(static_cast<U>(v[i]) & mask);
    if (isSigned && (u & sign)) u = static_cast<U>(u | ~mask);
    v[i] = static_cast<T>(u);
  }
}

bool DecodeDirect(DcmItem* item, const PixelModule& m, int frame, const BYTE* p, uint64_t n, bool encapsulated,
                  E_TransferSyntax xfer, CZekIPData** out, std::string& error) {
  bool isSigned = m.pixelRepresentation != 0;
  tagEZekIPImageType type = m.bitsAllocated == 8 ? (isSigned ? SignedByteMonochrome : UnsignedByteMonochrome)
                                                 : (isSigned ? SignedWordMonochrome : UnsignedWordMonochrome);
  tagSZekIPDataBuildInfo build{};
  build.m_nUsedBits = m.bitsAllocated == 16 ? m.bitsStored : 0;
  // The codestream is checked before the image is made: a few bytes of it
  // may declare a frame of hundreds of megabytes.
  std::unique_ptr<DcmPixelData> pixels;
  DcmPixelSequence* sequence = nullptr;
  Uint32 fragment = 0;
  if (!encapsulated) {
    if (static_cast<uint64_t>(frame + 1) * m.frameBytes > n) {
      error = "Pixel data is shorter than the image it describes";
      return false;
    }
  } else {
    pixels.reset(Encapsulated(p, n, xfer, m, error));
    if (!pixels) return false;
    // Frames may span fragments behind an empty offset table.
    std::vector<Uint32> starts;
    if (pixels->getEncapsulatedRepresentation(xfer, nullptr, sequence).good() && sequence != nullptr)
      starts = zek::kettridge::FrameStartFragments(*sequence, m.frames, xfer);
    if (starts.size() != static_cast<size_t>(m.frames)) {
      error = "Cannot locate the frame's fragments in the pixel data";
      return false;
    }
    fragment = starts[static_cast<size_t>(frame)];
    const zek::kettridge::JpegFrameLimit limit{m.rows, m.columns, m.samples, m.bitsAllocated};
    if (zek::kettridge::IsIjgJpeg(xfer) && !zek::kettridge::JpegFragmentWellFormed(*sequence, fragment, &limit)) {
      error = "Failed to decode compressed pixel data";
      return false;
    }
  }
  auto image = std::make_unique<CZekIPData>(type, m.rows, m.columns, 1, build, true);
  if (!image->IsValid()) {
    error = "Failed to create image";
    return false;
  }
  BYTE* plane = image->GetPlaneData(0);
  if (!encapsulated) {
    std::memcpy(plane, p + static_cast<uint64_t>(frame) * m.frameBytes, m.frameBytes);
  } else {
    OFString model;
    // DCMTK's decoders take only an even buffer size: an odd frame (8-bit,
    // rows x columns odd) is decoded into one byte more and copied.
    std::vector<BYTE> padded;
    BYTE* into = plane;
    uint64_t size = m.frameBytes;
    if (size % 2 != 0) {
      padded.resize(static_cast<size_t>(++size));
      into = padded.data();
    }
    if (pixels->getUncompressedFrame(item, static_cast<Uint32>(frame), fragment, into, static_cast<Uint32>(size), model)
            .bad()) {
      error = "Failed to decode compressed pixel data";
      return false;
    }
    if (into != plane) std::memcpy(plane, into, m.frameBytes);
  }
  size_t count = static_cast<size_t>(m.rows) * m.columns;
  if (m.bitsAllocated == 16 && m.bitsStored < 16) {
    if (isSigned) ToStoredBits<int16_t>(plane, count, m.bitsStored, true);
    else ToStoredBits<uint16_t>(plane, count, m.bitsStored, false);
  }
  if (m.photometric == "MONOCHROME1") image->InvertGrayLevels(true);
  *out = image.release();
  return true;
}

// The object's Rescale Slope/Intercept when its modality values may fall
// between integers: DCMTK's intermediate values are integers, so a slope of
// 0.001 on stored values 0..30000 would leave 31 grey levels. Integer slopes
// and intercepts, a Modality LUT, or a slope that is not positive and finite
// take the modality values as DCMTK makes them.
bool FractionalRescale(DcmItem* item, Rescale& rescale) {
  if (item->tagExists(DCM_ModalityLUTSequence)) return false;
  OFString photometric;
  if (item->findAndGetOFString(DCM_PhotometricInterpretation, photometric).bad() ||
      (photometric != "MONOCHROME1" && photometric != "MONOCHROME2"))
    return false;
  // dcmdata's getters zero their output when the attribute is missing.
  Float64 slope = 1, intercept = 0;
  if (item->findAndGetFloat64(DCM_RescaleSlope, slope).bad()) slope = 1;
  if (item->findAndGetFloat64(DCM_RescaleIntercept, intercept).bad()) intercept = 0;
  if (!std::isfinite(slope) || !std::isfinite(intercept) || !(slope > 0)) return false;
  if (slope == std::trunc(slope) && intercept == std::trunc(intercept)) return false;
  rescale = {slope, intercept};
  return true;
}

// Whether the stored values of `image` (padding left out) all become integers
// that fit a 16-bit grey type through `rescale`: DCMTK's modality values then
// lose nothing, and the image is made of them as for any other rescale.
bool IntegersThatFit(DcmItem* item, DicomImage& image, const Rescale& rescale) {
  const DiPixel* inter = image.getInterData();
  if (inter == nullptr || inter->getData() == nullptr) return false;
  const size_t n = std::min<size_t>(inter->getCount(), static_cast<size_t>(image.getWidth()) * image.getHeight());
  double padLow = 0, padHigh = 0;
  const bool padded = PaddingRange(item, false, padLow, padHigh);
  const void* data = inter->getData();
  auto stored = [&](size_t i) -> double {
    switch (inter->getRepresentation()) {
      case EPR_Uint8: return static_cast<const Uint8*>(data)[i];
      case EPR_Sint8: return static_cast<const Sint8*>(data)[i];
      case EPR_Uint16: return static_cast<const Uint16*>(data)[i];
      case EPR_Sint16: return static_cast<const Sint16*>(data)[i];
      case EPR_Uint32: return static_cast<const Uint32*>(data)[i];
      case EPR_Sint32: return static_cast<const Sint32*>(data)[i];
    }
    return 0.5;  // no representation known: not an integer
  };
  double least = 0, most = 0;
  bool any = false;
  for (size_t i = 0; i < n; ++i) {
    const double s = stored(i);
    if (padded && s >= padLow && s <= padHigh) continue;
    const double v = s * rescale.slope + rescale.intercept;
    // 30 x 0.1 is 3.0000000000000004 in doubles.
    if (!std::isfinite(v) || std::fabs(v - std::nearbyint(v)) > 1e-6) return false;
    if (!any || v < least) least = v;
    if (!any || v > most) most = v;
    any = true;
  }
  return (least >= -32768 && most <= 32767) || (least >= 0 && most <= 65535);
}

bool DecodeImage(DcmItem* item, E_TransferSyntax xfer, int frame, CZekIPData** out, std::string& error) {
  // A rescale whose values fall between integers keeps the stored values and
  // records the rescale as the image's units. (What the stored values cannot
  // be decoded for is left to the road below to refuse.)
  Rescale rescale;
  if (FractionalRescale(item, rescale)) {
    DicomImage stored(item, xfer, CIF_UsePartialAccessToPixelData | CIF_IgnoreModalityTransformation,
                      static_cast<unsigned long>(frame), 1);
    if (stored.getStatus() == EIS_Normal && stored.isMonochrome() && !IntegersThatFit(item, stored, rescale))
      return MakeImage(item, stored, rescale, out, error);
  }
  DicomImage image(item, xfer, CIF_UsePartialAccessToPixelData, static_cast<unsigned long>(frame), 1);
  if (image.getStatus() != EIS_Normal) {
    error = std::string("Failed to decode DICOM image: ") + DicomImage::getString(image.getStatus());
    return false;
  }
  return MakeImage(item, image, Rescale{}, out, error);
}

}  // namespace

bool ZekDSDecodePixels(const CZekDSAttributeCollection& attributes, const tagSZekIPPLoadableBuffer& buffer, CZekIPData** out,
                       std::string& error) {
  if (out == nullptr) return false;
  *out = nullptr;
  ZekDSRegisterCodecs();
  DcmItem* item = attributes.GetDataset();
  if (attributes.IsPixelDataMalformed()) {
    error = kZekDSMalformedPixelData;
    return false;
  }
  if (buffer.m_pLoaded == nullptr || buffer.m_nLoadedLength <= 0) {
    error = "No pixel data is loaded";
    return false;
  }
  auto xfer = static_cast<E_TransferSyntax>(attributes.GetTransferSyntax());
  const BYTE* p = buffer.m_pLoaded;
  auto n = static_cast<uint64_t>(buffer.m_nLoadedLength);
  bool encapsulated = buffer.m_bEncapsulated != 0;
  PixelModule m;
  error = zek::kettridge::CheckPixelModule(*item, xfer, zek::kettridge::PixelScope::Frame, m, encapsulated ? nullptr : &n);
  if (!error.empty()) return false;
  int frame = attributes.GetFrame();
  if (frame >= std::max<Sint32>(m.frames, 1)) {
    error = "Frame number " + std::to_string(frame + 1) + " is beyond the object's " + std::to_string(m.frames) + " frames";
    return false;
  }
  DcmXfer x(xfer);
  // A JPEG codestream of Bits Stored precision holds the stored values from
  // bit 0, whatever High Bit says: DCMTK's decoders read it so when they
  // recompress, and ours reads JPEG 2000 so.
  if (encapsulated && m.highBit + 1 != m.bitsStored && x.isEncapsulated() && xfer != EXS_RLELossless &&
      !zek::kettridge::IsJ2k(xfer) && JpegPrecision(p, n) == m.bitsStored) {
    m.highBit = static_cast<Uint16>(m.bitsStored - 1);
    item->putAndInsertUint16(DCM_HighBit, m.highBit);
  }
  if (Direct(item, m) && !zek::kettridge::IsJ2k(xfer) && (encapsulated || x.isLittleEndian()))
    return DecodeDirect(item, m, frame, p, n, encapsulated, xfer, out, error);

  // Everything else through DCMTK's image toolkit, with the pixel data lent to
  // the attributes for the time of the decoding.
  DcmPixelData* pixels = encapsulated ? Encapsulated(p, n, xfer, m, error) : Native(p, n, m, x.isBigEndian());
  if (pixels == nullptr) return false;
  item->insert(pixels, true);
  struct Lent {
    DcmItem* item;
    ~Lent() { item->findAndDeleteElement(DCM_PixelData); }
  } lent{item};
  if (zek::kettridge::IsJ2k(xfer)) {
    auto* dataset = dynamic_cast<DcmDataset*>(item);
    if (dataset == nullptr || !zek::kettridge::J2kToNative(*dataset)) {
      error = "Failed to decode JPEG 2000 pixel data";
      return false;
    }
    xfer = EXS_LittleEndianExplicit;
  } else if (!encapsulated) {
    xfer = EXS_LittleEndianExplicit;  // the words are in host order now
  }
  return DecodeImage(item, xfer, frame, out, error);
}

bool ZekDSDecodeIcon(const CZekDSAttributeCollection& attributes, CZekIPData** out, std::string& error) {
  if (out == nullptr) return false;
  *out = nullptr;
  ZekDSRegisterCodecs();
  DcmItem* icon = nullptr;
  if (attributes.GetDataset()->findAndGetSequenceItem(DCM_IconImageSequence, icon, 0).bad() || icon == nullptr) return false;
  if (!icon->tagExists(DCM_PixelData)) {
    error = "DICOM object holds no image";
    return false;
  }
  auto xfer = static_cast<E_TransferSyntax>(attributes.GetTransferSyntax());
  if (!zek::kettridge::PixelDataWellFormed(*icon, xfer)) {
    error = kZekDSMalformedPixelData;
    return false;
  }
  PixelModule m;
  error = zek::kettridge::CheckPixelModule(*icon, xfer, zek::kettridge::PixelScope::Frame, m);
  if (!error.empty()) return false;
  return DecodeImage(icon, xfer, 0, out, error);
}
