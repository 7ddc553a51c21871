// Steps that look at whole blobs: detection, frame extraction, recompression,
// wrapping a lossy JPEG stream, and the decoding chain.
#include <cmath>
#include <cstring>
#include <memory>

#include <Imrisk/ZekIVImageConverterEngine.h>
#include <Kettridge/ZekDSDicomConverter.h>
#include <Kettridge/ZekDSAttributes.h>
#include <Merrowin/ZekIPLutRangeConverter.h>
#include <Pegasus/PegasusQuery.h>
#include <Vesketh/ZekIPNormalizer.h>
#include <Vesketh/ZekIPPreprocessor.h>
#include <Wraxen/ZekIPPOrigPresGenerator.h>

#include "DecodingChain.h"
#include "Recompress.h"
#include "Report.h"

using namespace zek::imrisk;
namespace pg = zek::pegasus;

namespace {

// A DICOM file opens with a 128-byte preamble followed by the four letters "DICM", so 132 bytes
// are the least that can be tested. The length test comes first and keeps short or negative
// lengths from being read past; the callers rule out a null blob beforehand.
bool IsDicom(const char* blob, int length) { return length >= 132 && std::memcmp(blob + 128, "DICM", 4) == 0; }

// One request to the Pegasus query and its answer, in the same byte block: the constructor writes
// the request fields, PegasusQuery is then run on `block`, and Has and Read take the results out.
// The block holds bare pointers to the blob, so the blob must outlive the query.
struct Query {
  uint8_t block[pg::kQueryBlockSize] = {};
  // Fields are copied in with memcpy because the block is a plain byte array addressed by offsets,
  // which need not suit the alignment of a pointer or an integer.
  Query(const char* blob, int length, uint32_t request) {
    uint32_t size = pg::kQueryBlockSize;
    std::memcpy(block + pg::kOffSize, &size, 4);
    block[8] = 20;
    block[9] = 0;
    // One past the last byte; a length of 0 makes start and end equal. The callers turn a negative
    // length into 0 so that the end cannot lie before the start.
    const char* end = blob + length;
    std::memcpy(block + pg::kOffStart, &blob, sizeof blob);
    std::memcpy(block + pg::kOffEnd, &end, sizeof end);
    std::memcpy(block + pg::kOffRequest, &request, 4);
  }
  // Copies a result field out of the block. T sets how many bytes are taken, so it must match the
  // field's width: 32 bits for width, height and transform, 16 for the bits per pixel. Test the
  // field's flag with Has first where the query was asked for it.
  template <class T>
  T Read(size_t offset) const {
    T v;
    std::memcpy(&v, block + offset, sizeof v);
    return v;
  }
  // Looks at a single byte of the result mask, so a flag tested here must lie in the low eight
  // bits.
  bool Has(uint32_t flag) const { return (block[pg::kOffResult] & flag) != 0; }
};

// BadTransform is kept apart from an unknown code: it means a JPEG 2000 stream whose transform
// value is neither 0 nor 1, which the callers report as a failure.
enum class Mapped { Ok, BadTransform };

// Turns the four-character compression code of an answered query into a blob type. A code that is
// not listed still returns Ok, with the type left at eZekIVBlobTypeUnknown, so callers that care
// must look at the type and not just at the result.
Mapped MapCompression(const Query& q, tagEZekIVBlobType& type) {
  char code[5] = {};
  std::memcpy(code, q.block + pg::kOffCompression, 4);
  // The length of 4 is given explicitly so that trailing blanks count: "J2K " matches with its
  // blank, and a code with a zero byte in it is not cut short.
  std::string c(code, 4);
  type = eZekIVBlobTypeUnknown;
  if (c == "JPEG" || c == "JPGE" || c == "PC2E" || c == "PC2J" || c == "PICJ") type = eZekIVBlobTypeLossyJpeg;
  else if (c == "WAVE" || c == "WAVP") type = eZekIVBlobTypeWavelet;
  else if (c == "LJPG" || c == "JPGL") type = eZekIVBlobTypeLosslessJpeg;
  else if (c == "J2K ") {
    // JPEG 2000 uses one code for both kinds, so the wavelet transform decides: 1 is the
    // reversible transform and gives lossless, 0 the irreversible one and gives lossy.
    uint32_t t = q.Read<uint32_t>(pg::kOffTransform);
    if (t == 1) type = eZekIVBlobTypeLosslessJ2K;
    else if (t == 0) type = eZekIVBlobTypeLossyJ2K;
    else return Mapped::BadTransform;
  }
  return Mapped::Ok;
}

const char kBadTransform[] =
    "Cannot obtain JPEG 2000 wavelet transform type to distinguish between lossy and lossless JPEG 2000 compression types";

}  // namespace

// Tells a blob's type in two stages: the DICOM signature is tested first, and what lacks it goes
// to the Pegasus query. A DICOM blob is reported as eZekIVBlobTypeDicom whatever compression its
// pixels use. Failures go to both the sink and the explanation.
bool CZekIVImageConverterEngine::GetBlobType(const char* blob, int length, tagEZekIVBlobType& type, CZekIVReturnMessage& msg) {
  if (blob == nullptr) return Fail(msg, "GetBlobType", "Invalid null input Blob pointer");
  if (IsDicom(blob, length)) {
    type = eZekIVBlobTypeDicom;
    return true;
  }
  Query q(blob, length < 0 ? 0 : length, pg::kAskCompression);
  if (PegasusQuery(q.block) == 0)
    return Fail(msg, "GetBlobType", "Pegasus library query failed to obtain BLOB type for non-DICOM BLOB");
  // A query can succeed without finding a field, so its result flag is tested before the field is
  // read.
  if (!q.Has(pg::kAskCompression))
    return Fail(msg, "GetBlobType", "Pegasus library query succeeded but failed to obtain compression type");
  if (MapCompression(q, type) != Mapped::Ok) return Fail(msg, "GetBlobType", kBadTransform);
  return true;
}

