#include <Kettridge/ZekDSDicomConverter.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>
#include <vector>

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

#include <dicomscan/dicomscan.h>
#include <win32/env.h>

#include "J2k.h"
#include "MemoryStream.h"
#include "MultiValue.h"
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

// The libraries report through our callers (attributes are read up to the
// pixel data on purpose, which dcmdata warns about on every object): none of
// DCMTK's loggers writes into a client's or a program's output. Done when the
// library is loaded, so no entry point reads an object before it.
const bool g_DcmtkLogsQuiet = [] {
  OFLog::getLogger("dcmtk").setLogLevel(OFLogger::OFF_LOG_LEVEL);
  OFLog::getLogger("dcmtk.dcmdata").setLogLevel(OFLogger::OFF_LOG_LEVEL);
  return true;
}();

}  // namespace

void ZekDSRegisterCodecs() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_Codecs.registered = true;
    // Every parameter is spelled out: a library default can change data.
    DJDecoderRegistration::registerCodecs(EDC_photometricInterpretation,  // colour as the object says it is stored
                                          EUC_never,                      // decoding never makes a new instance UID
                                          EPC_default,                    // planar configuration as the codec gives it
                                          OFFalse,                        // no predictor 6 workaround
                                          OFFalse,                        // no Cornell workaround
                                          OFFalse);  // frames may span fragments
    DJEncoderRegistration::registerCodecs(
        ECC_lossyYCbCr,  // lossy colour as YCbCr; lossless colour stays as it is
        EUC_never,       // recompression keeps the SOP instance UID
        OFFalse,         // no Huffman optimisation
        0,               // no smoothing
        0,               // bit depth from Bits Stored (widened by us to the codec's 8 or 12)
        0,               // one fragment per frame
        OFTrue,          // with an offset table
        ESS_422,         // lossy colour subsampled 4:2:2
        OFTrue,          // and marked YBR_FULL_422
        OFFalse,         // the SOP class stays
        0,               // grey: no VOI transformation...
        0, 0.0, 0.0, 0, 0, 0, 0,  // ...so no window, VOI or region parameters
        OFFalse,         // stored values map as they are, not stretched over the codec's range
        OFTrue,          // any modality rescale is kept
        OFFalse,         // palette tags as the standard has them
        OFFalse,         // no ACR-NEMA objects without a photometric interpretation
        OFTrue);         // lossless is true lossless
    DcmRLEDecoderRegistration::registerCodecs(OFFalse,   // no new instance UID
                                              OFFalse);  // segments in the standard's byte order
    DcmRLEEncoderRegistration::registerCodecs(OFFalse,  // no new instance UID
                                              0,        // one fragment per frame
                                              OFTrue,   // with an offset table
                                              OFFalse);  // the SOP class stays
    DJLSDecoderRegistration::registerCodecs(EJLSUC_never,    // no new instance UID
                                            EJLSPC_restore,  // planar configuration as the object has it
                                            OFFalse,         // the offset table is used
                                            OFFalse);        // frames may span fragments
  });
}

