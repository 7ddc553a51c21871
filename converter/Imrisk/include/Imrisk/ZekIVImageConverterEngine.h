#pragma once
// The converter's conversion steps. The engine holds no state.
#include <Imrisk/ZekIVCommandString.h>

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
};

// The one entry point: returns 1 on success, 0 on failure. `output`,
// `outputLength` and `explanation` belong to the caller (free them with free).
extern "C" IMRISK_API int ZekIVConvertImage(const char* input, int inputLength, const char* command, char** output,
                                            int* outputLength, char** explanation);
