#include <Kettridge/ZekDSDicomConverter.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include <win32/env.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/oflog/oflog.h>
#include <dcmtk/dcmdata/dccodec.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcostrmb.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcrledrg.h>
#include <dcmtk/dcmdata/dcrleerg.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmjpeg/djdecode.h>
#include <dcmtk/dcmjpeg/djencode.h>
#include <dcmtk/dcmjpeg/djrplol.h>
#include <dcmtk/dcmjpeg/djrploss.h>
#include <dcmtk/dcmjpls/djdecode.h>

#include "J2k.h"
#include "PixelCheck.h"

struct ZekDSMetaInfo {
  std::string implementationClass;
  std::string sopClass;
  std::string sopInstance;
  E_TransferSyntax xfer = EXS_LittleEndianExplicit;
};

struct ZekDSDicomObject {
  DcmFileFormat file;
};

namespace {

// Gives the codecs back when the library is unloaded (a server's client may
// unload it long before the process ends).
struct CodecRegistration {
  bool registered = false;
  ~CodecRegistration() {
    if (!registered) return;
    DJDecoderRegistration::cleanup();
    DJEncoderRegistration::cleanup();
    DcmRLEDecoderRegistration::cleanup();
    DcmRLEEncoderRegistration::cleanup();
    DJLSDecoderRegistration::cleanup();
  }
} g_Codecs;

}  // namespace

void ZekDSRegisterCodecs() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_Codecs.registered = true;
    DJDecoderRegistration::registerCodecs();
    // Lossless colour stays lossless; no new instance UID on recompression.
    DJEncoderRegistration::registerCodecs(ECC_lossyYCbCr, EUC_never);
    DcmRLEDecoderRegistration::registerCodecs();
    DcmRLEEncoderRegistration::registerCodecs();
    DJLSDecoderRegistration::registerCodecs();
    // Attributes are read up to the pixel data on purpose, which dcmdata warns
    // about on every object; our callers report failures themselves.
    OFLog::getLogger("dcmtk.dcmdata").setLogLevel(OFLogger::ERROR_LOG_LEVEL);
  });
}

