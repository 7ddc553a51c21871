// Steps that look at whole blobs: detection, frame extraction, recompression
// and wrapping a lossy JPEG stream.
#include <cstring>

#include <Imrisk/ZekIVImageConverterEngine.h>
#include <Kettridge/ZekDSDicomConverter.h>
#include <Pegasus/PegasusQuery.h>

#include "Report.h"

using namespace zek::imrisk;
namespace pg = zek::pegasus;

namespace {

bool IsDicom(const char* blob, int length) { return length >= 132 && std::memcmp(blob + 128, "DICM", 4) == 0; }

struct Query {
  uint8_t block[pg::kQueryBlockSize] = {};
  Query(const char* blob, int length, uint32_t request) {
    uint32_t size = pg::kQueryBlockSize;
    std::memcpy(block + pg::kOffSize, &size, 4);
    block[8] = 20;
    block[9] = 0;
    const char* end = blob + length;
    std::memcpy(block + pg::kOffStart, &blob, sizeof blob);
    std::memcpy(block + pg::kOffEnd, &end, sizeof end);
    std::memcpy(block + pg::kOffRequest, &request, 4);
  }
  template <class T>
  T Read(size_t offset) const {
    T v;
    std::memcpy(&v, block + offset, sizeof v);
    return v;
  }
  bool Has(uint32_t flag) const { return (block[pg::kOffResult] & flag) != 0; }
};

enum class Mapped { Ok, BadTransform };

Mapped MapCompression(const Query& q, tagEZekIVBlobType& type) {
  char code[5] = {};
  std::memcpy(code, q.block + pg::kOffCompression, 4);
  std::string c(code, 4);
  type = eZekIVBlobTypeUnknown;
  if (c == "JPEG" || c == "JPGE" || c == "PC2E" || c == "PC2J" || c == "PICJ") type = eZekIVBlobTypeLossyJpeg;
  else if (c == "WAVE" || c == "WAVP") type = eZekIVBlobTypeWavelet;
  else if (c == "LJPG" || c == "JPGL") type = eZekIVBlobTypeLosslessJpeg;
  else if (c == "J2K ") {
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

bool CZekIVImageConverterEngine::GetBlobType(const char* blob, int length, tagEZekIVBlobType& type, CZekIVReturnMessage& msg) {
  if (blob == nullptr) return Fail(msg, "GetBlobType", "Invalid null input Blob pointer");
  if (IsDicom(blob, length)) {
    type = eZekIVBlobTypeDicom;
    return true;
  }
  Query q(blob, length < 0 ? 0 : length, pg::kAskCompression);
  if (PegasusQuery(q.block) == 0)
    return Fail(msg, "GetBlobType", "Pegasus library query failed to obtain BLOB type for non-DICOM BLOB");
  if (!q.Has(pg::kAskCompression))
    return Fail(msg, "GetBlobType", "Pegasus library query succeeded but failed to obtain compression type");
  if (MapCompression(q, type) != Mapped::Ok) return Fail(msg, "GetBlobType", kBadTransform);
  return true;
}

bool CZekIVImageConverterEngine::GetBlobInfo(const char* blob, int length, tagSZekIVBlobInfo& info, CZekIVReturnMessage& msg) {
  if (blob == nullptr) return Fail(msg, "GetBlobInfo", "Invalid null input Blob pointer");
  if (IsDicom(blob, length)) {
    int rows = 0, columns = 0;
    bool colour = false;
    if (!CZekDSDicomConverterC::GetDicomBlobInfo(reinterpret_cast<const uint8_t*>(blob), length, rows, columns, colour))
      return Fail(msg, "GetBlobInfo", "Failed to get BLOB information from DICOM BLOB");
    info = {eZekIVBlobTypeDicom, rows, columns, colour};
    return true;
  }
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
  info = {type, h < 0 ? -h : h, w < 0 ? -w : w, q.Read<uint16_t>(pg::kOffBitsPerPixel) > 16};
  return true;
}

bool CZekIVImageConverterEngine::ConvertDicomBlobToSingleFrameDicomBlob(const char* blob, int length, int frame, char** out,
                                                                        int* outLength, int* outFrame, int* numFrames,
                                                                        bool* isCine, CZekIVReturnMessage& msg) {
  uint8_t* o = nullptr;
  std::string why;
  if (!CZekDSDicomConverterC::ConvertDicomBlobToSingleFrameDicomBlob(reinterpret_cast<const uint8_t*>(blob), length, frame, &o,
                                                                     outLength, outFrame, numFrames, isCine, &why)) {
    FailMsg(msg, "DICOM Converter failed to convert DICOM BLOB to single frame DICOM BLOB");
    if (!why.empty()) FailSink("ConvertDicomBlobToSingleFrameDicomBlob", why);
    return false;
  }
  *out = reinterpret_cast<char*>(o);
  return true;
}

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
  struct Closer {
    ZekDSMetaInfo* m;
    ZekDSDicomObject* o;
    ~Closer() {
      diobj_close_meta_info(m);
      diobj_close_dcm_object(o);
    }
  } closer{meta, object};

  int code = 0;
  bool lossy = false;
  switch (options.GetOutputFormat()) {
    case eZekIVBlobTypeDicomLosslessJpeg: code = eZekDSMethodJpegLossless; break;
    case eZekIVBlobTypeDicomLossyJpeg: {
      ZekDSImageInfo info{};
      if (dif_get_image_info(object, &info) != 0) return Fail(msg, kMethod, "Failed to get DICOM image info");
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
  if (ratio < 0) ratio = 10;
  if (lossy) {
    bool wasLossy = false;
    int recorded = 0;
    if (!CZekDSDicomConverterC::IsEverLossyCompressed(object, wasLossy, recorded)) {
      FailSink(kMethod, "Failed to determine if image is ever lossy compressed");
    } else if (wasLossy) {
      if (ratio < recorded) {
        *out = nullptr;
        *outLength = 0;
        return true;
      }
      if (!CZekDSDicomConverterC::UpdateLossyCompressionRatio(object, recorded))
        FailSink(kMethod, "Failed to update lossy compression ratio element");
    }
  }
  if (!CZekDSDicomConverterC::ChangeCompressionMethod(meta, object, code, ratio))
    return Fail(msg, kMethod, "Failed to change compression method of DICOM object");
  uint8_t* o = nullptr;
  if (!CZekDSDicomConverterC::ExportDicomObjectToStream(meta, object, &o, outLength))
    return Fail(msg, kMethod, "Failed to export DICOM object to DICOM BLOB");
  *out = reinterpret_cast<char*>(o);
  return true;
}

bool CZekIVImageConverterEngine::ConvertLossyJpegBlobToDicomBlob(const char* blob, int length, char** out, int* outLength,
                                                                 CZekIVReturnMessage& msg) {
  const char* kMethod = "ConvertLossyJpegBlobToDicomBlob";
  // Kept as made so far: CT Image Storage with modality "OT".
  static const char kSopClass[] = "1.2.840.10008.5.1.4.1.1.2";
  char sopInstance[256], seriesUID[256];
  if (!CZekDSDicomConverterC::GenerateSOPInstanceUID(sopInstance, sizeof sopInstance))
    return Fail(msg, kMethod, "Failed to generate SOP instance UID");
  if (!CZekDSDicomConverterC::GenerateSOPInstanceUID(seriesUID, sizeof seriesUID))
    return Fail(msg, kMethod, "Failed to generate series instance UID");
  std::string implementation = CZekDSDicomConverterC::GetOrganisationUIDRoot() + ".3";
  ZekDSMetaRecord record{implementation.c_str(), kSopClass, sopInstance, "1.2.840.10008.1.2.4.50"};
  ZekDSMetaInfo* meta = nullptr;
  ZekDSDicomObject* object = nullptr;
  if (!CZekDSDicomConverterC::InitializeMetaInfo(record, &meta)) return Fail(msg, kMethod, "Failed to initialize DICOM meta info");
  CZekDSDicomConverterC::InitializeDicomObject(&object);
  struct Closer {
    ZekDSMetaInfo* m;
    ZekDSDicomObject* o;
    ~Closer() {
      diobj_close_meta_info(m);
      diobj_close_dcm_object(o);
    }
  } closer{meta, object};
  tagSZekIVBlobInfo info{};
  if (!GetBlobInfo(blob, length, info, msg))
    return Fail(msg, kMethod, "Failed to get BLOB info from input lossy JPEG compressed BLOB");
  ZekDSPixelRecord pixels{info.m_nRows, info.m_nColumns, info.m_bColor ? 3 : 1, info.m_bColor ? 2 : 1, 8, 8, 7, {0, 0, 0},
                          reinterpret_cast<const uint8_t*>(blob), length, 1};
  if (!CZekDSDicomConverterC::AddImagePixelModule(object, pixels)) {
    // The Part reports this to the sink only; without pixels the object is
    // useless, so the step fails here rather than exporting an empty image.
    FailSink(kMethod, "Failed to add image pixel module to DICOM object");
    return FailMsg(msg, "Failed to add image pixel module to DICOM object");
  }
  if (!CZekDSDicomConverterC::AddSOPCommonModule(object, kSopClass, sopInstance))
    return Fail(msg, kMethod, "Failed to add SOP Common module to DICOM object");
  if (!CZekDSDicomConverterC::AddGeneralSeries(object, "OT", seriesUID, 1))
    return Fail(msg, kMethod, "Failed to add general series module to DICOM object");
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
