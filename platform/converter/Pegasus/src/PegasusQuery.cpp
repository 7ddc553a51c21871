/*
 * Names the format of the image stream lying between two pointers held in a query block and
 * reports its size, depth and compression, reading headers without decoding pixels. PegasusQuery
 * picks a parser from the first bytes; the JP2 and wavelet container paths both end in the
 * codestream parser. The parsers gather their answers in one Found, which is copied into the block
 * after parsing succeeds, so a return of 0 leaves the block as it was.
 */
#include <Pegasus/PegasusQuery.h>

#include <cstring>

using namespace zek::pegasus;

namespace {

// hasSize is separate from the parsers' return value because a codestream can be recognised before
// its geometry is found.
struct Found {
  char code[4] = {0, 0, 0, 0};
  bool hasSize = false;
  int32_t width = 0;
  int32_t height = 0;
  uint16_t bits = 0;
  uint32_t transform = 0xFFFFFFFFu;  // none found
};

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Be32(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3]; }

// JPEG: the first start-of-frame marker decides the kind.
bool ParseJpeg(const uint8_t* p, size_t n, Found& f) {
  // Starts past the two-byte start-of-image marker, which the caller has already matched.
  size_t i = 2;
  while (i + 4 <= n) {
    if (p[i] != 0xFF) return false;
    uint8_t m = p[i + 1];
    // Repeated 0xFF bytes are legal fill before a marker, so step one byte and look again.
    if (m == 0xFF) { ++i; continue; }
    // These markers stand alone; reading a length after them would misplace the next marker.
    if (m == 0xD8 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) { i += 2; continue; }
    uint16_t len = Be16(p + i + 2);
    // The length counts its own two bytes but not the marker, so the segment ends at i + 2 + len.
    if (len < 2 || i + 2 + len > n) return false;
    // C4, C8 and CC sit inside the frame range but mark Huffman tables, a reserved code and
    // arithmetic conditioning; F7 is the JPEG-LS frame.
    bool sof = (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) || m == 0xF7;
    if (sof) {
      // Eight bytes of length are needed to reach s[5], the component count.
      if (len < 8) return false;
      const uint8_t* s = p + i + 4;
      // Baseline, extended and progressive are lossy; SOF3 is lossless; the
      // rest (hierarchical, arithmetic, JPEG-LS) we do not name.
      if (m == 0xC0 || m == 0xC1 || m == 0xC2) std::memcpy(f.code, "JPEG", 4);
      else if (m == 0xC3) std::memcpy(f.code, "LJPG", 4);
      else std::memcpy(f.code, "JPGX", 4);
      f.height = Be16(s + 1);
      f.width = Be16(s + 3);
      // Bits per pixel, not per sample: precision 8 with 3 components gives 24.
      f.bits = static_cast<uint16_t>(s[0] * s[5]);
      f.hasSize = true;
      return true;
    }
    if (m == 0xDA || m == 0xD9) return false;  // scan data before any frame
    i += 2 + len;
  }
  return false;
}

// JPEG 2000 codestream: SIZ gives the geometry, COD the wavelet transform.
bool ParseCodestream(const uint8_t* p, size_t n, Found& f) {
  if (n < 4 || Be16(p) != 0xFF4F) return false;
  // Set before the segments are walked, so a truncated main header still counts as recognised,
  // just without a size.
  std::memcpy(f.code, "J2K ", 4);
  size_t i = 2;
  while (i + 4 <= n) {
    uint16_t m = Be16(p + i);
    if (m == 0xFF93 || m == 0xFF90) break;  // tile data: the main header is over
    uint16_t len = Be16(p + i + 2);
    if (len < 2 || i + 2 + len > n) break;
    const uint8_t* s = p + i + 4;
    if (m == 0xFF51 && len >= 38) {
      uint32_t xs = Be32(s + 2), ys = Be32(s + 6), xo = Be32(s + 10), yo = Be32(s + 14);
      uint16_t comps = Be16(s + 34);
      // The image area is the grid extent less its offset: 600 with offset 88 gives 512. The
      // length test also covers s[36], read below.
      if (xs >= xo && ys >= yo && xs - xo <= 0x7FFFFFFFu && ys - yo <= 0x7FFFFFFFu && comps >= 1 &&
          len >= 38 + 3u * comps) {
        f.width = static_cast<int32_t>(xs - xo);
        f.height = static_cast<int32_t>(ys - yo);
        // The low seven bits hold the first component's depth less one: 7 with 3 components gives
        // 24.
        f.bits = static_cast<uint16_t>(((s[36] & 0x7F) + 1) * comps);
        f.hasSize = true;
      }
    } else if (m == 0xFF52 && len >= 12) {
      // 0 is the irreversible 9/7 transform, 1 the reversible 5/3.
      f.transform = s[9];
    }
    i += 2 + len;
  }
  return true;
}

