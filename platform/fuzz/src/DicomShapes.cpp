#include <ZekFuzzSeeds/DicomShapes.h>

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace zek::fuzz::seeds {

namespace {

void Le16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void Le32(Bytes& out, uint32_t v) {
  Le16(out, static_cast<uint16_t>(v));
  Le16(out, static_cast<uint16_t>(v >> 16));
}
uint32_t ReadLe32(const Bytes& b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 | static_cast<uint32_t>(b[at + 2]) << 16 |
         static_cast<uint32_t>(b[at + 3]) << 24;
}

bool LongVr(const char vr[2]) {
  for (const char* v : {"OB", "OW", "OF", "SQ", "UN", "UT"})
    if (vr[0] == v[0] && vr[1] == v[1]) return true;
  return false;
}

// An explicit VR little endian element.
void Put(Bytes& out, uint16_t group, uint16_t element, const char vr[2], const Bytes& value) {
  Le16(out, group), Le16(out, element);
  out.push_back(static_cast<uint8_t>(vr[0])), out.push_back(static_cast<uint8_t>(vr[1]));
  if (LongVr(vr)) {
    Le16(out, 0), Le32(out, static_cast<uint32_t>(value.size()));
  } else {
    Le16(out, static_cast<uint16_t>(value.size()));
  }
  out.insert(out.end(), value.begin(), value.end());
}

Bytes Uid(const std::string& uid) {
  Bytes b(uid.begin(), uid.end());
  if (b.size() % 2) b.push_back(0);
  return b;
}

Bytes Preamble() {
  Bytes b(128, 0);
  for (char c : {'D', 'I', 'C', 'M'}) b.push_back(static_cast<uint8_t>(c));
  return b;
}

// The meta header's elements after its group length, up to (not with) the
// transfer syntax.
Bytes MetaIdentity() {
  Bytes b;
  Put(b, 0x0002, 0x0001, "OB", {0, 1});
  Put(b, 0x0002, 0x0002, "UI", Uid("1.2.840.10008.5.1.4.1.1.7"));
  Put(b, 0x0002, 0x0003, "UI", Uid("1.2.826.0.1.3680043.2.1143.1"));
  return b;
}

Bytes Syntax(const std::string& uid) {
  Bytes b;
  Put(b, 0x0002, 0x0010, "UI", Uid(uid));
  return b;
}

// `depth` Content Sequences of undefined length, each opening an item of
// undefined length that holds the next.
Bytes Opens(int depth) {
  Bytes one;
  Le16(one, 0x0040), Le16(one, 0xA730), one.push_back('S'), one.push_back('Q'), Le16(one, 0), Le32(one, 0xFFFFFFFF);
  Le16(one, 0xFFFE), Le16(one, 0xE000), Le32(one, 0xFFFFFFFF);
  Bytes out;
  out.reserve(one.size() * static_cast<size_t>(std::max(depth, 0)));
  for (int i = 0; i < depth; ++i) out.insert(out.end(), one.begin(), one.end());
  return out;
}

// Read as implicit VR (what the walk makes of the meta header's syntax): one
// private element without a creator whose length, the bytes where explicit VR
// has a VR DCMTK does not know (00 00, a 2-byte length k follows), is
// k * 64 KiB: the rest of the object. Read as explicit VR: that element with
// an empty value, then the nest, then zeros.
Bytes FlatOrNested(int depth) {
  const Bytes nest = Opens(depth);
  const uint32_t k = static_cast<uint32_t>(nest.size() / 65536 + 1);
  Bytes out;
  Le16(out, 0x0009), Le16(out, 0x1001), Le16(out, 0), Le16(out, 0);
  // The explicit reading's length is 0; the implicit one's is k << 16: the
  // two bytes after the "VR" carry k for the implicit reading only.
  out[6] = static_cast<uint8_t>(k), out[7] = static_cast<uint8_t>(k >> 8);
  // k is also DCMTK's explicit 2-byte length: its value is the nest's first k
  // bytes. Put k bytes of padding first so the nest starts on an element.
  out.insert(out.end(), k, 0);
  out.insert(out.end(), nest.begin(), nest.end());
  out.resize(8 + (static_cast<size_t>(k) << 16), 0);
  return out;
}

// Where the dataset's (last) Pixel Data element starts, else its end.
size_t PixelDataAt(const Bytes& dataset) {
  static const uint8_t tag[4] = {0xE0, 0x7F, 0x10, 0x00};
  for (size_t i = dataset.size() >= 4 ? dataset.size() - 4 : 0; i-- > 0;)
    if (std::memcmp(dataset.data() + i, tag, 4) == 0) return i;
  return dataset.size();
}

Bytes InsertBeforePixels(const Bytes& dataset, const Bytes& what) {
  const size_t at = PixelDataAt(dataset);
  Bytes out(dataset.begin(), dataset.begin() + static_cast<long>(at));
  out.insert(out.end(), what.begin(), what.end());
  out.insert(out.end(), dataset.begin() + static_cast<long>(at), dataset.end());
  return out;
}

// Where the dataset's first element of a group past 0008 starts (explicit VR
// little endian, walked element by element), else its end.
size_t AfterGroup8(const Bytes& dataset) {
  size_t at = 0;
  while (at + 8 <= dataset.size() && (dataset[at] | dataset[at + 1] << 8) <= 0x0008) {
    const char vr[2] = {static_cast<char>(dataset[at + 4]), static_cast<char>(dataset[at + 5])};
    if (LongVr(vr) && at + 12 > dataset.size()) break;
    at += LongVr(vr) ? 12 + (dataset[at + 8] | dataset[at + 9] << 8 | dataset[at + 10] << 16 | static_cast<size_t>(dataset[at + 11]) << 24)
                     : 8 + (dataset[at + 6] | dataset[at + 7] << 8);
  }
  return std::min(at, dataset.size());
}

}  // namespace

Bytes WithMeta(const Bytes& dataset, const std::string& syntaxUid) {
  Bytes rest = MetaIdentity();
  const Bytes syntax = Syntax(syntaxUid);
  rest.insert(rest.end(), syntax.begin(), syntax.end());
  Bytes out = Preamble();
  Bytes length;
  Le32(length, static_cast<uint32_t>(rest.size()));
  Put(out, 0x0002, 0x0000, "UL", length);
  out.insert(out.end(), rest.begin(), rest.end());
  out.insert(out.end(), dataset.begin(), dataset.end());
  return out;
}

Bytes DatasetOf(const Bytes& object) {
  const size_t meta = 132;
  if (object.size() < meta + 12 || std::memcmp(object.data() + 128, "DICM", 4) != 0 || object[meta] != 0x02 ||
      object[meta + 1] != 0 || object[meta + 2] != 0 || object[meta + 3] != 0)
    return {};
  const size_t start = meta + 12 + ReadLe32(object, meta + 8);
  if (start > object.size()) return {};
  return Bytes(object.begin() + static_cast<long>(start), object.end());
}

Bytes Deflate(const Bytes& bytes) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  Bytes out(deflateBound(&z, static_cast<uLong>(bytes.size())));
  z.next_in = const_cast<Bytef*>(bytes.data());
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int done = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (done != Z_STREAM_END) return {};
  if (out.size() % 2) out.push_back(0);  // an even length, as DICOM values are
  return out;
}

