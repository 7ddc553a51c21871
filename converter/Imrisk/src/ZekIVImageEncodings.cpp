// Decoding DICOM to images, images to raw buffers and JPEG streams, and
// thumbnails.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <Imrisk/ZekIVImageConverterEngine.h>
#include <Kettridge/ZekDSDecode.h>
#include <Wraxen/ZekIPPOrigPresGenerator.h>
#include <Quarnel/ZekIPThumbnail.h>
#include <Solvaine/ZekIcJ2k.h>
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>

#include "DecodingChain.h"
#include "Report.h"

using namespace zek::imrisk;

namespace {

// Raw buffers here come from malloc or the codecs as plain pointers; wrapping them with this
// deleter frees them on every return path.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// Both ends of the range count, so this relies on the colour types standing next to each other in
// the enumeration, signed RGB first and unsigned BGR last.
int SamplesOf(tagEZekIPImageType t) { return t >= SignedByteColorRGB && t <= UnsignedByteColorBGR ? 3 : 1; }
// Colour types fall under 1, so a colour pixel has 3 bytes and a grey one 1 or 2.
int BytesOf(tagEZekIPImageType t) { return t == SignedWordMonochrome || t == UnsignedWordMonochrome ? 2 : 1; }
// Relies on the signed types having odd numbers; a new type must keep to that.
bool SignedType(tagEZekIPImageType t) { return (static_cast<int>(t) & 1) != 0; }
// Raw colour is blue first: red-first images are swapped on the way, images
// already blue first are not.
bool RedFirst(tagEZekIPImageType t) { return t == SignedByteColorRGB || t == UnsignedByteColorRGB; }

// Packs with the sample interpretation of the image the raw data came from.
bool Pack(const BYTE* raw, int length, const tagSZekIcRawRegion& region, int quality, int usedBits, bool isSigned, char** out,
          int* outLength) {
  uint8_t* o = nullptr;
  int rc;
  // Quality doubles as the switch between the codecs: 0 or less packs lossless, 1 and up packs
  // lossy with that quality. Callers that want lossless simply pass 0.
  if (quality < 1) {
    CZekIcLosslessJpegPack pack;
    pack.Initialize();
    rc = pack.Pack(raw, length, region, &o, outLength);
  } else {
    CZekIcLossyJpegPack pack;
    pack.Initialize();
    // Used bits and sign matter to the lossy packer alone; the lossless one above takes the
    // samples as the region describes them.
    pack.SetUsedBits(usedBits);
    pack.SetSigned(isSigned);
    pack.SetLossyQuality(quality);
    pack.SetDicomLibraryCompatibility(true);
    rc = pack.Pack(raw, length, region, &o, outLength);
  }
  *out = reinterpret_cast<char*>(o);
  return rc == 0;
}

}  // namespace

// Works out the size of the output from the image (rows, columns) and the asked size (R, C), where
// 0 or less means not asked. The proportions are kept: one given side fixes the other, none keeps
// the image's size, and two that would distort it are refused.
bool CZekIVImageConverterEngine::OutputSize(int rows, int columns, int R, int C, int& outRows, int& outColumns) {
  // The products are formed in 64 bits, since two int factors can overflow 32.
  int64_t r = rows, c = columns;
  if (r < 1 || c < 1) return false;
  if (R > 0 && C > 0) {
    // Equal zoom for both: C / c == R / r, compared without division.
    if (static_cast<int64_t>(C) * r != static_cast<int64_t>(R) * c) return false;
    outRows = R;
    outColumns = C;
  } else if (R > 0) {
    outRows = R;
    // For an image of 512 rows by 256 columns and R = 256 this gives 256 * 256 / 512 = 128
    // columns. The division rounds down, and the result is capped to fit an int.
    int64_t w = static_cast<int64_t>(R) * c / r;
    outColumns = static_cast<int>(std::min<int64_t>(w, INT32_MAX));
  } else if (C > 0) {
    outColumns = C;
    int64_t h = static_cast<int64_t>(C) * r / c;
    outRows = static_cast<int>(std::min<int64_t>(h, INT32_MAX));
  } else {
    outRows = rows;
    outColumns = columns;
  }
  return true;
}