namespace {

void SetError(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
}

bool ReadStream(const uint8_t* blob, int length, DcmFileFormat& file) {
  if (blob == nullptr || length <= 0) return false;
  DcmInputBufferStream in;
  in.setBuffer(blob, static_cast<offile_off_t>(length));
  in.setEos();
  file.transferInit();
  OFCondition c = file.read(in, EXS_Unknown, EGL_noChange, DCM_MaxReadLength);
  file.transferEnd();
  return c.good();
}

bool WriteStream(DcmFileFormat& file, E_TransferSyntax xfer, uint8_t** out, int* outLength) {
  DcmXfer x(xfer);
  Uint32 need = file.calcElementLength(xfer, EET_ExplicitLength);
  uint64_t size = static_cast<uint64_t>(need) + 4096;
  if (size > 0x7FFFFFFFull) return false;
  auto* buffer = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
  if (buffer == nullptr) return false;
  DcmOutputBufferStream os(buffer, static_cast<offile_off_t>(size));
  file.transferInit();
  OFCondition c = file.write(os, xfer, EET_ExplicitLength, nullptr, EGL_recalcGL, EPD_noChange, 0, 0, 0, EWM_fileformat);
  file.transferEnd();
  void* data = nullptr;
  offile_off_t written = 0;
  os.flushBuffer(data, written);
  if (c.bad() || !os.isFlushed() || written <= 0) {
    std::free(buffer);
    return false;
  }
  *out = buffer;
  *outLength = static_cast<int>(written);
  return true;
}

Sint32 GetInt(DcmItem* item, const DcmTagKey& tag, Sint32 fallback) {
  Sint32 v = 0;
  if (item->findAndGetSint32(tag, v).good()) return v;
  Uint16 u = 0;
  if (item->findAndGetUint16(tag, u).good()) return u;
  return fallback;
}

// Replaces the dataset's pixel data by the given frame; `frame` counts from 0.
bool ExtractFrame(DcmDataset& source, DcmDataset& target, E_TransferSyntax xfer, Sint32 frame, Sint32 frames, std::string* error) {
  DcmPixelData* pixels = zek::kettridge::PixelDataOf(source);
  if (pixels == nullptr) {
    SetError(error, "DICOM object holds no pixel data");
    return false;
  }
  auto framePixels = std::make_unique<DcmPixelData>(DCM_PixelData);
  if (DcmXfer(xfer).isEncapsulated()) {
    DcmPixelSequence* seq = nullptr;
    if (pixels->getEncapsulatedRepresentation(xfer, nullptr, seq).bad() || seq == nullptr) {
      SetError(error, "DICOM object holds no encapsulated pixel data");
      return false;
    }
    Uint32 first = 0, next = static_cast<Uint32>(seq->card());
    if (DcmCodec::determineStartFragment(static_cast<Uint32>(frame), frames, seq, first).bad() ||
        (frame + 1 < frames && DcmCodec::determineStartFragment(static_cast<Uint32>(frame + 1), frames, seq, next).bad()) ||
        first < 1 || next <= first || next > seq->card()) {
      SetError(error, "Cannot locate the frame's fragments in the pixel data");
      return false;
    }
    auto* out = new DcmPixelSequence(DCM_PixelSequenceTag);
    out->insert(new DcmPixelItem(DCM_PixelItemTag));  // empty offset table
    for (Uint32 i = first; i < next; ++i) {
      DcmPixelItem* item = nullptr;
      Uint8* bytes = nullptr;
      if (seq->getItem(item, i).bad() || item == nullptr) {
        delete out;
        SetError(error, "Cannot read a fragment of the pixel data");
        return false;
      }
      auto* copy = new DcmPixelItem(DCM_PixelItemTag);
      Uint32 n = item->getLength();
      if (n > 0 && (item->getUint8Array(bytes).bad() || bytes == nullptr || copy->putUint8Array(bytes, n).bad())) {
        delete copy;
        delete out;
        SetError(error, "Cannot read a fragment of the pixel data");
        return false;
      }
      out->insert(copy);
    }
    framePixels->putOriginalRepresentation(xfer, nullptr, out);
  } else {
    uint64_t rows = static_cast<uint64_t>(GetInt(&source, DCM_Rows, 0));
    uint64_t columns = static_cast<uint64_t>(GetInt(&source, DCM_Columns, 0));
    Sint32 samples = GetInt(&source, DCM_SamplesPerPixel, 1);
    Sint32 bits = GetInt(&source, DCM_BitsAllocated, 0);
    if (rows == 0 || columns == 0 || samples < 1 || samples > 4 || bits < 8 || bits % 8 != 0 || bits > 32) {
      SetError(error, "Invalid image pixel description");
      return false;
    }
    uint64_t frameBytes = rows * columns * static_cast<uint64_t>(samples) * static_cast<uint64_t>(bits / 8);
    Uint8* bytes = nullptr;
    if (frameBytes > kZekDSMaxImageBytes || pixels->getUint8Array(bytes).bad() || bytes == nullptr ||
        static_cast<uint64_t>(pixels->getLength()) < frameBytes * static_cast<uint64_t>(frames)) {
      SetError(error, "Pixel data is shorter than its frames");
      return false;
    }
    framePixels->setVR(pixels->getVR());
    if (framePixels->putUint8Array(bytes + frameBytes * static_cast<uint64_t>(frame), static_cast<unsigned long>(frameBytes)).bad()) {
      SetError(error, "Failed to copy frame pixel data");
      return false;
    }
  }
  target.insert(framePixels.release(), true);
  target.putAndInsertString(DCM_NumberOfFrames, "1");
  return true;
}

bool SingleFrame(DcmFileFormat& file, int frame, bool wholeWhenSingle, uint8_t** out, int* outLength, int* outFrame,
                 int* numFrames, bool* isCine, std::string* error) {
  DcmDataset* dataset = file.getDataset();
  Sint32 frames = GetInt(dataset, DCM_NumberOfFrames, 1);
  if (frames < 1) frames = 1;
  *isCine = dataset->tagExists(DCM_CineRate) || dataset->tagExists(DCM_FrameTime);
  *numFrames = frames;
  Sint32 index = frame < 1 ? 0 : frame - 1;
  if (index >= frames) {
    SetError(error, "Frame number " + std::to_string(frame) + " is beyond the object's " + std::to_string(frames) + " frames");
    return false;
  }
  *outFrame = index + 1;
  E_TransferSyntax xfer = dataset->getOriginalXfer();
  if (!zek::kettridge::PixelDataWellFormed(*dataset, xfer)) {
    SetError(error, kZekDSMalformedPixelData);
    return false;
  }
  if (frames == 1) {
    *out = nullptr;
    *outLength = 0;
    if (!wholeWhenSingle) return true;
    if (!WriteStream(file, xfer, out, outLength)) {
      SetError(error, "Failed to write DICOM object");
      return false;
    }
    return true;
  }
  // Copy everything but the pixel data, then add the one frame.
  DcmElement* pixels = dataset->remove(DCM_PixelData);
  DcmFileFormat single(file);
  if (pixels != nullptr) dataset->insert(pixels, true);
  DcmDataset* target = single.getDataset();
  if (pixels == nullptr) {
    SetError(error, "DICOM object holds no pixel data");
    return false;
  }
  if (!ExtractFrame(*dataset, *target, xfer, index, frames, error)) return false;
  if (!WriteStream(single, xfer, out, outLength)) {
    SetError(error, "Failed to write DICOM object");
    return false;
  }
  return true;
}

bool ValidUidRoot(const std::string& root) {
  if (root.empty() || root.size() > 40 || root.front() == '.' || root.back() == '.') return false;
  char prev = '.';
  for (char c : root) {
    if (c == '.') {
      if (prev == '.') return false;
    } else if (c < '0' || c > '9' || (c == '0' && prev == '.' && &c != &root.back() && false)) {
      return false;
    }
    prev = c;
  }
  return true;
}

// A 128-bit random number as decimal digits.
std::string RandomDecimal128() {
  std::random_device rd;
  unsigned __int128 v = 0;
  for (int i = 0; i < 4; ++i) v = v << 32 | rd();
  v &= ~(static_cast<unsigned __int128>(0xF000) << 64);  // UUID version 4 bits
  v |= static_cast<unsigned __int128>(0x4000) << 64;
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  return digits;
}

}  // namespace