// Detects the type as GetBlobType does and adds size and colour. `info` is assigned in one go at
// the end of either branch, so a failed call leaves it as the caller had it.
bool CZekIVImageConverterEngine::GetBlobInfo(const char* blob, int length, tagSZekIVBlobInfo& info, CZekIVReturnMessage& msg) {
  if (blob == nullptr) return Fail(msg, "GetBlobInfo", "Invalid null input Blob pointer");
  if (IsDicom(blob, length)) {
    int rows = 0, columns = 0;
    bool colour = false;
    // Locals take the answer here, so that a failure after a partial result does not reach `info`.
    if (!CZekDSDicomConverterC::GetDicomBlobInfo(reinterpret_cast<const uint8_t*>(blob), length, rows, columns, colour))
      return Fail(msg, "GetBlobInfo", "Failed to get BLOB information from DICOM BLOB");
    info = {eZekIVBlobTypeDicom, rows, columns, colour};
    return true;
  }
  // The four fields are asked for together, so one query serves them; each has its own flag,
  // tested below with its own message.
  Query q(blob, length < 0 ? 0 : length, pg::kAskCompression | pg::kAskWidth | pg::kAskHeight | pg::kAskBitDepth);
  if (PegasusQuery(q.block) == 0)
    return Fail(msg, "GetBlobInfo", "Pegasus library query failed to obtain BLOB type of non-DICOM BLOB");
  if (!q.Has(pg::kAskCompression))
    return Fail(msg, "GetBlobInfo", "Pegasus library query succeeded but failed to obtain compression type");
  tagEZekIVBlobType type;
  if (MapCompression(q, type) != Mapped::Ok) return Fail(msg, "GetBlobInfo", kBadTransform);
  if (!q.Has(pg::kAskWidth)) return Fail(msg, "GetBlobInfo", "Pegasus library query succeeded but failed to obtain image width");
  if (!q.Has(pg::kAskHeight))
    return Fail(msg, "GetBlobInfo", "Pegasus library query succeeded but failed to obtain image height");
  if (!q.Has(pg::kAskBitDepth))
    return Fail(msg, "GetBlobInfo", "Pegasus library query succeeded but failed to obtain the number of image planes");
  int32_t w = q.Read<int32_t>(pg::kOffWidth), h = q.Read<int32_t>(pg::kOffHeight);
  // |INT_MIN| does not exist; such a size is no image.
  if (w == INT32_MIN || h == INT32_MIN)
    return Fail(msg, "GetBlobInfo", "Pegasus library query succeeded but failed to obtain image width");
  // Negative sizes are taken by magnitude: a height of -512 is reported as 512 rows. More than 16
  // bits per pixel counts as colour, so 24 gives true while 8 and 16, the greyscale depths, give
  // false.
  info = {type, h < 0 ? -h : h, w < 0 ? -w : w, q.Read<uint16_t>(pg::kOffBitsPerPixel) > 16};
  return true;
}

// Hands the extraction to the DICOM converter and splits its failure report: the fixed text goes
// to the caller's explanation, the converter's detailed reason to the sink. `out` is set on
// success alone, so the caller must not free it after a failure unless it was null beforehand.
bool CZekIVImageConverterEngine::ConvertDicomBlobToSingleFrameDicomBlob(const char* blob, int length, int frame, char** out,
                                                                        int* outLength, int* outFrame, int* numFrames,
                                                                        bool* isCine, CZekIVReturnMessage& msg) {
  uint8_t* o = nullptr;
  std::string why;
  if (!CZekDSDicomConverterC::ConvertDicomBlobToSingleFrameDicomBlob(reinterpret_cast<const uint8_t*>(blob), length, frame, &o,
                                                                     outLength, outFrame, numFrames, isCine, &why)) {
    // FailMsg is called for its effect and its result dropped, because the detailed reason still
    // has to reach the sink before the return.
    FailMsg(msg, "DICOM Converter failed to convert DICOM BLOB to single frame DICOM BLOB");
    if (!why.empty()) FailSink("ConvertDicomBlobToSingleFrameDicomBlob", why);
    return false;
  }
  *out = reinterpret_cast<char*>(o);
  return true;
}

// The same extraction and the same split of messages as for a blob, with the converter reading the
// named file itself.
bool CZekIVImageConverterEngine::ConvertDicomFileToSingleFrameDicomBlob(const char* file, int frame, char** out, int* outLength,
                                                                        int* outFrame, int* numFrames, bool* isCine,
                                                                        CZekIVReturnMessage& msg) {
  uint8_t* o = nullptr;
  std::string why;
  if (!CZekDSDicomConverterC::ConvertDicomFileToSingleFrameDicomBlob(file, frame, &o, outLength, outFrame, numFrames, isCine,
                                                                     &why)) {
    FailMsg(msg, "DICOM Converter failed to convert DICOM file to single frame DICOM BLOB");
    if (!why.empty()) FailSink("ConvertDicomFileToSingleFrameDicomBlob", why);
    return false;
  }
  *out = reinterpret_cast<char*>(o);
  return true;
}

// Reads the blob into a DICOM object and leaves the recompression to RecompressDicomObject, which
// changes that object and not the caller's bytes. Null and non-positive input is refused before
// the import.
bool CZekIVImageConverterEngine::ConvertDicomBlobToDicomBlob(const char* blob, int length,
                                                             const CZekIVImageConverterOptions& options, char** out,
                                                             int* outLength, CZekIVReturnMessage& msg) {
  const char* kMethod = "ConvertDicomBlobToDicomBlob";
  if (blob == nullptr) return Fail(msg, kMethod, "Invalid null input DICOM buffer pointer");
  if (length <= 0) return Fail(msg, kMethod, "Invalid non-positive input DICOM buffer size");
  ZekDSMetaInfo* meta = nullptr;
  ZekDSDicomObject* object = nullptr;
  if (!CZekDSDicomConverterC::ImportDicomObjectFromStream(reinterpret_cast<const uint8_t*>(blob), length, &meta, &object))
    return Fail(msg, kMethod, "Failed to convert input DICOM BLOB to DICOM object");
  // Made once the import has succeeded, so meta info and object are closed when the method
  // returns, whether the recompression worked or not. The export inside it still needs both.
  struct Closer {
    ZekDSMetaInfo* m;
    ZekDSDicomObject* o;
    ~Closer() {
      diobj_close_meta_info(m);
      diobj_close_dcm_object(o);
    }
  } closer{meta, object};
  return RecompressDicomObject(meta, object, options, out, outLength, msg);
}