// Mirrors grey samples in place, so dark becomes light. It expects rows without padding, as it
// walks rows * columns samples in one run, and takes samples of 8 or 16 bits.
bool CZekIVImageConverterEngine::InvertMonochromeData(BYTE* buffer, int bits, bool isSigned, int rows, int columns,
                                                      int usedBits) {
  if (buffer == nullptr || rows < 1 || columns < 1 || (bits != 8 && bits != 16)) return false;
  size_t n = static_cast<size_t>(rows) * static_cast<size_t>(columns);
  if (bits == 8) {
    // For bytes the complement is the mirror for both signs: unsigned 10 becomes 245, signed 0
    // becomes -1. Used bits are not looked at.
    for (size_t i = 0; i < n; ++i) buffer[i] = static_cast<BYTE>(~buffer[i]);
    return true;
  }
  // Unsigned values mirror within their used bits, so 12-bit data stays 12-bit;
  // signed values mirror around -0.5 (every value keeps within the type).
  uint16_t top = usedBits > 0 && usedBits < 16 && !isSigned ? static_cast<uint16_t>((1u << usedBits) - 1) : 0xFFFF;
  auto* p = reinterpret_cast<uint16_t*>(buffer);
  for (size_t i = 0; i < n; ++i) {
    uint16_t v;
    // The samples are copied out and back with memcpy, as the buffer is made of bytes and not of
    // uint16_t objects.
    std::memcpy(&v, p + i, 2);
    // With 12 used bits top is 4095, so 100 becomes 3995. A value above top is first cut to it and
    // gives 0; without that the subtraction would wrap around. Signed 5 becomes -6.
    v = isSigned ? static_cast<uint16_t>(~v) : static_cast<uint16_t>(top - std::min<uint16_t>(v, top));
    std::memcpy(p + i, &v, 2);
  }
  return true;
}

// Copies an image into one malloc'd buffer without row padding and describes it in `region`. The
// caller frees the buffer. With `invert`, grey images marked as inverted are mirrored on the way,
// so the raw data shows them as they should look. Colour keeps the channel order of the image;
// swapping is left to the caller.
bool CZekIVImageConverterEngine::ConvertIPDataToRawData(const CZekIPData* image, BYTE** out, int* outLength,
                                                        tagSZekIcRawRegion* region, CZekIVReturnMessage& msg, bool invert) {
  const char* kMethod = "ConvertIPDataToRawData";
  if (image == nullptr || !image->IsValid()) return Fail(msg, kMethod, "Input image is not valid");
  tagEZekIPImageType type = image->GetImageType();
  if (type == UnknownImageType) return Fail(msg, kMethod, "Input image is of unknown type");
  if (static_cast<int>(type) > 8) return Fail(msg, kMethod, "Unrecognized image type");
  if (out == nullptr || outLength == nullptr || region == nullptr) return false;
  int samples = SamplesOf(type), bytes = BytesOf(type);
  int rows = image->GetRows(), columns = image->GetColumns();
  // The row is computed in 64 bits so the limits below can be tested before anything is narrowed.
  // The row bytes are the tightest limit: a 16-bit image of 32767 columns has 65534 and passes,
  // one of 32768 has 65536 and is refused; colour ends at 21845 columns. The total has to fit the
  // int length.
  uint64_t rowBytes = static_cast<uint64_t>(columns) * samples * bytes;
  uint64_t total = rowBytes * static_cast<uint64_t>(rows);
  // The region's 16-bit fields must hold the geometry.
  if (rows > 65535 || columns > 65535 || rowBytes > 65535 || total > 0x7FFFFFFF)
    return Fail(msg, kMethod, "Image is too large for a raw region");
  auto* buffer = static_cast<BYTE*>(std::malloc(static_cast<size_t>(total)));
  if (buffer == nullptr) return Fail(msg, kMethod, "Failed to allocate buffer for raw image data");
  if (image->HasBitPlanes()) {
    // One sample per plane: plane after plane.
    uint64_t planeRow = static_cast<uint64_t>(columns) * bytes;
    for (int p = 0; p < image->GetPlanes(); ++p) {
      BYTE* const* rowData = image->GetRowData(p);
      // Plane p starts at p * rows * planeRow: with 100 rows of 200 bytes, plane 1 starts at byte
      // 20000. The planes fill the buffer exactly when their number equals the samples per pixel,
      // which is what `total` was computed from.
      for (int y = 0; y < rows; ++y) std::memcpy(buffer + (p * static_cast<uint64_t>(rows) + y) * planeRow, rowData[y], planeRow);
    }
  } else {
    BYTE* const* rowData = image->GetRowData(0);
    for (int y = 0; y < rows; ++y) std::memcpy(buffer + y * rowBytes, rowData[y], rowBytes);
  }
  // Inversion works on the copy, so the const image is untouched. Colour is passed over even if
  // the image is marked as inverted.
  if (invert && image->IsInverted() && samples == 1 &&
      !InvertMonochromeData(buffer, bytes * 8, type == SignedByteMonochrome || type == SignedWordMonochrome, rows, columns,
                            image->GetUsedBits())) {
    // The buffer has no owner object in this method, so a failure after the allocation must free
    // it by hand.
    std::free(buffer);
    return Fail(msg, kMethod, "Failed to invert monochrome pixel data");
  }
  // The possible values are 8, 16 and 24. Only 24 is colour, which is why a depth above 16 picks
  // the colour model that ConvertIPDataToJpegBlob tests for.
  int bpp = bytes * samples * 8;
  *region = {};
  region->m_nSize = 24;
  region->m_nBitsPerPixel = static_cast<uint8_t>(bpp);
  region->m_nColumns = static_cast<uint16_t>(columns);
  region->m_nRows = static_cast<uint16_t>(rows);
  region->m_nBytesPerRow = static_cast<uint16_t>(rowBytes);
  region->m_nColorModel = bpp > 16 ? 4 : 2;
  // The lowest bit of the flags is set, which ConvertRawDataToIPData reads as rows stored top
  // down, the order they were copied in.
  region->m_nFlags = 9;
  *out = buffer;
  *outLength = static_cast<int>(total);
  return true;
}

