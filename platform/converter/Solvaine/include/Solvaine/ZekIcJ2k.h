#pragma once
// JPEG 2000 codestreams on OpenJPEG, and our wavelet container around them.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include <Solvaine/ZekIcPack.h>

struct ZekIcJ2kImage {
  int nColumns = 0;
  int nRows = 0;
  int nComponents = 0;  // 1 grey, 3 colour (red first)
  int nPrecision = 0;   // bits per sample
  bool bSigned = false;
  std::vector<int32_t> samples;  // component after component, rows top-down
};

// The largest image we encode or decode.
inline constexpr uint64_t kZekIcMaxImageBytes = 512ull << 20;
// The most tiles a codestream may declare: the decoder sets up about 10 KB for
// every declared tile as it reads the header, whether the tile is there or not.
inline constexpr uint64_t kZekIcMaxTiles = 4096;
// Every tile has at least one tile-part: its SOT segment and SOD marker.
inline constexpr uint64_t kZekIcMinTilePartBytes = 14;
// A whole codestream spends at least a byte on every packet header (an empty
// packet included); the decoder sets up state for every packet its headers
// declare (about 1.5 KB a precinct), read or not. We decode at most one packet
// per codestream byte, plus a floor for small images: a stream cut short of
// its packets is refused rather than paid for as a whole one.
inline constexpr uint64_t kZekIcMaxPacketsPerByte = 1;
inline constexpr uint64_t kZekIcPacketFloor = 4096;
// Our wavelet streams expand to at most this many raw bytes per codestream
// byte; the packer pads a stream that would expand more.
inline constexpr uint64_t kZekIcWaveletMaxExpansion = 1024;
// Whatever its bytes, a stream may expand to this many raw bytes (a 1024 x 1024
// grey region): streams of flat regions written before the packer padded them
// are a few hundred bytes at any size, and are read back.
inline constexpr uint64_t kZekIcWaveletFloorBytes = 1 << 20;

// What a codestream declares in its SIZ marker segment (right after SOC).
struct ZekIcJ2kHeader {
  int nColumns = 0;
  int nRows = 0;
  int nComponents = 0;
  int nPrecision = 0;
  bool bSigned = false;
};

// Irreversible (9/7, lossy at the ratio; a ratio below 1 codes at full rate)
// or reversible (5/3, lossless). Colour gets the component transform.
SOLVAINE_API bool ZekIcJ2kEncode(const ZekIcJ2kImage& image, bool irreversible, int ratio, std::vector<uint8_t>& out);
// The codestream's SIZ, read as the decoder reads it, before the decoder sees
// it. False when it is malformed, or declares what we never decode: other than
// 1 or 3 components, components that differ in precision or sign or are
// subsampled, a precision outside 1-16, an image over kZekIcMaxImageBytes as
// 32-bit samples, more tiles than kZekIcMaxTiles or than its bytes hold
// tile-parts for.
SOLVAINE_API bool ZekIcJ2kReadHeader(const uint8_t* data, size_t length, ZekIcJ2kHeader& header);
// Decodes a codestream whose header ZekIcJ2kReadHeader and then `accept` take
// (the container's own check, made before the decoder reads anything), whose
// main and tile-part headers declare at most kZekIcMaxPacketsPerByte packets
// per byte (plus kZekIcPacketFloor), checked before any tile is set up, and
// hands its planes (one per component, rows top-down, nColumns x nRows) to
// `take` while the decoder still holds them. False when it is refused, does
// not decode, or `take` fails.
using ZekIcJ2kAccept = std::function<bool(const ZekIcJ2kHeader&)>;
using ZekIcJ2kTake = std::function<bool(const ZekIcJ2kHeader&, const int32_t* const* planes)>;
SOLVAINE_API bool ZekIcJ2kDecode(const uint8_t* data, size_t length, const ZekIcJ2kAccept& accept, const ZekIcJ2kTake& take);

// Our wavelet streams: an 8-byte header ("ZKWV", version 1) and a JPEG 2000
// irreversible codestream that expands to at most kZekIcWaveletMaxExpansion
// raw bytes per codestream byte, or kZekIcWaveletFloorBytes.
class SOLVAINE_API CZekIcWaveletPack {
 public:
  void SetCompressionRatio(int ratio) { m_nRatio = ratio; }
  // 0 on success; *out is malloc'ed.
  int Pack(const uint8_t* raw, int length, const tagSZekIcRawRegion& region, uint8_t** out, int* outLength);

 private:
  int m_nRatio = 10;
};

class SOLVAINE_API CZekIcWaveletExpand {
 public:
  // Colour comes out blue first when set (the raw region's order).
  void SetSwapRB(bool swap) { m_bSwapRB = swap; }
  // 0 on success; *raw is malloc'ed, the region filled (rows top-down).
  int Expand(const uint8_t* blob, int length, uint8_t** raw, int* rawLength, tagSZekIcRawRegion* region);

 private:
  bool m_bSwapRB = false;
};
