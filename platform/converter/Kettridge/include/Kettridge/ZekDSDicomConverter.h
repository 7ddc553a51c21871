#pragma once
// The DICOM converter the image converter calls: reading and writing DICOM
// objects in memory, single-frame extraction, recompression and building new
// objects. Built on DCMTK.
#include <cstdint>
#include <string>

#if defined(KETTRIDGE_BUILD)
#define KETTRIDGE_API __attribute__((visibility("default")))
#else
#define KETTRIDGE_API
#endif

// Opaque handles: the meta information and the object read from a stream.
struct ZekDSMetaInfo;
struct ZekDSDicomObject;

// Image information of an object (dif_get_image_info).
struct ZekDSImageInfo {
  int32_t nRows;
  int32_t nColumns;
  int32_t nSamplesPerPixel;
  int32_t nFrames;
  int32_t nBitsStored;  // the fifth field: the bit depth
  int32_t nBitsAllocated;
  int32_t nPixelRepresentation;
};

// The four texts of new meta information.
struct ZekDSMetaRecord {
  const char* pImplementationClassUID;
  const char* pSOPClassUID;
  const char* pSOPInstanceUID;
  const char* pTransferSyntaxUID;
};

// Image pixel module of a wrapped stream (52 bytes on the 32-bit layout; here
// the pointer is 8 bytes wide).
struct ZekDSPixelRecord {
  int32_t nRows;
  int32_t nColumns;
  int32_t nSamplesPerPixel;
  int32_t nPhotometric;  // 1 MONOCHROME2, 2 RGB
  int32_t nBitsAllocated;
  int32_t nBitsStored;
  int32_t nHighBit;
  int32_t nReserved[3];
  const uint8_t* pData;  // an encapsulated stream
  int32_t nDataLength;
  int32_t nEncapsulated;
};

// Compression method codes of ChangeCompressionMethod.
enum : int {
  eZekDSMethodJpegLossy = 2,        // baseline (8-bit) or extended (12-bit)
  eZekDSMethodJpegLossless = 3,     // process 14, first-order prediction
  eZekDSMethodJ2KLossyHigh = 4,     // JPEG 2000 irreversible
  eZekDSMethodJ2KLossy = 5,         // JPEG 2000 irreversible
  eZekDSMethodJ2KLossless = 6,      // JPEG 2000 reversible
  eZekDSMethodRle = 7,
};

// The largest uncompressed frame or image we make or accept.
inline constexpr uint64_t kZekDSMaxImageBytes = 512ull << 20;
// A JPEG 2000 codestream a few bytes long can declare, honestly, a frame of
// any size, and decoding and coding it again hold several times the frame: a
// frame decodes to at most this many bytes per codestream byte, above the floor.
inline constexpr uint64_t kZekDSJ2kBytesPerCodeByte = 1024;
inline constexpr uint64_t kZekDSJ2kFloorBytes = 8ull << 20;
// A JPEG frame the same: what the codec holds for it (the frame, and for a
// frame of several scans every coefficient of it besides) is bounded by the
// frame's codestream bytes as a JPEG 2000 frame's is (each coded bit stands
// for at most a block's worth of samples). And each scan walks every block of
// its components, while a scan that codes nothing costs a few bytes: a frame
// holds at most this many scans per component (real progressive frames hold
// about ten).
inline constexpr uint64_t kZekDSJpegBytesPerCodeByte = kZekDSJ2kBytesPerCodeByte;
inline constexpr uint64_t kZekDSJpegFloorBytes = kZekDSJ2kFloorBytes;
inline constexpr uint64_t kZekDSJpegScansPerComponent = 32;
// A JPEG-LS frame codes a flat image in a few bytes a row (a 6688 x 6688
// 16-bit frame of 89 MB in 2.4 KB): its frame is bounded by its codestream's
// bytes as the other codecs' are.
inline constexpr uint64_t kZekDSJpegLsBytesPerCodeByte = kZekDSJ2kBytesPerCodeByte;
inline constexpr uint64_t kZekDSJpegLsFloorBytes = kZekDSJ2kFloorBytes;

// Why a step refuses pixel data no codec may read: the pixel data element read
// under another VR, or RLE fragments whose headers point outside them.
inline constexpr char kZekDSMalformedPixelData[] = "DICOM pixel data is malformed";

class KETTRIDGE_API CZekDSDicomConverterC {
 public:
  // Rows, columns and colour (more than one sample) of a DICOM stream.
  static bool GetDicomBlobInfo(const uint8_t* blob, int length, int& rows, int& columns, bool& colour);