// The way back from raw data to an image, which the caller must delete. The region carries no
// sign, so samples are taken as unsigned, and 24-bit pixels are taken as blue first.
bool CZekIVImageConverterEngine::ConvertRawDataToIPData(const BYTE* raw, int length, const tagSZekIcRawRegion* region,
                                                        CZekIPData** out, CZekIVReturnMessage& msg) {
  const char* kMethod = "ConvertRawDataToIPData";
  if (raw == nullptr) return Fail(msg, kMethod, "Invalid null input raw data buffer");
  if (length <= 0) return Fail(msg, kMethod, "Invalid non-positive input raw data buffer size");
  if (region == nullptr || out == nullptr) return false;
  tagEZekIPImageType type;
  switch (region->m_nBitsPerPixel) {
    case 8: type = UnsignedByteMonochrome; break;
    case 16: type = UnsignedWordMonochrome; break;
    case 24: type = UnsignedByteColorBGR; break;
    default: return Fail(msg, kMethod, "Illegal bit count field in input raw region descriptor");
  }
  int rows = region->m_nRows, columns = region->m_nColumns;
  // A region's rows may be longer than their pixels but not shorter: 3 columns of 24 bits need 9
  // bytes, and a row length of 12 is accepted as padded. The length test uses the padded rows, as
  // these are what the copy steps over.
  uint64_t rowBytes = static_cast<uint64_t>(columns) * (region->m_nBitsPerPixel / 8);
  if (rows < 1 || columns < 1 || region->m_nBytesPerRow < rowBytes ||
      static_cast<uint64_t>(region->m_nBytesPerRow) * rows > static_cast<uint64_t>(length))
    return Fail(msg, kMethod, "Input raw data buffer is shorter than its region");
  auto image = std::make_unique<CZekIPData>(type, rows, columns, 1, tagSZekIPDataBuildInfo{}, true);
  if (!image->IsValid()) return Fail(msg, kMethod, "Failed to create new IP Data object");
  // Without the flag the rows are stored bottom up and are turned over: of 4 rows, image row 0 is
  // read from stored row 3. Only the pixel bytes of each row are copied, so padding is dropped.
  bool topDown = (region->m_nFlags & 1) != 0;
  BYTE* const* rowData = image->GetRowData(0);
  for (int y = 0; y < rows; ++y) {
    int src = topDown ? y : rows - 1 - y;
    std::memcpy(rowData[y], raw + static_cast<uint64_t>(src) * region->m_nBytesPerRow, rowBytes);
  }
  *out = image.release();
  return true;
}

namespace {

// The checks every raw-data step makes before it packs; false (reported) when
// one fails.
bool CheckRaw(const char* method, const BYTE* raw, int length, const tagSZekIcRawRegion* region, CZekIVReturnMessage& msg) {
  if (raw == nullptr) return Fail(msg, method, "Invalid null input raw data buffer");
  if (length <= 0) return Fail(msg, method, "Invalid non-positive input raw data buffer length");
  // A missing region is refused without a message, unlike a bad buffer or length.
  if (region == nullptr) return false;
  if (static_cast<uint64_t>(region->m_nBytesPerRow) * region->m_nRows > static_cast<uint64_t>(length))
    return Fail(msg, method, "Input raw data buffer is shorter than its region");
  return true;
}

// The common end of the raw-to-JPEG methods; `method` is the name under which failures are
// reported.
bool PackRaw(const char* method, const BYTE* raw, int length, const tagSZekIcRawRegion* region, int quality, char** out,
             int* outLength, CZekIVReturnMessage& msg) {
  if (!CheckRaw(method, raw, length, region, msg) || out == nullptr || outLength == nullptr) return false;
  // Raw data has no image to ask for its sample interpretation, so it is packed as unsigned with
  // all 16 bits in use.
  if (!Pack(raw, length, *region, quality, 16, false, out, outLength)) return Fail(msg, method, "Failed to JPEG compress raw data");
  return true;
}

}  // namespace

