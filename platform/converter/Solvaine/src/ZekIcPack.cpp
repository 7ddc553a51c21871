#include <Solvaine/ZekIcPack.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmjpeg/djcparam.h>
#include <dcmtk/dcmjpeg/djeijg12.h>
#include <dcmtk/dcmjpeg/djeijg16.h>
#include <dcmtk/dcmjpeg/djeijg8.h>

namespace {

const DJCodecParameter& Params() {
  static const DJCodecParameter p(ECC_lossyYCbCr, EDC_photometricInterpretation, EUC_never, EPC_default);
  return p;
}

// Checks the region against the buffer; false when the buffer is short or the
// region names an unknown pixel size.
bool Geometry(const uint8_t* raw, int length, const tagSZekIcRawRegion& r, size_t& bytesPerRow) {
  if (raw == nullptr || length <= 0 || r.m_nRows == 0 || r.m_nColumns == 0) return false;
  if (r.m_nBitsPerPixel != 8 && r.m_nBitsPerPixel != 16 && r.m_nBitsPerPixel != 24) return false;
  size_t minRow = static_cast<size_t>(r.m_nColumns) * (r.m_nBitsPerPixel / 8);
  bytesPerRow = r.m_nBytesPerRow;
  if (bytesPerRow < minRow) return false;
  return static_cast<uint64_t>(bytesPerRow) * r.m_nRows <= static_cast<uint64_t>(length);
}

// Rows top-down and tightly packed, as the codecs take them.
template <class T>
std::vector<T> Rows(const uint8_t* raw, const tagSZekIcRawRegion& r, size_t bytesPerRow) {
  size_t rowBytes = static_cast<size_t>(r.m_nColumns) * (r.m_nBitsPerPixel / 8);
  std::vector<T> out(rowBytes / sizeof(T) * r.m_nRows);
  bool topDown = (r.m_nFlags & 1) != 0;
  for (size_t y = 0; y < r.m_nRows; ++y) {
    size_t src = topDown ? y : r.m_nRows - 1 - y;
    std::memcpy(reinterpret_cast<uint8_t*>(out.data()) + y * rowBytes, raw + src * bytesPerRow, rowBytes);
  }
  // Colour arrives blue first (the order of the converter's raw regions).
  if (r.m_nBitsPerPixel == 24) {
    auto* b = reinterpret_cast<uint8_t*>(out.data());
    for (size_t i = 0; i + 2 < out.size() * sizeof(T); i += 3) std::swap(b[i], b[i + 2]);
  }
  return out;
}

// Grey rows already top-down and tightly packed go to the codec as they are
// (the codecs only read them); anything else is copied into that layout.
template <class T>
T* CodecRows(const uint8_t* raw, const tagSZekIcRawRegion& r, size_t bytesPerRow, std::vector<T>& copy) {
  if (r.m_nBitsPerPixel != 24 && (r.m_nFlags & 1) != 0 && bytesPerRow == static_cast<size_t>(r.m_nColumns) * sizeof(T))
    return const_cast<T*>(reinterpret_cast<const T*>(raw));
  copy = Rows<T>(raw, r, bytesPerRow);
  return copy.data();
}

int Finish(Uint8* to, Uint32 length, OFCondition c, uint8_t** out, int* outLength) {
  if (c.bad() || to == nullptr) {
    delete[] to;
    return 1;
  }
  *out = static_cast<uint8_t*>(std::malloc(length));
  if (*out == nullptr) {
    delete[] to;
    return 2;
  }
  std::memcpy(*out, to, length);
  *outLength = static_cast<int>(length);
  delete[] to;
  return 0;
}

}  // namespace

int CZekIcLosslessJpegPack::Pack(const uint8_t* raw, int length, const tagSZekIcRawRegion& r, uint8_t** out, int* outLength) {
  size_t bpr;
  if (out == nullptr || outLength == nullptr || !Geometry(raw, length, r, bpr)) return 1;
  Uint8* to = nullptr;
  Uint32 n = 0;
  if (r.m_nBitsPerPixel == 16) {
    // 16-bit samples in machine order: read in place only when aligned.
    std::vector<Uint16> copy;
    Uint16* px = reinterpret_cast<uintptr_t>(raw) % alignof(Uint16) == 0 ? CodecRows<Uint16>(raw, r, bpr, copy)
                                                                         : (copy = Rows<Uint16>(raw, r, bpr)).data();
    // Lossless keeps the bit pattern; the precision covers every used bit.
    DJCompressIJG16Bit codec(Params(), EJM_lossless, 1, 0);
    OFCondition c = codec.encode(r.m_nColumns, r.m_nRows, EPI_Monochrome2, 1, px, to, n);
    return Finish(to, n, c, out, outLength);
  }
  std::vector<Uint8> copy;
  Uint8* px = CodecRows<Uint8>(raw, r, bpr, copy);
  DJCompressIJG8Bit codec(Params(), EJM_lossless, 1, 0);
  OFCondition c = codec.encode(r.m_nColumns, r.m_nRows, r.m_nBitsPerPixel == 24 ? EPI_RGB : EPI_Monochrome2,
                               r.m_nBitsPerPixel == 24 ? 3 : 1, px, to, n);
  return Finish(to, n, c, out, outLength);
}

int CZekIcLossyJpegPack::Pack(const uint8_t* raw, int length, const tagSZekIcRawRegion& r, uint8_t** out, int* outLength) {
  size_t bpr;
  if (out == nullptr || outLength == nullptr || !Geometry(raw, length, r, bpr)) return 1;
  Uint8 quality = static_cast<Uint8>(m_nQuality < 1 ? 1 : (m_nQuality > 100 ? 100 : m_nQuality));
  Uint8* to = nullptr;
  Uint32 n = 0;
  if (r.m_nBitsPerPixel == 16) {
    // Lossy JPEG carries at most 12 bits: wider or signed samples are moved
    // into 0..4095.
    std::vector<Uint16> px = Rows<Uint16>(raw, r, bpr);
    int used = m_nUsedBits < 1 || m_nUsedBits > 16 ? 16 : m_nUsedBits;
    int shift = used > 12 ? used - 12 : 0;
    for (Uint16& v : px) {
      int value = m_bSigned ? static_cast<int16_t>(v) + (1 << (used - 1)) : v;
      if (value < 0) value = 0;
      value >>= shift;
      v = static_cast<Uint16>(value > 4095 ? 4095 : value);
    }
    DJCompressIJG12Bit codec(Params(), EJM_sequential, quality);
    OFCondition c = codec.encode(r.m_nColumns, r.m_nRows, EPI_Monochrome2, 1, px.data(), to, n);
    return Finish(to, n, c, out, outLength);
  }
  std::vector<Uint8> copy;
  Uint8* px = CodecRows<Uint8>(raw, r, bpr, copy);
  DJCompressIJG8Bit codec(Params(), EJM_baseline, quality);
  OFCondition c = codec.encode(r.m_nColumns, r.m_nRows, r.m_nBitsPerPixel == 24 ? EPI_RGB : EPI_Monochrome2,
                               r.m_nBitsPerPixel == 24 ? 3 : 1, px, to, n);
  return Finish(to, n, c, out, outLength);
}
