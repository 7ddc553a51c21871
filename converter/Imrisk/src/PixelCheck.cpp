#include "PixelCheck.h"

#include <cstdint>
#include <cstring>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcxfer.h>

namespace zek::imrisk {

namespace {

uint32_t Le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

// An RLE frame: a 64-byte header (segment count, then up to 15 offsets) and
// segments that start inside the fragment, in order.
bool RleFrameWellFormed(const uint8_t* data, uint32_t length) {
  if (data == nullptr || length < 64) return false;
  uint32_t segments = Le32(data);
  if (segments < 1 || segments > 15) return false;
  uint32_t previous = 64;
  for (uint32_t i = 0; i < segments; ++i) {
    uint32_t offset = Le32(data + 4 + 4 * i);
    if (offset < previous || offset > length) return false;
    previous = offset;
  }
  return true;
}

bool Check(DcmFileFormat& file) {
  DcmDataset* dataset = file.getDataset();
  DcmElement* element = nullptr;
  if (dataset == nullptr || dataset->findAndGetElement(DCM_PixelData, element).bad() || element == nullptr) return true;
  // Read under another VR, the element is some other class: every step that
  // takes it for pixel data would misread it.
  if (element->ident() != EVR_PixelData) return false;
  if (dataset->getOriginalXfer() != EXS_RLELossless) return true;
  auto* pixels = static_cast<DcmPixelData*>(element);
  DcmPixelSequence* sequence = nullptr;
  if (pixels->getEncapsulatedRepresentation(EXS_RLELossless, nullptr, sequence).bad() || sequence == nullptr) return true;
  Sint32 frames = 1;
  if (dataset->findAndGetSint32(DCM_NumberOfFrames, frames).bad() || frames < 1) frames = 1;
  // Item 0 is the offset table; one fragment per frame follows.
  unsigned long fragments = sequence->card();
  if (fragments < 1 || fragments - 1 != static_cast<unsigned long>(frames)) return false;
  for (unsigned long i = 1; i < fragments; ++i) {
    DcmPixelItem* item = nullptr;
    Uint8* data = nullptr;
    if (sequence->getItem(item, i).bad() || item == nullptr || item->getUint8Array(data).bad()) return false;
    if (!RleFrameWellFormed(data, item->getLength())) return false;
  }
  return true;
}

}  // namespace

bool PixelDataWellFormed(const char* blob, int length) {
  if (blob == nullptr || length <= 0) return true;
  DcmInputBufferStream in;
  in.setBuffer(blob, static_cast<offile_off_t>(length));
  in.setEos();
  DcmFileFormat file;
  file.transferInit();
  OFCondition read = file.read(in);
  file.transferEnd();
  return read.bad() || Check(file);
}

bool PixelDataWellFormedInFile(const char* path) {
  DcmFileFormat file;
  if (path == nullptr || file.loadFile(path).bad()) return true;
  return Check(file);
}

}  // namespace zek::imrisk