// Serves both kinds of JPEG: a quality below 1 gives lossless, as Pack decides.
bool CZekIVImageConverterEngine::ConvertRawDataToJpegBlob(const BYTE* raw, int length, const tagSZekIcRawRegion* region, int quality,
                                                          char** out, int* outLength, CZekIVReturnMessage& msg) {
  return PackRaw("ConvertRawDataToJpegBlob", raw, length, region, quality, out, outLength, msg);
}

bool CZekIVImageConverterEngine::ConvertRawDataToLosslessJpegBlob(const BYTE* raw, int length, const tagSZekIcRawRegion* region,
                                                                  char** out, int* outLength, CZekIVReturnMessage& msg) {
  return PackRaw("ConvertRawDataToLosslessJpegBlob", raw, length, region, 0, out, outLength, msg);
}

bool CZekIVImageConverterEngine::ConvertRawDataToLossyJpegBlob(const BYTE* raw, int length, const tagSZekIcRawRegion* region,
                                                               int quality, char** out, int* outLength, CZekIVReturnMessage& msg) {
  const char* kMethod = "ConvertRawDataToLossyJpegBlob";
  // Without this check a quality of 0 would quietly come out as lossless JPEG. It is skipped for a
  // null or empty buffer, so that CheckRaw reports that as the reason instead.
  if (raw != nullptr && length > 0 && quality <= 0) return Fail(msg, kMethod, "Invalid non-positive input quality factor");
  return PackRaw(kMethod, raw, length, region, quality, out, outLength, msg);
}

// Exchanges the first and third byte of each 3-byte pixel in place, so a second call undoes the
// first. Rows must have no padding, or the triples drift out of step.
bool CZekIVImageConverterEngine::SwapRBChannels(BYTE* buffer, int length) {
  if (buffer == nullptr) return FailSink("SwapRBChannels", "Invalid null input buffer");
  if (length <= 0) return FailSink("SwapRBChannels", "Invalid non-positive buffer length");
  // A tail of one or two bytes is left alone: with 7 bytes the pixels at 0 and 3 are swapped and
  // byte 6 stays.
  for (int i = 0; i + 2 < length; i += 3) std::swap(buffer[i], buffer[i + 2]);
  return true;
}

// Copies the image to raw data, brings its colours into the raw order and packs it. Inversion is
// asked for, so an inverted grey image comes out as it should look.
bool CZekIVImageConverterEngine::ConvertIPDataToJpegBlob(const CZekIPData* image, int quality, char** out, int* outLength,
                                                         CZekIVReturnMessage& msg) {
  const char* kMethod = "ConvertIPDataToJpegBlob";
  BYTE* raw = nullptr;
  int rawLength = 0;
  tagSZekIcRawRegion region{};
  if (!ConvertIPDataToRawData(image, &raw, &rawLength, &region, msg, true))
    return Fail(msg, kMethod, "Failed to convert IP data to raw data");
  // `raw` is still used below, but `keep` owns it from here and frees it on all returns.
  std::unique_ptr<BYTE, FreeDeleter> keep(raw);
  // Raw colour regions are blue first; our images keep red first.
  tagEZekIPImageType type = image->GetImageType();
  // Only interleaved red-first colour is swapped; plane after plane, the bytes in threes are not
  // pixels. A failed swap is noted in the error sink and the image is still packed.
  if (region.m_nColorModel == 4 && !image->HasBitPlanes() && RedFirst(type) && !SwapRBChannels(raw, rawLength))
    FailSink(kMethod, "Failed to swap color channels in thumbnail data");
  // The used bits and the sign come from the image, as the region cannot carry them. Signed is
  // passed on for grey types alone.
  if (static_cast<uint64_t>(region.m_nBytesPerRow) * region.m_nRows > static_cast<uint64_t>(rawLength) ||
      !Pack(raw, rawLength, region, quality, image->GetUsedBits(), SignedType(type) && SamplesOf(type) == 1, out, outLength))
    return Fail(msg, kMethod, "Failed to convert raw data to JPEG BLOB");
  return true;
}

// The quality depends on the ratio alone; the blob is merely required to be present.
bool CZekIVImageConverterEngine::GetQualityFactor(const char* blob, int length, int ratio, int& quality) {
  if (blob == nullptr || length <= 0) return false;
  quality = ZekDSQualityForRatio(ratio);
  return true;
}

