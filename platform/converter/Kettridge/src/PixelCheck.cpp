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

bool IsJpegLs(E_TransferSyntax xfer) { return xfer == EXS_JPEGLSLossless || xfer == EXS_JPEGLSLossy; }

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
  // The codec writes samples of 8 bits for a precision up to 8, else of 16:
  // into a frame of other samples it makes a wrong picture (two 8-bit samples
  // in each 16-bit one).
  const uint64_t width = header[4] > 8 ? 16 : 8;
  if (limit->bitsAllocated != 0 && (header[4] > limit->bitsAllocated || width != limit->bitsAllocated)) return false;
  const uint64_t lines = Uint32(header[5]) << 8 | header[6], perLine = Uint32(header[7]) << 8 | header[8];
  // The image is the frame: a smaller one would be decoded into the frame's
  // buffer with the rest made up (and a few bytes could claim any frame the
  // object declares), a larger one would make the codec set up more.
  return lines == limit->rows && perLine == limit->columns && header[9] == limit->samples;
}

std::vector<DcmPixelItem*> FragmentsOf(DcmPixelSequence& sequence) {
  std::vector<DcmPixelItem*> fragments;
  fragments.reserve(sequence.card());
  for (DcmObject* o = sequence.nextInContainer(nullptr); o != nullptr; o = sequence.nextInContainer(o))
    fragments.push_back(static_cast<DcmPixelItem*>(o));
  return fragments;
}

DcmPixelData* PixelDataOf(DcmItem& item) {
  DcmElement* element = nullptr;
  if (item.findAndGetElement(DCM_PixelData, element, OFFalse).bad() || element == nullptr) return nullptr;
  return element->ident() == EVR_PixelData ? static_cast<DcmPixelData*>(element) : nullptr;
}

bool RleFramesWellFormed(DcmPixelSequence& sequence, Sint32 frames, uint64_t segmentBytes) {
  if (frames < 1) frames = 1;
  const std::vector<DcmPixelItem*> fragments = FragmentsOf(sequence);
  if (fragments.size() < 1 || fragments.size() - 1 != static_cast<size_t>(frames)) return false;
  for (size_t i = 1; i < fragments.size(); ++i) {
    DcmPixelItem* item = fragments[i];
    Uint8* data = nullptr;
    if (item == nullptr || item->getUint8Array(data).bad()) return false;
    if (!RleFrameWellFormed(data, item->getLength(), segmentBytes)) return false;
  }
  return true;
}

bool PixelDataWellFormed(DcmItem& item, E_TransferSyntax xfer) {
  if (!item.tagExists(DCM_PixelData)) return true;
  DcmPixelData* pixels = PixelDataOf(item);
  if (pixels == nullptr) return false;
  if (xfer != EXS_RLELossless && !IsIjgJpeg(xfer) && !IsJpegLs(xfer)) return true;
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
  if (IsJpegLs(xfer))
    return JpegLsFramesWithinBudget(*sequence, frames, uint64_t{rows} * columns * samples * ((uint64_t{bitsAllocated} + 7) / 8));
  // An object without a frame size is refused by the module's own check.
  const JpegFrameLimit limit{rows, columns, samples, bitsAllocated};
  return JpegFramesWellFormed(*sequence, rows != 0 && columns != 0 ? &limit : nullptr);
}

