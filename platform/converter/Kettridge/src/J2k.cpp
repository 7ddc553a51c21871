/*
 * Converts a dataset's pixel data in place between JPEG 2000 codestreams and native samples, one
 * codestream per frame. Both directions check the image attributes first, work frame by frame into
 * memory of their own, and put the new element into the dataset once the last frame has succeeded;
 * the attributes that describe the samples are rewritten after that. Encoding starts by running
 * the decoder, so its input may be JPEG 2000 already, and leaves DCMTK to decode what other
 * compression there is.
 */
#include "J2k.h"
#include "PixelCheck.h"

#include <cstring>
#include <utility>
#include <vector>

#include <dcmtk/dcmdata/dccodec.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <Kettridge/ZekDSDicomConverter.h>
#include <Solvaine/ZekIcJ2k.h>

namespace zek::kettridge {

namespace {

// Our codec handles grey and RGB of 8 or 16 bits allocated; the checked
// module's frames, all decoded or encoded at once.
bool Read(DcmDataset& d, E_TransferSyntax xfer, PixelModule& g) {
  // The module check lets through 1, 24 and 32 bits allocated and 2 or 4 samples too; the sample
  // loops below handle none of these.
  return CheckPixelModule(d, xfer, PixelScope::AllFrames, g).empty() && (g.samples == 1 || g.samples == 3) &&
         (g.bitsAllocated == 8 || g.bitsAllocated == 16);
}

}  // namespace

bool J2kToNative(DcmDataset& d) {
  E_TransferSyntax xfer = d.getOriginalXfer();
  if (!d.tagExists(DCM_PixelData)) return true;
  DcmPixelData* pixels = PixelDataOf(d);
  if (pixels == nullptr) return false;  // read under another VR: no pixel data to decode
  DcmPixelSequence* seq = nullptr;
  E_TransferSyntax current = EXS_Unknown;
  // What the element holds now decides, not the syntax the dataset was read in: the two differ
  // once NativeToJ2k has run on it.
  for (E_TransferSyntax x : {EXS_JPEG2000, EXS_JPEG2000LosslessOnly}) {
    if (pixels->getEncapsulatedRepresentation(x, nullptr, seq).good() && seq != nullptr) {
      current = x;
      break;
    }
  }
  // Without a JPEG 2000 representation there is nothing to do, unless the dataset was read as JPEG
  // 2000: then its pixel data is not what the syntax promises.
  if (current == EXS_Unknown) return !IsJ2k(xfer);
  PixelModule g;
  if (!Read(d, current, g)) return false;
  uint64_t frameBytes = g.frameBytes;
  std::vector<Uint32> starts = FrameStartFragments(*seq, g.frames, current);
  // An empty answer means the frames cannot be told apart.
  if (starts.size() != static_cast<size_t>(g.frames)) return false;
  const std::vector<DcmPixelItem*> fragments = FragmentsOf(*seq);
  // Half-open range of a frame's fragments, where item 0 is the offset table: starts {1, 3} among
  // 5 items give 1..3 and 3..5.
  auto fragmentsOf = [&](Sint32 f) {
    return std::pair<Uint32, Uint32>{starts[static_cast<size_t>(f)],
                                     f + 1 < g.frames ? starts[static_cast<size_t>(f) + 1] : static_cast<Uint32>(fragments.size())};
  };
  // The codestream must declare the image the attributes declare, before it
  // is decoded: a few bytes can declare a frame of hundreds of megabytes.
  // What it decodes to is bounded by its own length too (the re-encode's
  // working memory is a multiple of the frame), before the image is made.
  auto fits = [&](uint64_t codeBytes) { return frameBytes <= kZekDSJ2kFloorBytes + kZekDSJ2kBytesPerCodeByte * codeBytes; };
  // Every frame passes before the buffer for the whole image is allocated. A codestream of 4096
  // bytes allows a frame of 8 MiB + 4 MiB = 12 MiB.
  for (Sint32 f = 0; f < g.frames; ++f) {
    const auto [first, next] = fragmentsOf(f);
    uint64_t codeBytes = 0;
    for (Uint32 i = first; i < next && i < fragments.size(); ++i) codeBytes += fragments[i] != nullptr ? fragments[i]->getLength() : 0;
    if (!fits(codeBytes)) return false;
  }
  std::vector<Uint8> native(static_cast<size_t>(g.NativeBytes()));
  for (Sint32 f = 0; f < g.frames; ++f) {
    const auto [first, next] = fragmentsOf(f);
    std::vector<uint8_t> code;
    for (Uint32 i = first; i < next && i < fragments.size(); ++i) {
      DcmPixelItem* item = fragments[i];
      Uint8* bytes = nullptr;
      if (item == nullptr) return false;
      // An empty fragment adds nothing and is not asked for its bytes.
      if (item->getLength() > 0 && (item->getUint8Array(bytes).bad() || bytes == nullptr)) return false;
      code.insert(code.end(), bytes, bytes + item->getLength());
    }
    // The precision may be below the bits allocated, such as 12 bits in 16, but not above, or the
    // casts in `take` would cut off sample bits.
    auto accept = [&](const ZekIcJ2kHeader& h) {
      return fits(code.size()) && h.nColumns == g.columns && h.nRows == g.rows && h.nComponents == g.samples && h.nPrecision <= g.bitsAllocated;
    };
    Uint8* out = native.data() + frameBytes * static_cast<uint64_t>(f);
    auto take = [&](const ZekIcJ2kHeader&, const int32_t* const* planes) {
      const size_t plane = static_cast<size_t>(g.rows) * g.columns;
      for (size_t i = 0; i < plane; ++i) {
        for (int c = 0; c < g.samples; ++c) {
          int32_t v = planes[c][i];
          size_t index = i * g.samples + static_cast<size_t>(c);  // interleaved
          if (g.bitsAllocated == 8) {
            // The cast keeps the low bits, so a signed -1 is stored as 0xFF, or as 0xFFFF in the
            // 16-bit branch.
            out[index] = static_cast<Uint8>(v);
          } else {
            Uint16 w = static_cast<Uint16>(v);
            std::memcpy(out + 2 * index, &w, 2);
          }
        }
      }
      return true;
    };
    // A refused frame leaves the dataset as it was, since nothing has been inserted yet.
    if (!ZekIcJ2kDecode(code.data(), code.size(), accept, take)) return false;
  }
  auto* replaced = new DcmPixelData(DCM_PixelData);
  replaced->setVR(g.bitsAllocated == 8 ? EVR_OB : EVR_OW);
  if (g.bitsAllocated == 8) {
    replaced->putUint8Array(native.data(), static_cast<unsigned long>(native.size()));
  } else {
    replaced->putUint16Array(reinterpret_cast<Uint16*>(native.data()), static_cast<unsigned long>(native.size() / 2));
  }
  // Replacing deletes the old element, and with it `seq` and the items in `fragments`; neither may
  // be used from here on.
  d.insert(replaced, true);
  // The codestream's samples are the stored values, now from bit 0.
  d.putAndInsertUint16(DCM_HighBit, static_cast<Uint16>(g.bitsStored - 1));
  // The samples were written pixel by pixel, hence planar configuration 0. YBR_ICT and YBR_RCT,
  // which NativeToJ2k sets, name coded data and must not stay on native samples.
  if (g.samples == 3) {
    d.putAndInsertString(DCM_PhotometricInterpretation, "RGB");
    d.putAndInsertUint16(DCM_PlanarConfiguration, 0);
  }
  d.removeAllButCurrentRepresentations();
  return true;
}

bool NativeToJ2k(DcmDataset& d, bool irreversible, int ratio) {
  // Must come before chooseRepresentation, which has no JPEG 2000 codec to call.
  if (!J2kToNative(d)) return false;
  if (d.chooseRepresentation(EXS_LittleEndianExplicit, nullptr).bad()) return false;
  PixelModule g;
  // Read after decompression, so that the check measures the native bytes against the image: the
  // sample loop relies on them being long enough.
  if (!Read(d, EXS_LittleEndianExplicit, g)) return false;
  OFString photometric;
  d.findAndGetOFString(DCM_PhotometricInterpretation, photometric);
  // The photometric names set at the end stand for a transform of RGB; other colour would be
  // mislabelled.
  if (g.samples == 3 && photometric != "RGB") return false;
  DcmElement* e = nullptr;
  Uint8* bytes = nullptr;
  if (d.findAndGetElement(DCM_PixelData, e).bad() || e == nullptr || e->getUint8Array(bytes).bad() || bytes == nullptr) return false;
  uint64_t frameBytes = g.frameBytes;
  auto* seq = new DcmPixelSequence(DCM_PixelSequenceTag);
  std::vector<Uint32> offsets;
  std::vector<DcmPixelItem*> items;
  Uint32 offset = 0;
  bool ok = true;
  size_t plane = static_cast<size_t>(g.rows) * g.columns;
  for (Sint32 f = 0; f < g.frames && ok; ++f) {
    ZekIcJ2kImage im;
    im.nColumns = g.columns;
    im.nRows = g.rows;
    im.nComponents = g.samples;
    im.nPrecision = g.bitsStored;
    im.bSigned = g.pixelRepresentation != 0;
    im.samples.resize(plane * g.samples);
    const Uint8* src = bytes + frameBytes * static_cast<uint64_t>(f);
    int shift = 32 - g.bitsStored;
    // The stored bits end at the high bit: the codestream holds them from bit 0.
    const int low = g.highBit + 1 - g.bitsStored;
    for (size_t i = 0; i < plane; ++i) {
      for (int c = 0; c < g.samples; ++c) {
        // The source may be planar or interleaved, the encoder's image is planar: in a 4-pixel RGB
        // frame, component 1 of pixel 2 is at 6 or at 7.
        size_t index = g.planar == 1 ? static_cast<size_t>(c) * plane + i : i * g.samples + static_cast<size_t>(c);
        uint32_t v;
        if (g.bitsAllocated == 8) {
          v = src[index];
        } else {
          Uint16 w;
          std::memcpy(&w, src + 2 * index, 2);
          v = w;
        }
        // With 12 bits stored and high bit 15, `low` is 4 and 0xFFF0 becomes 0xFFF. If signed,
        // shifting by 20 left and back gives -1; if unsigned, the mask keeps 4095.
        v >>= low;
        // Keep the stored bits; signed values are sign-extended from them.
        int32_t s = im.bSigned ? static_cast<int32_t>(v << shift) >> shift
                               : static_cast<int32_t>(v & ((g.bitsStored >= 32 ? 0 : (1u << g.bitsStored)) - 1));
        im.samples[static_cast<size_t>(c) * plane + i] = s;
      }
    }
    std::vector<uint8_t> code;
    ok = ZekIcJ2kEncode(im, irreversible, ratio, code);
    if (!ok) break;
    // DICOM fragments have even length; padding comes before the offset is advanced, so the table
    // counts the pad byte.
    if (code.size() % 2 != 0) code.push_back(0);
    auto* item = new DcmPixelItem(DCM_PixelItemTag);
    item->putUint8Array(code.data(), static_cast<Uint32>(code.size()));
    offsets.push_back(offset);
    // The 8 bytes are the item's tag and length. Codestreams of 101 and 60 bytes get offsets 0 and
    // 110, and the sum ends at 178.
    offset += static_cast<Uint32>(code.size()) + 8;
    items.push_back(item);
  }
  // The items are not in the sequence yet, so deleting it would not free them.
  if (!ok) {
    for (DcmPixelItem* item : items) delete item;
    delete seq;
    return false;
  }
  auto* table = new DcmPixelItem(DCM_PixelItemTag);
  // Offsets are little endian on the wire.
  std::vector<Uint8> raw(offsets.size() * 4);
  for (size_t i = 0; i < offsets.size(); ++i)
    for (int b = 0; b < 4; ++b) raw[i * 4 + b] = static_cast<Uint8>(offsets[i] >> (8 * b));
  table->putUint8Array(raw.data(), static_cast<Uint32>(raw.size()));
  // The offset table has to be item 0, with the frames after it in order; the sequence owns them
  // from here.
  seq->insert(table);
  for (DcmPixelItem* item : items) seq->insert(item);
  auto* pixels = new DcmPixelData(DCM_PixelData);
  pixels->putOriginalRepresentation(irreversible ? EXS_JPEG2000 : EXS_JPEG2000LosslessOnly, nullptr, seq);
  // Frees the native element `bytes` points into, so no sample may be read after this.
  d.insert(pixels, true);
  d.putAndInsertUint16(DCM_HighBit, static_cast<Uint16>(g.bitsStored - 1));
  if (g.samples == 3) d.putAndInsertString(DCM_PhotometricInterpretation, irreversible ? "YBR_ICT" : "YBR_RCT");
  if (g.samples == 3) d.putAndInsertUint16(DCM_PlanarConfiguration, 0);
  if (irreversible) {
    // The size includes padding and item headers: 524288 native bytes against 52428 + 8 coded ones
    // are recorded as "10.00". A reversible encode leaves the lossy attributes alone, so an
    // earlier "01" stays.
    double actual = static_cast<double>(frameBytes) * g.frames / std::max<double>(1.0, offset);
    d.putAndInsertString(DCM_LossyImageCompression, "01");
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", actual);
    d.putAndInsertString(DCM_LossyImageCompressionRatio, text);
    d.putAndInsertString(DCM_LossyImageCompressionMethod, "ISO_15444_1");
  }
  return true;
}

}  // namespace zek::kettridge