// Decodes to an image, packs it, and then adds the rescale items if the pixels are not the
// modality values. Quality 0 or less gives lossless JPEG.
bool CZekIVImageConverterEngine::ConvertDicomBlobToJpegBlob(const char* blob, int length, int quality,
                                                            const CZekIVImageConverterOptions& options, char** out,
                                                            int* outLength, CZekIVReturnMessage& msg) {
  const char* kMethod = "ConvertDicomBlobToJpegBlob";
  if (blob == nullptr) return Fail(msg, kMethod, "Invalid null input DICOM buffer pointer");
  if (length <= 0) return Fail(msg, kMethod, "Invalid non-positive input DICOM buffer size");
  CZekIPData* decoded = nullptr;
  if (!ConvertDicomBlobToIPData(blob, length, options, &decoded, msg))
    return Fail(msg, kMethod, "Failed to convert DICOM buffer to internal IP representation");
  std::unique_ptr<CZekIPData> image(decoded);
  if (!ConvertIPDataToJpegBlob(image.get(), quality, out, outLength, msg))
    return Fail(msg, kMethod, "Failed to convert internal IP data representation to JPEG buffer");
  // An image whose values are not the object's modality values (mapped onto
  // 16 bits, or stored values kept under a fractional rescale) says how to get
  // them: value = pixel x rescaleslope + rescaleintercept. The window items
  // stay among the pixels' values, where they drive the picture.
  WCHAR units[CZekIPData::UNITS_NAME_LENGTH];
  double slope = 1, offset = 0;
  // The items are added when at least one of the two changes a value. With slope 0.5 and intercept
  // -10 a pixel of 100 stands for 40; with 1 and 0 the pixels already are the values and nothing
  // is added.
  if (image->GetUnits(units, slope, offset) && (slope != 1 || offset != 0)) {
    msg.AddMessage("rescaleslope", FormatExactDouble(slope));
    msg.AddMessage("rescaleintercept", FormatExactDouble(offset));
  }
  return true;
}

bool CZekIVImageConverterEngine::ConvertDicomBlobToLosslessJpegBlob(const char* blob, int length,
                                                                    const CZekIVImageConverterOptions& options, char** out,
                                                                    int* outLength, CZekIVReturnMessage& msg) {
  // The quality of 0 is what selects the lossless packer further down.
  return ConvertDicomBlobToJpegBlob(blob, length, 0, options, out, outLength, msg);
}

bool CZekIVImageConverterEngine::ConvertDicomBlobToLossyJpegBlob(const char* blob, int length,
                                                                 const CZekIVImageConverterOptions& options, char** out,
                                                                 int* outLength, CZekIVReturnMessage& msg) {
  // A ratio that was not given, or is not positive, becomes 10 before it is turned into a quality.
  int ratio = options.GetCompressionRatio() > 0 ? options.GetCompressionRatio() : 10;
  int quality = 0;
  if (!GetQualityFactor(blob, length, ratio, quality))
    return Fail(msg, "ConvertDicomBlobToLossyJpegBlob", "Failed to obtain quality factor from DICOM image");
  return ConvertDicomBlobToJpegBlob(blob, length, quality, options, out, outLength, msg);
}

