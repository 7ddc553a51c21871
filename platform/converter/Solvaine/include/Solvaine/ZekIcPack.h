#pragma once
// Compression classes the converter packs raw pixels with: lossless and lossy
// JPEG on the IJG codecs (8, 12 and 16 bits).
#include <cstdint>

#if defined(SOLVAINE_BUILD)
#define SOLVAINE_API __attribute__((visibility("default")))
#else
#define SOLVAINE_API
#endif

#pragma pack(push, 1)
struct tagSZekIcRawRegion {
  uint32_t m_nSize;          // 24
  uint8_t m_nBitsPerPixel;   // 8, 16 or 24 (colour: blue, green, red)
  uint8_t m_nReserved5;
  uint16_t m_nColumns;
  uint16_t m_nRows;
  uint16_t m_nBytesPerRow;
  uint32_t m_nReserved12;
  uint32_t m_nColorModel;    // 4 colour, 2 grey
  uint8_t m_nFlags;          // bit 0: rows run top-down
  uint8_t m_nReserved21[3];
};
#pragma pack(pop)
static_assert(sizeof(tagSZekIcRawRegion) == 24);

class SOLVAINE_API CZekIcJpegPack {
 public:
  // usedBits: significant bits of 16-bit grey samples (ignored for 8-bit).
  void SetUsedBits(int usedBits) { m_nUsedBits = usedBits; }
  void SetSigned(bool isSigned) { m_bSigned = isSigned; }

 protected:
  int m_nUsedBits = 16;
  bool m_bSigned = false;
};

class SOLVAINE_API CZekIcLosslessJpegPack : public CZekIcJpegPack {
 public:
  int Initialize() { return 0; }
  // 0 on success; *out is malloc'ed.
  int Pack(const uint8_t* raw, int length, const tagSZekIcRawRegion& region, uint8_t** out, int* outLength);
};

class SOLVAINE_API CZekIcLossyJpegPack : public CZekIcJpegPack {
 public:
  int Initialize() { return 0; }
  void SetLossyQuality(int quality) { m_nQuality = quality; }
  void SetDicomLibraryCompatibility(bool b) { m_bDicom = b; }
  int Pack(const uint8_t* raw, int length, const tagSZekIcRawRegion& region, uint8_t** out, int* outLength);

 private:
  int m_nQuality = 75;
  bool m_bDicom = false;
};
