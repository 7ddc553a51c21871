// The converter's entry point: decides from the input and the asked output
// which engine steps run.
#include <cstdlib>
#include <memory>

#include <Imrisk/ZekIVImageConverterEngine.h>
#include <Kettridge/ZekDSDicomConverter.h>

#include "Recompress.h"
#include "Report.h"

using namespace zek::imrisk;

namespace {

// Blobs are released with std::free, the partner of malloc; the default deleter of unique_ptr
// would use delete, which does not match memory from the C heap.
struct FreeBlob {
  void operator()(char* p) const { std::free(p); }
};
using Blob = std::unique_ptr<char, FreeBlob>;

// The two closers tie the raw handles of an import to a scope, so every early return in
// ConvertDicom closes them. unique_ptr skips its deleter for a null pointer, so an import that
// gave nothing needs no check.
struct CloseObject {
  void operator()(ZekDSDicomObject* o) const { diobj_close_dcm_object(o); }
};
struct CloseMeta {
  void operator()(ZekDSMetaInfo* m) const { diobj_close_meta_info(m); }
};
using Object = std::unique_ptr<ZekDSDicomObject, CloseObject>;
using MetaInfo = std::unique_ptr<ZekDSMetaInfo, CloseMeta>;

// Records one text twice, in the shared g_ZekIPError and in the caller's message, and returns
// false so that a caller can fail in a single return statement.
bool Failure(CZekIVReturnMessage& msg, const std::string& text) {
  g_ZekIPError.SetError(u"ZekIVConvertImage", Widen(text).c_str(), eWrotheError);
  msg.AddErrorMessage(text);
  return false;
}

// The numbers come from the extraction, not from the command, so the caller learns which frame was
// really taken. ConvertDicom calls this for objects of two or more frames.
void AddFrameItems(CZekIVReturnMessage& msg, int frame, int frames, bool cine) {
  msg.AddMessage("frame", frame);
  msg.AddMessage("numframes", frames);
  msg.AddMessage("iscine", cine ? "1" : "0");
}

// DICOM inputs, blob or file, read once: the object is checked, its frame
// taken and recompressed where it is; only the decoding chain, which reads
// from a stream, gets the frame as a stream.
bool ConvertDicom(CZekIVImageConverterEngine& engine, const CZekIVImageConverterOptions& options, bool fromFile, const char* input,
                  int inputLength, int outputType, Blob& output, int& outputLength, CZekIVReturnMessage& msg) {
  // Names the step in the error sink; it differs by source, as the two messages below do.
  const char* kExtractStep = fromFile ? "ConvertDicomFileToSingleFrameDicomBlob" : "ConvertDicomBlobToSingleFrameDicomBlob";
  // Failures of reading, extracting and exporting share this exit. The answer gets two messages,
  // the converter's and then the one Failure adds, while the detailed reason goes to the error
  // sink, and only when there is one.
  auto extractionFailed = [&](const std::string& why) {
    msg.AddErrorMessage(fromFile ? "DICOM Converter failed to convert DICOM file to single frame DICOM BLOB"
                                 : "DICOM Converter failed to convert DICOM BLOB to single frame DICOM BLOB");
    if (!why.empty()) SinkError(kExtractStep, why);
    return Failure(msg, fromFile ? "Failed to convert DICOM file to single frame DICOM blob"
                                 : "Failed to convert DICOM BLOB to single frame DICOM BLOB");
  };
  // Both pointers start null and are put under their closers before `imported` is looked at, so
  // whatever a failed import left in them is closed as well.
  ZekDSMetaInfo* meta = nullptr;
  ZekDSDicomObject* read = nullptr;
  std::string refused;
  bool imported = fromFile ? CZekDSDicomConverterC::ImportDicomObjectFromFile(options.GetInputFilename().c_str(), &meta, &read,
                                                                              &refused)
                           : CZekDSDicomConverterC::ImportDicomObjectFromStream(reinterpret_cast<const uint8_t*>(input),
                                                                                inputLength, &meta, &read, &refused);
  Object object(read);
  MetaInfo metaInfo(meta);
  if (!imported)
    return extractionFailed(!refused.empty() ? refused : fromFile ? "Failed to read DICOM file" : "Failed to read DICOM BLOB");
  // Malformed pixel data is the one reason given, not the failures of the steps on top of it.
  if (!CZekDSDicomConverterC::IsObjectPixelDataWellFormed(object.get())) return Failure(msg, kZekDSMalformedPixelData);

  // The object was read for this call: the frame is taken out of it in place
  // (`single`), so its attributes are held once.
  bool single = false;
  int frame = 0, frames = 0;
  bool cine = false;
  std::string why;
  if (!CZekDSDicomConverterC::TakeSingleFrameOfDicomObject(object.get(), options.GetFrameNumber(), &single, &frame, &frames,
                                                           &cine, &why))
    return extractionFailed(why);
  // A single-frame object gets no frame items: with frames = 1 nothing is added, with frames = 12
  // all three items are.
  if (frames >= 2) AddFrameItems(msg, frame, frames, cine);
  // A plain alias of what `object` owns. It dangles once object.reset() has run, so asStream must
  // not be called after that point.
  ZekDSDicomObject* subject = object.get();
  // The frame (or the file's object) as a stream, for the decoding chain and
  // for a recompression that was denied.
  auto asStream = [&](Blob& blob, int& length) {
    // The exported bytes pass to the Blob at once, so the caller of the lambda frees nothing; on
    // failure the Blob and its old content stay untouched.
    uint8_t* bytes = nullptr;
    if (!CZekDSDicomConverterC::ExportDicomObjectToStream(metaInfo.get(), subject, &bytes, &length)) return false;
    blob.reset(reinterpret_cast<char*>(bytes));
    return true;
  };

  char* o = nullptr;
  int oLength = 0;
  // Plain JPEG outputs leave DICOM and need decoded pixels, so they go through the engine's
  // decoding chain. The other supported outputs stay DICOM and are recompressed further down
  // without it.
  if (outputType == eZekIVBlobTypeLosslessJpeg || outputType == eZekIVBlobTypeLossyJpeg) {
    Blob stream;
    int streamLength = 0;
    const char* bytes = input;
    int length = inputLength;
    // The caller's buffer can be decoded as it is only when it still equals the object. After a
    // frame was taken out it holds too much, and for a file there is no such buffer, so in both
    // cases the object is exported first. `stream` owns those bytes and must outlive the engine
    // call.
    if (single || fromFile) {
      if (!asStream(stream, streamLength)) return extractionFailed("Failed to write DICOM object");
      bytes = stream.get();
      length = streamLength;
    }
    // The decoding chain reads the stream: the object goes before it runs.
    object.reset();
    if (outputType == eZekIVBlobTypeLosslessJpeg) {
      if (!engine.ConvertDicomBlobToLosslessJpegBlob(bytes, length, options, &o, &oLength, msg))
        return Failure(msg, "Failed to convert DICOM image data to lossless JPEG compressed image");
    } else if (!engine.ConvertDicomBlobToLossyJpegBlob(bytes, length, options, &o, &oLength, msg)) {
      // The failure goes in before the version message, so the version follows the text it belongs
      // to. The lossless branch adds no version.
      Failure(msg, "Failed to convert DICOM image data to lossy JPEG compressed image");
      msg.AddVersionMessage();
      return false;
    }
    output.reset(o);
    outputLength = oLength;
    return true;
  }
  // The switch does two jobs: it picks the failure text before the work starts, and its cases are
  // the list of DICOM outputs allowed here. A new output format needs a case, or it is refused by
  // the default.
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
    // A command without an output format also ends here for DICOM input, since Convert then sets
    // the output type to the input type. So does a thumbnail asked from a DICOM buffer; Convert
    // makes thumbnails from files alone.
    default:
      g_ZekIPError.SetError(u"ZekIVConvertImage", u"Conversion from input DICOM BLOB to specified output format is not supported",
                            eWrotheError);
      msg.AddErrorMessage(std::string("Conversion from input DICOM BLOB to ") + GetBlobTypeName(outputType) + " is not supported");
      return false;
  }
  // A denied recompression answers with the extracted frame, so keep it.
  Blob frameBlob;
  // The export has to come before RecompressDicomObject, which works on this same object;
  // afterwards the extracted frame could no longer be relied on to be unchanged.
  int frameLength = 0;
  if (single && !asStream(frameBlob, frameLength)) return extractionFailed("Failed to write DICOM object");
  // The options are const here, so the output type is set on a copy that lives for this one
  // recompression.
  CZekIVImageConverterOptions recompression = options;
  recompression.SetOutputFormat(outputType);
  // There are three outcomes: false is a failure, true with a buffer is a result, and true with
  // `o` still null is a denial, which is handled below as a success.
  if (!RecompressDicomObject(metaInfo.get(), subject, recompression, &o, &oLength, msg)) {
    Failure(msg, failure);
    if (withVersion) msg.AddVersionMessage();
    return false;
  }
  if (o == nullptr) {
    // On a denial the extracted frame is the answer if one was taken. Otherwise the output stays
    // empty and the item tells the caller to go on with its own input.
    msg.AddMessage("deniedRecompression", 1);
    if (single) {
      output = std::move(frameBlob);
      outputLength = frameLength;
    }
    return true;
  }
  output.reset(o);
  outputLength = oLength;
  return true;
}

