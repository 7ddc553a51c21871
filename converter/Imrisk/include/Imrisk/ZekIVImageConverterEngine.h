#pragma once
// The converter's conversion steps. The engine holds no state.
#include <Imrisk/ZekIVCommandString.h>
#include <Merrowin/ZekIPData.h>
#include <Solvaine/ZekIcPack.h>

class CZekIPPCollection;
class CZekIPPipelineController;
class CZekIPInteractionController;

struct tagSZekIVBlobInfo {
  tagEZekIVBlobType m_eType;
  int m_nRows;
  int m_nColumns;
  bool m_bColor;
};

class IMRISK_API CZekIVImageConverterEngine {
 public:
  bool GetBlobType(const char* blob, int length, tagEZekIVBlobType& type, CZekIVReturnMessage& msg);
  bool GetBlobInfo(const char* blob, int length, tagSZekIVBlobInfo& info, CZekIVReturnMessage& msg);

  // Outputs are malloc'ed; the caller frees them.
  bool ConvertDicomBlobToSingleFrameDicomBlob(const char* blob, int length, int frame, char** out, int* outLength, int* outFrame,
                                              int* numFrames, bool* isCine, CZekIVReturnMessage& msg);
  bool ConvertDicomFileToSingleFrameDicomBlob(const char* file, int frame, char** out, int* outLength, int* outFrame,
                                              int* numFrames, bool* isCine, CZekIVReturnMessage& msg);
  // Recompression into the options' output format (8 to 13). Success with no
  // output when the image already lost more than the asked ratio.
  bool ConvertDicomBlobToDicomBlob(const char* blob, int length, const CZekIVImageConverterOptions& options, char** out,
                                   int* outLength, CZekIVReturnMessage& msg);
  // A new DICOM object around a lossy JPEG stream.
  bool ConvertLossyJpegBlobToDicomBlob(const char* blob, int length, char** out, int* outLength, CZekIVReturnMessage& msg);

  // Decoding: the first frame as the viewer first shows it (zoom from the
  // options' rows and columns; the window goes to the explanation).
  bool ConvertDicomBlobToIPData(const char* blob, int length, const CZekIVImageConverterOptions& options, CZekIPData** out,
                                CZekIVReturnMessage& msg);
  // Output and input rows and columns by the zoom rule; false (sink only)
  // when rows and columns zoom differently.
  static bool OutputSize(int rows, int columns, int askedRows, int askedColumns, int& outRows, int& outColumns);

  // Encodings. Raw buffers and streams are malloc'ed.
  bool ConvertIPDataToRawData(const CZekIPData* image, BYTE** out, int* outLength, tagSZekIcRawRegion* region,
                              CZekIVReturnMessage& msg, bool invert);
  bool ConvertRawDataToIPData(const BYTE* raw, int length, const tagSZekIcRawRegion* region, CZekIPData** out,
                              CZekIVReturnMessage& msg);
  bool ConvertRawDataToJpegBlob(const BYTE* raw, int length, const tagSZekIcRawRegion* region, int quality, char** out,
                                int* outLength, CZekIVReturnMessage& msg);
  bool ConvertIPDataToJpegBlob(const CZekIPData* image, int quality, char** out, int* outLength, CZekIVReturnMessage& msg);
  bool SwapRBChannels(BYTE* buffer, int length);
  bool InvertMonochromeData(BYTE* buffer, int bits, bool isSigned, int rows, int columns, int usedBits = 0);
  // Our mapping of a compression ratio to a JPEG quality.
  bool GetQualityFactor(const char* blob, int length, int ratio, int& quality);
  bool ConvertDicomBlobToLosslessJpegBlob(const char* blob, int length, const CZekIVImageConverterOptions& options, char** out,
                                          int* outLength, CZekIVReturnMessage& msg);
  bool ConvertDicomBlobToLossyJpegBlob(const char* blob, int length, const CZekIVImageConverterOptions& options, char** out,
                                       int* outLength, CZekIVReturnMessage& msg);
  bool ConvertDicomBlobToJpegBlob(const char* blob, int length, int quality, const CZekIVImageConverterOptions& options,
                                  char** out, int* outLength, CZekIVReturnMessage& msg);

  // Wavelet streams (our container around JPEG 2000).
  bool ConvertWaveletBlobToRawData(const char* blob, int length, BYTE** raw, int* rawLength, tagSZekIcRawRegion* region,
                                   CZekIVReturnMessage& msg);
  bool ConvertWaveletBlobToJpegBlob(const char* blob, int length, int quality, char** out, int* outLength,
                                    CZekIVReturnMessage& msg);
  bool ConvertRawDataToWaveletBlob(const BYTE* raw, int length, const tagSZekIcRawRegion* region, int ratio, char** out,
                                   int* outLength, CZekIVReturnMessage& msg);