// Describes the pixels to the thumbnail maker and returns what it makes. To save a copy it reads
// the image's own memory where the layout allows; otherwise it goes through a raw copy that is
// inverted or swapped as needed.
bool CZekIVImageConverterEngine::ConvertIPDataToThumbnailBlob(const CZekIPData* image, int rows, int columns, bool useOptimized,
                                                              char** out, int* outLength, CZekIVReturnMessage& msg) {
  const char* kMethod = "ConvertIPDataToThumbnailBlob";
  // A null or invalid image is not refused here. It fails the test for reading in place and so
  // reaches ConvertIPDataToRawData, which reports it.
  const bool valid = image != nullptr && image->IsValid();
  const tagEZekIPImageType type = valid ? image->GetImageType() : UnknownImageType;
  const int samples = SamplesOf(type);
  const bool swap = samples == 3 && !image->HasBitPlanes() && RedFirst(type);
  // A thumbnail looks like the image: an inverted grey image (MONOCHROME1) is
  // inverted on the way, as its JPEG is.
  const bool invert = valid && samples == 1 && image->IsInverted();
  // The thumbnail maker reads the pixels as raw data. A grey image (or colour
  // already in the raw order) kept in one unpadded plane is read in place;
  // any other image is copied out first.
  const BYTE* pixels = nullptr;
  // Owns the raw copy when there is one. It is declared out here because `pixels` points into it
  // until the thumbnail is made.
  std::unique_ptr<BYTE, FreeDeleter> keep;
  tagSZekIcRawRegion region{};
  // Each condition guards the in-place read: a swap or an inversion would have to change the const
  // image, and several planes, blocks or extra columns would break the single unpadded run of
  // pixels that the maker expects.
  if (valid && type >= 1 && type <= 8 && !swap && !invert && image->GetPlanes() == 1 && !image->HasBlocks() && image->GetExtColumns() == 0 &&
      image->GetPlaneData(0) != nullptr) {
    pixels = image->GetPlaneData(0);
    // This is the one region field the code below reads, so the others stay zero on this path.
    region.m_nBitsPerPixel = static_cast<uint8_t>(BytesOf(type) * samples * 8);
  } else {
    BYTE* raw = nullptr;
    int rawLength = 0;
    if (!ConvertIPDataToRawData(image, &raw, &rawLength, &region, msg, invert))
      return Fail(msg, kMethod, "Failed to convert IP data to raw data");
    keep.reset(raw);
    // As for JPEG, a failed swap goes to the error sink and the thumbnail is still made.
    if (swap && !SwapRBChannels(raw, rawLength)) FailSink(kMethod, "Failed to swap color channels in thumbnail data");
    pixels = raw;
  }
  if (type < 1 || type > 8) return Fail(msg, kMethod, "Unrecognized image type");
  // The order of the values matters, as they are not named. For a 12-bit grey image kept in 16
  // bits the fourth to sixth are 12, 16 and 11, the last being the top used bit counted from 0.
  // Colour is given as 8 bits per sample, not 24 per pixel. The seventh is 0 for plane after plane
  // and 1 for interleaved samples.
  tagSZekIPThumbnailParams params{image->GetColumns(),
                                  image->GetRows(),
                                  samples,
                                  image->GetUsedBits(),
                                  samples == 1 ? region.m_nBitsPerPixel : 8,
                                  image->GetUsedBits() - 1,
                                  image->HasBitPlanes() ? 0 : 1,
                                  SignedType(type) ? 1 : 0};
  // Columns come before rows here, the reverse of this method's own parameters.
  tagSZekIPThumbnailOptions options{columns, rows, useOptimized ? 1 : 0};
  // One call makes and returns the thumbnail (no separate size query).
  uint8_t* thumb = nullptr;
  int size = 0;
  int rc = ZekIPGenerateThumbnail(&params, pixels, &options, &thumb, &size);
  // Input the maker rejects and a failure while it works are reported with different messages.
  if (rc == kZekIPThumbnailBadInput) return Fail(msg, kMethod, "Failed to obtain thumbnail BLOB size");
  if (rc != kZekIPThumbnailOk) return Fail(msg, kMethod, "Failed to generate thumbnail BLOB");
  *out = reinterpret_cast<char*>(thumb);
  *outLength = size;
  return true;
}

bool CZekIVImageConverterEngine::ConvertDicomFileToThumbnailBlob(const char* file, int rows, int columns, bool useOptimized,
                                                                 char** out, int* outLength, CZekIVReturnMessage& msg) {
  // Frame 0 stands for not given, which the overload below takes as the first frame.
  return ConvertDicomFileToThumbnailBlob(file, rows, columns, useOptimized, 0, out, outLength, msg);
}