namespace {

// How a fragment stands for the codec's walk.
enum class Walk { Empty, NotAnImage, Reaches, Broken };

bool StartsImage(DcmPixelItem* item) {
  Uint8* data = nullptr;
  return item != nullptr && item->getLength() >= 2 && item->getUint8Array(data).good() && data != nullptr && data[0] == 0xFF &&
         data[1] == 0xD8;
}

// The fragments, and for each the next one that is not empty and the next one
// that starts an image (or the count).
struct Fragments {
  std::vector<DcmPixelItem*> items;
  std::vector<size_t> nextFilled, nextImage;
  explicit Fragments(DcmPixelSequence& sequence)
      : items(FragmentsOf(sequence)), nextFilled(items.size()), nextImage(items.size()) {
    size_t next = items.size(), image = items.size();
    for (size_t i = items.size(); i-- > 0;) {
      nextFilled[i] = next;
      nextImage[i] = image;
      if (items[i] == nullptr || items[i]->getLength() != 0) next = i;
      if (StartsImage(items[i])) image = i;
    }
  }
};

bool IsProgressive(Uint8 marker) { return marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE; }

// A frame's codestream (`n` bytes from its start of image, the frame header
// at `header`, checked against the object's frame before) as libjpeg reads it
// on to its end of image: what is no marker is stepped over a byte at a time
// (entropy-coded data, stuffed bytes and restart markers among it, or what
// libjpeg skips as garbage), a segment by its length. The scans it holds must
// stay within kZekDSJpegScansPerComponent per component, and what the codec
// holds for the frame within its bytes' bound.
bool JpegFrameWithinBudget(const Uint8* d, uint64_t n, uint64_t header, const JpegFrameLimit& limit) {
  if (header + 10 > n) return false;
  const Uint8 precision = d[header + 4];
  const uint64_t samples = limit.rows * limit.columns * limit.samples;
  uint64_t held = samples * (precision > 8 ? 2 : 1);
  const uint64_t mostScans = kZekDSJpegScansPerComponent * std::max<uint64_t>(limit.samples, 1);
  uint64_t scans = 0;
  uint64_t at = header;
  while (at + 1 < n) {
    if (d[at] != 0xFF) {
      ++at;
      continue;
    }
    uint64_t m = at + 1;
    while (m < n && d[m] == 0xFF) ++m;  // fill bytes
    if (m >= n) break;
    const Uint8 marker = d[m];
    at = m + 1;
    if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no segment
    if (marker == 0xD8 || marker == 0xD9) break;  // the end of the image (libjpeg refuses a second start)
    if (marker == 0xDA && ++scans > mostScans) return false;
    if (at + 2 > n) break;
    at += uint64_t{d[at]} << 8 | d[at + 1];
  }
  // A frame of several scans (a progressive one always) is held whole as
  // coefficients, 16 bits each, in blocks of 8 x 8 (of up to 4 x 4 blocks
  // where components are subsampled).
  if (scans > 1 || IsProgressive(d[header + 1]))
    held += (limit.rows + 31) / 32 * 32 * ((limit.columns + 31) / 32 * 32) * limit.samples * 2;
  return held <= kZekDSJpegFloorBytes + kZekDSJpegBytesPerCodeByte * n;
}

Walk JpegFragmentWalk(const Fragments& fragments, size_t index, const JpegFrameLimit* limit) {
  DcmPixelItem* fragment = index < fragments.items.size() ? fragments.items[index] : nullptr;
  Uint8* data = nullptr;
  if (fragment == nullptr) return Walk::Broken;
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
  // Empty fragments are stepped over at once: each fragment's look ahead
  // touches at most as many fragments as bytes it takes.
  for (size_t i = fragments.nextFilled[index]; limit != nullptr && nextLength < sizeof next && i < fragments.items.size();
       i = fragments.nextFilled[i]) {
    DcmPixelItem* following = fragments.items[i];
    Uint8* bytes = nullptr;
    if (following == nullptr) break;
    const Uint32 n = following->getLength();
    if (following->getUint8Array(bytes).bad() || bytes == nullptr) break;
    const size_t take = std::min<size_t>(n, sizeof next - nextLength);
    std::copy(bytes, bytes + take, next + nextLength);
    nextLength += take;
  }
  if (!JpegFrameHeaderReachable(data, length, limit, next, nextLength)) return Walk::Broken;
  if (limit == nullptr) return Walk::Reaches;
  // The frame's codestream: this fragment and those after it up to the next
  // that starts an image (libjpeg reads on through them), in one piece.
  Uint32 header = 0;
  ScanJpegToFrameHeader(data, length, true, &header);
  const Uint8* code = data;
  uint64_t codeLength = length;
  std::vector<Uint8> joined;
  if (fragments.nextFilled[index] < fragments.nextImage[index]) {
    joined.assign(data, data + length);
    for (size_t i = index + 1; i < fragments.nextImage[index]; ++i) {
      DcmPixelItem* following = fragments.items[i];
      Uint8* bytes = nullptr;
      if (following == nullptr) return Walk::Broken;
      if (following->getLength() == 0) continue;
      if (following->getUint8Array(bytes).bad() || bytes == nullptr) return Walk::Broken;
      joined.insert(joined.end(), bytes, bytes + following->getLength());
    }
    code = joined.data();
    codeLength = joined.size();
  }
  return JpegFrameWithinBudget(code, codeLength, header, *limit) ? Walk::Reaches : Walk::Broken;
}

// The first fragment must start an image (or be empty); any other only must
// walk when it starts one.
bool FragmentAcceptable(Walk walk, unsigned long index) {
  return walk != Walk::Broken && (index != 1 || walk != Walk::NotAnImage);
}

}  // namespace

