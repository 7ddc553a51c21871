#pragma once
// Thumbnails: the image shrunk by area averaging to fit inside the asked
// columns x rows (never enlarged), grey windowed to its own value range, and
// encoded as a baseline JPEG.
#include <cstdint>

#define QUARNEL_API __attribute__((visibility("default")))

struct tagSZekIPThumbnailParams {
  int32_t m_nColumns;
  int32_t m_nRows;
  int32_t m_nSamples;        // 1 grey, 3 colour (interleaved: blue first; planes: red first)
  int32_t m_nUsedBits;
  int32_t m_nBitsPerSample;  // 8 or 16
  int32_t m_nHighBit;
  int32_t m_bInterleaved;
  int32_t m_bSigned;
};

struct tagSZekIPThumbnailOptions {
  int32_t m_nColumns;
  int32_t m_nRows;
  int32_t m_bUseOptimized;
};

// Largest input the thumbnail maker accepts.
inline constexpr uint64_t kZekIPThumbnailMaxInputBytes = 512ull << 20;

// Results of both calls.
enum : int {
  kZekIPThumbnailOk = 0,
  kZekIPThumbnailBadInput = 1,     // parameters, options or size out of range
  kZekIPThumbnailEncodeFailed = 2,
  kZekIPThumbnailBufferTooSmall = 3,
};

// With a null `out`, `size` receives the thumbnail's size; with a buffer of
// at least that size, the thumbnail is written and `size` set. Each call makes
// the thumbnail anew.
QUARNEL_API int ZekIPGenerateThumbnailData(const tagSZekIPThumbnailParams* params, const uint8_t* pixels,
                                           const tagSZekIPThumbnailOptions* options, uint8_t* out, int* size);
// The same thumbnail in one call: *out is malloc'ed (the caller frees it).
QUARNEL_API int ZekIPGenerateThumbnail(const tagSZekIPThumbnailParams* params, const uint8_t* pixels,
                                       const tagSZekIPThumbnailOptions* options, uint8_t** out, int* size);