bool CZekDSDicomConverterC::GetDicomBlobInfo(const uint8_t* blob, int length, int& rows, int& columns, bool& colour) {
  DcmFileFormat file;
  if (!ReadStream(blob, length, file)) return false;
  DcmDataset* d = file.getDataset();
  Uint16 r = 0, c = 0;
  if (d->findAndGetUint16(DCM_Rows, r).bad() || d->findAndGetUint16(DCM_Columns, c).bad()) return false;
  rows = r;
  columns = c;
  colour = GetInt(d, DCM_SamplesPerPixel, 1) > 1;
  return true;
}

bool CZekDSDicomConverterC::ConvertDicomBlobToSingleFrameDicomBlob(const uint8_t* blob, int length, int frame, uint8_t** out,
                                                                   int* outLength, int* outFrame, int* numFrames, bool* isCine,
                                                                   std::string* error) {
  if (out == nullptr || outLength == nullptr || outFrame == nullptr || numFrames == nullptr || isCine == nullptr) return false;
  ZekDSRegisterCodecs();
  DcmFileFormat file;
  if (!ReadStream(blob, length, file)) {
    SetError(error, "Failed to read DICOM BLOB");
    return false;
  }
  return SingleFrame(file, frame, false, out, outLength, outFrame, numFrames, isCine, error);
}

