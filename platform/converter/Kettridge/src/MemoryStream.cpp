#include "MemoryStream.h"

#include <dcmtk/dcmdata/dcobject.h>

namespace zek::kettridge {
namespace {

// Makes a stream over the same bytes, at the offset of a skipped value.
class MemoryStreamFactory final : public DcmInputStreamFactory {
 public:
  MemoryStreamFactory(const uint8_t* bytes, size_t length, offile_off_t at) : bytes_(bytes), length_(length), at_(at) {}
  DcmInputStream* create() const override {
    auto* stream = new DcmInputBufferStream;
    stream->setBuffer(bytes_, static_cast<offile_off_t>(length_));
    stream->setEos();
    if (at_ > 0) stream->skip(at_);
    return stream;
  }
  DcmInputStreamFactory* clone() const override { return new MemoryStreamFactory(*this); }
  // DCMTK knows only its own two kinds; a file factory is the one this acts as.
  DcmInputStreamFactoryType ident() const override { return DFT_DcmInputFileStreamFactory; }

 private:
  const uint8_t* bytes_;
  size_t length_;
  offile_off_t at_;
};

}  // namespace

MemoryInputStream::MemoryInputStream(const uint8_t* bytes, size_t length) : plain_(nullptr), bytes_(bytes), length_(length) {
  setBuffer(bytes, static_cast<offile_off_t>(length));
  setEos();
  plain_ = currentProducer();
}

DcmInputStreamFactory* MemoryInputStream::newFactory() const {
  if (currentProducer() != plain_) return nullptr;
  return new MemoryStreamFactory(bytes_, length_, tell());
}

bool LoadDeferredValues(DcmObject& object) { return object.loadAllDataIntoMemory().good(); }

}  // namespace zek::kettridge
