// The value oracle: DCMTK's own reading and decoding of a stream, and the
// comparison of two frames sample by sample.
#include <ZekFuzzOracle/Oracle.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcrledrg.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmjpeg/djdecode.h>
#include <dcmtk/dcmjpls/djdecode.h>
#include <dcmtk/oflog/appender.h>
#include <dcmtk/oflog/oflog.h>
#include <dcmtk/oflog/spi/logevent.h>

#include <mutex>

namespace zek::fuzz {

namespace {

void RegisterDecoders() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Each registration is a no-op when the program registered it already.
    DJDecoderRegistration::registerCodecs();
    DcmRLEDecoderRegistration::registerCodecs();
    DJLSDecoderRegistration::registerCodecs();
  });
}

int Number(DcmItem* item, const DcmTagKey& key, int fallback) {
  Uint16 v = 0;
  return item->findAndGetUint16(key, v).good() ? v : fallback;
}

// DCMTK's RLE decoder says so, as a warning, when a segment decodes short of
// its frame, and goes on: the rest of the frame is then whatever its buffer
// held (stale heap of this process), so such a decoding is no reference. The
// watch hears dcmdata's log while it lives, whatever level the program set.
class ShortDecodeWatch {
 public:
  ShortDecodeWatch() : logger_(DCM_dcmdataLogger), level_(logger_.getLogLevel()), additive_(logger_.getAdditivity()) {
    logger_.setLogLevel(OFLogger::WARN_LOG_LEVEL);
    logger_.setAdditivity(false);  // heard here, not printed
    logger_.addAppender(appender_);
  }
  ~ShortDecodeWatch() {
    logger_.removeAppender(appender_);
    logger_.setAdditivity(additive_);
    logger_.setLogLevel(level_);
  }
  ShortDecodeWatch(const ShortDecodeWatch&) = delete;
  ShortDecodeWatch& operator=(const ShortDecodeWatch&) = delete;
  bool Heard() const { return heard_->said; }

 private:
  struct Listener : dcmtk::log4cplus::Appender {
    bool said = false;
    ~Listener() override { destructorImpl(); }
    void close() override {}
    void append(const dcmtk::log4cplus::spi::InternalLoggingEvent& event) override {
      if (event.getMessage().find("insufficient data") != OFString_npos) said = true;
    }
  };
  OFLogger logger_;
  dcmtk::log4cplus::LogLevel level_;
  bool additive_;
  Listener* heard_ = new Listener;
  dcmtk::log4cplus::SharedAppenderPtr appender_{heard_};
};

std::optional<PixelFrame> Fail(std::string* why, const std::string& text) {
  if (why) *why = text;
  return std::nullopt;
}

// The sample at `index` (pixel-interleaved order) in its stored bits.
uint32_t Sample(const PixelFrame& f, size_t index) {
  size_t pixel = index / static_cast<size_t>(f.samples), plane = index % static_cast<size_t>(f.samples);
  size_t count = static_cast<size_t>(f.rows) * static_cast<size_t>(f.columns);
  size_t at = f.planarConfiguration == 1 && f.samples > 1 ? plane * count + pixel : index;
  uint32_t v = 0;
  if (f.bitsAllocated == 8) {
    v = f.bytes[at];
  } else {
    v = static_cast<uint32_t>(f.bytes[2 * at] | (f.bytes[2 * at + 1] << 8));
  }
  const int bits = f.bitsStored > 0 && f.bitsStored < f.bitsAllocated ? f.bitsStored : f.bitsAllocated;
  // The stored bits end at the High Bit (a value outside the word: as if bits stored - 1).
  const int high = f.highBit >= bits - 1 && f.highBit < f.bitsAllocated ? f.highBit : bits - 1;
  return (v >> (high + 1 - bits)) & ((1u << bits) - 1);
}

}  // namespace

bool IsMonochromeSwap(const std::string& from, const std::string& to) {
  return from != to && (from == "MONOCHROME1" || from == "MONOCHROME2") && (to == "MONOCHROME1" || to == "MONOCHROME2");
}

bool IsLosslessTransferSyntax(const std::string& uid) {
  static const char* const kLossless[] = {
      UID_LittleEndianImplicitTransferSyntax, UID_LittleEndianExplicitTransferSyntax, UID_BigEndianExplicitTransferSyntax,
      UID_DeflatedExplicitVRLittleEndianTransferSyntax, UID_RLELosslessTransferSyntax,
      UID_JPEGProcess14TransferSyntax, UID_JPEGProcess14SV1TransferSyntax, UID_JPEGLSLosslessTransferSyntax,
  };
  for (const char* u : kLossless)
    if (uid == u) return true;
  return false;
}