  // Exported steps the entry point does not use. Raw data to JPEG: lossless,
  // or lossy at a quality above 0 (the raw buffer must hold its region).
  bool ConvertRawDataToLosslessJpegBlob(const BYTE* raw, int length, const tagSZekIcRawRegion* region, char** out,
                                        int* outLength, CZekIVReturnMessage& msg);
  bool ConvertRawDataToLossyJpegBlob(const BYTE* raw, int length, const tagSZekIcRawRegion* region, int quality, char** out,
                                     int* outLength, CZekIVReturnMessage& msg);
  // A wavelet stream to a JPEG of the options' rows (columns by the zoom rule;
  // rows not above 0 keep the size); quality below 1 gives lossless JPEG.
  bool ConvertWaveletBlobToJpegBlob(const char* blob, int length, int quality, const CZekIVImageConverterOptions& options,
                                    char** out, int* outLength, CZekIVReturnMessage& msg);
  // The file's thumbnail inside a square of `size`; the int is ignored.
  bool ConvertDicomFileToThumbnailBlobOld(const char* file, int ignored, int size, bool useOptimized, char** out,
                                          int* outLength, CZekIVReturnMessage& msg);

  // A new image of `rows` rows (columns by the zoom rule; rows not above 0
  // keep the size), interpolated, with the type, used bits and inversion of
  // the source.
  bool RowResize(const CZekIPData* image, int rows, CZekIPData** out, CZekIVReturnMessage& msg);

  // The decoding chain's steps. Sink only unless they take a message. New
  // objects and collections belong to the caller.
  // Points every loadable buffer of `buffers` at its bytes in the blob; a range
  // outside the blob is refused.
  bool ReadBufferDataFromBlob(const char* blob, int length, CZekIPPCollection* buffers);
  // Reads every loadable buffer's bytes from the file (owned by the buffers
  // until they are discarded).
  bool ReadBufferDataFromFile(const char* file, CZekIPPCollection* buffers);
  // A pipeline controller for the image, its output sized by the zoom rule.
  bool BuildPipelineController(const CZekIPData* image, const CZekIVImageConverterOptions& options,
                               CZekIPPipelineController** out);
  bool BuildInteractionController(CZekIPPipelineController* pipeline, CZekIPInteractionController** out);
  // Zoom, geometry and VOI LUT elements; the window goes to the message.
  bool GenerateInitialPresentationCollection(const CZekIPData* image, const CZekIPPCollection* voi,
                                             const CZekIVImageConverterOptions& options, CZekIPPCollection** out,
                                             CZekIVReturnMessage& msg);
  bool AddInitialZoomElement(const CZekIPData* image, const CZekIVImageConverterOptions& options,
                             CZekIPPCollection* presentation);
  bool AddInitialGeometryElement(CZekIPPCollection* presentation);
  bool AddInitialVoiLutElement(const CZekIPData* image, const CZekIPPCollection* voi, CZekIPPCollection* presentation,
                               CZekIVReturnMessage& msg);

  // Files. OpenReadFile: a handle for shared reading (close it with
  // CloseHandle), null when the name is empty or the open fails.
  HANDLE OpenReadFile(const char* name, bool sequential);
  // `count` bytes at `offset` into a malloc'ed buffer; false (sink only) for a
  // missing file, a count below 1 or a range the file does not hold.
  bool ReadFragment(HANDLE file, int64_t offset, int count, BYTE** out);
  bool GetFileSize(HANDLE file, int64_t& size);
  // The whole file into a malloc'ed buffer.
  bool ReadFile(const char* name, char** out, int* outLength, CZekIVReturnMessage& msg);
  // Replaces the file with the buffer; a failed write leaves no partial file.
  bool WriteFile(const char* name, const char* buffer, int length, CZekIVReturnMessage& msg);
  // The image's raw data (inverted when the image is) written to a file.
  bool WriteIPData(const CZekIPData* image, const char* name, CZekIVReturnMessage& msg);

  // Thumbnails: the file's stored icon when it has one, else one made (of
  // the first frame).
  bool ConvertDicomFileToThumbnailBlob(const char* file, int rows, int columns, bool useOptimized, char** out, int* outLength,
                                       CZekIVReturnMessage& msg);
  // The same of the given frame (the command string's frame key: from 1, 0
  // for the first); a frame past the object's frames is refused.
  bool ConvertDicomFileToThumbnailBlob(const char* file, int rows, int columns, bool useOptimized, int frame, char** out,
                                       int* outLength, CZekIVReturnMessage& msg);
  bool ConvertIPDataToThumbnailBlob(const CZekIPData* image, int rows, int columns, bool useOptimized, char** out,
                                    int* outLength, CZekIVReturnMessage& msg);
};

// The one entry point: returns 1 on success, 0 on failure. `output`,
// `outputLength` and `explanation` belong to the caller (free them with free).
extern "C" IMRISK_API int ZekIVConvertImage(const char* input, int inputLength, const char* command, char** output,
                                            int* outputLength, char** explanation);
