/*
 * Builds DICOM byte streams in memory: nested, oddly headed, or crowded with empty items and
 * elements. A small writer appends tags, VRs and lengths to a vector in one of three encodings,
 * and the dataset builders drive it. Their results are bare datasets. The two meta header
 * functions copy one behind a preamble and header without checking that its bytes match the syntax
 * named. For a deflated object, the dataset is therefore compressed first and wrapped afterwards,
 * since the preamble and meta header stay uncompressed.
 */
#include "NestedObjects.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace zek::dicomscan::testing {
namespace {

// Holds a reference, so several writers can append to one vector in call order, each with its own
// encoding; the vector must outlive them.
struct Writer {
  Encoding encoding;
  std::vector<uint8_t>& out;
  bool big() const { return encoding == Encoding::ExplicitBig; }
  bool explicitVr() const { return encoding != Encoding::ImplicitLittle; }
  void U16(uint16_t v) {
    if (big()) {
      out.push_back(static_cast<uint8_t>(v >> 8));
      out.push_back(static_cast<uint8_t>(v));
    } else {
      out.push_back(static_cast<uint8_t>(v));
      out.push_back(static_cast<uint8_t>(v >> 8));
    }
  }
  void U32(uint32_t v) {
    if (big()) {
      U16(static_cast<uint16_t>(v >> 16));
      U16(static_cast<uint16_t>(v));
    } else {
      U16(static_cast<uint16_t>(v));
      U16(static_cast<uint16_t>(v >> 16));
    }
  }
  // A header with a 4-byte length (SQ, UN, OB... in explicit VR).
  void LongHeader(uint16_t group, uint16_t element, const char* vr, uint32_t length) {
    U16(group);
    U16(element);
    // Implicit VR drops `vr` altogether, making the header 8 bytes; explicit VR takes 12: tag 4,
    // VR 2, reserved 2, length 4.
    if (explicitVr()) {
      out.push_back(static_cast<uint8_t>(vr[0]));
      out.push_back(static_cast<uint8_t>(vr[1]));
      U16(0);
    }
    U32(length);
  }
  void Text(uint16_t group, uint16_t element, const char* vr, std::string value) {
    // DICOM values have even length: UI is padded with a null, other VRs with a space. The
    // 29-character class UID below thus becomes 30 bytes.
    if (value.size() % 2 != 0) value += vr[0] == 'U' && vr[1] == 'I' ? '\0' : ' ';
    U16(group);
    U16(element);
    if (explicitVr()) {
      out.push_back(static_cast<uint8_t>(vr[0]));
      out.push_back(static_cast<uint8_t>(vr[1]));
      // This form has a 16-bit length, so a padded value may hold at most 65,534 bytes; implicit
      // VR has 32 bits for it.
      U16(static_cast<uint16_t>(value.size()));
    } else {
      U32(static_cast<uint32_t>(value.size()));
    }
    out.insert(out.end(), value.begin(), value.end());
  }
  // Ends an item (E00D) or a sequence (E0DD) of undefined length. These tags carry no VR, even in
  // explicit encodings.
  void Delimiter(uint16_t element) {
    U16(0xFFFE);
    U16(element);
    U32(0);
  }
};

constexpr uint32_t kUndefined = 0xFFFFFFFFu;

}  // namespace