namespace zek::imrisk {

// Works in four steps: choose a compression method for the output format, decide for lossy methods
// whether the image has already lost enough, change the compression in place, and export to a new
// stream. The caller keeps ownership of `meta` and `object` and closes them. Messages carry the
// public method's name, since this is its second half.
bool RecompressDicomObject(ZekDSMetaInfo* meta, ZekDSDicomObject* object, const CZekIVImageConverterOptions& options, char** out,
                           int* outLength, CZekIVReturnMessage& msg) {
  const char* kMethod = "ConvertDicomBlobToDicomBlob";
  int code = 0;
  bool lossy = false;
  // `lossy` is set beside the code for the methods that lose data; the lossless ones and RLE skip
  // the check of earlier loss below. A format outside 8 to 13 ends in the default case.
  switch (options.GetOutputFormat()) {
    case eZekIVBlobTypeDicomLosslessJpeg: code = eZekDSMethodJpegLossless; break;
    case eZekIVBlobTypeDicomLossyJpeg: {
      ZekDSImageInfo info{};
      if (dif_get_image_info(object, &info) != 0) return Fail(msg, kMethod, "Failed to get DICOM image info");
      // Lossy JPEG takes samples of 8 or 12 bits, so deeper images go to JPEG 2000 although JPEG
      // was asked for: 12 stored bits stay with JPEG, 16 do not.
      code = info.nBitsStored > 12 ? eZekDSMethodJ2KLossyHigh : eZekDSMethodJpegLossy;
      lossy = true;
      break;
    }
    case eZekIVBlobTypeDicomWavelet: code = eZekDSMethodJ2KLossyHigh; lossy = true; break;
    case eZekIVBlobTypeDicomLosslessJ2K: code = eZekDSMethodJ2KLossless; break;
    case eZekIVBlobTypeDicomLossyJ2K: code = eZekDSMethodJ2KLossy; lossy = true; break;
    case eZekIVBlobTypeDicomRle: code = eZekDSMethodRle; break;
    default: return Fail(msg, kMethod, "Invalid output format specified in options");
  }
  int ratio = options.GetCompressionRatio();
  // Options start with a ratio of -1, so a ratio that was not given becomes 10. Zero is not
  // replaced and goes on as 0.
  if (ratio < 0) ratio = 10;
  if (lossy) {
    bool wasLossy = false;
    int recorded = 0;
    // Not knowing the image's past is no reason to refuse: the sink is told and the compression
    // goes ahead as if there had been no earlier loss.
    if (!CZekDSDicomConverterC::IsEverLossyCompressed(object, wasLossy, recorded)) {
      FailSink(kMethod, "Failed to determine if image is ever lossy compressed");
    } else if (wasLossy) {
      // Compressing again would only add loss. With a recorded ratio of 15 and 10 asked, the call
      // ends here with a null output; with 10 recorded and 10 asked, or 8 recorded, it goes on.
      // Callers must therefore test `out` for null even after success.
      if (ratio < recorded) {
        *out = nullptr;
        *outLength = 0;
        return true;
      }
      // A failure here is noted on the sink but does not stop the conversion.
      if (!CZekDSDicomConverterC::UpdateLossyCompressionRatio(object, recorded))
        FailSink(kMethod, "Failed to update lossy compression ratio element");
    }
  }
  std::string why, warning;
  if (!CZekDSDicomConverterC::ChangeCompressionMethod(meta, object, code, ratio, &why, &warning)) {
    // Reports the converter's own reason first and the general text after it, so the explanation
    // gets both; the first result is dropped on purpose.
    if (!why.empty()) Fail(msg, kMethod, why);
    return Fail(msg, kMethod, "Failed to change compression method of DICOM object");
  }
  // The change succeeded, so the warning does not touch the result and does not appear in the
  // caller's explanation.
  if (!warning.empty()) SinkWarning(kMethod, warning);
  uint8_t* o = nullptr;
  if (!CZekDSDicomConverterC::ExportDicomObjectToStream(meta, object, &o, outLength))
    return Fail(msg, kMethod, "Failed to export DICOM object to DICOM BLOB");
  *out = reinterpret_cast<char*>(o);
  return true;
}

}  // namespace zek::imrisk