// JP2 file: boxes until the codestream box.
bool ParseJp2(const uint8_t* p, size_t n, Found& f) {
  static const uint8_t kSig[12] = {0, 0, 0, 0x0C, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};
  if (n < 12 || std::memcmp(p, kSig, 12) != 0) return false;
  size_t i = 12;
  while (i + 8 <= n) {
    uint64_t len = Be32(p + i);
    size_t header = 8;
    // A length of 1 means a 64-bit length follows the type; 0 means the box runs to the end of the
    // data.
    if (len == 1) {
      if (i + 16 > n) return false;
      len = static_cast<uint64_t>(Be32(p + i + 8)) << 32 | Be32(p + i + 12);
      header = 16;
    } else if (len == 0) {
      len = n - i;
    }
    // A length shorter than its header could stall the walk, and comparing with n - i avoids
    // overflowing a sum.
    if (len < header || len > n - i) return false;
    if (std::memcmp(p + i + 4, "jp2c", 4) == 0) return ParseCodestream(p + i + header, static_cast<size_t>(len) - header, f);
    i += static_cast<size_t>(len);
  }
  return false;
}

}  // namespace

int PegasusQuery(void* block) {
  if (block == nullptr) return 0;
  auto* b = static_cast<uint8_t*>(block);
  uint32_t size;
  std::memcpy(&size, b + kOffSize, 4);
  // The other offsets are used after this match, since it vouches for the block's layout.
  if (size != kQueryBlockSize) return 0;
  const uint8_t* start;
  const uint8_t* end;
  std::memcpy(&start, b + kOffStart, sizeof start);
  std::memcpy(&end, b + kOffEnd, sizeof end);
  if (start == nullptr || end < start) return 0;
  size_t n = static_cast<size_t>(end - start);
  uint32_t request;
  std::memcpy(&request, b + kOffRequest, 4);

  Found f;
  bool known = false;
  if (n >= 4 && start[0] == 0xFF && start[1] == 0xD8) {
    known = ParseJpeg(start, n, f);
  } else if (n >= 4 && start[0] == 0xFF && start[1] == 0x4F) {
    known = ParseCodestream(start, n, f);
  } else if (n >= kWaveletHeaderSize && std::memcmp(start, kWaveletMagic, 4) == 0) {
    known = ParseCodestream(start + kWaveletHeaderSize, n - kWaveletHeaderSize, f);
    // Replaces the "J2K " that the codestream parser stored.
    if (known) std::memcpy(f.code, "WAVE", 4);
  } else {
    known = ParseJp2(start, n, f);
  }
  if (!known) return 0;

  uint8_t result = 0;
  // The transform has no flag of its own and travels with the compression code, as 0xFFFFFFFF when
  // no COD was found.
  if (request & kAskCompression) {
    std::memcpy(b + kOffCompression, f.code, 4);
    std::memcpy(b + kOffTransform, &f.transform, 4);
    result |= kAskCompression;
  }
  if (f.hasSize) {
    if (request & kAskWidth) { std::memcpy(b + kOffWidth, &f.width, 4); result |= kAskWidth; }
    if (request & kAskHeight) { std::memcpy(b + kOffHeight, &f.height, 4); result |= kAskHeight; }
    if (request & kAskBitDepth) { std::memcpy(b + kOffBitsPerPixel, &f.bits, 2); result |= kAskBitDepth; }
  }
  b[kOffResult] = result;
  return 1;
}
