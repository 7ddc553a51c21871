// Writes the seeds of the lens fuzzers into sub-folders of the folder given:
//   dicom/    objects in every transfer syntax the converter reads (deflated and
//             JPEG 2000 included), multi-frame, with icons, nested sequences
//             (shallow and deep), JPEG fragments with a TEM, fill bytes and
//             reserved markers at segment boundaries, 8-bit JPEG frames in
//             16-bit objects, 32-bit grey past 16 bits; and the shapes that cost
//             a reader more than their bytes (ZekFuzzSeeds): meta headers
//             DCMTK reads another way hiding a 17,000-deep nest, 130,000 empty
//             items or zero-length elements, 40,000 empty fragments, deflated
//             objects of millions of items (one named inside a meta
//             sequence) and of a 1,000:1 ratio, progressive JPEG frames of
//             many cheap scans or of a large frame in a few bytes, private
//             creators DCMTK's item takes again and again (the greatest
//             tag, repeated, of group 0001) or never (out of order, hiding a
//             nest behind an element its dictionary calls a sequence), a JPEG 2000
//             object of a large 16-bit frame with a tiny codestream
//   convert/  the same behind command bytes, for ImriskConvertFuzz
//   j2k/      codestreams (first byte even) and wavelet blobs (odd), some
//             declaring far more than their bytes
//   locale/   locale.txt files, one repeating a code
// Made with DCMTK and the project's own writers (fixtures, the J2K encoder,
// the wavelet packer), never kept as files in the tree.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcostrmb.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <ImriskFixtures/Fixtures.h>
#include <Solvaine/ZekIcJ2k.h>
#include <ZekFuzzSeeds/DicomShapes.h>

using namespace zek::imrisk::testing;
using Bytes = std::vector<char>;