// Builds a DICOM object around the stream without decoding it: the frame header decides whether it
// can be wrapped and under which transfer syntax, then meta info, pixel module and the descriptive
// modules are filled in and the object is exported. The stream must be lossy JPEG of a kind DICOM
// has a syntax for, because the pixels go in as they are.
bool CZekIVImageConverterEngine::ConvertLossyJpegBlobToDicomBlob(const char* blob, int length, char** out, int* outLength,
                                                                 CZekIVReturnMessage& msg) {
  const char* kMethod = "ConvertLossyJpegBlobToDicomBlob";
  // Kept as made so far: CT Image Storage with modality "OT".
  static const char kSopClass[] = "1.2.840.10008.5.1.4.1.1.2";
  // The stream says what it is: baseline 8-bit, or extended 8- or 12-bit.
  // Anything else (progressive, lossless, other precisions) has no lossy
  // JPEG transfer syntax that describes it.
  ZekDSJpegFrameInfo frame{};
  if (blob == nullptr || length <= 0 || !ZekDSReadJpegFrameHeader(reinterpret_cast<const uint8_t*>(blob), length, frame))
    return Fail(msg, kMethod, "Input BLOB holds no JPEG frame header");
  // These are the four progressive frame markers, SOF2, SOF6, SOF10 and SOF14. They get their own
  // message ahead of the general test below, which would refuse them too.
  if (frame.nMarker == 0xC2 || frame.nMarker == 0xC6 || frame.nMarker == 0xCA || frame.nMarker == 0xCE)
    return Fail(msg, kMethod, "Progressive JPEG streams cannot be wrapped in a DICOM object");
  // Marker and precision are judged together: SOF0 is accepted with 8-bit samples, SOF1 with 8 or
  // 12.
  const bool baseline = frame.nMarker == 0xC0 && frame.nPrecision == 8;
  const bool extended = frame.nMarker == 0xC1 && (frame.nPrecision == 8 || frame.nPrecision == 12);
  // The SOF number in the message is the marker's distance from 0xC0, so a lossless stream with
  // marker 0xC3 is named SOF3.
  if (!baseline && !extended)
    return Fail(msg, kMethod,
                "JPEG stream with frame header SOF" + std::to_string(frame.nMarker - 0xC0) + " and " +
                    std::to_string(frame.nPrecision) + "-bit samples cannot be wrapped in a DICOM object");
  char sopInstance[256], seriesUID[256];
  if (!CZekDSDicomConverterC::GenerateSOPInstanceUID(sopInstance, sizeof sopInstance))
    return Fail(msg, kMethod, "Failed to generate SOP instance UID");
  // The series needs an identifier of its own, so the generator is run a second time instead of
  // reusing the instance's.
  if (!CZekDSDicomConverterC::GenerateSOPInstanceUID(seriesUID, sizeof seriesUID))
    return Fail(msg, kMethod, "Failed to generate series instance UID");
  // Kept in a named string because the record below holds just a pointer to its characters, which
  // must stay valid while InitializeMetaInfo reads them.
  std::string implementation = CZekDSDicomConverterC::GetOrganisationUIDRoot() + ".3";
  // The transfer syntax must agree with the frame header: the UID ending in .50 is JPEG Baseline,
  // the one ending in .51 JPEG Extended. A reader picks its decoder by this value.
  ZekDSMetaRecord record{implementation.c_str(), kSopClass, sopInstance, baseline ? "1.2.840.10008.1.2.4.50" : "1.2.840.10008.1.2.4.51"};
  ZekDSMetaInfo* meta = nullptr;
  ZekDSDicomObject* object = nullptr;
  if (!CZekDSDicomConverterC::InitializeMetaInfo(record, &meta)) return Fail(msg, kMethod, "Failed to initialize DICOM meta info");
  CZekDSDicomConverterC::InitializeDicomObject(&object);
  // From here on the returns, early or final, close both handles; the failed meta info above
  // returns before there is an object to close.
  struct Closer {
    ZekDSMetaInfo* m;
    ZekDSDicomObject* o;
    ~Closer() {
      diobj_close_meta_info(m);
      diobj_close_dcm_object(o);
    }
  } closer{meta, object};
  tagSZekIVBlobInfo info{};
  // Rows, columns and colour come from the Pegasus query, the sample depth from the frame header
  // read above. GetBlobInfo adds its own reason to the explanation, and the text here follows it.
  if (!GetBlobInfo(blob, length, info, msg))
    return Fail(msg, kMethod, "Failed to get BLOB info from input lossy JPEG compressed BLOB");
  const int bits = frame.nPrecision;
  // The depth fills three related fields: 12-bit samples give 16 bits allocated, 12 stored and
  // high bit 11; 8-bit samples give 8, 8 and 7. The record points at the caller's stream with its
  // full length, so `blob` must stay valid while the module is added.
  ZekDSPixelRecord pixels{info.m_nRows, info.m_nColumns, info.m_bColor ? 3 : 1, info.m_bColor ? 2 : 1, bits > 8 ? 16 : 8, bits, bits - 1,
                          {0, 0, 0}, reinterpret_cast<const uint8_t*>(blob), length, 1};
  if (!CZekDSDicomConverterC::AddImagePixelModule(object, pixels)) {
    // The Part reports this to the sink only; without pixels the object is
    // useless, so the step fails here rather than exporting an empty image.
    FailSink(kMethod, "Failed to add image pixel module to DICOM object");
    return FailMsg(msg, "Failed to add image pixel module to DICOM object");
  }
  // Class and instance must be the same as in the meta record, since DICOM requires the file
  // header and the data set to name the same object.
  if (!CZekDSDicomConverterC::AddSOPCommonModule(object, kSopClass, sopInstance))
    return Fail(msg, kMethod, "Failed to add SOP Common module to DICOM object");
  if (!CZekDSDicomConverterC::AddGeneralSeries(object, "OT", seriesUID, 1))
    return Fail(msg, kMethod, "Failed to add general series module to DICOM object");
  // The code takes no patient data from the JPEG stream, so fixed texts fill the module.
  if (!CZekDSDicomConverterC::AddPatientModule(object, "No Data", "No Data", "No Data", "U"))
    return Fail(msg, kMethod, "Failed to add patient module to DICOM object");
  if (!CZekDSDicomConverterC::AddGeneralImageModule(object, 1))
    return Fail(msg, kMethod, "Failed to add general image module to DICOM object");
  uint8_t* o = nullptr;
  if (!CZekDSDicomConverterC::ExportDicomObjectToStream(meta, object, &o, outLength))
    return FailSink(kMethod, "Failed to export DICOM object to stream");
  *out = reinterpret_cast<char*>(o);
  return true;
}

// ---- the decoding chain ----

namespace {

using Attributes = std::unique_ptr<CZekDSAttributeCollection>;
using Collection = std::unique_ptr<CZekIPPCollection>;

// A quarter of the ceiling: three copies of the output and the input fit under it.
constexpr uint64_t kZekIVMaxOutputImageBytes = kZekDSMaxImageBytes / 4;

// Shared by AddInitialZoomElement and BuildPipelineController, which both refuse a pair of sizes
// that zooms differently.
const char kInconsistentZoom[] = "Inconsistent zoom factors specified for rows and columns";
const char kNoRecord[] = "Failed to obtain pointer to DICOM data from presentation element";
const char kBadRange[] = "Presentation element's DICOM data contains an invalid data size or offset";
const char kNoUpdate[] = "Failed to update current presentation element's loadable buffer from DICOM data";

// Each loadable buffer's record, checked; `load` gives its bytes.
template <class Load>
bool LoadBuffers(CZekIPPCollection* buffers, const char* method, Load load) {
  // A null collection is an error, while an empty one succeeds with nothing to load.
  if (buffers == nullptr) return FailSink(method, kNoRecord);
  for (int i = 0; i < buffers->GetNumberOfElements(); ++i) {
    CZekIPPElement* element = buffers->GetElementAt(i);
    const auto* record = ZekIPPRecord<tagSZekIPPLoadableBuffer>(element);
    if (record == nullptr) return FailSink(method, kNoRecord);
    // The element gives its record as const, so the changes are made on a copy: `load` fills in
    // pointer, length and ownership, and Update writes the copy back.
    tagSZekIPPLoadableBuffer r = *record;
    // Covers what can be judged without the source: a count below 1 or a negative offset. The
    // upper end depends on the blob or file and is left to `load`.
    if (r.m_nByteCount < 1 || r.m_nOffset < 0) return FailSink(method, kBadRange);
    // `load` reports its own failure to the sink, so no second message is added. Buffers filled in
    // earlier rounds stay with their elements, and the caller has to discard them.
    if (!load(r)) return false;
    if (!element->Update(&r, sizeof r)) {
      // The element did not take the record, so nobody else will release bytes that were allocated
      // for it. Bytes inside the caller's blob are marked as not owned and are left alone.
      if (r.m_bOwned) std::free(const_cast<BYTE*>(r.m_pLoaded));
      return FailSink(method, kNoUpdate);
    }
  }
  return true;
}

// Both given: equal zoom; compared as C * r == R * c in 64 bits.
bool ZoomsAgree(const CZekIPData* image, const CZekIVImageConverterOptions& options) {
  // An exact test with no allowance for rounding. For an image of 100 rows and 33 columns, 200 by
  // 66 agrees (66 * 100 = 200 * 33 = 6600), but 50 by 16 does not (1600 against 1650). A side
  // below 1 was not asked for and cannot disagree.
  int64_t R = options.GetOutputRows(), C = options.GetOutputColumns();
  return R < 1 || C < 1 || C * image->GetRows() == R * image->GetColumns();
}

// Wraps a plain record in an element and adds it. The size is taken from T, so the caller must
// pass exactly the struct that belongs to `type`; nothing here checks the pair.
template <class T>
bool AddRecord(CZekIPPCollection* c, tagEZekIPPElementType type, const T& record) {
  CZekIPPElement e(type, &record, sizeof record);
  return c->AddElement(&e, false, false);
}

}  // namespace