// Turns the command into options, settles the input and output types, then sends the work to the
// thumbnail, DICOM, JPEG or wavelet branch. True with an empty `output` is a valid result: nothing
// was asked, or the recompression was denied.
bool Convert(const char* input, int inputLength, const char* command, Blob& output, int& outputLength, CZekIVReturnMessage& msg) {
  CZekIVCommandStringParser parser;
  if (!parser.Add(command)) return Failure(msg, "Parser failed to add input commands from command string");
  CZekIVImageConverterOptions options;
  if (!CZekIVOptionsInterpreter().Interpret(parser, options)) return Failure(msg, "Failed to interpret parser commands");
  // This comes before the check for a conversion, so a command that asks for the version alone
  // still gets it and succeeds without output.
  if (options.GetVersionInfoRequest()) msg.AddVersionMessage();
  if (!options.IsConversionRequired()) return true;

  CZekIVImageConverterEngine engine;
  int inputType = options.GetInputFormat();
  // The content is examined only if the command did not name the format. A detection that fails
  // and one that finds no known format are told apart in the messages.
  if (inputType == eZekIVBlobTypeUnknown) {
    tagEZekIVBlobType detected;
    if (!engine.GetBlobType(input, inputLength, detected, msg)) return Failure(msg, "Failed to determine type of input data BLOB");
    if (detected == eZekIVBlobTypeUnknown) return Failure(msg, "Input BLOB is not of a recognized format");
    inputType = detected;
  }
  // An output format of 0 means none was asked and becomes the input type. The result is written
  // back, so the engine's steps see the same type as the branches here.
  int outputType = options.GetOutputFormat() != 0 ? options.GetOutputFormat() : inputType;
  options.SetOutputFormat(outputType);

  if (inputType == eZekIVBlobTypeDicomFilename && outputType == eZekIVOutputThumbnail) {
    char* o = nullptr;
    int oLength = 0;
    // Each side falls back to 128 by itself: a command with 64 rows and no columns asks for 64 by
    // 128.
    int rows = options.GetOutputRows() > 0 ? options.GetOutputRows() : 128;
    int columns = options.GetOutputColumns() > 0 ? options.GetOutputColumns() : 128;
    if (!engine.ConvertDicomFileToThumbnailBlob(options.GetInputFilename().c_str(), rows, columns, options.GetUseOptimized(),
                                                options.GetFrameNumber(), &o, &oLength, msg))
      return Failure(msg, "Failed to convert DICOM file to thumbnail BLOB");
    output.reset(o);
    outputLength = oLength;
    return true;
  }
  // The null check covers DICOM buffers only, because a file input is read by its name and may
  // come with no buffer.
  if (inputType == eZekIVBlobTypeDicom && input == nullptr)
    return Failure(msg, "Input command string requests image conversion operation, but input image buffer is null");
  if (inputType == eZekIVBlobTypeDicomFilename || inputType == eZekIVBlobTypeDicom)
    return ConvertDicom(engine, options, inputType == eZekIVBlobTypeDicomFilename, input, inputLength, outputType, output,
                        outputLength, msg);

  char* o = nullptr;
  int oLength = 0;
  if (input == nullptr) {
    return Failure(msg, "Input command string requests image conversion operation, but input image buffer is null");
  } else if (inputType == eZekIVBlobTypeLossyJpeg) {
    // A lossy JPEG can only be wrapped as lossy JPEG DICOM. For any other output no engine call is
    // made, `o` stays null and the request is answered as denied, not as failed.
    if (outputType == eZekIVBlobTypeDicomLossyJpeg &&
        !engine.ConvertLossyJpegBlobToDicomBlob(input, inputLength, &o, &oLength, msg))
      return Failure(msg, "Failed to convert lossy JPEG BLOB to lossy JPEG DICOM BLOB");
  } else if (inputType == eZekIVBlobTypeWavelet) {
    if (outputType == eZekIVBlobTypeLosslessJpeg) {
      // Quality 0 makes the packer choose lossless JPEG; the lossy branch passes 100 to the same
      // method.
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
  } else {
    output.reset(o);
    outputLength = oLength;
  }
  return true;
}

}  // namespace

// Returns 1 on success and 0 on failure. The explanation is written in both cases, but on failure
// the output pointer and length are left as the caller had them. On success the length is taken
// before release(), which empties `out`; the other order would give 0 for every result. The caller
// then owns the buffer.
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