std::vector<uint8_t> NestedDataset(const NestSpec& spec) {
  std::vector<uint8_t> out;
  Writer top{spec.encoding, out};
  top.Text(0x0008, 0x0016, "UI", "1.2.840.10008.5.1.4.1.1.88.11");
  top.Text(0x0010, 0x0010, "PN", "Nested^Deep");
  // Inside a UN sequence every level is implicit VR little endian.
  Writer inner{spec.outerVr != nullptr ? Encoding::ImplicitLittle : spec.encoding, out};
  // Taken from `inner`, because the lengths computed below count just the sequences under a level,
  // and those are written by `inner`.
  const uint32_t seqHeader = inner.explicitVr() ? 12 : 8, itemHeader = 8;
  const uint32_t leaf = 8 + 10;  // Code Value "NESTED    " (SH): an 8-byte header either way
  for (int level = 0; level < spec.depth; ++level) {
    Writer& w = level == 0 ? top : inner;
    const bool asUN = level == 0 && spec.outerVr != nullptr;
    // Defined lengths: what lies inside this level's item.
    const uint32_t below = static_cast<uint32_t>(spec.depth - 1 - level) * (seqHeader + itemHeader) + leaf;
    // With depth 3 in explicit VR, the outermost item holds 2 * (12 + 8) + 18 = 58 bytes and its
    // sequence 8 + 58 = 66; the innermost item holds the 18-byte leaf. A level written with
    // `outerVr` keeps undefined lengths even when defined ones are asked for.
    const uint32_t itemLength = spec.definedLengths && !asUN ? below : kUndefined;
    const uint32_t seqLength = spec.definedLengths && !asUN ? itemHeader + below : kUndefined;
    // The sequence header follows the outer encoding, but its item already follows the inner one:
    // under a big endian UN the item tag is little endian.
    w.LongHeader(0x0040, 0xA730, asUN ? spec.outerVr : "SQ", seqLength);
    inner.U16(0xFFFE);
    inner.U16(0xE000);
    inner.U32(itemLength);
  }
  inner.Text(0x0008, 0x0100, "SH", "NESTED    ");
  // Closes from the innermost level outwards, item before sequence. Levels of defined length end
  // by their count and get no delimiters, so with defined lengths under `outerVr` just level 0 is
  // closed.
  for (int level = spec.depth - 1; level >= 0; --level) {
    const bool asUN = level == 0 && spec.outerVr != nullptr;
    if (spec.definedLengths && !asUN) continue;
    inner.Delimiter(0xE00D);
    inner.Delimiter(0xE0DD);
  }
  return out;
}

// Does not pad, unlike Text, so the caller passes a value of even length. `vr` needs no
// terminator, as exactly two characters of it are compared. The pair comparisons decide the form:
// "UI" passes the first-letter test yet gets a 16-bit length.
void PutElement(std::vector<uint8_t>& out, uint16_t group, uint16_t element, const char vr[2], const std::vector<uint8_t>& value) {
  Writer w{Encoding::ExplicitLittle, out};
  const bool longLength = std::strchr("OBOWUNSQUTOFOL", vr[0]) != nullptr &&
                          (std::string(vr, 2) == "OB" || std::string(vr, 2) == "OW" || std::string(vr, 2) == "UN" ||
                           std::string(vr, 2) == "SQ" || std::string(vr, 2) == "UT");
  w.U16(group);
  w.U16(element);
  out.push_back(static_cast<uint8_t>(vr[0]));
  out.push_back(static_cast<uint8_t>(vr[1]));
  if (longLength) {
    w.U16(0);
    // The length sits directly before the value; a test overwrites these four bytes to declare a
    // length the value does not have.
    w.U32(static_cast<uint32_t>(value.size()));
  } else {
    w.U16(static_cast<uint16_t>(value.size()));
  }
  out.insert(out.end(), value.begin(), value.end());
}

// Writes the meta elements to a buffer of their own first, since the group length that precedes
// them needs their total size. They are explicit VR little endian whatever the dataset's encoding.
std::vector<uint8_t> WithMeta(const std::vector<uint8_t>& dataset, const std::string& syntaxUid) {
  std::vector<uint8_t> meta;
  Writer w{Encoding::ExplicitLittle, meta};
  w.LongHeader(0x0002, 0x0001, "OB", 2);
  meta.push_back(0);
  meta.push_back(1);
  w.Text(0x0002, 0x0002, "UI", "1.2.840.10008.5.1.4.1.1.88.11");
  w.Text(0x0002, 0x0003, "UI", "1.2.3.4.5.6.7.8.9");
  w.Text(0x0002, 0x0010, "UI", syntaxUid);
  w.Text(0x0002, 0x0012, "UI", "1.2.3.4");
  std::vector<uint8_t> out(128, 0);
  out.insert(out.end(), {'D', 'I', 'C', 'M'});
  // (0002,0000) UL: the meta header's length.
  Writer g{Encoding::ExplicitLittle, out};
  g.U16(0x0002);
  g.U16(0x0000);
  out.push_back('U');
  out.push_back('L');
  g.U16(4);
  // Counts the bytes after this element, not the element itself. For the syntax
  // 1.2.840.10008.1.2.1 that is 14 + 38 + 26 + 28 + 16 = 122.
  g.U32(static_cast<uint32_t>(meta.size()));
  out.insert(out.end(), meta.begin(), meta.end());
  out.insert(out.end(), dataset.begin(), dataset.end());
  return out;
}