// Copies no pixels: the buffers point into the caller's blob, which must stay alive and unchanged
// until they are discarded.
bool CZekIVImageConverterEngine::ReadBufferDataFromBlob(const char* blob, int length, CZekIPPCollection* buffers) {
  return LoadBuffers(buffers, "ReadBufferDataFromBlob", [&](tagSZekIPPLoadableBuffer& r) {
    // The sum is made in 64 bits so that a large offset and count cannot wrap to a small number
    // and pass. With a blob of 1000 bytes, offset 900 and count 100 end exactly at the limit and
    // are accepted; count 101 is refused.
    if (blob == nullptr || static_cast<int64_t>(r.m_nOffset) + r.m_nByteCount > length)
      return FailSink("ReadBufferDataFromBlob", kBadRange);
    r.m_pLoaded = reinterpret_cast<const BYTE*>(blob) + r.m_nOffset;
    r.m_nLoadedLength = r.m_nByteCount;
    // Marks the bytes as borrowed, which keeps LoadBuffers from freeing memory in the middle of
    // the blob.
    r.m_bOwned = 0;
    return true;
  });
}

// Opens the file once and reads a fragment for each buffer through the same handle. Unlike the
// blob variant, the bytes are allocated, so nothing depends on the file after the return.
bool CZekIVImageConverterEngine::ReadBufferDataFromFile(const char* file, CZekIPPCollection* buffers) {
  const char* kMethod = "ReadBufferDataFromFile";
  HANDLE handle = OpenReadFile(file, true);
  if (handle == nullptr) return FailSink(kMethod, "Failed to open file for reading buffer data");
  // The handle is closed on leaving the method, also when a fragment in the middle of the list
  // fails.
  struct Closer {
    HANDLE h;
    ~Closer() { CloseHandle(h); }
  } closer{handle};
  return LoadBuffers(buffers, kMethod, [&](tagSZekIPPLoadableBuffer& r) {
    BYTE* bytes = nullptr;
    if (!ReadFragment(handle, r.m_nOffset, r.m_nByteCount, &bytes)) return FailSink(kMethod, "Failed to read file fragment from file");
    r.m_pLoaded = bytes;
    r.m_nLoadedLength = r.m_nByteCount;
    // ReadFragment's buffer is malloc'ed; this flag passes the duty to free it along with the
    // record.
    r.m_bOwned = 1;
    return true;
  });
}

// Sets up the controller step by step and gives it to the caller once the last step has worked;
// until then the unique_ptr destroys a half-built one. Failures are reported to the sink, and the
// caller adds the text for the explanation.
bool CZekIVImageConverterEngine::BuildPipelineController(const CZekIPData* image, const CZekIVImageConverterOptions& options,
                                                         CZekIPPipelineController** out) {
  const char* kMethod = "BuildPipelineController";
  if (image == nullptr || !image->IsValid()) return FailSink(kMethod, "Invalid null input image pointer");
  if (out == nullptr) return false;
  auto pipeline = std::make_unique<CZekIPPipelineController>();
  tagSZekIPCBuildInfo info{};
  info.m_bLutFirst = 1;
  info.m_nThreadPriorityBoost = 1;
  info.m_bDefaultOutputRect = 1;
  if (!pipeline->Initialize(false, tagSZekIPDataBuildInfo{}, info, true)) return FailSink(kMethod, "Failed to initialize pipeline controller");
  if (!pipeline->SetInputImage(image)) return FailSink(kMethod, "Failed to set the pipeline controller's input image");
  int rows = 0, columns = 0;
  // Turns the asked size, where a value below 1 means not asked, into the real one. It has to come
  // before the size check and the output rectangle, which both use its result.
  if (!OutputSize(image->GetRows(), image->GetColumns(), options.GetOutputRows(), options.GetOutputColumns(), rows, columns))
    return FailSink(kMethod, kInconsistentZoom);
  // Checked before anything is allocated: what an image can hold, and our
  // ceiling for the whole conversion, in which the output lives up to three
  // times at once (rendered, raw copy, encoded stream) beside the input.
  uint64_t bytes = static_cast<uint64_t>(rows) * static_cast<uint64_t>(columns) * image->GetPlanes() *
                   image->GetSamplesPerPixel() * image->GetBytesPerValue();
  // A non-positive side is tested on the signed values, because in the unsigned product it would
  // have turned into a huge number or zero. The limit of 65535 per side also keeps the product
  // within 64 bits for ordinary sample layouts.
  if (rows < 1 || columns < 1 || rows > 65535 || columns > 65535 || bytes > kZekIVMaxOutputImageBytes)
    return FailSink(kMethod, "Requested output size is out of range");
  // Columns come before rows here, as the horizontal extent; RenderInitialPresentation later
  // compares the right edge with the columns and the bottom with the rows.
  if (!pipeline->SetOutputRect({0, 0, static_cast<double>(columns), static_cast<double>(rows)}))
    return FailSink(kMethod, "Failed to set the pipeline controller's output (rendering) rectangle");
  if (!pipeline->SetMappingMode(1, true)) return FailSink(kMethod, "Failed to set pipeline controller's mapping mode");
  if (!pipeline->SetProcessingMode(0)) return FailSink(kMethod, "Failed to set pipeline controller processing mode");
  *out = pipeline.release();
  return true;
}