bool CZekDSDicomConverterC::ConvertDicomFileToSingleFrameDicomBlob(const char* name, int frame, uint8_t** out, int* outLength,
                                                                   int* outFrame, int* numFrames, bool* isCine, std::string* error) {
  if (name == nullptr || out == nullptr || outLength == nullptr || outFrame == nullptr || numFrames == nullptr || isCine == nullptr)
    return false;
  ZekDSRegisterCodecs();
  DcmFileFormat file;
  if (file.loadFile(OFFilename(name), EXS_Unknown, EGL_noChange, DCM_MaxReadLength, ERM_autoDetect).bad() ||
      file.loadAllDataIntoMemory().bad()) {
    SetError(error, "Failed to read DICOM file");
    return false;
  }
  return SingleFrame(file, frame, true, out, outLength, outFrame, numFrames, isCine, error);
}

bool CZekDSDicomConverterC::IsPixelDataWellFormed(const uint8_t* blob, int length) {
  DcmFileFormat file;
  if (!ReadStream(blob, length, file)) return true;
  DcmDataset* d = file.getDataset();
  return zek::kettridge::PixelDataWellFormed(*d, d->getOriginalXfer());
}

bool CZekDSDicomConverterC::IsPixelDataWellFormedInFile(const char* name) {
  DcmFileFormat file;
  if (name == nullptr || file.loadFile(OFFilename(name)).bad()) return true;
  DcmDataset* d = file.getDataset();
  return zek::kettridge::PixelDataWellFormed(*d, d->getOriginalXfer());
}

bool CZekDSDicomConverterC::ImportDicomObjectFromStream(const uint8_t* blob, int length, ZekDSMetaInfo** meta,
                                                        ZekDSDicomObject** object) {
  if (meta == nullptr || object == nullptr) return false;
  auto o = std::make_unique<ZekDSDicomObject>();
  if (!ReadStream(blob, length, o->file)) return false;
  auto m = std::make_unique<ZekDSMetaInfo>();
  m->xfer = o->file.getDataset()->getOriginalXfer();
  *meta = m.release();
  *object = o.release();
  return true;
}

bool CZekDSDicomConverterC::ExportDicomObjectToStream(ZekDSMetaInfo* meta, ZekDSDicomObject* object, uint8_t** out,
                                                      int* outLength) {
  if (meta == nullptr || object == nullptr || out == nullptr || outLength == nullptr) return false;
  DcmMetaInfo* info = object->file.getMetaInfo();
  if (!meta->implementationClass.empty()) {
    info->putAndInsertString(DCM_ImplementationClassUID, meta->implementationClass.c_str());
    info->putAndInsertString(DCM_MediaStorageSOPClassUID, meta->sopClass.c_str());
    info->putAndInsertString(DCM_MediaStorageSOPInstanceUID, meta->sopInstance.c_str());
  } else {
    // Keep the meta header in step with the dataset it describes.
    OFString v;
    if (object->file.getDataset()->findAndGetOFString(DCM_SOPClassUID, v).good())
      info->putAndInsertString(DCM_MediaStorageSOPClassUID, v.c_str());
    if (object->file.getDataset()->findAndGetOFString(DCM_SOPInstanceUID, v).good())
      info->putAndInsertString(DCM_MediaStorageSOPInstanceUID, v.c_str());
  }
  info->putAndInsertString(DCM_TransferSyntaxUID, DcmXfer(meta->xfer).getXferID());
  return WriteStream(object->file, meta->xfer, out, outLength);
}