Bytes HiddenNest(MetaTrick trick, int depth) {
  const Bytes identity = MetaIdentity();
  const Bytes implicitSyntax = Syntax(kImplicitLittle);
  const Bytes body = FlatOrNested(depth);
  Bytes out = Preamble();
  Bytes length;
  switch (trick) {
    case MetaTrick::kGroupLengthOfEightBytes:
      // DCMTK: the meta header is the group length and the identity; the
      // syntax UID is the dataset's first element, explicit as it looks.
      Le32(length, static_cast<uint32_t>(identity.size())), Le32(length, 0);
      Put(out, 0x0002, 0x0000, "UL", length);
      out.insert(out.end(), identity.begin(), identity.end());
      out.insert(out.end(), implicitSyntax.begin(), implicitSyntax.end());
      break;
    case MetaTrick::kWrappedGroupLength:
      Le32(length, 0xFFFFFFF4);
      Put(out, 0x0002, 0x0000, "UL", length);
      out.insert(out.end(), identity.begin(), identity.end());
      out.insert(out.end(), implicitSyntax.begin(), implicitSyntax.end());
      break;
    case MetaTrick::kSyntaxInMetaSequence: {
      // (0002,0004) SQ, one item naming explicit VR, before the group's own
      // (0002,0010) naming implicit VR.
      const Bytes inner = Syntax(kExplicitLittle);
      Bytes item;
      Le16(item, 0xFFFE), Le16(item, 0xE000), Le32(item, static_cast<uint32_t>(inner.size()));
      item.insert(item.end(), inner.begin(), inner.end());
      Bytes rest = identity;
      Put(rest, 0x0002, 0x0004, "SQ", item);
      rest.insert(rest.end(), implicitSyntax.begin(), implicitSyntax.end());
      Le32(length, static_cast<uint32_t>(rest.size()));
      Put(out, 0x0002, 0x0000, "UL", length);
      out.insert(out.end(), rest.begin(), rest.end());
      break;
    }
  }
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes HiddenDeflate(const Bytes& dataset) {
  // Deflated, the dataset is a stored block of its first element, then the
  // rest as a stream of its own (the stored block ends on a byte, so the two
  // make one stream). Read as implicit VR the bytes are: tag = the stored
  // block's header and LEN, length = ~LEN's high byte (0xFF for LEN 12) and
  // the element's first three bytes, its group (low, high) and the low byte of
  // its element number. A group length (gggg,0000) of group g = k first thus
  // makes that length 0xFF + 256 k: the rest of the object, padded to it.
  const Bytes tail = Deflate(dataset);
  if (tail.empty()) return {};
  // The stream is 5 + 12 + tail bytes; the flat element's value, all but its
  // first 8: 0xFF + 256 k >= 9 + tail.
  const uint32_t k = static_cast<uint32_t>((tail.size() + 9) / 256 + 1);
  if (k < 3 || k > 0xFFFD) return {};  // not the meta group; not items
  Bytes first;
  Bytes value;
  Le32(value, 0);
  Put(first, static_cast<uint16_t>(k), 0x0000, "UL", value);  // 12 bytes
  Bytes stream;
  stream.push_back(0x00);  // a stored block, not the last
  Le16(stream, static_cast<uint16_t>(first.size()));
  Le16(stream, static_cast<uint16_t>(~first.size()));
  stream.insert(stream.end(), first.begin(), first.end());
  stream.insert(stream.end(), tail.begin(), tail.end());
  const size_t length = 0xFF + 256 * static_cast<size_t>(k);
  if (stream.size() > 8 + length) return {};
  stream.resize(8 + length, 0);

  const Bytes inner = Syntax(kDeflated);
  Bytes item;
  Le16(item, 0xFFFE), Le16(item, 0xE000), Le32(item, static_cast<uint32_t>(inner.size()));
  item.insert(item.end(), inner.begin(), inner.end());
  Bytes meta = MetaIdentity();
  Put(meta, 0x0002, 0x0004, "SQ", item);
  const Bytes implicitSyntax = Syntax(kImplicitLittle);
  meta.insert(meta.end(), implicitSyntax.begin(), implicitSyntax.end());
  Bytes out = Preamble();
  Bytes length32;
  Le32(length32, static_cast<uint32_t>(meta.size()));
  Put(out, 0x0002, 0x0000, "UL", length32);
  out.insert(out.end(), meta.begin(), meta.end());
  out.insert(out.end(), stream.begin(), stream.end());
  return out;
}

Bytes WithEmptyItems(const Bytes& dataset, size_t items) {
  Bytes sq;
  Le16(sq, 0x0040), Le16(sq, 0xA730), sq.push_back('S'), sq.push_back('Q'), Le16(sq, 0), Le32(sq, 0xFFFFFFFF);
  sq.reserve(sq.size() + 8 * items + 8);
  for (size_t i = 0; i < items; ++i) Le16(sq, 0xFFFE), Le16(sq, 0xE000), Le32(sq, 0);
  Le16(sq, 0xFFFE), Le16(sq, 0xE0DD), Le32(sq, 0);
  return InsertBeforePixels(dataset, sq);
}

Bytes WithZeroLengthElements(const Bytes& dataset, size_t elements) {
  // Private groups 7F01, 7F03, ... (after every group a fixture writes but
  // pixel data), elements 1000-FFFF of each: no creator, no group length.
  Bytes out;
  out.reserve(8 * elements);
  uint16_t group = 0x7F01;
  uint32_t element = 0x1000;
  for (size_t i = 0; i < elements; ++i) {
    Le16(out, group), Le16(out, static_cast<uint16_t>(element)), out.push_back('L'), out.push_back('O'), Le16(out, 0);
    if (++element > 0xFFFF) element = 0x1000, group = static_cast<uint16_t>(group + 2);
  }
  return InsertBeforePixels(dataset, out);
}

Bytes WithPrivateCreators(const Bytes& dataset, size_t creators, size_t length, size_t elements, bool unreserved) {
  constexpr size_t kPerGroup = 0x100 - 0x10;
  const Bytes text(length + length % 2, 'A');
  Bytes out;
  for (size_t i = 0; i < creators; ++i)
    Put(out, static_cast<uint16_t>(0x0009 + 2 * (i / kPerGroup)), static_cast<uint16_t>(0x10 + i % kPerGroup), "LO", text);
  const uint16_t last = static_cast<uint16_t>(0x0009 + 2 * (creators == 0 ? 0 : (creators - 1) / kPerGroup));
  for (size_t i = 0; i < elements; ++i) {
    if (unreserved)  // (gggg,0100-0FFF) of the groups after the last creator's
      Put(out, static_cast<uint16_t>(last + 2 * (1 + i / 0x0F00)), static_cast<uint16_t>(0x0100 + i % 0x0F00), "LO", {});
    else
      Put(out, last, static_cast<uint16_t>(0x1000 + i), "LO", {});
  }
  // In order after group 0008: DCMTK's item takes a creator only when it comes in order.
  const size_t at = AfterGroup8(dataset);
  Bytes with(dataset.begin(), dataset.begin() + static_cast<long>(at));
  with.insert(with.end(), out.begin(), out.end());
  with.insert(with.end(), dataset.begin() + static_cast<long>(at), dataset.end());
  return with;
}

Bytes WithGreatestCreator(const Bytes& dataset, uint16_t group, size_t length, size_t elements) {
  Bytes creator;
  Put(creator, group, 0x0010, "LO", Bytes(length + length % 2, 'A'));
  creator.insert(creator.end(), dataset.begin(), dataset.end());
  return WithZeroLengthElements(creator, elements);
}

Bytes WithRepeatedCreator(const Bytes& dataset, size_t length, size_t count) {
  Bytes out;
  Put(out, 0x0009, 0x0010, "LO", Bytes(length + length % 2, 'A'));
  for (size_t i = 0; i < count; ++i) Put(out, 0x0009, 0x0010, "LO", {});
  const size_t at = AfterGroup8(dataset);
  Bytes with(dataset.begin(), dataset.begin() + static_cast<long>(at));
  with.insert(with.end(), out.begin(), out.end());
  with.insert(with.end(), dataset.begin() + static_cast<long>(at), dataset.end());
  return with;
}

Bytes WithInvalidGroupCreators(const Bytes& dataset, size_t creators, size_t length, size_t elements) {
  Bytes out;
  for (size_t i = 0; i < creators && i < 0xF0; ++i) Put(out, 0x0001, static_cast<uint16_t>(0x10 + i), "LO", Bytes(length + length % 2, 'A'));
  for (size_t i = 0; i < elements; ++i) Put(out, 0x0001, static_cast<uint16_t>(0x1000 + i), "LO", {});
  out.insert(out.end(), dataset.begin(), dataset.end());
  return out;
}

Bytes HiddenPrivateSequence(int depth) {
  auto element = [](Bytes& out, uint16_t group, uint16_t number, const std::string& value) {
    Le16(out, group), Le16(out, number), Le32(out, static_cast<uint32_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
  };
  Bytes dataset;
  element(dataset, 0x0008, 0x0016, std::string("1.2.840.10008.5.1.4.1.1.7") + '\0');
  element(dataset, 0x0010, 0x0010, "Hidden^Nest ");
  // Out of order: after (0010,0010), so DCMTK's item never takes the creator.
  element(dataset, 0x0009, 0x0010, "DCMTK_ANONYMIZER");
  // (0009,xx00) under that creator is a sequence in the private dictionary.
  element(dataset, 0x0009, 0x1000, std::string(8, '\0'));
  for (int i = 0; i < depth; ++i) {
    Le16(dataset, 0x0040), Le16(dataset, 0xA730), Le32(dataset, 0xFFFFFFFF);
    Le16(dataset, 0xFFFE), Le16(dataset, 0xE000), Le32(dataset, 0xFFFFFFFF);
  }
  return WithMeta(dataset, kImplicitLittle);
}

Bytes WithUnknownVRHeaders(const Bytes& dataset, uint16_t group, uint16_t element, size_t count) {
  Bytes out;
  out.reserve(12 * count);
  for (size_t i = 0; i < count; ++i) Le16(out, group), Le16(out, element), out.push_back('Z'), out.push_back('Z'), Le16(out, 0), Le32(out, 0);
  return InsertBeforePixels(dataset, out);
}

Bytes WithNest(const Bytes& dataset, int depth) {
  Bytes nest = Opens(depth);
  for (int i = 0; i < depth; ++i) {
    Le16(nest, 0xFFFE), Le16(nest, 0xE00D), Le32(nest, 0);
    Le16(nest, 0xFFFE), Le16(nest, 0xE0DD), Le32(nest, 0);
  }
  return InsertBeforePixels(dataset, nest);
}

Bytes WithEmptyFragments(const Bytes& dataset, size_t fragments) {
  // The last sequence delimiter: the end of the encapsulated pixel data.
  static const uint8_t end[8] = {0xFE, 0xFF, 0xDD, 0xE0, 0, 0, 0, 0};
  size_t at = dataset.size();
  for (size_t i = dataset.size() >= 8 ? dataset.size() - 8 + 1 : 0; i-- > 0;)
    if (std::memcmp(dataset.data() + i, end, 8) == 0) {
      at = i;
      break;
    }
  if (at == dataset.size()) return {};
  Bytes empty;
  empty.reserve(8 * fragments);
  for (size_t i = 0; i < fragments; ++i) Le16(empty, 0xFFFE), Le16(empty, 0xE000), Le32(empty, 0);
  Bytes out(dataset.begin(), dataset.begin() + static_cast<long>(at));
  out.insert(out.end(), empty.begin(), empty.end());
  out.insert(out.end(), dataset.begin() + static_cast<long>(at), dataset.end());
  return out;
}

Bytes WithZeroDocument(const Bytes& dataset, size_t bytes) {
  Bytes element;
  Put(element, 0x0042, 0x0011, "OB", Bytes(bytes + bytes % 2, 0));
  return InsertBeforePixels(dataset, element);
}

Bytes ProgressiveJpeg(unsigned rows, unsigned columns, unsigned scans) {
  Bytes j = {0xFF, 0xD8};
  auto segment = [&](uint8_t marker, const Bytes& body) {
    const size_t length = body.size() + 2;
    j.insert(j.end(), {0xFF, marker, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
    j.insert(j.end(), body.begin(), body.end());
  };
  Bytes table(65, 1);
  table[0] = 0;
  segment(0xDB, table);
  segment(0xC2, {8, static_cast<uint8_t>(rows >> 8), static_cast<uint8_t>(rows), static_cast<uint8_t>(columns >> 8),
                 static_cast<uint8_t>(columns), 1, 1, 0x11, 0});
  Bytes huffman = {0x10, 1};
  huffman.resize(17, 0);
  huffman.push_back(0xE0);  // EOB14, coded "0"
  segment(0xC4, huffman);
  // Runs of at most 32767 blocks: "0" then 14 bits of the run less 16384.
  Bytes data;
  uint32_t bits = 0;
  int count = 0;
  auto put = [&](uint32_t value, int width) {
    for (int b = width - 1; b >= 0; --b) {
      bits = bits << 1 | ((value >> b) & 1);
      if (++count == 8) {
        data.push_back(static_cast<uint8_t>(bits));
        if (data.back() == 0xFF) data.push_back(0);
        bits = 0, count = 0;
      }
    }
  };
  for (uint64_t left = uint64_t{(rows + 7) / 8} * ((columns + 7) / 8); left > 0;) {
    const uint64_t run = std::min<uint64_t>(left, 32767);
    put(0, 1);
    put(static_cast<uint32_t>(run >= 16384 ? run - 16384 : 0), 14);
    left -= run >= 16384 ? run : left;
  }
  while (count != 0) put(1, 1);
  for (unsigned s = 0; s < scans; ++s) {
    segment(0xDA, {1, 1, 0, 1, 63, static_cast<uint8_t>(s > 0 ? 0x10 : 0x00)});
    j.insert(j.end(), data.begin(), data.end());
  }
  j.insert(j.end(), {0xFF, 0xD9});
  return j;
}

}  // namespace zek::fuzz::seeds