// Ties a new interaction controller to the given pipeline. The pipeline is passed as a bare
// pointer and stays the caller's, so it should be destroyed after the interaction controller.
bool CZekIVImageConverterEngine::BuildInteractionController(CZekIPPipelineController* pipeline, CZekIPInteractionController** out) {
  const char* kMethod = "BuildInteractionController";
  if (pipeline == nullptr) return FailSink(kMethod, "Invalid null input pipeline controller");
  if (out == nullptr) return false;
  auto interaction = std::make_unique<CZekIPInteractionController>();
  tagSZekIPICConfig config{};
  config.m_dZoomStep = 0.001;
  config.m_dPanStep = 0.001;
  config.m_bEnabled = 1;
  if (!interaction->Initialize(pipeline, config)) return FailSink(kMethod, "Failed to initialize interaction controller");
  *out = interaction.release();
  return true;
}

// Adds a size element with one sub-element, the correction limits. The asked size itself is not
// stored here; it reaches the pipeline through BuildPipelineController.
bool CZekIVImageConverterEngine::AddInitialZoomElement(const CZekIPData* image, const CZekIVImageConverterOptions& options,
                                                       CZekIPPCollection* presentation) {
  const char* kMethod = "AddInitialZoomElement";
  if (image == nullptr || presentation == nullptr) return false;
  // In the decoding chain this runs before the pipeline is built, so a contradictory size is
  // refused early.
  if (!ZoomsAgree(image, options)) return FailSink(kMethod, kInconsistentZoom);
  tagSZekIPPSizeInfo size{1, 0, 0.5, 0.5, 1.0, 1, 1, 1, 0};
  CZekIPPElement element(EZekIPPTypeSizeInfo, &size, sizeof size);
  tagSZekIPPSizeCorrection none{};
  // Added blank first and filled in through the parent afterwards. The result of AddSubElement is
  // not looked at; the null test on the next fetch catches a sub-element that is not there.
  element.AddSubElement(CZekIPPElement(EZekIPPTypeSizeCorrection, &none, sizeof none));
  CZekIPPElement* correction = element.GetElement(0, false);
  if (correction == nullptr) return FailSink(kMethod, "Failed to obtain size correction element from size info element");
  tagSZekIPPSizeCorrection limits{0.2, 5.0};
  if (!correction->Update(&limits, sizeof limits))
    return FailSink(kMethod, "Failed to update size correction element in size info element");
  if (!presentation->AddElement(&element, false, false))
    return FailSink(kMethod, "Failed to add initial zoom element to presentation collection");
  return true;
}

// The record is zero-initialised throughout, so the image starts with no geometry change requested
// by this method.
bool CZekIVImageConverterEngine::AddInitialGeometryElement(CZekIPPCollection* presentation) {
  if (presentation == nullptr) return false;
  if (!AddRecord(presentation, EZekIPPTypeGeometryInfo, tagSZekIPPGeometryInfo{}))
    return FailSink("AddInitialGeometryElement", "Failed to add initial geometry element to presentation collection");
  return true;
}

// Builds the first window in one of two ways: from the object's first VOI entry, converted to the
// image's values, or, with no VOI collection, as a linear ramp over the values the image uses.
// Both then report the window to the explanation and add the element to the presentation.
bool CZekIVImageConverterEngine::AddInitialVoiLutElement(const CZekIPData* image, const CZekIPPCollection* voi,
                                                         CZekIPPCollection* presentation, CZekIVReturnMessage& msg) {
  const char* kMethod = "AddInitialVoiLutElement";
  if (image == nullptr || presentation == nullptr) return false;
  tagSZekIPPLutGeneratorInfo kind{eZekIPPLutVoi, 0};
  CZekIPPElement element(EZekIPPTypeLutGeneratorInfo, &kind, sizeof kind);
  // The order matters: the code below reaches these by index, 0 for the range, 1 for the data and
  // 2 for the shape, and copies a stored VOI's sub-elements by the same positions.
  element.AddSubElement(CZekIPPElement(EZekIPPTypeLutRangeInfo, nullptr, 0));
  element.AddSubElement(CZekIPPElement(EZekIPPTypeLutData, nullptr, 0));
  element.AddSubElement(CZekIPPElement(EZekIPPTypeLutShapeInfo, nullptr, 0));
  if (voi != nullptr) {
    const CZekIPPElement* first = voi->GetElementAt(0);
    // Further VOI entries are not used. A collection without a first element is an error here; the
    // computed window is for a null collection alone.
    if (first == nullptr) return FailSink(kMethod, "Failed to obtain first VOI from input LUT collection");
    bool updated = element.Update(*first);
    // Stops at the first failure. The source must offer a sub-element at each of the three
    // positions, or the whole update counts as failed.
    for (int i = 0; updated && i < element.GetNumberOfElements(); ++i) {
      const CZekIPPElement* from = const_cast<CZekIPPElement*>(first)->GetElement(i, false);
      updated = from != nullptr && element.GetElement(i, false)->Update(*from);
    }
    if (!updated) return FailSink(kMethod, "Failed to update initial LUT presentation element from original LUT element");
    // The window is in the object's units; an image whose values were mapped
    // onto its type records the mapping as its units, and takes the window
    // through it.
    WCHAR units[CZekIPData::UNITS_NAME_LENGTH];
    double slope = 1, offset = 0;
    // The slope must be positive and finite, which rules out a division by zero and a reversed
    // window. Without usable units the window is kept as stored.
    if (image->GetUnits(units, slope, offset) && slope > 0 && std::isfinite(slope) && std::isfinite(offset)) {
      CZekIPPElement* input = element.GetElement(0, false);
      const auto* given = ZekIPPRecord<tagSZekIPPLutRangeInfo>(input);
      if (given != nullptr) {
        tagSZekIPPLutRangeInfo range = *given;
        // Undoes value = stored * slope + offset. With slope 2 and offset -1000, a window of
        // centre 40 and width 400 becomes centre (40 + 1000) / 2 = 520 and width 200. The offset
        // moves the centre but has no part in the width.
        range.m_dCenter = (range.m_dCenter - offset) / slope;
        range.m_dWidth /= slope;
        if (!input->Update(&range, sizeof range))
          return FailSink(kMethod, "Failed to update input range info element of new LUT info element");
      }
    }
  } else {
    CZekIPPElement* shape = element.GetElement(2, false);
    if (shape == nullptr) return FailSink(kMethod, "Failed to obtain the LUT shape info element from the new LUT info element");
    tagSZekIPPLutShapeInfo linear{eZekIPPLutShapeLinear, 0, {}};
    if (!shape->Update(&linear, sizeof linear))
      return FailSink(kMethod, "Failed to update LUT shape info element in the new LUT info element");
    // The middle of the values the image uses; found once and kept by the image.
    CZekIPData handle(*image, CZekIPData::kShareBody);
    tagSZekIPPLutRangeInfo range{};
    // Asks for a range already known and computes it just when there is none, then asks again; the
    // scan of the pixels is thus skipped where possible.
    if (!handle.GetUsedValuesRange(range.m_dUsedMin, range.m_dUsedMax) &&
        !(handle.ComputeValuesRange(nullptr, false) && handle.GetUsedValuesRange(range.m_dUsedMin, range.m_dUsedMax)))
      return FailSink(kMethod, "Failed to obtain range of values used in image");
    if (!handle.GetValuesRange(range.m_dMinValue, range.m_dMaxValue)) return FailSink(kMethod, "Failed to obtain value range");
    // The window spans the used values exactly: 100 to 1100 gives width 1000 and centre 600. An
    // image with one single value gets width 0, centred on that value.
    range.m_dWidth = range.m_dUsedMax - range.m_dUsedMin;
    range.m_dCenter = range.m_dUsedMin + range.m_dWidth * 0.5;
    CZekIPPElement* input = element.GetElement(0, false);
    if (input == nullptr) return FailSink(kMethod, "Failed to obtain the range info element from the new LUT info element");
    if (!input->Update(&range, sizeof range))
      return FailSink(kMethod, "Failed to update input range info element of new LUT info element");
  }
  double low = 0, high = 0;
  // The window is read back from the finished element, so stored and computed windows are reported
  // alike: limits of 100 and 1100 give width 1000 and level 600. If no range can be had, the
  // message is left out and the step goes on.
  if (CZekIPLutRangeConverter::GetWindowLevelInputRange(image, &element, low, high))
    msg.AddWindowLevelMessage(high - low, (high + low) * 0.5);
  if (!presentation->AddElement(&element, false, false))
    return FailSink(kMethod, "Failed to add initial LUT info element to presentation collection");
  return true;
}

