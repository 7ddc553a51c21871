#include "PixelCheck.h"

#include <cstdint>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcpxitem.h>

namespace zek::kettridge {

namespace {

uint32_t Le32(const Uint8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

bool RleFrameWellFormed(const Uint8* data, uint32_t length) {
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

}  // namespace

DcmPixelData* PixelDataOf(DcmItem& item) {
  DcmElement* element = nullptr;
  if (item.findAndGetElement(DCM_PixelData, element, OFFalse).bad() || element == nullptr) return nullptr;
  return element->ident() == EVR_PixelData ? static_cast<DcmPixelData*>(element) : nullptr;
}

bool RleFramesWellFormed(DcmPixelSequence& sequence, Sint32 frames) {
  if (frames < 1) frames = 1;
  unsigned long fragments = sequence.card();
  if (fragments < 1 || fragments - 1 != static_cast<unsigned long>(frames)) return false;
  for (unsigned long i = 1; i < fragments; ++i) {
    DcmPixelItem* item = nullptr;
    Uint8* data = nullptr;
    if (sequence.getItem(item, i).bad() || item == nullptr || item->getUint8Array(data).bad()) return false;
    if (!RleFrameWellFormed(data, item->getLength())) return false;
  }
  return true;
}

bool PixelDataWellFormed(DcmItem& item, E_TransferSyntax xfer) {
  if (!item.tagExists(DCM_PixelData)) return true;
  DcmPixelData* pixels = PixelDataOf(item);
  if (pixels == nullptr) return false;
  if (xfer != EXS_RLELossless) return true;
  DcmPixelSequence* sequence = nullptr;
  // RLE objects may hold native pixels (written so by some tools): the RLE
  // decoder never sees those.
  if (pixels->getEncapsulatedRepresentation(xfer, nullptr, sequence).bad() || sequence == nullptr) return true;
  Sint32 frames = 1;
  if (item.findAndGetSint32(DCM_NumberOfFrames, frames).bad()) frames = 1;
  return RleFramesWellFormed(*sequence, frames);
}

}  // namespace zek::kettridge
