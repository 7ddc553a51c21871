#include "PixelCheck.h"

#include <algorithm>
#include <cstdint>

#include <dcmtk/dcmdata/dccodec.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <Kettridge/ZekDSDicomConverter.h>

namespace zek::kettridge {

namespace {

uint32_t Le32(const Uint8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

// The bytes DCMTK's RLE decoder makes of `n` bytes of a segment, counted as
// its packet walk counts them (a replicate run of 257 - control copies, 0x80
// among them; a literal run cut by the segment's end gives what is there; a
// replicate run without its byte gives nothing) and without writing them;
// the count stops once it reaches `enough`.
uint64_t RleDecodedLength(const Uint8* p, uint64_t n, uint64_t enough) {
  uint64_t decoded = 0, at = 0;
  while (at < n && decoded < enough) {
    const Uint8 control = p[at++];
    if ((control & 0x80) != 0) {
      if (at == n) break;
      decoded += 257u - control;
      ++at;
    } else {
      const uint64_t literal = std::min<uint64_t>(uint64_t{control} + 1, n - at);
      decoded += literal;
      at += literal;
    }
  }
  return decoded;
}

bool RleFrameWellFormed(const Uint8* data, uint32_t length, uint64_t segmentBytes) {
  if (data == nullptr || length < 64) return false;
  uint32_t segments = Le32(data);
  if (segments < 1 || segments > 15) return false;
  uint32_t previous = 64;
  for (uint32_t i = 0; i < segments; ++i) {
    uint32_t offset = Le32(data + 4 + 4 * i);
    if (offset < previous || offset > length) return false;
    previous = offset;
  }
  // Each segment is fed to the decoder up to the next one's offset, the last
  // up to the fragment's end. DCMTK fills what one decodes short of the
  // frame's rows x columns with whatever its buffer held (stale memory of
  // this process) when it decodes an object, with the last value when it
  // decodes a frame: refused. A longer one (a pad byte, rows padded to even)
  // is cut at the frame, as the decoder always did.
  for (uint32_t i = 0; i < segments; ++i) {
    const uint32_t from = Le32(data + 4 + 4 * i), to = i + 1 < segments ? Le32(data + 8 + 4 * i) : length;
    if (RleDecodedLength(data + from, to - from, segmentBytes) < segmentBytes) return false;
  }
  return true;
}

}  // namespace

bool IsIjgJpeg(E_TransferSyntax xfer) {
  switch (xfer) {
    case EXS_JPEGProcess1: case EXS_JPEGProcess2_4: case EXS_JPEGProcess3_5: case EXS_JPEGProcess6_8:
    case EXS_JPEGProcess7_9: case EXS_JPEGProcess10_12: case EXS_JPEGProcess11_13: case EXS_JPEGProcess14:
    case EXS_JPEGProcess15: case EXS_JPEGProcess16_18: case EXS_JPEGProcess17_19: case EXS_JPEGProcess20_22:
    case EXS_JPEGProcess21_23: case EXS_JPEGProcess24_26: case EXS_JPEGProcess25_27: case EXS_JPEGProcess28:
    case EXS_JPEGProcess29: case EXS_JPEGProcess14SV1:
      return true;
    default:
      return false;
  }
}

namespace {

bool IsStartOfFrame(Uint8 marker) { return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC; }

}  // namespace

JpegScanEnd ScanJpegToFrameHeader(const Uint8* data, Uint32 length, bool imageOnly, Uint32* frameHeader) {
  if (data == nullptr) return JpegScanEnd::Stops;
  // 64 bits: a segment's length added near the end of a large fragment must
  // not wrap (the codec's 32-bit offset could).
  uint64_t offset = 0;
  while (offset + 4 < length) {
    if (data[offset] != 0xFF) return JpegScanEnd::Stops;
    const Uint8 marker = data[offset + 1];
    if (IsStartOfFrame(marker)) {
      // The codec reads the precision there and takes 0 for "none found".
      if (data[offset + 4] == 0) return JpegScanEnd::Stops;
      if (frameHeader != nullptr) *frameHeader = static_cast<Uint32>(offset);
      return JpegScanEnd::FrameHeader;
    }
    if (marker == 0x01) return JpegScanEnd::Spins;  // TEM: the codec's scan does not move on
    if (marker == 0x00 || marker == 0x02) return JpegScanEnd::Stops;
    // Another start of image, an end of image or a scan before any frame
    // header: libjpeg refuses those anyway, so the scan's way past them is
    // never taken for an image.
    if (imageOnly && ((marker == 0xD8 && offset > 0) || marker == 0xD9 || marker == 0xDA)) return JpegScanEnd::Stops;
    if (marker == 0xFF) {
      offset += 1;  // a fill byte
    } else if (marker <= 0xBF || (marker >= 0xD0 && marker <= 0xD9)) {
      offset += 2;  // reserved markers, RSTn, SOI and EOI: no segment
    } else {
      offset += 2 + ((Uint32(data[offset + 2]) << 8) | data[offset + 3]);  // the segment's length, as it stands
    }
  }
  return JpegScanEnd::Stops;
}

bool JpegFrameHeaderReachable(const Uint8* data, Uint32 length, const JpegFrameLimit* limit, const Uint8* next, size_t nextLength) {
  if (data == nullptr || length < 4 || data[0] != 0xFF || data[1] != 0xD8) return false;
  Uint32 at = 0;
  if (ScanJpegToFrameHeader(data, length, true, &at) != JpegScanEnd::FrameHeader) return false;
  if (limit == nullptr) return true;
  // Marker, length, precision, lines, samples per line, components; a
  // fragment may end inside them, and libjpeg reads on into what follows.
  Uint8 header[10] = {};
  for (uint64_t i = 0; i < sizeof header; ++i) {
    const uint64_t from = uint64_t{at} + i;
    if (from < length) {
      header[i] = data[from];
    } else if (next != nullptr && from - length < nextLength) {
      header[i] = next[from - length];
    } else {
      return false;
    }
  }
  if (limit->bitsAllocated != 0 && header[4] > limit->bitsAllocated) return false;
  const uint64_t lines = Uint32(header[5]) << 8 | header[6], perLine = Uint32(header[7]) << 8 | header[8];
  // The image is the frame: a smaller one would be decoded into the frame's
  // buffer with the rest made up (and a few bytes could claim any frame the
  // object declares), a larger one would make the codec set up more.
  return lines == limit->rows && perLine == limit->columns && header[9] == limit->samples;
}

DcmPixelData* PixelDataOf(DcmItem& item) {
  DcmElement* element = nullptr;
  if (item.findAndGetElement(DCM_PixelData, element, OFFalse).bad() || element == nullptr) return nullptr;
  return element->ident() == EVR_PixelData ? static_cast<DcmPixelData*>(element) : nullptr;
}

bool RleFramesWellFormed(DcmPixelSequence& sequence, Sint32 frames, uint64_t segmentBytes) {
  if (frames < 1) frames = 1;
  unsigned long fragments = sequence.card();
  if (fragments < 1 || fragments - 1 != static_cast<unsigned long>(frames)) return false;
  for (unsigned long i = 1; i < fragments; ++i) {
    DcmPixelItem* item = nullptr;
    Uint8* data = nullptr;
    if (sequence.getItem(item, i).bad() || item == nullptr || item->getUint8Array(data).bad()) return false;
    if (!RleFrameWellFormed(data, item->getLength(), segmentBytes)) return false;
  }
  return true;
}

bool PixelDataWellFormed(DcmItem& item, E_TransferSyntax xfer) {
  if (!item.tagExists(DCM_PixelData)) return true;
  DcmPixelData* pixels = PixelDataOf(item);
  if (pixels == nullptr) return false;
  if (xfer != EXS_RLELossless && !IsIjgJpeg(xfer)) return true;
  DcmPixelSequence* sequence = nullptr;
  // RLE objects may hold native pixels (written so by some tools): the RLE
  // decoder never sees those.
  if (pixels->getEncapsulatedRepresentation(xfer, nullptr, sequence).bad() || sequence == nullptr) return true;
  Sint32 frames = 1;
  if (item.findAndGetSint32(DCM_NumberOfFrames, frames).bad()) frames = 1;
  // dcmdata's getters zero their output when the attribute is missing.
  Uint16 rows = 0, columns = 0, samples = 1, bitsAllocated = 0;
  item.findAndGetUint16(DCM_Rows, rows);
  item.findAndGetUint16(DCM_Columns, columns);
  if (xfer == EXS_RLELossless) return RleFramesWellFormed(*sequence, frames, uint64_t{rows} * columns);
  if (item.findAndGetUint16(DCM_SamplesPerPixel, samples).bad()) samples = 1;
  item.findAndGetUint16(DCM_BitsAllocated, bitsAllocated);
  // An object without a frame size is refused by the module's own check.
  const JpegFrameLimit limit{rows, columns, samples, bitsAllocated};
  return JpegFramesWellFormed(*sequence, rows != 0 && columns != 0 ? &limit : nullptr);
}

namespace {

// How a fragment stands for the codec's walk.
enum class Walk { Empty, NotAnImage, Reaches, Broken };

Walk JpegFragmentWalk(DcmPixelSequence& sequence, unsigned long index, const JpegFrameLimit* limit) {
  DcmPixelItem* fragment = nullptr;
  Uint8* data = nullptr;
  if (sequence.getItem(fragment, index).bad() || fragment == nullptr) return Walk::Broken;
  const Uint32 length = fragment->getLength();
  if (length == 0) return Walk::Empty;
  if (fragment->getUint8Array(data).bad() || data == nullptr) return Walk::Broken;
  // A fragment that starts no image is scanned too when an offset table
  // names it a frame's first: it must not hold the scan.
  if (length < 2 || data[0] != 0xFF || data[1] != 0xD8)
    return ScanJpegToFrameHeader(data, length, false) == JpegScanEnd::Spins ? Walk::Broken : Walk::NotAnImage;
  // The first bytes of the fragments after it: the frame header's end, when
  // the fragment ends inside it.
  Uint8 next[10] = {};
  size_t nextLength = 0;
  for (unsigned long i = index + 1; limit != nullptr && nextLength < sizeof next && i < sequence.card(); ++i) {
    DcmPixelItem* following = nullptr;
    Uint8* bytes = nullptr;
    if (sequence.getItem(following, i).bad() || following == nullptr) break;
    const Uint32 n = following->getLength();
    if (n == 0) continue;
    if (following->getUint8Array(bytes).bad() || bytes == nullptr) break;
    const size_t take = std::min<size_t>(n, sizeof next - nextLength);
    std::copy(bytes, bytes + take, next + nextLength);
    nextLength += take;
  }
  return JpegFrameHeaderReachable(data, length, limit, next, nextLength) ? Walk::Reaches : Walk::Broken;
}

// The first fragment must start an image (or be empty); any other only must
// walk when it starts one.
bool FragmentAcceptable(Walk walk, unsigned long index) {
  return walk != Walk::Broken && (index != 1 || walk != Walk::NotAnImage);
}

}  // namespace

bool JpegFragmentWellFormed(DcmPixelSequence& sequence, Uint32 fragment, const JpegFrameLimit* limit) {
  return fragment >= 1 && fragment < sequence.card() && FragmentAcceptable(JpegFragmentWalk(sequence, fragment, limit), fragment);
}

bool JpegFramesWellFormed(DcmPixelSequence& sequence, const JpegFrameLimit* limit) {
  // Every fragment that starts an image must walk to its frame header, and the
  // first one must start an image: the codec looks there first.
  const unsigned long count = sequence.card();
  if (count < 2) return false;
  for (unsigned long i = 1; i < count; ++i)
    if (!FragmentAcceptable(JpegFragmentWalk(sequence, i, limit), i)) return false;
  return true;
}

}  // namespace zek::kettridge

namespace zek::kettridge {

namespace {

// A palette table's data must hold the entries its descriptor declares (8-bit
// entries may come packed two to a word).
std::string CheckPalette(DcmItem& item) {
  static const DcmTagKey kTables[3][3] = {
      {DCM_RedPaletteColorLookupTableDescriptor, DCM_RedPaletteColorLookupTableData,
       DCM_SegmentedRedPaletteColorLookupTableData},
      {DCM_GreenPaletteColorLookupTableDescriptor, DCM_GreenPaletteColorLookupTableData,
       DCM_SegmentedGreenPaletteColorLookupTableData},
      {DCM_BluePaletteColorLookupTableDescriptor, DCM_BluePaletteColorLookupTableData,
       DCM_SegmentedBluePaletteColorLookupTableData},
  };
  for (const auto& table : kTables) {
    Uint16 descriptor[3] = {};
    for (unsigned long i = 0; i < 3; ++i) {
      if (item.findAndGetUint16(table[0], descriptor[i], i).bad()) return "Palette lookup table descriptor is missing or incomplete";
    }
    if (item.tagExists(table[2])) continue;  // segmented: the decoder expands and bounds it
    uint64_t entries = descriptor[0] == 0 ? 65536 : descriptor[0];
    uint64_t need = descriptor[2] <= 8 ? entries : 2 * entries;
    DcmElement* data = nullptr;
    uint64_t have = item.findAndGetElement(table[1], data).good() && data != nullptr ? data->getLength() : 0;
    if (have < need) return "Palette lookup table data is shorter than its descriptor";
  }
  return {};
}

bool StartsCodestream(DcmPixelItem& item, E_TransferSyntax xfer) {
  Uint8* p = nullptr;
  if (item.getLength() < 4 || item.getUint8Array(p).bad() || p == nullptr) return false;
  if (xfer == EXS_JPEG2000 || xfer == EXS_JPEG2000LosslessOnly) return p[0] == 0xFF && p[1] == 0x4F && p[2] == 0xFF && p[3] == 0x51;
  return p[0] == 0xFF && p[1] == 0xD8;  // JPEG and JPEG-LS: start of image
}

}  // namespace

std::string CheckPixelModule(DcmItem& item, E_TransferSyntax xfer, PixelScope scope, PixelModule& m,
                             const uint64_t* nativeLength) {
  m = PixelModule{};
  item.findAndGetUint16(DCM_Rows, m.rows);
  item.findAndGetUint16(DCM_Columns, m.columns);
  // dcmdata's getters zero their output when the attribute is missing.
  if (item.findAndGetUint16(DCM_SamplesPerPixel, m.samples).bad()) m.samples = 1;
  item.findAndGetUint16(DCM_BitsAllocated, m.bitsAllocated);
  item.findAndGetUint16(DCM_BitsStored, m.bitsStored);
  item.findAndGetUint16(DCM_HighBit, m.highBit);
  item.findAndGetUint16(DCM_PixelRepresentation, m.pixelRepresentation);
  item.findAndGetUint16(DCM_PlanarConfiguration, m.planar);
  item.findAndGetOFString(DCM_PhotometricInterpretation, m.photometric);
  if (item.findAndGetSint32(DCM_NumberOfFrames, m.frames).bad() || m.frames < 1) m.frames = 1;
  if (m.rows == 0 || m.columns == 0 || m.bitsAllocated == 0) return "DICOM object holds no image";
  if (m.samples < 1 || m.samples > 4 || m.bitsAllocated > 32 || (m.bitsAllocated != 1 && m.bitsAllocated % 8 != 0))
    return "Invalid image pixel description";
  if (m.bitsStored < 1 || m.bitsStored > m.bitsAllocated || m.highBit >= m.bitsAllocated || m.highBit + 1 < m.bitsStored)
    return "Bits stored and high bit of the pixel data do not fit its bits allocated";
  m.frameBytes = (static_cast<uint64_t>(m.rows) * m.columns * m.samples * m.bitsAllocated + 7) / 8;
  // Decoders hold a frame as 32-bit values at most, colour as three samples.
  uint64_t decoded = static_cast<uint64_t>(m.rows) * m.columns * std::max<Uint16>(m.samples, 3) * 4;
  if (scope == PixelScope::AllFrames) decoded *= static_cast<uint64_t>(m.frames);
  if (decoded > kZekDSMaxImageBytes) return "Decoded image would exceed the size limit";
  if (m.samples == 1 && m.photometric == "PALETTE COLOR") {
    std::string why = CheckPalette(item);
    if (!why.empty()) return why;
  }
  uint64_t present = 0;
  if (nativeLength != nullptr) {
    present = *nativeLength;
  } else {
    DcmPixelData* pixels = PixelDataOf(item);
    if (DcmXfer(xfer).isEncapsulated()) {
      // Tools write native pixel data into encapsulated objects too (icons
      // above all): what is native is measured whatever the transfer syntax.
      DcmPixelSequence* sequence = nullptr;
      if (pixels == nullptr || (pixels->getEncapsulatedRepresentation(xfer, nullptr, sequence).good() && sequence != nullptr))
        return {};
    } else if (pixels == nullptr) {
      return "DICOM object holds no pixel data";
    }
    present = pixels->getLength();
  }
  if (present < m.NativeBytes()) return "Pixel data is shorter than the image it describes";
  return {};
}

namespace {

void DropNested(DcmItem& item, E_TransferSyntax xfer, const char* dropAllBecause, std::vector<std::string>& reasons) {
  for (unsigned long e = item.card(); e-- > 0;) {
    DcmElement* element = item.getElement(e);
    if (element == nullptr || element->ident() != EVR_SQ) continue;
    auto* sequence = static_cast<DcmSequenceOfItems*>(element);
    const unsigned long items = sequence->card();
    for (unsigned long i = sequence->card(); i-- > 0;) {
      DcmItem* nested = sequence->getItem(i);
      if (nested == nullptr) continue;
      if (nested->tagExists(DCM_PixelData)) {
        std::string why = dropAllBecause != nullptr ? dropAllBecause : "";
        PixelModule m;
        if (why.empty() && !PixelDataWellFormed(*nested, xfer)) why = kZekDSMalformedPixelData;
        if (why.empty()) why = CheckPixelModule(*nested, xfer, PixelScope::AllFrames, m);
        if (!why.empty()) {
          delete sequence->remove(i);
          reasons.push_back(why);
          continue;
        }
      }
      DropNested(*nested, xfer, dropAllBecause, reasons);
    }
    if (items > 0 && sequence->card() == 0) delete item.remove(e);
  }
}

}  // namespace

std::vector<std::string> DropNestedPixelData(DcmItem& item, E_TransferSyntax xfer, const char* dropAllBecause) {
  std::vector<std::string> reasons;
  DropNested(item, xfer, dropAllBecause, reasons);
  return reasons;
}

std::vector<Uint32> FrameStartFragments(DcmPixelSequence& sequence, Sint32 frames, E_TransferSyntax xfer) {
  if (frames < 1) frames = 1;
  const unsigned long fragments = sequence.card();
  if (fragments < 2) return {};
  std::vector<Uint32> starts;
  // The offset table, or one fragment per frame: what DCMTK can tell.
  for (Sint32 f = 0; f < frames; ++f) {
    Uint32 first = 0;
    if (DcmCodec::determineStartFragment(static_cast<Uint32>(f), frames, &sequence, first).bad() || first < 1 ||
        first >= fragments || (!starts.empty() && first <= starts.back())) {
      starts.clear();
      break;
    }
    starts.push_back(first);
  }
  if (!starts.empty()) return starts;
  DcmPixelItem* table = nullptr;
  if (sequence.getItem(table, 0).bad() || table == nullptr || table->getLength() != 0) return {};
  // An empty table and frames split over fragments: each frame's codestream
  // begins with its own start marker.
  if (xfer == EXS_RLELossless) return {};
  for (unsigned long i = 1; i < fragments && starts.size() <= static_cast<size_t>(frames); ++i) {
    DcmPixelItem* item = nullptr;
    if (sequence.getItem(item, i).bad() || item == nullptr) return {};
    if (StartsCodestream(*item, xfer)) starts.push_back(static_cast<Uint32>(i));
    else if (i == 1) return {};
  }
  if (starts.size() != static_cast<size_t>(frames)) return {};
  return starts;
}

}  // namespace zek::kettridge