std::vector<uint8_t> WithMetaShape(const std::vector<uint8_t>& dataset, const std::string& syntaxUid, MetaShape shape) {
  std::vector<uint8_t> meta;
  Writer w{Encoding::ExplicitLittle, meta};
  w.LongHeader(0x0002, 0x0001, "OB", 2);
  meta.push_back(0);
  meta.push_back(1);
  w.Text(0x0002, 0x0002, "UI", "1.2.840.10008.5.1.4.1.1.7");
  w.Text(0x0002, 0x0003, "UI", "1.2.3.4.5.6.7.8.9");
  std::string top = syntaxUid;
  // Both shapes put implicit VR at the top. The first moves the caller's `syntaxUid` into the
  // sequence; the second names the deflated syntax there and does not write `syntaxUid` at all.
  if (shape == MetaShape::SyntaxInSequence || shape == MetaShape::DeflatedSyntaxInSequence) {
    // (0002,0005), a sequence of one item naming another syntax; the top names implicit VR.
    w.LongHeader(0x0002, 0x0005, "SQ", kUndefined);
    w.U16(0xFFFE);
    w.U16(0xE000);
    w.U32(kUndefined);
    w.Text(0x0002, 0x0010, "UI", shape == MetaShape::SyntaxInSequence ? syntaxUid : "1.2.840.10008.1.2.1.99");
    w.Delimiter(0xE00D);
    w.Delimiter(0xE0DD);
    top = "1.2.840.10008.1.2";
  }
  w.Text(0x0002, 0x0010, "UI", top);
  if (shape == MetaShape::SyntaxTwice) w.Text(0x0002, 0x0010, "UI", "1.2.840.10008.1.2");
  w.Text(0x0002, 0x0012, "UI", "1.2.3.4");
  std::vector<uint8_t> out(128, 0);
  out.insert(out.end(), {'D', 'I', 'C', 'M'});
  Writer g{Encoding::ExplicitLittle, out};
  g.U16(0x0002);
  g.U16(0x0000);
  out.push_back('U');
  out.push_back('L');
  if (shape == MetaShape::GroupLengthOf8Bytes) {
    // The value really is 8 bytes long, the size and four zero bytes, so a reader that honours the
    // value length still lands on the next element.
    g.U16(8);
    g.U32(static_cast<uint32_t>(meta.size()));
    g.U32(0);
  } else {
    g.U16(4);
    // 0xFFFFFFF4 + 12 is 0x100000000, which leaves 0 in 32 bits.
    g.U32(shape == MetaShape::GroupLengthWrapping ? 0xFFFFFFF4u : static_cast<uint32_t>(meta.size()));
  }
  out.insert(out.end(), meta.begin(), meta.end());
  out.insert(out.end(), dataset.begin(), dataset.end());
  return out;
}

// An item of length 0 needs no delimiter, so the result is 12 + 8 * `count` + 8 bytes: 8,020 for
// 1,000 items.
std::vector<uint8_t> EmptyItems(size_t count) {
  std::vector<uint8_t> out;
  Writer w{Encoding::ExplicitLittle, out};
  w.LongHeader(0x0040, 0xA730, "SQ", kUndefined);
  for (size_t i = 0; i < count; ++i) {
    w.U16(0xFFFE);
    w.U16(0xE000);
    w.U32(0);
  }
  w.Delimiter(0xE0DD);
  return out;
}

std::vector<uint8_t> EmptyElements(size_t count, bool descending) {
  std::vector<uint8_t> out;
  Writer w{Encoding::ExplicitLittle, out};
  constexpr size_t kPerGroup = 0x10000 - 0x1000;  // elements 1000-FFFF: no private creators
  for (size_t n = 0; n < count; ++n) {
    // Descending order writes the same tags backwards. Each group takes 61,440 elements and groups
    // advance by 2 to stay odd: index 61,440 is (000B,1000), and index 99,999 is (000B,A69F).
    const size_t i = descending ? count - 1 - n : n;
    w.Text(static_cast<uint16_t>(0x0009 + 2 * (i / kPerGroup)), static_cast<uint16_t>(0x1000 + i % kPerGroup), "LO", "");
  }
  return out;
}