bool CZekDSDicomConverterC::IsEverLossyCompressed(ZekDSDicomObject* object, bool& lossy, int& ratio) {
  if (object == nullptr) return false;
  DcmDataset* d = object->file.getDataset();
  OFString flag;
  lossy = d->findAndGetOFString(DCM_LossyImageCompression, flag).good() && flag == "01";
  ratio = 0;
  // The recorded ratio: the largest of the values (each recompression adds one).
  Float64 r = 0;
  for (unsigned long i = 0; d->findAndGetFloat64(DCM_LossyImageCompressionRatio, r, i).good(); ++i) {
    if (r > ratio && r < 2147483647.0) ratio = static_cast<int>(r);
  }
  return true;
}

bool CZekDSDicomConverterC::UpdateLossyCompressionRatio(ZekDSDicomObject* object, int ratio) {
  if (object == nullptr) return false;
  DcmDataset* d = object->file.getDataset();
  return d->putAndInsertString(DCM_LossyImageCompression, "01").good() &&
         d->putAndInsertString(DCM_LossyImageCompressionRatio, std::to_string(ratio).c_str()).good();
}

// The JPEG quality that gives about the asked compression ratio on medical
// images: linear between measured points.
int ZekDSQualityForRatio(int ratio) {
  static const int kPoints[][2] = {{1, 100}, {5, 95}, {10, 85}, {15, 75}, {20, 65}, {30, 50}, {50, 30}, {100, 10}};
  if (ratio <= 1) return 100;
  for (size_t i = 1; i < std::size(kPoints); ++i) {
    if (ratio <= kPoints[i][0]) {
      int r0 = kPoints[i - 1][0], q0 = kPoints[i - 1][1], r1 = kPoints[i][0], q1 = kPoints[i][1];
      return q0 + (q1 - q0) * (ratio - r0) / (r1 - r0);
    }
  }
  return 10;
}

bool CZekDSDicomConverterC::ChangeCompressionMethod(ZekDSMetaInfo* meta, ZekDSDicomObject* object, int method, int ratio,
                                                    std::string* error) {
  if (meta == nullptr || object == nullptr) return false;
  ZekDSRegisterCodecs();
  DcmDataset* d = object->file.getDataset();
  if (!zek::kettridge::PixelDataWellFormed(*d, d->getOriginalXfer())) {
    SetError(error, kZekDSMalformedPixelData);
    return false;
  }
  E_TransferSyntax target;
  std::unique_ptr<DcmRepresentationParameter> params;
  switch (method) {
    case eZekDSMethodJpegLossy: {
      Sint32 bits = GetInt(d, DCM_BitsStored, 8);
      target = bits <= 8 ? EXS_JPEGProcess1 : EXS_JPEGProcess2_4;
      params = std::make_unique<DJ_RPLossy>(ZekDSQualityForRatio(ratio));
      break;
    }
    case eZekDSMethodJpegLossless:
      target = EXS_JPEGProcess14SV1;
      params = std::make_unique<DJ_RPLossless>(6, 0);
      break;
    case eZekDSMethodRle:
      target = EXS_RLELossless;
      break;
    case eZekDSMethodJ2KLossyHigh:
    case eZekDSMethodJ2KLossy:
    case eZekDSMethodJ2KLossless: {
      bool irreversible = method != eZekDSMethodJ2KLossless;
      if (!zek::kettridge::NativeToJ2k(*d, irreversible, ratio)) return false;
      meta->xfer = irreversible ? EXS_JPEG2000 : EXS_JPEG2000LosslessOnly;
      return true;
    }
    default:
      return false;
  }
  // DCMTK's codecs cannot read JPEG 2000: our decoder gives them native pixels.
  if (!zek::kettridge::J2kToNative(*d)) return false;
  if (d->chooseRepresentation(target, params.get()).bad() || !d->canWriteXfer(target)) return false;
  // Drop the representations we no longer need.
  d->removeAllButCurrentRepresentations();
  meta->xfer = target;
  return true;
}