std::optional<PixelFrame> DcmtkFirstFrame(const uint8_t* data, size_t size, std::string* why) {
  RegisterDecoders();
  DcmFileFormat file;
  DcmInputBufferStream in;
  in.setBuffer(data, static_cast<offile_off_t>(size));
  in.setEos();
  file.transferInit();
  OFCondition read = file.read(in);
  file.transferEnd();
  if (read.bad()) return Fail(why, std::string("DCMTK does not read it: ") + read.text());
  DcmDataset* d = file.getDataset();
  PixelFrame f;
  f.transferSyntax = DcmXfer(d->getOriginalXfer()).getXferID();
  OFString text;
  if (file.getMetaInfo()->findAndGetOFString(DCM_TransferSyntaxUID, text).good() && !text.empty())
    f.transferSyntax = text.c_str();
  f.rows = Number(d, DCM_Rows, 0);
  f.columns = Number(d, DCM_Columns, 0);
  f.samples = Number(d, DCM_SamplesPerPixel, 1);
  f.bitsAllocated = Number(d, DCM_BitsAllocated, 0);
  f.bitsStored = Number(d, DCM_BitsStored, f.bitsAllocated);
  f.highBit = Number(d, DCM_HighBit, -1);
  f.pixelRepresentation = Number(d, DCM_PixelRepresentation, 0);
  f.planarConfiguration = Number(d, DCM_PlanarConfiguration, 0);
  if (d->findAndGetOFString(DCM_PhotometricInterpretation, text).good()) f.photometric = text.c_str();
  if (f.rows < 1 || f.columns < 1 || f.samples < 1 || (f.bitsAllocated != 8 && f.bitsAllocated != 16))
    return Fail(why, "no frame the oracle compares (8 or 16 bits allocated)");
  {
    ShortDecodeWatch watch;
    if (d->chooseRepresentation(EXS_LittleEndianExplicit, nullptr).bad() || !d->canWriteXfer(EXS_LittleEndianExplicit))
      return Fail(why, "DCMTK does not decode its pixel data");
    f.complete = !watch.Heard();
  }
  const Uint8* bytes = nullptr;
  unsigned long count = 0;
  if (d->findAndGetUint8Array(DCM_PixelData, bytes, &count).bad() || bytes == nullptr)
    return Fail(why, "no pixel data");
  const uint64_t frameBytes = static_cast<uint64_t>(f.rows) * static_cast<uint64_t>(f.columns) *
                              static_cast<uint64_t>(f.samples) * static_cast<uint64_t>(f.bitsAllocated / 8);
  // A 16-bit value's bytes as read on this (little endian) machine.
  if (f.bitsAllocated == 16) {
    const Uint16* words = nullptr;
    if (d->findAndGetUint16Array(DCM_PixelData, words).bad() || words == nullptr) return Fail(why, "no 16-bit pixel data");
    bytes = reinterpret_cast<const Uint8*>(words);
  }
  if (frameBytes > count) return Fail(why, "pixel data shorter than one frame");
  f.bytes.assign(bytes, bytes + frameBytes);
  return f;
}

std::optional<std::string> JudgePixels(const PixelFrame& reference, const PixelFrame& ours) {
  auto differ = [&](const char* what, long a, long b) -> std::optional<std::string> {
    return std::string(kValueFinding) + ": " + what + " is " + std::to_string(b) + " in the output, " + std::to_string(a) +
           " as DCMTK reads the input";
  };
  // DCMTK's decoding of the input is no reference when it came out short; an
  // output that decodes short carries bytes that are no pixels.
  if (!reference.complete) return std::nullopt;
  if (!ours.complete)
    return std::string(kValueFinding) + ": the output decodes short of its frame in DCMTK (the rest is whatever its buffer held)";
  if (reference.rows != ours.rows) return differ("Rows", reference.rows, ours.rows);
  if (reference.columns != ours.columns) return differ("Columns", reference.columns, ours.columns);
  if (reference.samples != ours.samples) return differ("Samples per Pixel", reference.samples, ours.samples);
  if (reference.bitsAllocated != ours.bitsAllocated)
    return differ("Bits Allocated", reference.bitsAllocated, ours.bitsAllocated);
  if (reference.bitsStored != ours.bitsStored) return differ("Bits Stored", reference.bitsStored, ours.bitsStored);
  // The same stored bits read as unsigned instead of signed (or back) are
  // other values: a CT's negative numbers become large positive ones.
  if (reference.pixelRepresentation != ours.pixelRepresentation)
    return differ("Pixel Representation", reference.pixelRepresentation, ours.pixelRepresentation);
  // MONOCHROME1 made MONOCHROME2 (or back) keeps the image only with every
  // sample inverted within its stored bits.
  const bool inverted = IsMonochromeSwap(reference.photometric, ours.photometric);
  // Signed samples have more than one inversion in use (-v, -1 - v): not judged.
  if (inverted && reference.pixelRepresentation != 0) return std::nullopt;
  const int bits = reference.bitsStored > 0 && reference.bitsStored < reference.bitsAllocated ? reference.bitsStored
                                                                                             : reference.bitsAllocated;
  const uint32_t mask = inverted ? (1u << bits) - 1 : 0;
  const size_t count = static_cast<size_t>(reference.rows) * static_cast<size_t>(reference.columns) *
                       static_cast<size_t>(reference.samples);
  const size_t need = count * static_cast<size_t>(reference.bitsAllocated / 8);
  if (reference.bytes.size() < need || ours.bytes.size() < need)
    return differ("the frame's byte count", static_cast<long>(reference.bytes.size()), static_cast<long>(ours.bytes.size()));
  size_t wrong = 0, first = 0;
  for (size_t i = 0; i < count; ++i) {
    if ((Sample(reference, i) ^ mask) != Sample(ours, i)) {
      if (wrong++ == 0) first = i;
    }
  }
  if (wrong == 0) return std::nullopt;
  return std::string(kValueFinding) + ": " + std::to_string(wrong) + " of " + std::to_string(count) +
         " samples differ from DCMTK's decoding of the input (the first, sample " + std::to_string(first) + ", is " +
         std::to_string(Sample(ours, first)) + " in the output, " + std::to_string(Sample(reference, first) ^ mask) +
         " as DCMTK decodes it" + (inverted ? " and " + ours.photometric + " inverts it" : std::string()) +
         "; input transfer syntax " + reference.transferSyntax + ")";
}

}  // namespace zek::fuzz
