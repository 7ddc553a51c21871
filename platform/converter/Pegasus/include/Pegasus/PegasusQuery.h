#pragma once
// Identification of non-DICOM image streams: reads the markers of JPEG,
// JPEG 2000 (codestream or JP2 file) and our wavelet container and answers in
// a 2108-byte query block.
#include <cstddef>
#include <cstdint>

namespace zek::pegasus {

inline constexpr size_t kQueryBlockSize = 2108;
inline constexpr size_t kOffSize = 4;           // 32-bit, the block size
inline constexpr size_t kOffWidth = 24;         // 32-bit signed
inline constexpr size_t kOffHeight = 28;        // 32-bit signed
inline constexpr size_t kOffBitsPerPixel = 34;  // 16-bit
inline constexpr size_t kOffCompression = 36;   // four letters
// Start and end of the stream, each a pointer of this machine's width (the
// 32-bit layout kept them twice, at 1184/1188 and 1192/1196).
inline constexpr size_t kOffStart = 1184;
inline constexpr size_t kOffEnd = 1192;
inline constexpr size_t kOffRequest = 1860;   // 32-bit
inline constexpr size_t kOffResult = 1864;    // 8-bit
inline constexpr size_t kOffTransform = 1928;  // 32-bit: J2K wavelet transform

inline constexpr uint32_t kAskWidth = 0x02;
inline constexpr uint32_t kAskHeight = 0x04;
inline constexpr uint32_t kAskBitDepth = 0x10;
inline constexpr uint32_t kAskCompression = 0x20;

// Our wavelet container: this magic, a 32-bit little-endian version (1), then
// a JPEG 2000 codestream.
inline constexpr char kWaveletMagic[4] = {'Z', 'K', 'W', 'V'};
inline constexpr size_t kWaveletHeaderSize = 8;

}  // namespace zek::pegasus

// Answers what the request flags ask and sets the result flags for what was
// found; 0 when the block is malformed or the stream is not one we know (a
// stream that is recognised but lacks an answer gives 1 without that flag).
__attribute__((visibility("default"))) int PegasusQuery(void* block);
