// The converter's entry point: decides from the input and the asked output
// which engine steps run.
#include <cstdlib>
#include <memory>

#include <Imrisk/ZekIVImageConverterEngine.h>
#include <Kettridge/ZekDSDicomConverter.h>

#include "Report.h"

using namespace zek::imrisk;

namespace {

struct FreeBlob {
  void operator()(char* p) const { std::free(p); }
};
using Blob = std::unique_ptr<char, FreeBlob>;

bool Failure(CZekIVReturnMessage& msg, const std::string& text) {
  g_ZekIPError.SetError(u"ZekIVConvertImage", Widen(text).c_str(), eWrotheError);
  msg.AddErrorMessage(text);
  return false;
}

void AddFrameItems(CZekIVReturnMessage& msg, int frame, int frames, bool cine) {
  msg.AddMessage("frame", frame);
  msg.AddMessage("numframes", frames);
  msg.AddMessage("iscine", cine ? "1" : "0");
}

bool Convert(const char* input, int inputLength, const char* command, Blob& output, int& outputLength, CZekIVReturnMessage& msg) {
  CZekIVCommandStringParser parser;
  if (!parser.Add(command)) return Failure(msg, "Parser failed to add input commands from command string");
  CZekIVImageConverterOptions options;
  if (!CZekIVOptionsInterpreter().Interpret(parser, options)) return Failure(msg, "Failed to interpret parser commands");
  if (options.GetVersionInfoRequest()) msg.AddVersionMessage();
  if (!options.IsConversionRequired()) return true;

  CZekIVImageConverterEngine engine;
  int inputType = options.GetInputFormat();
  if (inputType == eZekIVBlobTypeUnknown) {
    tagEZekIVBlobType detected;
    if (!engine.GetBlobType(input, inputLength, detected, msg)) return Failure(msg, "Failed to determine type of input data BLOB");
    if (detected == eZekIVBlobTypeUnknown) return Failure(msg, "Input BLOB is not of a recognized format");
    inputType = detected;
  }
  int outputType = options.GetOutputFormat() != 0 ? options.GetOutputFormat() : inputType;
  options.SetOutputFormat(outputType);

  // Every step refuses malformed pixel data itself; asked first, the caller
  // gets that one reason rather than the failures of the steps on top of it.
  const auto* bytes = reinterpret_cast<const uint8_t*>(input);
  if (inputType == eZekIVBlobTypeDicomFilename
          ? !CZekDSDicomConverterC::IsPixelDataWellFormedInFile(options.GetInputFilename().c_str())
          : inputType == eZekIVBlobTypeDicom && !CZekDSDicomConverterC::IsPixelDataWellFormed(bytes, inputLength))
    return Failure(msg, kZekDSMalformedPixelData);

  Blob frameBlob;  // the extracted single-frame object, when there is one
  int frameLength = 0;
  bool extracted = false;
  if (inputType == eZekIVBlobTypeDicomFilename) {
    if (outputType == eZekIVOutputThumbnail) {
      char* o = nullptr;
      int oLength = 0;
      int rows = options.GetOutputRows() > 0 ? options.GetOutputRows() : 128;
      int columns = options.GetOutputColumns() > 0 ? options.GetOutputColumns() : 128;
      if (!engine.ConvertDicomFileToThumbnailBlob(options.GetInputFilename().c_str(), rows, columns, options.GetUseOptimized(), &o,
                                                  &oLength, msg))
        return Failure(msg, "Failed to convert DICOM file to thumbnail BLOB");
      output.reset(o);
      outputLength = oLength;
      return true;
    }
    char* o = nullptr;
    int frame = 0, frames = 0;
    bool cine = false;
    if (!engine.ConvertDicomFileToSingleFrameDicomBlob(options.GetInputFilename().c_str(), options.GetFrameNumber(), &o,
                                                       &frameLength, &frame, &frames, &cine, msg))
      return Failure(msg, "Failed to convert DICOM file to single frame DICOM blob");
    frameBlob.reset(o);
    input = o;
    inputLength = frameLength;
    inputType = eZekIVBlobTypeDicom;
    if (frames >= 2) {
      AddFrameItems(msg, frame, frames, cine);
      extracted = true;
    }
  } else if (input == nullptr) {
    return Failure(msg, "Input command string requests image conversion operation, but input image buffer is null");
  } else if (inputType == eZekIVBlobTypeDicom) {
    char* o = nullptr;
    int frame = 0, frames = 0;
    bool cine = false;
    if (!engine.ConvertDicomBlobToSingleFrameDicomBlob(input, inputLength, options.GetFrameNumber(), &o, &frameLength, &frame,
                                                       &frames, &cine, msg))
      return Failure(msg, "Failed to convert DICOM BLOB to single frame DICOM BLOB");
    if (o != nullptr) {
      frameBlob.reset(o);
      input = o;
      inputLength = frameLength;
      AddFrameItems(msg, frame, frames, cine);
      extracted = true;
    }
  }

  char* o = nullptr;
  int oLength = 0;
  if (inputType == eZekIVBlobTypeDicom && (outputType == eZekIVBlobTypeLosslessJpeg || outputType == eZekIVBlobTypeLossyJpeg)) {
    if (outputType == eZekIVBlobTypeLosslessJpeg) {
      if (!engine.ConvertDicomBlobToLosslessJpegBlob(input, inputLength, options, &o, &oLength, msg))
        return Failure(msg, "Failed to convert DICOM image data to lossless JPEG compressed image");
    } else if (!engine.ConvertDicomBlobToLossyJpegBlob(input, inputLength, options, &o, &oLength, msg)) {
      Failure(msg, "Failed to convert DICOM image data to lossy JPEG compressed image");
      msg.AddVersionMessage();
      return false;
    }
  } else if (inputType == eZekIVBlobTypeDicom) {
    const char* failure = nullptr;
    bool withVersion = false;
    switch (outputType) {
      case eZekIVBlobTypeDicomLosslessJpeg:
        failure = "Failed to convert DICOM image data to lossless JPEG compressed DICOM image";
        break;
      case eZekIVBlobTypeDicomLossyJpeg:
        failure = "Failed to convert DICOM image data to lossy JPEG compressed DICOM image";
        withVersion = true;
        break;
      case eZekIVBlobTypeDicomWavelet:
        failure = "Failed to convert DICOM image data to wavelet compressed DICOM image";
        break;
      case eZekIVBlobTypeDicomLosslessJ2K:
      case eZekIVBlobTypeDicomLossyJ2K:
        failure = "Failed to convert DICOM image data to lossless JPEG 2000 compressed DICOM image";
        break;
      case eZekIVBlobTypeDicomRle:
        failure = "Failed to convert DICOM image data to RLE compressed DICOM image";
        break;
      default:
        g_ZekIPError.SetError(u"ZekIVConvertImage", u"Conversion from input DICOM BLOB to specified output format is not supported",
                              eWrotheError);
        msg.AddErrorMessage(std::string("Conversion from input DICOM BLOB to ") + GetBlobTypeName(outputType) + " is not supported");
        return false;
    }
    if (!engine.ConvertDicomBlobToDicomBlob(input, inputLength, options, &o, &oLength, msg)) {
      Failure(msg, failure);
      if (withVersion) msg.AddVersionMessage();
      return false;
    }
  } else if (inputType == eZekIVBlobTypeLossyJpeg) {
    if (outputType == eZekIVBlobTypeDicomLossyJpeg &&
        !engine.ConvertLossyJpegBlobToDicomBlob(input, inputLength, &o, &oLength, msg))
      return Failure(msg, "Failed to convert lossy JPEG BLOB to lossy JPEG DICOM BLOB");
  } else if (inputType == eZekIVBlobTypeWavelet) {
    if (outputType == eZekIVBlobTypeLosslessJpeg) {
      if (!engine.ConvertWaveletBlobToJpegBlob(input, inputLength, 0, &o, &oLength, msg))
        return Failure(msg, "Failed to convert wavelet image data to lossless JPEG compressed image");
    } else if (outputType == eZekIVBlobTypeLossyJpeg) {
      if (!engine.ConvertWaveletBlobToJpegBlob(input, inputLength, 100, &o, &oLength, msg))
        return Failure(msg, "Failed to convert wavelet image data to lossy JPEG compressed image");
    } else {
      return Failure(msg, "Output format for wavelet input image not supported");
    }
  } else {
    return Failure(msg, "Input format not supported");
  }

  if (o == nullptr) {
    msg.AddMessage("deniedRecompression", 1);
    if (extracted) {
      output = std::move(frameBlob);
      outputLength = frameLength;
    }
  } else {
    output.reset(o);
    outputLength = oLength;
  }
  return true;
}

}  // namespace

extern "C" int ZekIVConvertImage(const char* input, int inputLength, const char* command, char** output, int* outputLength,
                                 char** explanation) {
  // Nowhere to answer: nothing is done and nothing written.
  if (output == nullptr || outputLength == nullptr || explanation == nullptr) return 0;
  CZekIVReturnMessage msg;
  Blob out;
  int outLength = 0;
  bool ok = Convert(input, inputLength, command, out, outLength, msg);
  msg.ConvertToCharArray(explanation);
  if (!ok) return 0;
  *outputLength = out ? outLength : 0;
  *output = out.release();
  return 1;
}