namespace {

void SetError(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
}

// A deflated object is inflated first, into a buffer of the length the walk
// measured within its budget, and its dataset read
// as the plain explicit VR little endian one it holds (DCMTK would inflate as it
// reads, with no way back to a value it skipped). The object then is that
// plain one.
bool ReadDeflated(const uint8_t* blob, size_t length, const zek::dicomscan::Layout& layout, DcmFileFormat& file,
                  std::string* why) {
  std::vector<uint8_t> plain;
  if (layout.datasetOffset > length ||
      !zek::dicomscan::InflateDataset(blob + layout.datasetOffset, length - layout.datasetOffset,
                                      layout.inflatedLength, plain, why))
    return false;
  zek::kettridge::MemoryInputStream metaIn(blob, static_cast<size_t>(layout.datasetOffset));
  DcmMetaInfo* meta = file.getMetaInfo();
  meta->transferInit();
  OFCondition c = meta->read(metaIn, EXS_Unknown, EGL_noChange, DCM_MaxReadLength);
  meta->transferEnd();
  if (c.bad() || plain.empty()) return false;
  zek::kettridge::MemoryInputStream in(plain.data(), plain.size());
  DcmDataset* dataset = file.getDataset();
  dataset->transferInit();
  c = dataset->read(in, EXS_LittleEndianExplicit, EGL_noChange, DCM_MaxReadLength);
  dataset->transferEnd();
  return c.good() && zek::kettridge::LoadDeferredValues(file) &&
         meta->putAndInsertString(DCM_TransferSyntaxUID, UID_LittleEndianExplicitTransferSyntax).good();
}

// A named file read whole, through one descriptor: what was walked is what is
// read, and the values DCMTK loads after the read come from the same file.
// `why` gets the reason when the file is refused before DCMTK reads it.
bool LoadFile(const char* name, DcmFileFormat& file, std::string* why) {
  // A link at the name is followed, as callers' paths always were.
  const std::shared_ptr<const zek::dicomscan::OpenedFile> opened = zek::dicomscan::OpenedFile::Open(name, true);
  if (!opened) return false;
  if (std::string refused = zek::dicomscan::CheckFile(opened, false); !refused.empty()) {
    if (why != nullptr) *why = refused;
    return false;
  }
  std::unique_ptr<DcmInputStream> in = zek::dicomscan::OpenedFile::Stream(opened, 0);
  file.setReadMode(ERM_autoDetect);
  file.transferInit();
  const OFCondition c = file.read(*in, EXS_Unknown, EGL_noChange, DCM_MaxReadLength);
  file.transferEnd();
  return c.good() && file.loadAllDataIntoMemory().good();
}

// `why` gets the reason when the object is refused before DCMTK reads it.
bool ReadStream(const uint8_t* blob, int length, DcmFileFormat& file, std::string* why = nullptr) {
  if (blob == nullptr || length <= 0) return false;
  zek::dicomscan::Layout layout;
  std::string refused = zek::dicomscan::CheckObject(blob, static_cast<size_t>(length), false, &layout);
  if (!refused.empty()) {
    if (why != nullptr) *why = refused;
    return false;
  }
  if (layout.deflated) return ReadDeflated(blob, static_cast<size_t>(length), layout, file, why);
  zek::kettridge::MemoryInputStream in(blob, static_cast<size_t>(length));
  file.transferInit();
  OFCondition c = file.read(in, EXS_Unknown, EGL_noChange, DCM_MaxReadLength);
  file.transferEnd();
  return c.good() && zek::kettridge::LoadDeferredValues(file);
}

// A deflated object (one read by name keeps its syntax) is written in the
// explicit VR little endian syntax a deflated blob is read into: the same
// object gives the same bytes on both roads, and the buffer stream never
// holds a compressor whose last bytes wait for a flush.
bool WriteStream(DcmFileFormat& file, E_TransferSyntax xfer, uint8_t** out, int* outLength) {
  if (DcmXfer(xfer).getStreamCompression() != ESC_none) {
    xfer = EXS_LittleEndianExplicit;
    if (file.getMetaInfo()->putAndInsertString(DCM_TransferSyntaxUID, UID_LittleEndianExplicitTransferSyntax).bad())
      return false;
  }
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
// The source's pixel module was checked by the caller.
bool ExtractFrame(DcmDataset& source, DcmDataset& target, E_TransferSyntax xfer, Sint32 frame, const zek::kettridge::PixelModule& m,
                  std::string* error) {
  // The frames the pixel module describes, which its checks measured: a Number
  // of Frames of another VR counts for the caller but not for the module.
  if (frame < 0 || frame >= m.frames) {
    SetError(error, "Frame number " + std::to_string(frame + 1) + " is beyond the object's " + std::to_string(m.frames) + " frames");
    return false;
  }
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
    std::vector<Uint32> starts = zek::kettridge::FrameStartFragments(*seq, m.frames, xfer);
    if (starts.size() != static_cast<size_t>(m.frames)) {
      SetError(error, "Cannot locate the frame's fragments in the pixel data");
      return false;
    }
    const std::vector<DcmPixelItem*> fragments = zek::kettridge::FragmentsOf(*seq);
    Uint32 first = starts[static_cast<size_t>(frame)];
    Uint32 next = frame + 1 < m.frames ? starts[static_cast<size_t>(frame) + 1] : static_cast<Uint32>(fragments.size());
    auto* out = new DcmPixelSequence(DCM_PixelSequenceTag);
    out->insert(new DcmPixelItem(DCM_PixelItemTag));  // empty offset table
    for (Uint32 i = first; i < next; ++i) {
      DcmPixelItem* item = i < fragments.size() ? fragments[i] : nullptr;
      Uint8* bytes = nullptr;
      if (item == nullptr) {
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
    if (m.bitsAllocated % 8 != 0) {
      SetError(error, "Invalid image pixel description");
      return false;
    }
    Uint8* bytes = nullptr;
    if (pixels->getUint8Array(bytes).bad() || bytes == nullptr) {
      SetError(error, "Pixel data is shorter than the image it describes");
      return false;
    }
    framePixels->setVR(pixels->getVR());
    if (framePixels->putUint8Array(bytes + m.frameBytes * static_cast<uint64_t>(frame), static_cast<unsigned long>(m.frameBytes))
            .bad()) {
      SetError(error, "Failed to copy frame pixel data");
      return false;
    }
  }
  target.insert(framePixels.release(), true);
  target.putAndInsertString(DCM_NumberOfFrames, "1");
  return true;
}

// The frame of a multi-frame `file`, after the checks every step makes. With
// `single`, the frame is a new object there (null for a single-frame object)
// and `file` is left as it was; without it, the frame's pixel data replaces
// the whole pixel data of `file` itself, so an object this call read is never
// held twice. `*taken` tells whether a frame was taken out of a multi-frame object.
bool FrameOf(DcmFileFormat& file, int frame, std::unique_ptr<DcmFileFormat>* single, bool* taken, int* outFrame, int* numFrames,
             bool* isCine, std::string* error) {
  *taken = false;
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
  zek::kettridge::PixelModule m;
  if (dataset->tagExists(DCM_PixelData)) {
    std::string why = zek::kettridge::CheckPixelModule(*dataset, xfer, zek::kettridge::PixelScope::Frame, m);
    if (!why.empty()) {
      SetError(error, why);
      return false;
    }
  }
  if (single != nullptr) single->reset();
  if (frames == 1) return true;
  if (!dataset->tagExists(DCM_PixelData)) {
    SetError(error, "DICOM object holds no pixel data");
    return false;
  }
  if (single == nullptr) {
    // The frame is copied out before it replaces the pixel data it came from.
    if (!ExtractFrame(*dataset, *dataset, xfer, index, m, error)) return false;
    *taken = true;
    return true;
  }
  // Copy everything but the pixel data, then add the one frame.
  DcmElement* pixels = dataset->remove(DCM_PixelData);
  auto copy = std::make_unique<DcmFileFormat>(file);
  dataset->insert(pixels, true);
  if (!ExtractFrame(*dataset, *copy->getDataset(), xfer, index, m, error)) return false;
  *single = std::move(copy);
  *taken = true;
  return true;
}

bool SingleFrame(DcmFileFormat& file, int frame, bool wholeWhenSingle, uint8_t** out, int* outLength, int* outFrame,
                 int* numFrames, bool* isCine, std::string* error) {
  bool taken = false;
  if (!FrameOf(file, frame, nullptr, &taken, outFrame, numFrames, isCine, error)) return false;
  *out = nullptr;
  *outLength = 0;
  if (!taken && !wholeWhenSingle) return true;
  if (!WriteStream(file, file.getDataset()->getOriginalXfer(), out, outLength)) {
    SetError(error, "Failed to write DICOM object");
    return false;
  }
  return true;
}

// A UID prefix: components of digits joined by dots, none empty, none with a
// leading zero (a lone 0 is a component), short enough for the suffix we add.
bool ValidUidRoot(const std::string& root) {
  if (root.empty() || root.size() > 40) return false;
  size_t start = 0;
  for (;;) {
    size_t end = root.find('.', start);
    std::string_view part(root.data() + start, (end == std::string::npos ? root.size() : end) - start);
    if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos || (part.size() > 1 && part[0] == '0'))
      return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

// The configured root when it is a valid prefix.
std::optional<std::string> ConfiguredUidRoot() {
  std::optional<std::string> root = zek::GetEnvironmentString("ZEK_DICOM_UID_ROOT");
  if (root && ValidUidRoot(*root)) return root;
  return std::nullopt;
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
  std::string why;
  if (!ReadStream(blob, length, file, &why)) {
    SetError(error, why.empty() ? "Failed to read DICOM BLOB" : why);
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
  std::string why;
  if (!LoadFile(name, file, &why)) {
    SetError(error, why.empty() ? "Failed to read DICOM file" : why);
    return false;
  }
  return SingleFrame(file, frame, true, out, outLength, outFrame, numFrames, isCine, error);
}

bool CZekDSDicomConverterC::ImportDicomObjectFromFile(const char* name, ZekDSMetaInfo** meta, ZekDSDicomObject** object,
                                                      std::string* error) {
  if (name == nullptr || meta == nullptr || object == nullptr) return false;
  ZekDSRegisterCodecs();
  auto o = std::make_unique<ZekDSDicomObject>();
  std::string why;
  if (!LoadFile(name, o->file, &why)) {
    if (!why.empty()) SetError(error, why);
    return false;
  }
  auto m = std::make_unique<ZekDSMetaInfo>();
  m->xfer = o->file.getDataset()->getOriginalXfer();
  *meta = m.release();
  *object = o.release();
  return true;
}

bool CZekDSDicomConverterC::IsObjectPixelDataWellFormed(ZekDSDicomObject* object) {
  if (object == nullptr) return false;
  DcmDataset* d = object->file.getDataset();
  return zek::kettridge::PixelDataWellFormed(*d, d->getOriginalXfer());
}

bool CZekDSDicomConverterC::ConvertDicomObjectToSingleFrameDicomObject(ZekDSDicomObject* object, int frame,
                                                                       ZekDSDicomObject** out, int* outFrame, int* numFrames,
                                                                       bool* isCine, std::string* error) {
  if (object == nullptr || out == nullptr || outFrame == nullptr || numFrames == nullptr || isCine == nullptr) return false;
  ZekDSRegisterCodecs();
  std::unique_ptr<DcmFileFormat> single;
  bool taken = false;
  *out = nullptr;
  if (!FrameOf(object->file, frame, &single, &taken, outFrame, numFrames, isCine, error)) return false;
  if (single) {
    auto o = std::make_unique<ZekDSDicomObject>();
    o->file = *single;
    *out = o.release();
  }
  return true;
}

bool CZekDSDicomConverterC::TakeSingleFrameOfDicomObject(ZekDSDicomObject* object, int frame, bool* taken, int* outFrame,
                                                         int* numFrames, bool* isCine, std::string* error) {
  if (object == nullptr || taken == nullptr || outFrame == nullptr || numFrames == nullptr || isCine == nullptr) return false;
  ZekDSRegisterCodecs();
  return FrameOf(object->file, frame, nullptr, taken, outFrame, numFrames, isCine, error);
}

bool CZekDSDicomConverterC::ImportDicomObjectFromStream(const uint8_t* blob, int length, ZekDSMetaInfo** meta,
                                                        ZekDSDicomObject** object, std::string* error) {
  if (meta == nullptr || object == nullptr) return false;
  auto o = std::make_unique<ZekDSDicomObject>();
  if (!ReadStream(blob, length, o->file, error)) return false;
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
  for (const std::string& value : zek::kettridge::FirstValues(*d, DCM_LossyImageCompressionRatio, zek::kettridge::kValuesLookedAt)) {
    double r = 0;
    if (!zek::kettridge::DecimalValue(value, r)) break;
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

namespace {

// A lossy result is a derived image: Image Type DERIVED\SECONDARY, or
// DERIVED with the source's second and later values.
bool MarkDerived(DcmItem& d) {
  // Every value is kept, so the element is read once, not value by value.
  const std::vector<std::string> values = zek::kettridge::FirstValues(d, DCM_ImageType, SIZE_MAX);
  std::string type = "DERIVED";
  bool second = false;
  for (size_t i = 1; i < values.size(); ++i) {
    type += "\\" + (i == 1 && values[i].empty() ? std::string("SECONDARY") : values[i]);
    second = true;
  }
  if (!second) type += "\\SECONDARY";
  return d.putAndInsertString(DCM_ImageType, type.c_str()).good();
}

// The lossy JPEG codecs take 8 or 12 bits per sample and stretch stored values
// of fewer bits over that range. Unsigned grey values are widened instead:
// moved down to bit 0 from wherever their high bit puts them, bits above them
// cleared, and Bits Stored raised to the codec's depth, so every stored value
// keeps its value. The module is read from the decoded object: the decoders
// write it anew (ours puts a JPEG 2000 source's stored bits at bit 0, DCMTK's
// JPEG decoders give the codestream's own precision).
bool WidenToCodecDepth(DcmDataset& d) {
  namespace kt = zek::kettridge;
  kt::PixelModule m;
  if (!kt::CheckPixelModule(d, d.getOriginalXfer(), kt::PixelScope::AllFrames, m).empty()) return false;
  if (m.samples != 1 || m.pixelRepresentation != 0 || d.tagExists(DCM_ModalityLUTSequence)) return true;
  if (d.chooseRepresentation(EXS_LittleEndianExplicit, nullptr).bad()) return false;
  if (!kt::CheckPixelModule(d, EXS_LittleEndianExplicit, kt::PixelScope::AllFrames, m).empty()) return false;
  const Uint16 depth = m.bitsStored <= 8 ? 8 : 12;
  const int low = m.highBit + 1 - m.bitsStored;
  if ((m.bitsStored == depth && low == 0) || m.bitsStored > 12 || m.samples != 1 || m.pixelRepresentation != 0 ||
      m.bitsAllocated < depth)
    return true;
  DcmElement* e = nullptr;
  if (d.findAndGetElement(DCM_PixelData, e).bad() || e == nullptr) return false;
  const uint64_t count = m.NativeBytes() / (m.bitsAllocated / 8);
  if (m.bitsAllocated == 8) {
    Uint8* v = nullptr;
    if (e->getUint8Array(v).bad() || v == nullptr) return false;
    for (uint64_t i = 0; i < count; ++i) v[i] = static_cast<Uint8>(v[i] >> low & ((1u << m.bitsStored) - 1));
  } else if (m.bitsAllocated == 16) {
    Uint16* v = nullptr;
    if (e->getUint16Array(v).bad() || v == nullptr) return false;
    for (uint64_t i = 0; i < count; ++i) v[i] = static_cast<Uint16>(v[i] >> low & ((1u << m.bitsStored) - 1));
  } else {
    return true;
  }
  return d.putAndInsertUint16(DCM_BitsStored, depth).good() && d.putAndInsertUint16(DCM_HighBit, depth - 1).good();
}

}  // namespace

bool CZekDSDicomConverterC::ChangeCompressionMethod(ZekDSMetaInfo* meta, ZekDSDicomObject* object, int method, int ratio,
                                                    std::string* error, std::string* warning) {
  if (meta == nullptr || object == nullptr) return false;
  ZekDSRegisterCodecs();
  DcmDataset* d = object->file.getDataset();
  if (!zek::kettridge::PixelDataWellFormed(*d, d->getOriginalXfer())) {
    SetError(error, kZekDSMalformedPixelData);
    return false;
  }
  // Every frame is decoded at once: the whole object must be sound.
  zek::kettridge::PixelModule m;
  if (d->tagExists(DCM_PixelData)) {
    std::string why = zek::kettridge::CheckPixelModule(*d, d->getOriginalXfer(), zek::kettridge::PixelScope::AllFrames, m);
    if (!why.empty()) {
      SetError(error, why);
      return false;
    }
  }
  // DCMTK's codecs change every pixel data element of the object, nested ones
  // too: those get the same checks first. Our JPEG 2000 codec converts the
  // image alone, and DCMTK cannot read a nested JPEG 2000 one.
  const bool j2k = zek::kettridge::IsJ2k(d->getOriginalXfer()) || method == eZekDSMethodJ2KLossyHigh ||
                   method == eZekDSMethodJ2KLossy || method == eZekDSMethodJ2KLossless;
  std::vector<std::string> dropped = zek::kettridge::DropNestedPixelData(
      *d, d->getOriginalXfer(), j2k ? "pixel data inside an item is not converted to this transfer syntax" : nullptr);
  auto reportDropped = [&] {
    if (!dropped.empty() && warning != nullptr)
      *warning = "Left out " + std::to_string(dropped.size()) + " nested image(s): " + dropped.front();
  };
  reportDropped();
  // A nested image can pass the checks and still be one a codec refuses (an
  // encapsulated icon's codestream is not measured): the image is converted
  // without its nested ones, as with those that fail the checks.
  auto withoutNestedIfRefused = [&](auto step) {
    if (step()) return true;
    std::vector<std::string> more = zek::kettridge::DropNestedPixelData(
        *d, d->getOriginalXfer(), "the codec could not convert pixel data inside an item");
    if (more.empty()) return false;
    dropped.insert(dropped.end(), more.begin(), more.end());
    reportDropped();
    return step();
  };
  E_TransferSyntax target;
  std::unique_ptr<DcmRepresentationParameter> params;
  bool lossy = false;
  switch (method) {
    case eZekDSMethodJpegLossy: {
      Sint32 bits = GetInt(d, DCM_BitsStored, 8);
      target = bits <= 8 ? EXS_JPEGProcess1 : EXS_JPEGProcess2_4;
      params = std::make_unique<DJ_RPLossy>(ZekDSQualityForRatio(ratio));
      lossy = true;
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
      if (irreversible && !MarkDerived(*d)) return false;
      meta->xfer = irreversible ? EXS_JPEG2000 : EXS_JPEG2000LosslessOnly;
      return true;
    }
    default:
      return false;
  }
  // DCMTK's codecs cannot read JPEG 2000: our decoder gives them native pixels.
  if (!zek::kettridge::J2kToNative(*d)) return false;
  if (lossy && d->tagExists(DCM_PixelData) && !withoutNestedIfRefused([&] { return WidenToCodecDepth(*d); })) return false;
  if (!withoutNestedIfRefused([&] { return d->chooseRepresentation(target, params.get()).good() && d->canWriteXfer(target); }))
    return false;
  if (lossy && !MarkDerived(*d)) return false;
  // Drop the representations we no longer need.
  d->removeAllButCurrentRepresentations();
  meta->xfer = target;
  return true;
}

std::string CZekDSDicomConverterC::GetOrganisationUIDRoot() {
  if (std::optional<std::string> root = ConfiguredUidRoot()) return *root;
  // Our own root, from a UUID fixed once.
  return "2.25.213870349745326924580139417380465125061";
}

bool CZekDSDicomConverterC::GenerateSOPInstanceUID(char* buffer, int size) {
  if (buffer == nullptr || size < 1) return false;
  std::string uid;
  if (std::optional<std::string> root = ConfiguredUidRoot()) {
    std::random_device rd;
    uint64_t v = static_cast<uint64_t>(rd()) << 32 | rd();
    uid = *root + ".4." + std::to_string(v % 10000000000000000000ull);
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

bool ZekDSReadJpegFrameHeader(const uint8_t* p, int length, ZekDSJpegFrameInfo& info) {
  if (p == nullptr || length < 4 || p[0] != 0xFF || p[1] != 0xD8) return false;
  // The frame header DCMTK's JPEG decoders find: a stream their scan would
  // not reach it in is no stream to read, nor to wrap for them.
  Uint32 i = 0;
  if (zek::kettridge::ScanJpegToFrameHeader(p, static_cast<Uint32>(length), true, &i) != zek::kettridge::JpegScanEnd::FrameHeader)
    return false;
  const size_t n = static_cast<size_t>(length);
  const size_t segment = static_cast<size_t>(p[i + 2]) << 8 | p[i + 3];
  if (segment < 8 || i + 2 + segment > n) return false;
  const uint8_t* s = p + i + 4;
  info = {p[i + 1], s[0], s[1] << 8 | s[2], s[3] << 8 | s[4], s[5]};
  return true;
}

bool CZekDSDicomConverterC::AddImagePixelModule(ZekDSDicomObject* object, const ZekDSPixelRecord& p) {
  if (object == nullptr || p.pData == nullptr || p.nDataLength <= 0 || p.nRows <= 0 || p.nRows > 65535 ||
      p.nColumns <= 0 || p.nColumns > 65535)
    return false;
  // The transfer syntax is the stream's process; the bits must be its precision.
  ZekDSJpegFrameInfo frame{};
  if (!ZekDSReadJpegFrameHeader(p.pData, p.nDataLength, frame) || (frame.nMarker != 0xC0 && frame.nMarker != 0xC1) ||
      frame.nPrecision != p.nBitsStored || (frame.nMarker == 0xC0 && frame.nPrecision != 8))
    return false;
  const E_TransferSyntax xfer = frame.nMarker == 0xC0 ? EXS_JPEGProcess1 : EXS_JPEGProcess2_4;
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
  pixels->putOriginalRepresentation(xfer, nullptr, seq);
  d->insert(pixels, true);
  return d->putAndInsertString(DCM_LossyImageCompression, "01").good() && MarkDerived(*d);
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