// Collects the zoom, geometry and VOI elements in that order. The helpers put their detailed
// reasons on the sink, and this method adds a general text to the explanation. A failure destroys
// the partly filled collection and leaves `out` untouched.
bool CZekIVImageConverterEngine::GenerateInitialPresentationCollection(const CZekIPData* image, const CZekIPPCollection* voi,
                                                                       const CZekIVImageConverterOptions& options,
                                                                       CZekIPPCollection** out, CZekIVReturnMessage& msg) {
  const char* kMethod = "GenerateInitialPresentationCollection";
  if (out == nullptr) return false;
  auto initial = std::make_unique<CZekIPPCollection>(true);
  if (!AddInitialZoomElement(image, options, initial.get()))
    return Fail(msg, kMethod, "Failed to add initial zoom element to initial presentation collection");
  if (!AddInitialGeometryElement(initial.get()))
    return Fail(msg, kMethod, "Failed to add initial geometry element to initial presentation collection");
  if (!AddInitialVoiLutElement(image, voi, initial.get(), msg))
    return Fail(msg, kMethod, "Failed to add initial VOI LUT element to initial presentation collection");
  *out = initial.release();
  return true;
}

namespace zek::imrisk {

bool NormalizeLoadedImage(CZekIPPCollection* presentation, CZekDSAttributeCollection* attributes,
                          std::unique_ptr<CZekIPData>& image, CZekIVReturnMessage& msg, const char* method) {
  tagSZekIPPNormalizerOptions normalize{{1, 1, 0, 1, 0}};
  CZekIPPElement normalizeOptions(EZekIPPTypeNormalizerOptions, &normalize, sizeof normalize);
  CZekIPData* normalized = nullptr;
  std::string why;
  // The presentation's buffers must still be loaded at this point. `image` is replaced after
  // success alone, and the normaliser's own reason goes to the sink ahead of the general message.
  if (!CZekIPNormalizer().GenerateImage(presentation, true, attributes, &normalizeOptions, &normalized, 0, &why)) {
    if (!why.empty()) FailSink(method, why);
    return Fail(msg, method, "Failed to generate normalized image");
  }
  image.reset(normalized);
  return true;
}

bool PreprocessNormalizedImage(CZekIPPCollection* presentation, CZekDSAttributeCollection* attributes,
                               std::unique_ptr<CZekIPData>& image, CZekIVReturnMessage& msg, const char* method) {
  tagSZekIPPPreprocessorOptions preprocess{{1, 0, 0}, 1, {0, 0}};
  CZekIPPElement preprocessOptions(EZekIPPTypePreprocessorOptions, &preprocess, sizeof preprocess);
  CZekIPData* preprocessed = nullptr;
  if (!CZekIPPreprocessor().PreprocessImage(presentation, true, attributes, &preprocessOptions, image.get(), &preprocessed, 0,
                                            0, true))
    return Fail(msg, method, "Failed to create preprocessed image");
  // Success with no image returned means that the normalised one stands as it is. Otherwise reset
  // deletes the old image, so the returned one must be a separate object.
  if (preprocessed != nullptr) image.reset(preprocessed);
  return true;
}

// Drives the controllers to a finished picture and detaches the result from them. The output image
// stays the pipeline's, hence the new image made from it, which the caller owns.
bool RenderInitialPresentation(CZekIPInteractionController& interaction, CZekIPPipelineController& pipeline,
                               const CZekIPPCollection* initial, bool inputIsOurs, CZekIPData** out, CZekIVReturnMessage& msg,
                               const char* method) {
  // The order is fixed: the presentation is exchanged while the controller is inactive, and the
  // output is fetched after the activation.
  if (!interaction.UpdateState(eZekIPICDeactivate)) return Fail(msg, method, "Failed to deactivate interaction controller");
  if (!interaction.SetPresentationCollection(initial))
    return Fail(msg, method, "Failed to set the presentation collection of the interaction controller");
  if (!interaction.UpdateState(eZekIPICActivate)) return Fail(msg, method, "Failed to activate interaction controller");
  const CZekIPData* output = nullptr;
  if (!pipeline.GetOutputImage(&output)) return Fail(msg, method, "Failed to obtain output image from pipeline controller");
  tagSZekIPRectD r{};
  if (!pipeline.GetOutputRect(r, true)) return Fail(msg, method, "Failed to obtain output image rectangle from controller");
  // Edges are cut to whole pixels towards zero, so a right edge of 511.9 becomes 511 and the
  // result has no partly covered column.
  RECT rect{static_cast<LONG>(std::trunc(r.m_dLeft)), static_cast<LONG>(std::trunc(r.m_dTop)),
            static_cast<LONG>(std::trunc(r.m_dRight)), static_cast<LONG>(std::trunc(r.m_dBottom))};
  // True when the rectangle covers the full output and the pixels are not held in blocks;
  // otherwise the cropping constructor has to make a separate image.
  bool whole = rect.left == 0 && rect.top == 0 && rect.right == output->GetColumns() && rect.bottom == output->GetRows() &&
               !output->HasBlocks();
  // The controller goes with the caller's last reference: when its output is
  // not the caller's own image, the result can keep those pixels (shares them).
  const bool keep = whole && (inputIsOurs || !pipeline.IsOutputInput());
  // Sharing saves a copy of the pixels. When the output is the input image itself and that belongs
  // to someone else, a copy is made so that the result does not depend on foreign pixels.
  std::unique_ptr<CZekIPData> result(keep ? new CZekIPData(*output, CZekIPData::kShareBody)
                                          : new CZekIPData(*output, &rect, true));
  // A constructor cannot return a failure, so the new image is asked whether it came out valid.
  if (!result->IsValid()) return Fail(msg, method, "Failed to create new cropped image");
  // Inversion is a property beside the pixels; it is set from the output in both cases, so the
  // result displays the same way.
  result->InvertGrayLevels(output->IsInverted());
  *out = result.release();
  return true;
}

}  // namespace zek::imrisk