bool JpegFragmentWellFormed(DcmPixelSequence& sequence, Uint32 fragment, const JpegFrameLimit* limit) {
  if (fragment < 1 || fragment >= sequence.card()) return false;
  const Fragments fragments(sequence);
  return FragmentAcceptable(JpegFragmentWalk(fragments, fragment, limit), fragment);
}

bool JpegFramesWellFormed(DcmPixelSequence& sequence, const JpegFrameLimit* limit) {
  // Every fragment that starts an image must walk to its frame header, and the
  // first one must start an image: the codec looks there first.
  const Fragments fragments(sequence);
  if (fragments.items.size() < 2) return false;
  for (size_t i = 1; i < fragments.items.size(); ++i)
    if (!FragmentAcceptable(JpegFragmentWalk(fragments, i, limit), i)) return false;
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

// Each frame's first fragment as DCMTK's codecs find it (DcmCodec's
// determineStartFragment: frame 0 at fragment 1; one fragment per frame when
// the counts agree; else the offset table's entry matched against the
// fragments' summed lengths), strictly rising; in one walk of the fragments
// (DCMTK sums from the first fragment again for each frame). Empty when it
// cannot be told.
std::vector<Uint32> StartsFromTable(const std::vector<DcmPixelItem*>& items, Sint32 frames) {
  const size_t fragments = items.size();
  const auto count = static_cast<size_t>(frames);
  if (frames < 1 || fragments <= count) return {};
  std::vector<Uint32> starts;
  if (fragments == count + 1) {
    for (size_t f = 0; f < count; ++f) starts.push_back(static_cast<Uint32>(f + 1));
    return starts;
  }
  starts.push_back(1);
  if (count == 1) return starts;
  Uint8* raw = nullptr;
  if (items[0] == nullptr || items[0]->getLength() != 4 * count || items[0]->getUint8Array(raw).bad() || raw == nullptr)
    return {};
  size_t index = 1;
  uint64_t counter = 0;  // where fragment `index` starts, after the offset table
  for (size_t f = 1; f < count; ++f) {
    const uint64_t offset = uint64_t{raw[4 * f]} | uint64_t{raw[4 * f + 1]} << 8 | uint64_t{raw[4 * f + 2]} << 16 |
                            uint64_t{raw[4 * f + 3]} << 24;
    while (index < fragments && counter != offset) {
      if (items[index] == nullptr) return {};
      counter += uint64_t{items[index]->getLength()} + 8;
      ++index;
    }
    if (index >= fragments || index <= starts.back()) return {};
    starts.push_back(static_cast<Uint32>(index));
  }
  return starts;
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

// DCMTK's lists are walked with their own iteration (the n-th element is
// fetched from the head), and what is removed goes in one pass: the list is
// taken apart from its head and what stays put back in its order (a removal
// by position or by pointer also walks from the head).
template <typename Container, typename Object, typename Put>
void KeepOnly(Container& container, const std::vector<bool>& keep, Put put) {
  std::vector<Object*> kept;
  for (size_t i = 0; i < keep.size(); ++i) {
    Object* o = container.remove(0ul);
    if (o == nullptr) break;
    if (keep[i]) kept.push_back(o);
    else delete o;
  }
  for (Object* o : kept) put(o);
}

void DropNested(DcmItem& item, E_TransferSyntax xfer, const char* dropAllBecause, std::vector<std::string>& reasons) {
  std::vector<DcmSequenceOfItems*> sequences;
  for (DcmObject* o = item.nextInContainer(nullptr); o != nullptr; o = item.nextInContainer(o))
    if (o->ident() == EVR_SQ) sequences.push_back(static_cast<DcmSequenceOfItems*>(o));
  std::vector<bool> keepElement(sequences.size(), true);
  bool dropSome = false;
  // Last to first, as the reasons were always told.
  for (size_t k = sequences.size(); k-- > 0;) {
    DcmSequenceOfItems* sequence = sequences[k];
    std::vector<DcmItem*> items;
    for (DcmObject* o = sequence->nextInContainer(nullptr); o != nullptr; o = sequence->nextInContainer(o))
      items.push_back(static_cast<DcmItem*>(o));
    std::vector<bool> keep(items.size(), true);
    size_t dropped = 0;
    for (size_t i = items.size(); i-- > 0;) {
      DcmItem* nested = items[i];
      if (nested->tagExists(DCM_PixelData)) {
        std::string why = dropAllBecause != nullptr ? dropAllBecause : "";
        PixelModule m;
        if (why.empty() && !PixelDataWellFormed(*nested, xfer)) why = kZekDSMalformedPixelData;
        if (why.empty()) why = CheckPixelModule(*nested, xfer, PixelScope::AllFrames, m);
        if (!why.empty()) {
          keep[i] = false;
          ++dropped;
          reasons.push_back(why);
          continue;
        }
      }
      DropNested(*nested, xfer, dropAllBecause, reasons);
    }
    if (dropped > 0) KeepOnly<DcmSequenceOfItems, DcmItem>(*sequence, keep, [&](DcmItem* kept) { sequence->append(kept); });
    // An emptied sequence goes with its items.
    const bool emptied = !items.empty() && dropped == items.size();
    keepElement[k] = !emptied;
    dropSome = dropSome || emptied;
  }
  if (!dropSome) return;
  std::vector<bool> keep;
  size_t s = 0;
  for (DcmObject* o = item.nextInContainer(nullptr); o != nullptr; o = item.nextInContainer(o))
    keep.push_back(o->ident() == EVR_SQ ? keepElement[s++] : true);
  // Put back in their order, each after the last: DCMTK's insert looks from the last one.
  KeepOnly<DcmItem, DcmElement>(item, keep, [&](DcmElement* kept) {
    if (item.insert(kept).bad()) delete kept;
  });
}

}  // namespace

std::vector<std::string> DropNestedPixelData(DcmItem& item, E_TransferSyntax xfer, const char* dropAllBecause) {
  std::vector<std::string> reasons;
  DropNested(item, xfer, dropAllBecause, reasons);
  return reasons;
}

bool JpegLsFramesWithinBudget(DcmPixelSequence& sequence, Sint32 frames, uint64_t frameBytes) {
  if (frameBytes <= kZekDSJpegLsFloorBytes) return true;
  const std::vector<DcmPixelItem*> items = FragmentsOf(sequence);
  auto fits = [&](size_t first, size_t next) {
    uint64_t code = 0;
    for (size_t i = first; i < next && i < items.size(); ++i) code += items[i] != nullptr ? items[i]->getLength() : 0;
    return frameBytes <= kZekDSJpegLsFloorBytes + kZekDSJpegLsBytesPerCodeByte * code;
  };
  if (frames < 1) frames = 1;
  const std::vector<Uint32> starts = FrameStartFragments(sequence, frames, EXS_JPEGLSLossless);
  // Frames that cannot be told apart: no frame has more than every fragment.
  if (starts.size() != static_cast<size_t>(frames)) return fits(1, items.size());
  for (size_t f = 0; f < starts.size(); ++f)
    if (!fits(starts[f], f + 1 < starts.size() ? starts[f + 1] : items.size())) return false;
  return true;
}

std::vector<Uint32> FrameStartFragments(DcmPixelSequence& sequence, Sint32 frames, E_TransferSyntax xfer) {
  if (frames < 1) frames = 1;
  const std::vector<DcmPixelItem*> items = FragmentsOf(sequence);
  const size_t fragments = items.size();
  if (fragments < 2) return {};
  std::vector<Uint32> starts = StartsFromTable(items, frames);
  if (!starts.empty()) return starts;
  DcmPixelItem* table = items[0];
  if (table == nullptr || table->getLength() != 0) return {};
  // An empty table and frames split over fragments: each frame's codestream
  // begins with its own start marker.
  if (xfer == EXS_RLELossless) return {};
  for (size_t i = 1; i < fragments && starts.size() <= static_cast<size_t>(frames); ++i) {
    DcmPixelItem* item = items[i];
    if (item == nullptr) return {};
    if (StartsCodestream(*item, xfer)) starts.push_back(static_cast<Uint32>(i));
    else if (i == 1) return {};
  }
  if (starts.size() != static_cast<size_t>(frames)) return {};
  return starts;
}

}  // namespace zek::kettridge