  // One frame as a new object (malloc'ed). Frame numbers count from 1; a
  // number below 1 takes the first frame. A single-frame stream gives no new
  // blob (null, 0) with frame 1 and one frame. `error` says why on failure.
  static bool ConvertDicomBlobToSingleFrameDicomBlob(const uint8_t* blob, int length, int frame, uint8_t** out, int* outLength,
                                                     int* outFrame, int* numFrames, bool* isCine, std::string* error = nullptr);
  // The same from a file; a single-frame file is answered with its whole
  // object as the new blob.
  static bool ConvertDicomFileToSingleFrameDicomBlob(const char* file, int frame, uint8_t** out, int* outLength, int* outFrame,
                                                     int* numFrames, bool* isCine, std::string* error = nullptr);

  // `error`, when given, gets why an object was refused before it was read.
  static bool ImportDicomObjectFromStream(const uint8_t* blob, int length, ZekDSMetaInfo** meta, ZekDSDicomObject** object,
                                          std::string* error = nullptr);
  // A DICOM file read whole, as from a stream.
  static bool ImportDicomObjectFromFile(const char* file, ZekDSMetaInfo** meta, ZekDSDicomObject** object,
                                        std::string* error = nullptr);
  // False when the object's pixel data is malformed (see
  // kZekDSMalformedPixelData); every step refuses such pixel data itself, this
  // answers before any step runs.
  static bool IsObjectPixelDataWellFormed(ZekDSDicomObject* object);
  // Frame extraction on an object already read: the frame as a new object, or
  // none (null) for a single-frame object; checks and errors as for streams.
  static bool ConvertDicomObjectToSingleFrameDicomObject(ZekDSDicomObject* object, int frame, ZekDSDicomObject** out,
                                                         int* outFrame, int* numFrames, bool* isCine, std::string* error = nullptr);
  // The same on an object the caller has no further use for as a whole: the
  // frame's pixel data replaces the object's own (`*taken`), which a
  // single-frame object keeps (`*taken` false); the attributes are never copied.
  static bool TakeSingleFrameOfDicomObject(ZekDSDicomObject* object, int frame, bool* taken, int* outFrame, int* numFrames,
                                           bool* isCine, std::string* error = nullptr);
  static bool ExportDicomObjectToStream(ZekDSMetaInfo* meta, ZekDSDicomObject* object, uint8_t** out, int* outLength);
  // Whether Lossy Image Compression says "01", and the largest ratio recorded.
  static bool IsEverLossyCompressed(ZekDSDicomObject* object, bool& lossy, int& ratio);
  static bool UpdateLossyCompressionRatio(ZekDSDicomObject* object, int ratio);
  // Pixel data nested in items (icons) that fails the object's checks, or that
  // JPEG 2000 does not carry, is left out of the result: `warning` says so.
  static bool ChangeCompressionMethod(ZekDSMetaInfo* meta, ZekDSDicomObject* object, int method, int ratio,
                                      std::string* error = nullptr, std::string* warning = nullptr);
  // A new UID under the configured root; false when the buffer is too small.
  static bool GenerateSOPInstanceUID(char* buffer, int size);
  // The organisation root: ZEK_DICOM_UID_ROOT when it is a valid UID prefix.
  static std::string GetOrganisationUIDRoot();
  static bool InitializeMetaInfo(const ZekDSMetaRecord& record, ZekDSMetaInfo** meta);
  static bool InitializeDicomObject(ZekDSDicomObject** object);
  // The pixel data is a lossy JPEG stream: baseline (8-bit) or extended (8 or
  // 12-bit), as its frame header says; other streams are refused.
  static bool AddImagePixelModule(ZekDSDicomObject* object, const ZekDSPixelRecord& pixels);
  static bool AddSOPCommonModule(ZekDSDicomObject* object, const char* sopClass, const char* sopInstance);
  static bool AddGeneralSeries(ZekDSDicomObject* object, const char* modality, const char* seriesUID, int seriesNumber);
  static bool AddPatientModule(ZekDSDicomObject* object, const char* name, const char* id, const char* birthDate, const char* sex);
  static bool AddGeneralImageModule(ZekDSDicomObject* object, int instanceNumber);
};

// The frame header of a JPEG stream: its start-of-frame marker (0xC0 baseline,
// 0xC1 extended, 0xC2 progressive, ...), sample precision, rows, columns and
// components. False when no frame header comes before the first scan.
struct ZekDSJpegFrameInfo {
  int nMarker;
  int nPrecision;
  int nRows;
  int nColumns;
  int nComponents;
};
KETTRIDGE_API bool ZekDSReadJpegFrameHeader(const uint8_t* stream, int length, ZekDSJpegFrameInfo& info);

// 0 on success.
KETTRIDGE_API int dif_get_image_info(ZekDSDicomObject* object, ZekDSImageInfo* info);
KETTRIDGE_API void diobj_close_meta_info(ZekDSMetaInfo* meta);
KETTRIDGE_API void diobj_close_dcm_object(ZekDSDicomObject* object);
// The JPEG quality that gives about the asked compression ratio (1..100).
KETTRIDGE_API int ZekDSQualityForRatio(int ratio);
// Registers DCMTK's codecs once per process.
KETTRIDGE_API void ZekDSRegisterCodecs();
