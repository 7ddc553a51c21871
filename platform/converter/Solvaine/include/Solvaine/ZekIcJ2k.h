#pragma once
// JPEG 2000 codestreams on OpenJPEG, and our wavelet container around them.
#include <cstddef>
#include <cstdint>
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

// Irreversible (9/7, lossy at the ratio; a ratio below 1 codes at full rate)
// or reversible (5/3, lossless). Colour gets the component transform.
SOLVAINE_API bool ZekIcJ2kEncode(const ZekIcJ2kImage& image, bool irreversible, int ratio, std::vector<uint8_t>& out);
// A J2K codestream; false when it does not decode or exceeds the limit.
SOLVAINE_API bool ZekIcJ2kDecode(const uint8_t* data, size_t length, ZekIcJ2kImage& out);

// Our wavelet streams: an 8-byte header ("ZKWV", version 1) and a JPEG 2000
// irreversible codestream.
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