// Reads the attributes, picks the frame and builds its presentation. If that holds a stored
// thumbnail, it is decoded and returned; otherwise the pixel data is loaded from the file,
// normalized, preprocessed and scaled to the asked size.
bool CZekIVImageConverterEngine::ConvertDicomFileToThumbnailBlob(const char* file, int rows, int columns, bool useOptimized,
                                                                 int frame, char** out, int* outLength, CZekIVReturnMessage& msg) {
  const char* kMethod = "ConvertDicomFileToThumbnailBlob";
  CZekDSAttributeCollection* a = nullptr;
  if (!CZekDSAttributeGenerator::GenerateDicomAttributeCollection(file, &a, true, nullptr))
    return FailMsg(msg, "DICOM Converter failed to create DICOM attribute collection from input filename");
  std::unique_ptr<CZekDSAttributeCollection> attributes(a);
  // The frame as the other outputs take it: from 1, the first when not given.
  Sint32 frames = 1;
  // A missing, unreadable or non-positive number of frames counts as one. It is read before the
  // attributes are moved from below.
  if (attributes->GetDataset()->findAndGetSint32(DCM_NumberOfFrames, frames).bad() || frames < 1) frames = 1;
  // Turns the frame number, counted from 1, into an index from 0: frame 3 becomes 2, while 0 and
  // negative numbers become 0. In an object of 2 frames index 2 is refused, not replaced by the
  // last frame.
  const int index = frame < 1 ? 0 : frame - 1;
  if (index >= frames) {
    FailSink(kMethod, "Frame number " + std::to_string(frame) + " is beyond the object's " + std::to_string(frames) + " frames");
    return Fail(msg, kMethod, "Failed to generate normalized image");
  }
  // The frame's collection takes the attributes over: a copy would hold them twice.
  if (attributes->IsMultiFrame()) attributes = std::make_unique<CZekDSAttributeCollection>(std::move(*attributes), index);
  CZekIPPCollection* p = nullptr;
  if (!CZekIPPOrigPresGenerator().GenerateOriginalPresentation(attributes.get(), &p))
    return Fail(msg, kMethod, "Failed to create the original presentation collection");
  std::unique_ptr<CZekIPPCollection> presentation(p);
  std::unique_ptr<CZekIPData> image;
  std::string why;
  // Looks for a stored thumbnail before any pixel data is loaded, so the costly path below is
  // taken only without one.
  for (int i = 0; i < presentation->GetNumberOfElements(); ++i) {
    if (presentation->GetElementAt(i)->GetType() != EZekIPPTypeThumbnailInfo) continue;
    if (presentation->GetElementAt(i)->GetElement(0, false) == nullptr)
      return Fail(msg, kMethod, "Thumbnail info element does not contain DICOM buffer subelement");
    // The stored thumbnail, at its own size whatever was asked.
    CZekIPData* icon = nullptr;
    // `why` goes to the error sink when the decoder gave a reason; the caller's message stays the
    // general one.
    if (!ZekDSDecodeIcon(*attributes, &icon, why)) {
      if (!why.empty()) FailSink(kMethod, why);
      return Fail(msg, kMethod, "Failed to generate normalized image");
    }
    image.reset(icon);
    // Passing the icon's own rows and columns as the asked size means the maker is not asked to
    // scale it.
    return ConvertIPDataToThumbnailBlob(image.get(), image->GetRows(), image->GetColumns(), useOptimized, out, outLength, msg);
  }
  // So far the file has given attributes only. The presentation names the buffers it needs, and
  // these are now filled from the same file.
  CZekIPPCollection* buffers = nullptr;
  if (!CZekDSAttributeGenerator::GetLoadableDataBuffers(presentation.get(), &buffers) || !ReadBufferDataFromFile(file, buffers))
    return Fail(msg, kMethod, "Failed to obtain loadable buffer data from DICOM buffer");
  // Covers the return on a failed normalization, when the loaded buffers would otherwise stay with
  // the presentation.
  DiscardOnExit discard{presentation.get()};
  if (!NormalizeLoadedImage(presentation.get(), attributes.get(), image, msg, kMethod)) return false;
  // The guard is disarmed first, so the buffers are discarded once, by the call below, whose
  // failure can be reported. Preprocessing then works on the normalized image without the loaded
  // data being held beside it.
  discard.presentation = nullptr;
  if (!CZekDSAttributeGenerator::DiscardLoadableDataBuffers(presentation.get()))
    return Fail(msg, kMethod, "Failed to discard loadable data buffers");
  if (!PreprocessNormalizedImage(presentation.get(), attributes.get(), image, msg, kMethod)) return false;
  // The thumbnail step has put its reason into `msg` already, so this adds to the error sink
  // alone.
  if (!ConvertIPDataToThumbnailBlob(image.get(), rows, columns, useOptimized, out, outLength, msg))
    return FailSink(kMethod, "Failed to convert IP data to thumbnail BLOB");
  return true;
}

// Expands a wavelet blob into a raw buffer that the caller must free, with `region` describing it.
bool CZekIVImageConverterEngine::ConvertWaveletBlobToRawData(const char* blob, int length, BYTE** raw, int* rawLength,
                                                             tagSZekIcRawRegion* region, CZekIVReturnMessage& msg) {
  const char* kMethod = "ConvertWaveletBlobToRawData";
  if (blob == nullptr) return Fail(msg, kMethod, "Invalid null input wavelet buffer pointer");
  if (length <= 0) return Fail(msg, kMethod, "Invalid input wavelet buffer size");
  CZekIcWaveletExpand expand;
  // The channel order has to match what the next steps take as raw colour, which is blue first.
  expand.SetSwapRB(true);
  // Null outputs are tested before Expand in the same condition, so the decoder never sees them;
  // they are reported as a failed decompression.
  if (raw == nullptr || rawLength == nullptr || region == nullptr ||
      expand.Expand(reinterpret_cast<const uint8_t*>(blob), length, raw, rawLength, region) != 0)
    return Fail(msg, kMethod, "Failed to decompress input compressed wavelet buffer");
  return true;
}