std::string CZekDSDicomConverterC::GetOrganisationUIDRoot() {
  const std::optional<std::string> envText = zek::GetEnvironmentString("ZEK_DICOM_UID_ROOT");
  const char* env = envText ? envText->c_str() : nullptr;
  if (env != nullptr && ValidUidRoot(env)) return env;
  // Our own root, from a UUID fixed once.
  return "2.25.213870349745326924580139417380465125061";
}

bool CZekDSDicomConverterC::GenerateSOPInstanceUID(char* buffer, int size) {
  if (buffer == nullptr || size < 1) return false;
  const std::optional<std::string> envText = zek::GetEnvironmentString("ZEK_DICOM_UID_ROOT");
  const char* env = envText ? envText->c_str() : nullptr;
  std::string uid;
  if (env != nullptr && ValidUidRoot(env)) {
    std::random_device rd;
    uint64_t v = static_cast<uint64_t>(rd()) << 32 | rd();
    uid = std::string(env) + ".4." + std::to_string(v % 10000000000000000000ull);
  } else {
    uid = "2.25." + RandomDecimal128();
  }
  if (uid.size() > 64 || static_cast<int>(uid.size()) >= size) return false;
  std::memcpy(buffer, uid.c_str(), uid.size() + 1);
  return true;
}

bool CZekDSDicomConverterC::InitializeMetaInfo(const ZekDSMetaRecord& record, ZekDSMetaInfo** meta) {
  if (meta == nullptr || record.pImplementationClassUID == nullptr || record.pSOPClassUID == nullptr ||
      record.pSOPInstanceUID == nullptr || record.pTransferSyntaxUID == nullptr)
    return false;
  DcmXfer x(record.pTransferSyntaxUID);
  if (x.getXfer() == EXS_Unknown) return false;
  auto m = std::make_unique<ZekDSMetaInfo>();
  m->implementationClass = record.pImplementationClassUID;
  m->sopClass = record.pSOPClassUID;
  m->sopInstance = record.pSOPInstanceUID;
  m->xfer = x.getXfer();
  *meta = m.release();
  return true;
}

bool CZekDSDicomConverterC::InitializeDicomObject(ZekDSDicomObject** object) {
  if (object == nullptr) return false;
  *object = new ZekDSDicomObject;
  return true;
}

bool CZekDSDicomConverterC::AddImagePixelModule(ZekDSDicomObject* object, const ZekDSPixelRecord& p) {
  if (object == nullptr || p.pData == nullptr || p.nDataLength <= 0 || p.nRows <= 0 || p.nRows > 65535 ||
      p.nColumns <= 0 || p.nColumns > 65535)
    return false;
  DcmDataset* d = object->file.getDataset();
  bool ok = d->putAndInsertUint16(DCM_Rows, static_cast<Uint16>(p.nRows)).good() &&
            d->putAndInsertUint16(DCM_Columns, static_cast<Uint16>(p.nColumns)).good() &&
            d->putAndInsertUint16(DCM_SamplesPerPixel, static_cast<Uint16>(p.nSamplesPerPixel)).good() &&
            d->putAndInsertString(DCM_PhotometricInterpretation,
                                  p.nPhotometric == 2 ? "YBR_FULL_422" : "MONOCHROME2").good() &&
            d->putAndInsertUint16(DCM_BitsAllocated, static_cast<Uint16>(p.nBitsAllocated)).good() &&
            d->putAndInsertUint16(DCM_BitsStored, static_cast<Uint16>(p.nBitsStored)).good() &&
            d->putAndInsertUint16(DCM_HighBit, static_cast<Uint16>(p.nHighBit)).good() &&
            d->putAndInsertUint16(DCM_PixelRepresentation, 0).good();
  if (ok && p.nSamplesPerPixel > 1) ok = d->putAndInsertUint16(DCM_PlanarConfiguration, 0).good();
  if (!ok) return false;
  auto* seq = new DcmPixelSequence(DCM_PixelSequenceTag);
  seq->insert(new DcmPixelItem(DCM_PixelItemTag));
  auto* item = new DcmPixelItem(DCM_PixelItemTag);
  if (item->putUint8Array(p.pData, static_cast<Uint32>(p.nDataLength)).bad()) {
    delete item;
    delete seq;
    return false;
  }
  seq->insert(item);
  auto* pixels = new DcmPixelData(DCM_PixelData);
  pixels->putOriginalRepresentation(EXS_JPEGProcess1, nullptr, seq);
  d->insert(pixels, true);
  return d->putAndInsertString(DCM_LossyImageCompression, "01").good();
}