namespace {

std::string g_root;
int g_failures = 0;

void Put(const std::string& folder, const std::string& name, const Bytes& bytes, const std::string& prefix = "") {
  if (bytes.empty()) {
    std::cerr << "ZekLensSeeds: could not make " << folder << "/" << name << "\n";
    ++g_failures;
    return;
  }
  std::filesystem::create_directories(g_root + "/" + folder);
  std::ofstream out(g_root + "/" + folder + "/" + name, std::ios::binary);
  out.write(prefix.data(), static_cast<std::streamsize>(prefix.size()));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Through a file: DCMTK deflates only what it writes to one.
Bytes Save(DcmFileFormat& file, E_TransferSyntax xfer) {
  std::string path = g_root + "/.seed-tmp";
  file.getMetaInfo()->putAndInsertString(DCM_TransferSyntaxUID, DcmXfer(xfer).getXferID());
  if (file.saveFile(path.c_str(), xfer, EET_ExplicitLength, EGL_recalcGL, EPD_noChange, 0, 0, EWM_fileformat).bad())
    return {};
  std::ifstream in(path, std::ios::binary);
  Bytes out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(path);
  return out;
}

uint32_t g_noise = 2463534242u;
uint8_t Noise() {
  g_noise ^= g_noise << 13;
  g_noise ^= g_noise >> 17;
  g_noise ^= g_noise << 5;
  return static_cast<uint8_t>(g_noise >> 7);
}

// A 128 x 128 8-bit noise image (values longer than a stream's buffer) in
// `xfer`, with noise as trailing padding too, so that a deflated stream is no
// shorter than its inflated dataset: a value read from the wrong one of them
// is read, wrong, rather than refused for running past the end.
Bytes NoiseImage(E_TransferSyntax xfer) {
  DicomSpec spec;
  spec.rows = spec.columns = 128;
  DcmFileFormat file;
  if (!ParseDicom(MakeDicom(spec), file)) return {};
  std::vector<Uint8> px(128 * 128);
  g_noise = 2463534242u;
  for (auto& p : px) p = Noise();
  file.getDataset()->putAndInsertUint8Array(DCM_PixelData, px.data(), static_cast<unsigned long>(px.size()));
  std::vector<Uint8> padding(3000);  // short enough to be read at once
  for (auto& p : padding) p = Noise();
  file.getDataset()->putAndInsertUint8Array(DCM_DataSetTrailingPadding, padding.data(),
                                            static_cast<unsigned long>(padding.size()));
  if (DcmXfer(xfer).isEncapsulated() && file.getDataset()->chooseRepresentation(xfer, nullptr).bad()) return {};
  return Save(file, xfer);
}

// The first frame of `spec`'s pixels as a JPEG 2000 object (the project's
// encoder, reversible or not), one fragment per frame.
Bytes J2kObject(const DicomSpec& spec, bool irreversible, const std::function<void(std::vector<uint8_t>&)>& change = {}) {
  DicomSpec plain = spec;
  plain.transferSyntax = "1.2.840.10008.1.2.1";
  DcmFileFormat file;
  if (!ParseDicom(MakeDicom(plain), file)) return {};
  DcmDataset* d = file.getDataset();
  auto* pixels = new DcmPixelSequence(DcmTag(DCM_PixelData, EVR_OB));
  pixels->insert(new DcmPixelItem(DcmTag(DCM_Item, EVR_OB)));
  const size_t perFrame = static_cast<size_t>(spec.rows) * spec.columns * spec.samples;
  for (int frame = 0; frame < spec.frames; ++frame) {
    ZekIcJ2kImage image;
    image.nColumns = spec.columns;
    image.nRows = spec.rows;
    image.nComponents = spec.samples;
    image.nPrecision = spec.bitsStored;
    image.bSigned = spec.signedPixels;
    image.samples.resize(perFrame);
    const size_t pixelsPerFrame = static_cast<size_t>(spec.rows) * spec.columns;
    for (size_t i = 0; i < perFrame; ++i) {
      // Component after component; the fixture stores them pixel by pixel.
      size_t pixel = i % pixelsPerFrame, component = i / pixelsPerFrame;
      image.samples[i] = static_cast<int32_t>(FixtureValue(spec, pixel * spec.samples + component, frame));
    }
    std::vector<uint8_t> code;
    if (!ZekIcJ2kEncode(image, irreversible, irreversible ? 10 : 0, code)) return {};
    if (change) change(code);
    if (code.size() % 2) code.push_back(0);
    auto* item = new DcmPixelItem(DcmTag(DCM_Item, EVR_OB));
    item->putUint8Array(code.data(), static_cast<unsigned long>(code.size()));
    pixels->insert(item);
  }
  const E_TransferSyntax xfer = irreversible ? EXS_JPEG2000 : EXS_JPEG2000LosslessOnly;
  auto* element = new DcmPixelData(DCM_PixelData);
  element->putOriginalRepresentation(xfer, nullptr, pixels);
  d->insert(element, true);
  if (irreversible) d->putAndInsertString(DCM_LossyImageCompression, "01");
  return Save(file, xfer);
}

// A codestream's SIZ made to declare a square image (one tile) of `side`.
void DeclareSide(std::vector<uint8_t>& code, uint32_t side) {
  for (size_t i = 0; i + 30 < code.size(); ++i) {
    if (code[i] == 0xFF && code[i + 1] == 0x51) {
      for (size_t at : {i + 6, i + 10, i + 22, i + 26})
        for (int b = 0; b < 4; ++b) code[at + b] = static_cast<uint8_t>(side >> (24 - 8 * b));
      return;
    }
  }
}

std::vector<uint8_t> J2kCodestream(int side, int samples, bool irreversible) {
  ZekIcJ2kImage image;
  image.nColumns = image.nRows = side;
  image.nComponents = samples;
  image.nPrecision = 8;
  image.samples.resize(static_cast<size_t>(side) * side * samples);
  for (size_t i = 0; i < image.samples.size(); ++i) image.samples[i] = static_cast<int32_t>(i * 7 % 256);
  std::vector<uint8_t> code;
  ZekIcJ2kEncode(image, irreversible, irreversible ? 10 : 0, code);
  return code;
}

Bytes ToBytes(const std::vector<uint8_t>& v) { return Bytes(v.begin(), v.end()); }

// The object with its first fragment changed (the others kept), offset table empty.
Bytes ChangeFirstFragment(const Bytes& dicom, const std::function<bool(std::vector<uint8_t>&)>& change) {
  return RebuildFragments(dicom, [&](size_t index, const std::vector<uint8_t>& fragment,
                                     std::vector<std::vector<uint8_t>>& parts) {
    parts.push_back(fragment);
    return index != 0 || change(parts.back());
  });
}

// The offset of the first marker `marker` in a JPEG stream's segment walk
// (SOI first), or 0.
size_t FindMarker(const std::vector<uint8_t>& b, const std::function<bool(uint8_t)>& marker) {
  size_t i = 2;
  while (i + 4 <= b.size() && b[i] == 0xFF) {
    if (marker(b[i + 1])) return i;
    if (b[i + 1] == 0xDA) return 0;
    i += 2 + (static_cast<size_t>(b[i + 2]) << 8 | b[i + 3]);
  }
  return 0;
}

bool IsSof(uint8_t m) { return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC; }

struct MarkerCase {
  const char* name;
  std::function<bool(std::vector<uint8_t>&)> change;
};

std::vector<MarkerCase> MarkerCases() {
  auto afterSoi = [](std::vector<uint8_t> bytes) {
    return [bytes](std::vector<uint8_t>& b) {
      if (b.size() < 4 || b[0] != 0xFF || b[1] != 0xD8) return false;
      b.insert(b.begin() + 2, bytes.begin(), bytes.end());
      return true;
    };
  };
  auto before = [](std::function<bool(uint8_t)> marker, std::vector<uint8_t> bytes) {
    return [marker, bytes](std::vector<uint8_t>& b) {
      size_t at = FindMarker(b, marker);
      if (at == 0) return false;
      b.insert(b.begin() + static_cast<long>(at), bytes.begin(), bytes.end());
      return true;
    };
  };
  const std::vector<uint8_t> app0 = {0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};
  std::vector<uint8_t> temApp0 = {0xFF, 0x01};
  temApp0.insert(temApp0.end(), app0.begin(), app0.end());
  return {
      {"tem-after-soi", afterSoi({0xFF, 0x01})},
      {"tem-app0", afterSoi(temApp0)},
      {"fill-after-soi", afterSoi({0xFF, 0xFF})},
      {"reserved-after-soi", afterSoi({0xFF, 0x02, 0x00, 0x04, 0x00, 0x00})},
      {"tem-before-sof", before(IsSof, {0xFF, 0x01})},
      {"fill-before-sos", before([](uint8_t m) { return m == 0xDA; }, {0xFF, 0xFF})},
      {"tem-before-sos", before([](uint8_t m) { return m == 0xDA; }, {0xFF, 0x01})},
      {"sof-made-01", [](std::vector<uint8_t>& b) {
         size_t at = FindMarker(b, IsSof);
         if (at == 0) return false;
         b[at + 1] = 0x01;
         return true;
       }},
  };
}

void Le16(std::string& s, uint16_t v) { s += static_cast<char>(v & 0xFF), s += static_cast<char>(v >> 8); }
void Le32(std::string& s, uint32_t v) { Le16(s, static_cast<uint16_t>(v)), Le16(s, static_cast<uint16_t>(v >> 16)); }

// A Content Sequence nested `depth` deep (undefined lengths), each item holding
// the next, put before the pixel data of a little endian object.
Bytes Nested(const Bytes& dicom, int depth, bool explicitVr) {
  std::string open, close;
  Le16(open, 0x0040), Le16(open, 0xA730);
  if (explicitVr) open += "SQ", Le16(open, 0);
  Le32(open, 0xFFFFFFFF);
  Le16(open, 0xFFFE), Le16(open, 0xE000), Le32(open, 0xFFFFFFFF);
  Le16(close, 0xFFFE), Le16(close, 0xE00D), Le32(close, 0);
  Le16(close, 0xFFFE), Le16(close, 0xE0DD), Le32(close, 0);
  std::string nest;
  nest.reserve((open.size() + close.size()) * static_cast<size_t>(depth));
  for (int i = 0; i < depth; ++i) nest += open;
  for (int i = 0; i < depth; ++i) nest += close;
  const char tag[4] = {'\xE0', '\x7F', '\x10', '\x00'};
  size_t at = std::string::npos;
  for (size_t i = 0; i + 4 <= dicom.size(); ++i)
    if (std::memcmp(dicom.data() + i, tag, 4) == 0) at = i;
  if (at == std::string::npos) return {};
  Bytes out(dicom.begin(), dicom.begin() + static_cast<long>(at));
  out.insert(out.end(), nest.begin(), nest.end());
  out.insert(out.end(), dicom.begin() + static_cast<long>(at), dicom.end());
  return out;
}

namespace shapes = zek::fuzz::seeds;

Bytes FromShape(const shapes::Bytes& b) { return Bytes(b.begin(), b.end()); }
shapes::Bytes ToShape(const Bytes& b) { return shapes::Bytes(b.begin(), b.end()); }

// What a reader spends beyond the bytes: each shape either takes the reader
// down, or makes it spend far more time or heap than its size allows, on the
// code these seeds were made against; the fuzzers' limits name the bounds.
// 130,000 of anything of 8 bytes stays inside the fuzzers' 1 MiB.
void AddCostlyShapes(const std::function<void(const std::string&, Bytes)>& add) {
  add("meta-group-length-8-bytes-nest-17000", FromShape(shapes::HiddenNest(shapes::MetaTrick::kGroupLengthOfEightBytes, 17000)));
  add("meta-group-length-wrapped-nest-17000", FromShape(shapes::HiddenNest(shapes::MetaTrick::kWrappedGroupLength, 17000)));
  add("meta-syntax-in-sequence-nest-17000", FromShape(shapes::HiddenNest(shapes::MetaTrick::kSyntaxInMetaSequence, 17000)));
  DicomSpec small;
  small.rows = small.columns = 16;
  const shapes::Bytes plain = shapes::DatasetOf(ToShape(MakeDicom(small)));
  if (plain.empty()) return add("costly-shapes", {});
  add("empty-items-130000", FromShape(shapes::WithMeta(shapes::WithEmptyItems(plain, 130000), shapes::kExplicitLittle)));
  add("zero-length-elements-130000",
      FromShape(shapes::WithMeta(shapes::WithZeroLengthElements(plain, 130000), shapes::kExplicitLittle)));
  // Private creators by the ten thousand, each private element searching
  // them all; a few long creators, each element keeping a copy of one.
  add("private-creators-48000-elements-40000",
      FromShape(shapes::WithMeta(shapes::WithPrivateCreators(plain, 48000, 2, 40000, false), shapes::kExplicitLittle)));
  add("private-creators-48000-unreserved-40000",
      FromShape(shapes::WithMeta(shapes::WithPrivateCreators(plain, 48000, 2, 40000, true), shapes::kExplicitLittle)));
  add("long-private-creators-8", FromShape(shapes::WithMeta(shapes::WithPrivateCreators(plain, 8, 65534, 2048, false),
                                                            shapes::kExplicitLittle)));
  add("deflated-long-private-creators-240",
      FromShape(shapes::WithMeta(shapes::Deflate(shapes::WithPrivateCreators(plain, 240, 65534, 61440, false)), shapes::kDeflated)));
  // DCMTK's item offers its cache of creators the element its list stands at
  // after each one it reads: a long creator that is the greatest tag so far,
  // or repeated, is taken again (text and all) for each element; one of
  // group 0001 is taken as any other. And one read out of order is never
  // taken, so an element under it is no private sequence to DCMTK.
  add("greatest-long-creator-elements-2000",
      FromShape(shapes::WithMeta(shapes::WithGreatestCreator(plain, 0x7FDF, 65534, 2000), shapes::kExplicitLittle)));
  add("repeated-long-creator-2000",
      FromShape(shapes::WithMeta(shapes::WithRepeatedCreator(plain, 65534, 2000), shapes::kExplicitLittle)));
  add("deflated-repeated-long-creator-2000",
      FromShape(shapes::WithMeta(shapes::Deflate(shapes::WithRepeatedCreator(plain, 65534, 2000)), shapes::kDeflated)));
  add("group-0001-long-creators-8-elements-2048",
      FromShape(shapes::WithMeta(shapes::WithInvalidGroupCreators(plain, 8, 65534, 2048), shapes::kExplicitLittle)));
  add("out-of-order-creator-private-sequence-nest-17000", FromShape(shapes::HiddenPrivateSequence(17000)));
  // Headers of a VR DCMTK does not know, of a group FFFE tag but an item's
  // (as many as the bound on a reading's elements let through before).
  add("deflated-unknown-vr-fffe-headers-60000",
      FromShape(shapes::WithMeta(shapes::Deflate(shapes::WithUnknownVRHeaders(plain, 0xFFFE, 0x0001, 60000)), shapes::kDeflated)));
  DicomSpec jpeg;
  jpeg.rows = jpeg.columns = 8;
  jpeg.transferSyntax = "1.2.840.10008.1.2.4.70";
  const shapes::Bytes lossless = shapes::DatasetOf(ToShape(MakeDicom(jpeg)));
  // A walk quadratic in the fragments takes 40,000 in seconds, near a
  // linear limit on a loaded machine; 130,000 take ten times that.
  for (size_t fragments : {size_t{40000}, size_t{130000}})
    add("empty-fragments-" + std::to_string(fragments),
        FromShape(shapes::WithMeta(shapes::WithEmptyFragments(lossless, fragments), "1.2.840.10008.1.2.4.70")));
  // Deflated: 2 and 8 million empty items (16 and 64 MB inflated), and an
  // Encapsulated Document of 60 MiB of zeros in about 60 KB.
  for (size_t items : {size_t{2000000}, size_t{8000000}})
    add("deflated-empty-items-" + std::to_string(items),
        FromShape(shapes::WithMeta(shapes::Deflate(shapes::WithEmptyItems(plain, items)), shapes::kDeflated)));
  // The deflated syntax named inside a meta sequence, where group 0002 names
  // implicit VR: DCMTK inflates what the walk took for one flat element.
  add("meta-deflated-syntax-in-sequence-2000000-items",
      FromShape(shapes::HiddenDeflate(shapes::WithEmptyItems(plain, 2000000))));
  add("deflated-zero-document-60M",
      FromShape(shapes::WithMeta(shapes::Deflate(shapes::WithZeroDocument(plain, size_t{60} << 20)), shapes::kDeflated)));
  // Progressive JPEG frames of 8-bit grey whose scans cost a few bytes each
  // and walk every block: a few (the unit a fuzzer repeats), 2,000 (68 KB),
  // and one of 6688 x 6688 in a few hundred bytes (every coefficient held).
  for (const auto& shape : {std::pair{4096u, 8u}, std::pair{4096u, 2000u}, std::pair{6688u, 1u}}) {
    const unsigned side = shape.first, scans = shape.second;
    DicomSpec s = small;
    s.transferSyntax = "1.2.840.10008.1.2.4.50";
    s.declaredRows = s.declaredColumns = static_cast<int>(side);
    add("progressive-" + std::to_string(side) + "-scans-" + std::to_string(scans),
        ChangeFirstFragment(MakeDicom(s), [side, scans](std::vector<uint8_t>& f) {
          f = shapes::ProgressiveJpeg(side, side, scans);
          if (f.size() % 2 != 0) f.push_back(0);
          return true;
        }));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: ZekLensSeeds <folder>\n";
    return 2;
  }
  g_root = argv[1];
  std::filesystem::create_directories(g_root);
  std::vector<std::pair<std::string, Bytes>> dicom;
  auto add = [&](const std::string& name, Bytes b) { dicom.emplace_back(name, std::move(b)); };

  // Every transfer syntax the converter reads, on a small image and a noise one.
  const char* const kSyntaxes[][2] = {
      {"implicit", "1.2.840.10008.1.2"},        {"explicit", "1.2.840.10008.1.2.1"},   {"big", "1.2.840.10008.1.2.2"},
      {"rle", "1.2.840.10008.1.2.5"},           {"jpeg50", "1.2.840.10008.1.2.4.50"}, {"jpeg57", "1.2.840.10008.1.2.4.57"},
      {"jpeg70", "1.2.840.10008.1.2.4.70"},     {"jls80", "1.2.840.10008.1.2.4.80"},   {"jls81", "1.2.840.10008.1.2.4.81"},
  };
  DicomSpec small;
  small.rows = small.columns = 16;
  for (const auto& [name, uid] : kSyntaxes) {
    DicomSpec s = small;
    s.transferSyntax = uid;
    add(std::string("mono8-") + name, MakeDicom(s));
  }
  {
    DcmFileFormat file;
    if (ParseDicom(MakeDicom(small), file)) add("mono8-deflated", Save(file, EXS_DeflatedLittleEndianExplicit));
  }
  // A flat JPEG-LS frame: 4096 x 4096 16-bit samples in a few KB.
  {
    DicomSpec flat = small;
    flat.rows = flat.columns = 4096;
    flat.bitsAllocated = flat.bitsStored = 16;
    flat.transferSyntax = "1.2.840.10008.1.2.4.80";
    flat.rampLow = 1000, flat.rampHigh = 1001;
    add("jls80-flat-4096-16", MakeDicom(flat));
  }
  for (auto [name, xfer] : {std::pair{"explicit", EXS_LittleEndianExplicit}, {"deflated", EXS_DeflatedLittleEndianExplicit},
                            {"implicit", EXS_LittleEndianImplicit}, {"big", EXS_BigEndianExplicit}, {"rle", EXS_RLELossless}})
    add(std::string("noise128-") + name, NoiseImage(xfer));
  // Other shapes: 12 and 16 bits, signed, colour, palette, multi-frame, icons.
  DicomSpec twelve = small;
  twelve.bitsAllocated = 16, twelve.bitsStored = 12;
  DicomSpec signed16 = small;
  signed16.bitsAllocated = signed16.bitsStored = 16, signed16.signedPixels = true;
  DicomSpec rgb = small;
  rgb.samples = 3;
  DicomSpec palette = small;
  palette.photometric = "PALETTE COLOR", palette.paletteDataEntries = 256;
  DicomSpec multi = small;
  multi.frames = 3;
  DicomSpec highBit = twelve;  // 12 bits stored in the top of 16
  highBit.highBit = 15;
  DicomSpec icon = twelve;
  icon.iconRows = icon.iconColumns = 8;
  const std::pair<const char*, DicomSpec> kShapes[] = {
      {"twelve", twelve}, {"highbit15", highBit}, {"signed16", signed16}, {"rgb", rgb}, {"palette", palette},
      {"multi", multi},   {"icon", icon}};
  for (const auto& [name, spec] : kShapes) {
    for (const char* uid : {"1.2.840.10008.1.2.1", "1.2.840.10008.1.2.4.70", "1.2.840.10008.1.2.5"}) {
      DicomSpec s = spec;
      s.transferSyntax = uid;
      add(std::string(name) + "-" + uid, MakeDicom(s));
    }
  }
  {
    DicomSpec s = twelve;
    s.transferSyntax = "1.2.840.10008.1.2.4.51";
    add("twelve-jpeg51", MakeDicom(s));
  }
  // Samples another width than the object says: 8-bit JPEG frames in 16-bit
  // objects (Bits Stored 12 and 8), and 32-bit grey values past 16 bits.
  for (const char* uid : {"1.2.840.10008.1.2.4.70", "1.2.840.10008.1.2.4.50"}) {
    for (Uint16 stored : {Uint16{12}, Uint16{8}}) {
      DicomSpec s = small;
      s.transferSyntax = uid;
      DcmFileFormat file;
      if (!ParseDicom(MakeDicom(s), file)) {
        add("jpeg8-in-16", {});
        continue;
      }
      DcmDataset* d = file.getDataset();
      d->putAndInsertUint16(DCM_BitsAllocated, 16);
      d->putAndInsertUint16(DCM_BitsStored, stored);
      d->putAndInsertUint16(DCM_HighBit, static_cast<Uint16>(stored - 1));
      add(std::string("jpeg8-in-16-stored") + std::to_string(stored) + "-" + uid, Save(file, d->getOriginalXfer()));
    }
  }
  {
    DcmFileFormat file;
    if (ParseDicom(MakeDicom(small), file)) {
      std::vector<Uint32> values(16 * 16);
      for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<Uint32>(i * 4096);
      DcmDataset* d = file.getDataset();
      d->putAndInsertUint16(DCM_BitsAllocated, 32);
      d->putAndInsertUint16(DCM_BitsStored, 32);
      d->putAndInsertUint16(DCM_HighBit, 31);
      d->putAndInsertUint8Array(DCM_PixelData, reinterpret_cast<const Uint8*>(values.data()),
                                static_cast<unsigned long>(values.size() * 4));
      add("grey32-past-16-bits", Save(file, EXS_LittleEndianExplicit));
    } else {
      add("grey32-past-16-bits", {});
    }
  }
  // Rescales at the ends of a decimal string: fractional, past 32-bit
  // integers, tiny, negative, no number (the decoder keeps stored values with
  // the rescale as units, or refuses).
  for (const auto& [slope, intercept] : std::initializer_list<std::pair<const char*, const char*>>{
           {"0.0123", "0"}, {"1e6", "0"}, {"1", "-1e10"}, {"1e-11", "0"}, {"-0.001", "0"}, {"nan", "0"}}) {
    DcmFileFormat file;
    const std::string name = std::string("rescale-") + slope + "-" + intercept;
    if (!ParseDicom(MakeDicom(twelve), file)) {
      add(name, {});
      continue;
    }
    DcmDataset* d = file.getDataset();
    d->putAndInsertString(DCM_RescaleSlope, slope);
    d->putAndInsertString(DCM_RescaleIntercept, intercept);
    add(name, Save(file, EXS_LittleEndianExplicit));
  }
  // JPEG 2000, lossless and not, by the project's own encoder; and the object
  // whose 8 x 8 codestream declares 11585 x 11585.
  add("mono8-j2k90", J2kObject(small, false));
  add("mono8-j2k91", J2kObject(small, true));
  add("twelve-j2k90", J2kObject(twelve, false));
  add("rgb-j2k90", J2kObject(rgb, false));
  add("multi-j2k90", J2kObject(multi, false));
  DicomSpec eight = small;
  eight.rows = eight.columns = 8;
  add("j2k-declares-11585", J2kObject(eight, false, [](std::vector<uint8_t>& c) { DeclareSide(c, 11585); }));
  // An object of 6600 x 6600 16-bit samples whose codestream is an 8 x 8 one.
  DicomSpec eight16 = eight;
  eight16.bitsAllocated = eight16.bitsStored = 16;
  eight16.declaredRows = eight16.declaredColumns = 6600;
  add("j2k16-object-declares-6600", J2kObject(eight16, false));
  // JPEG fragments whose markers walk unusually, on each colour model.
  const std::pair<const char*, DicomSpec> kJpegBases[] = {
      {"mono8", small}, {"twelve", twelve}, {"signed16", signed16}, {"rgb", rgb}, {"palette", palette}, {"multi", multi}};
  for (const auto& [name, spec] : kJpegBases) {
    for (const char* uid : {"1.2.840.10008.1.2.4.70", "1.2.840.10008.1.2.4.50"}) {
      DicomSpec s = spec;
      s.transferSyntax = uid;
      if (std::string(uid).ends_with(".50") && (s.bitsAllocated != 8)) continue;
      const Bytes base = MakeDicom(s);
      for (const auto& c : MarkerCases())
        add(std::string(name) + "-" + uid + "-" + c.name, ChangeFirstFragment(base, c.change));
    }
  }
  // Nested sequences: shallow, and deeper than any reader's stack allows.
  const Bytes plainExplicit = MakeDicom(small);
  DicomSpec implicitSpec = small;
  implicitSpec.transferSyntax = "1.2.840.10008.1.2";
  const Bytes plainImplicit = MakeDicom(implicitSpec);
  add("nested-8", Nested(plainExplicit, 8, true));
  add("nested-8000", Nested(plainExplicit, 8000, true));
  add("nested-implicit-8000", Nested(plainImplicit, 8000, false));
  AddCostlyShapes(add);

  for (const auto& [name, bytes] : dicom) {
    Put("dicom", name, bytes);
    // ImriskConvertFuzz's command bytes 0 (output=1), 2 (output=8), 6 (output=13).
    for (char command : {'\0', '\2', '\6'}) Put("convert", name + "-" + std::to_string(command), bytes, std::string(1, command));
  }

  // Codestreams and wavelet blobs; those declaring 11585 x 11585 from 8 x 8.
  Put("j2k", "grey16-reversible", ToBytes(J2kCodestream(16, 1, false)), std::string(1, '\0'));
  Put("j2k", "grey16-irreversible", ToBytes(J2kCodestream(16, 1, true)), std::string(1, '\0'));
  Put("j2k", "rgb16-reversible", ToBytes(J2kCodestream(16, 3, false)), std::string(1, '\0'));
  std::vector<uint8_t> declares = J2kCodestream(8, 1, false);
  DeclareSide(declares, 11585);
  Put("j2k", "declares-11585", ToBytes(declares), std::string(1, '\0'));
  {
    std::vector<uint8_t> raw(16 * 16);
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(i * 7);
    tagSZekIcRawRegion region{};
    region.m_nSize = sizeof region;
    region.m_nBitsPerPixel = 8;
    region.m_nColumns = region.m_nRows = region.m_nBytesPerRow = 16;
    region.m_nColorModel = 2;
    region.m_nFlags = 1;
    uint8_t* blob = nullptr;
    int length = 0;
    CZekIcWaveletPack pack;
    if (pack.Pack(raw.data(), static_cast<int>(raw.size()), region, &blob, &length) == 0) {
      std::vector<uint8_t> wavelet(blob, blob + length);
      std::free(blob);
      Put("j2k", "wavelet-grey16", ToBytes(wavelet), std::string(1, '\1'));
      DeclareSide(wavelet, 11585);
      Put("j2k", "wavelet-declares-11585", ToBytes(wavelet), std::string(1, '\1'));
    } else {
      ++g_failures;
    }
  }

  // locale.txt: a disc's usual file, and one naming a code thousands of times
  // with a long description.
  const std::string usual =
      "LANG_SUPPORTED ENU FRC DEU\nLANG_CRT 1\n"
      "ENU.LANG_LCID 1033\nENU.LANG_DESCR English\nENU.LANG_LOCALE en-ca\nENU.LANG_ID 1\n"
      "FRC.LANG_LCID 3084\nFRC.LANG_DESCR Fran\xC3\xA7\x61is\nFRC.LANG_LOCALE fr-ca\nFRC.LANG_ID 2\n"
      "DEU.LANG_LCID 1031\nDEU.LANG_DESCR Deutsch\nDEU.LANG_LOCALE de-de\nDEU.LANG_ID 3\n";
  Put("locale", "usual", Bytes(usual.begin(), usual.end()));
  std::string repeats = "LANG_CRT 1\nENU.LANG_ID 1\nENU.LANG_DESCR " + std::string(4000, 'E') + "\nLANG_SUPPORTED";
  while (repeats.size() < 69000) repeats += " ENU";
  repeats += "\n";
  Put("locale", "repeats", Bytes(repeats.begin(), repeats.end()));
  return g_failures == 0 ? 0 : 1;
}