// Goes from wavelet to JPEG over raw data without building an image, which keeps the size as it
// is. Quality 0 gives lossless JPEG.
bool CZekIVImageConverterEngine::ConvertWaveletBlobToJpegBlob(const char* blob, int length, int quality, char** out,
                                                              int* outLength, CZekIVReturnMessage& msg) {
  const char* kMethod = "ConvertWaveletBlobToJpegBlob";
  BYTE* raw = nullptr;
  int rawLength = 0;
  tagSZekIcRawRegion region{};
  if (!ConvertWaveletBlobToRawData(blob, length, &raw, &rawLength, &region, msg))
    return Fail(msg, kMethod, "Failed to convert wavelet BLOB to raw data buffer");
  std::unique_ptr<BYTE, FreeDeleter> keep(raw);
  if (!ConvertRawDataToJpegBlob(raw, rawLength, &region, quality, out, outLength, msg))
    return Fail(msg, kMethod, "Failed to convert decompressed wavelet data to JPEG BLOB");
  return true;
}

// Unlike the overload without options, this one resizes, and for that the raw data has to become
// an image and then raw data again. Each form is dropped once the next exists, so large images are
// not held more often than needed.
bool CZekIVImageConverterEngine::ConvertWaveletBlobToJpegBlob(const char* blob, int length, int quality,
                                                              const CZekIVImageConverterOptions& options, char** out,
                                                              int* outLength, CZekIVReturnMessage& msg) {
  const char* kMethod = "ConvertWaveletBlobToJpegBlob";
  BYTE* raw = nullptr;
  int rawLength = 0;
  tagSZekIcRawRegion region{};
  if (!ConvertWaveletBlobToRawData(blob, length, &raw, &rawLength, &region, msg))
    return Fail(msg, kMethod, "Failed to convert wavelet BLOB to raw data buffer");
  std::unique_ptr<BYTE, FreeDeleter> keep(raw);
  CZekIPData* decoded = nullptr;
  if (!ConvertRawDataToIPData(raw, rawLength, &region, &decoded, msg))
    return Fail(msg, kMethod, "Failed to convert raw data representation to IP data representation");
  std::unique_ptr<CZekIPData> image(decoded);
  // The image has its own copy of the pixels, so the expanded buffer can go before the resize
  // allocates. `raw` dangles from here until it is filled again below.
  keep.reset();
  CZekIPData* resized = nullptr;
  // Only the rows of the options are used; the columns they may carry play no part.
  if (!RowResize(image.get(), options.GetOutputRows(), &resized, msg)) return Fail(msg, kMethod, "Failed to resize IP image");
  // This deletes the image that was resized, so RowResize has to hand back an object of its own
  // and not its input.
  image.reset(resized);
  if (!ConvertIPDataToRawData(image.get(), &raw, &rawLength, &region, msg, true))
    return Fail(msg, kMethod, "Failed to convert resized IP representation to raw representation");
  // `keep` was emptied above, so it takes the new buffer without freeing anything. If the
  // conversion before this line fails, it is still empty and the old buffer is not freed twice.
  keep.reset(raw);
  image.reset();
  if (!ConvertRawDataToJpegBlob(raw, rawLength, &region, quality, out, outLength, msg))
    return Fail(msg, kMethod, "Failed to convert decompressed wavelet data to JPEG BLOB");
  return true;
}

// Makes a square request: `size` serves as both rows and columns, and the int before it has no
// effect.
bool CZekIVImageConverterEngine::ConvertDicomFileToThumbnailBlobOld(const char* file, int /*ignored*/, int size, bool useOptimized,
                                                                    char** out, int* outLength, CZekIVReturnMessage& msg) {
  if (!ConvertDicomFileToThumbnailBlob(file, size, size, useOptimized, out, outLength, msg))
    return FailSink("ConvertDicomFileToThumbnailBlobOld", "Failed to converte dicom file to thumbnail blob");
  return true;
}

bool CZekIVImageConverterEngine::ConvertRawDataToWaveletBlob(const BYTE* raw, int length, const tagSZekIcRawRegion* region,
                                                             int ratio, char** out, int* outLength, CZekIVReturnMessage& msg) {
  const char* kMethod = "ConvertRawDataToWaveletBlob";
  // A ratio of 1 is refused too, so the smallest accepted is 2. As with lossy JPEG, a null or
  // empty buffer skips this test and is reported by CheckRaw.
  if (raw != nullptr && length > 0 && ratio <= 1) return Fail(msg, kMethod, "Invalid input compression ratio");
  if (!CheckRaw(kMethod, raw, length, region, msg)) return false;
  CZekIcWaveletPack pack;
  pack.SetCompressionRatio(ratio);
  uint8_t* o = nullptr;
  // Null outputs end in the same message as a failed compression, and the packer is not called for
  // them.
  if (out == nullptr || outLength == nullptr || pack.Pack(raw, length, *region, &o, outLength) != 0)
    return Fail(msg, kMethod, "Failed to Wavelet compress raw data");
  *out = reinterpret_cast<char*>(o);
  return true;
}