bool CZekDSDicomConverterC::AddSOPCommonModule(ZekDSDicomObject* object, const char* sopClass, const char* sopInstance) {
  if (object == nullptr || sopClass == nullptr || sopInstance == nullptr) return false;
  DcmDataset* d = object->file.getDataset();
  return d->putAndInsertString(DCM_SOPClassUID, sopClass).good() && d->putAndInsertString(DCM_SOPInstanceUID, sopInstance).good();
}

bool CZekDSDicomConverterC::AddGeneralSeries(ZekDSDicomObject* object, const char* modality, const char* seriesUID, int number) {
  if (object == nullptr || modality == nullptr || seriesUID == nullptr) return false;
  DcmDataset* d = object->file.getDataset();
  return d->putAndInsertString(DCM_Modality, modality).good() && d->putAndInsertString(DCM_SeriesInstanceUID, seriesUID).good() &&
         d->putAndInsertString(DCM_SeriesNumber, std::to_string(number).c_str()).good();
}

bool CZekDSDicomConverterC::AddPatientModule(ZekDSDicomObject* object, const char* name, const char* id, const char* birthDate,
                                             const char* sex) {
  if (object == nullptr || name == nullptr || id == nullptr || birthDate == nullptr || sex == nullptr) return false;
  DcmDataset* d = object->file.getDataset();
  // A birth date that is not a date is left empty rather than stored invalid.
  bool dateOk = std::strlen(birthDate) == 8 && std::strspn(birthDate, "0123456789") == 8;
  return d->putAndInsertString(DCM_PatientName, name).good() && d->putAndInsertString(DCM_PatientID, id).good() &&
         d->putAndInsertString(DCM_PatientBirthDate, dateOk ? birthDate : "").good() &&
         d->putAndInsertString(DCM_PatientSex, sex).good();
}

bool CZekDSDicomConverterC::AddGeneralImageModule(ZekDSDicomObject* object, int instanceNumber) {
  if (object == nullptr) return false;
  return object->file.getDataset()->putAndInsertString(DCM_InstanceNumber, std::to_string(instanceNumber).c_str()).good();
}

int dif_get_image_info(ZekDSDicomObject* object, ZekDSImageInfo* info) {
  if (object == nullptr || info == nullptr) return -1;
  DcmDataset* d = object->file.getDataset();
  info->nRows = GetInt(d, DCM_Rows, 0);
  info->nColumns = GetInt(d, DCM_Columns, 0);
  info->nSamplesPerPixel = GetInt(d, DCM_SamplesPerPixel, 1);
  info->nFrames = GetInt(d, DCM_NumberOfFrames, 1);
  info->nBitsStored = GetInt(d, DCM_BitsStored, 0);
  info->nBitsAllocated = GetInt(d, DCM_BitsAllocated, 0);
  info->nPixelRepresentation = GetInt(d, DCM_PixelRepresentation, 0);
  return info->nRows > 0 && info->nColumns > 0 && info->nBitsStored > 0 ? 0 : -1;
}

void diobj_close_meta_info(ZekDSMetaInfo* meta) { delete meta; }
void diobj_close_dcm_object(ZekDSDicomObject* object) { delete object; }