// Uses the long header, so an element costs 12 bytes here against 8 for an empty LO.
std::vector<uint8_t> EmptyElementsOfUnknownVR(size_t count) {
  std::vector<uint8_t> out;
  Writer w{Encoding::ExplicitLittle, out};
  constexpr size_t kPerGroup = 0x10000 - 0x1000;
  for (size_t i = 0; i < count; ++i)
    w.LongHeader(static_cast<uint16_t>(0x0009 + 2 * (i / kPerGroup)), static_cast<uint16_t>(0x1000 + i % kPerGroup), "ZZ", 0);
  return out;
}

std::vector<uint8_t> EmptyHeadersOfUnknownVR(uint16_t group, uint16_t element, size_t count) {
  std::vector<uint8_t> out;
  Writer w{Encoding::ExplicitLittle, out};
  for (size_t i = 0; i < count; ++i) w.LongHeader(group, element, "ZZ", 0);
  return out;
}

std::vector<uint8_t> PrivateCreators(size_t creators, size_t length, size_t elements, bool unreserved) {
  std::vector<uint8_t> out;
  Writer w{Encoding::ExplicitLittle, out};
  // Creators occupy elements 0010-00FF, and creator 00xx reserves xx00-xxFF of its group.
  constexpr size_t kPerGroup = 0x100 - 0x10;
  const std::string text(length, 'A');
  for (size_t i = 0; i < creators; ++i)
    w.Text(static_cast<uint16_t>(0x0009 + 2 * (i / kPerGroup)), static_cast<uint16_t>(0x10 + i % kPerGroup), "LO", text);
  // Subtracting 1 keeps a full group the last one: 240 creators end in 0009, 241 in 000B. Zero
  // creators are handled apart because the unsigned subtraction would wrap.
  const uint16_t last = static_cast<uint16_t>(0x0009 + 2 * (creators == 0 ? 0 : (creators - 1) / kPerGroup));
  // Reserved elements start at 1000, 256 to a creator from 0010 on, so `elements` must not exceed
  // 256 times the creators in the last group; 240 creators cover 61,440, up to FFFF.
  for (size_t i = 0; i < elements; ++i) {
    if (unreserved)  // (gggg,0100-0FFF) of the groups after the last creator's
      w.Text(static_cast<uint16_t>(last + 2 * (1 + i / 0x0F00)), static_cast<uint16_t>(0x0100 + i % 0x0F00), "LO", "");
    else
      w.Text(last, static_cast<uint16_t>(0x1000 + i), "LO", "");
  }
  return out;
}

std::vector<uint8_t> Deflate(const std::vector<uint8_t>& bytes) {
  z_stream z{};
  // Negative window bits make zlib write a raw stream, without header or checksum.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  // Room for the worst case lets one deflate call finish the stream; any result but Z_STREAM_END
  // is an error, thrown after deflateEnd has freed the state.
  std::vector<uint8_t> out(deflateBound(&z, bytes.size()) + 16);
  z.next_in = const_cast<Bytef*>(bytes.data());
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

}  // namespace zek::dicomscan::testing

namespace zek::dicomscan::testing {

std::vector<uint8_t> DeflateWithZeros(const std::vector<uint8_t>& head, uint64_t zeros, const std::vector<uint8_t>& tail) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  std::vector<uint8_t> out;
  std::vector<uint8_t> chunk(1 << 20);
  const std::vector<uint8_t> block(1 << 20, 0);
  // Compresses one piece into the shared stream. A full chunk may mean more output is pending, so
  // it calls again until space is left over, and when finishing until zlib reports the stream's
  // end.
  auto feed = [&](const uint8_t* p, size_t n, int flush) {
    z.next_in = const_cast<Bytef*>(p);
    z.avail_in = static_cast<uInt>(n);
    int rc = Z_OK;
    do {
      z.next_out = chunk.data();
      z.avail_out = static_cast<uInt>(chunk.size());
      rc = deflate(&z, flush);
      out.insert(out.end(), chunk.data(), chunk.data() + (chunk.size() - z.avail_out));
    } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  };
  feed(head.data(), head.size(), Z_NO_FLUSH);
  // Feeds one zero block repeatedly: 2.5 MiB goes in as 1, 1 and 0.5 MiB, so memory grows with the
  // compressed output alone.
  for (uint64_t left = zeros; left > 0;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
    feed(block.data(), n, Z_NO_FLUSH);
    left -= n;
  }
  // Must come last and run even for an empty tail, because Z_FINISH writes the end of the stream.
  feed(tail.data(), tail.size(), Z_FINISH);
  deflateEnd(&z);
  return out;
}

}  // namespace zek::dicomscan::testing