// Runs the whole chain: attributes, original presentation, loaded buffers, normalised and
// preprocessed image, LUTs, initial presentation, controllers, rendering. Pixel bytes are borrowed
// from `blob` up to the discard step, so the blob must stay valid during the call. New objects are
// put into unique_ptrs as soon as they are obtained, which lets the early returns clean up.
bool CZekIVImageConverterEngine::ConvertDicomBlobToIPData(const char* blob, int length, const CZekIVImageConverterOptions& options,
                                                          CZekIPData** out, CZekIVReturnMessage& msg) {
  const char* kMethod = "ConvertDicomBlobToIPData";
  if (blob == nullptr) return Fail(msg, kMethod, "Invalid null input DICOM buffer pointer");
  if (length <= 0) return Fail(msg, kMethod, "Invalid non-positive input DICOM buffer size");
  if (out == nullptr) return false;

  CZekDSAttributeCollection* a = nullptr;
  if (!CZekDSAttributeGenerator::GenerateDicomAttributeCollectionFromStreamBuffer(reinterpret_cast<const uint8_t*>(blob), length, &a))
    return Fail(msg, kMethod, "Failed to obtain DICOM attribute collection from DICOM image");
  Attributes attributes(a);
  CZekIPPCollection* p = nullptr;
  if (!CZekIPPOrigPresGenerator().GenerateOriginalPresentation(attributes.get(), &p))
    return Fail(msg, kMethod, "Failed to create the original presentation collection");
  Collection presentation(p);
  CZekIPPCollection* buffers = nullptr;
  if (!CZekDSAttributeGenerator::GetLoadableDataBuffers(presentation.get(), &buffers))
    return Fail(msg, kMethod, "Failed to obtain loadable data buffers collection");
  // Set up before the loading so that a load that fails halfway is discarded too. Declared after
  // `presentation`, it is destroyed first, while the collection it points to still exists.
  DiscardOnExit discard{presentation.get()};
  if (!ReadBufferDataFromBlob(blob, length, buffers)) return Fail(msg, kMethod, "Failed to obtain loadable buffer data from DICOM buffer");

  std::unique_ptr<CZekIPData> image;
  // Both steps have already reported their reason, so the failure is passed on without a further
  // message. The second one is not run when the first fails.
  if (!NormalizeLoadedImage(presentation.get(), attributes.get(), image, msg, kMethod) ||
      !PreprocessNormalizedImage(presentation.get(), attributes.get(), image, msg, kMethod))
    return false;

  Collection luts, voi;
  {
    CZekIPPCollection* l = nullptr;
    // LUTs are optional: when none can be generated, `voi` stays null and AddInitialVoiLutElement
    // computes a window from the pixels.
    if (CZekDSAttributeGenerator::GenerateLutGenInfoCollection(attributes.get(), &l) && l != nullptr) {
      luts.reset(l);
      CZekIPPCollection *v = nullptr, *modality = nullptr;
      // The result is not tested because a null collection is a valid outcome with the same
      // fallback.
      CZekDSAttributeGenerator::GenerateVoiLutGenInfoCollection(attributes.get(), luts.get(), &v);
      voi.reset(v);
      CZekDSAttributeGenerator::GenerateModalityLutGenInfoCollection(luts.get(), &modality);
      // Takes ownership at once, so the collection is freed at the end of this block, also when
      // adding it fails.
      Collection keep(modality);
      if (modality != nullptr && !presentation->AddCollection(modality))
        return Fail(msg, kMethod, "Failed to add modality LUT collection to original presentation LUT collection");
    }
  }
  // The guard is disarmed first so that the buffers are not discarded twice. The explicit call
  // takes its place because a destructor could not report the failure. The image has been built by
  // now, so the loaded bytes have served their purpose.
  discard.presentation = nullptr;
  if (!CZekDSAttributeGenerator::DiscardLoadableDataBuffers(presentation.get()))
    return Fail(msg, kMethod, "Failed to discard loadable data buffers");

  CZekIPPCollection* i = nullptr;
  // The window must be settled on the preprocessed image, since its units and value range are what
  // the conversion in AddInitialVoiLutElement works with.
  if (!GenerateInitialPresentationCollection(image.get(), voi.get(), options, &i, msg))
    return Fail(msg, kMethod, "Failed to generate the initial presentation collection");
  Collection initial(i);
  CZekIPPipelineController* pc = nullptr;
  if (!BuildPipelineController(image.get(), options, &pc)) return Fail(msg, kMethod, "Failed to create the pipeline controller");
  std::unique_ptr<CZekIPPipelineController> pipeline(pc);
  CZekIPInteractionController* ic = nullptr;
  if (!BuildInteractionController(pipeline.get(), &ic)) return Fail(msg, kMethod, "Failed to create interaction controller");
  // Declared after the pipeline, so it is destroyed before the pipeline it was initialised with.
  std::unique_ptr<CZekIPInteractionController> interaction(ic);
  // The decoded image is local to this method, so the result may share its pixels: `true` allows
  // that, and the copy needed for a caller's own image is avoided.
  return RenderInitialPresentation(*interaction, *pipeline, initial.get(), true, out, msg, kMethod);
}
