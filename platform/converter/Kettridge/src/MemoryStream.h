#pragma once
// A DICOM object read from memory as DCMTK reads a file: a value longer than the
// read length is skipped, not loaded, until the whole object was read. DCMTK
// makes the block a value's length field asks for before it reads the value, so
// from a plain buffer stream a few bytes claiming gigabytes cost gigabytes; this
// way a length beyond the end fails the read first, and once the read succeeded
// every value fits in the buffer.
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmdata/dcobject.h>

#include <cstddef>
#include <cstdint>

namespace zek::kettridge {

class MemoryInputStream final : public DcmInputBufferStream {
 public:
  // The bytes must outlive the stream and whatever was read from it until
  // LoadDeferredValues (or the object's end).
  MemoryInputStream(const uint8_t* bytes, size_t length);
  // Lets DCMTK come back for the values it skipped; none once it inflates the
  // bytes (an offset in what it inflated is no offset in the bytes).
  DcmInputStreamFactory* newFactory() const override;

 private:
  const DcmProducer* plain_;  // the producer over the bytes themselves
  const uint8_t* bytes_;
  size_t length_;
};

// Loads the values a read from a MemoryInputStream skipped, so that the object no
// longer needs the bytes; false when DCMTK could not.
bool LoadDeferredValues(DcmObject& object);

}  // namespace zek::kettridge
