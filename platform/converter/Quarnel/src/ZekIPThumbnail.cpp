/*
 * Shrinks raw grey or colour pixels to fit a box and encodes the result as a JPEG in memory
 * through libjpeg. Both entry points go through Generate, which fixes the output size, averages
 * source cells into doubles, maps those to bytes and passes them to the encoder. Colour is blue
 * first from the accumulator onwards, whatever the input layout. The entry points differ in who
 * owns the result: one hands over the encoder's buffer, the other copies it into the caller's and
 * frees it.
 */
#include <Quarnel/ZekIPThumbnail.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <jpeglib.h>

namespace {

// Output size inside the box, keeping the aspect (C*r against R*c in 64 bits);
// false when the input or the box is out of range.
bool FitSize(const tagSZekIPThumbnailParams& p, const tagSZekIPThumbnailOptions& o, int64_t& w, int64_t& h) {
  if (p.m_nColumns < 1 || p.m_nRows < 1 || (p.m_nSamples != 1 && p.m_nSamples != 3) ||
      (p.m_nBitsPerSample != 8 && p.m_nBitsPerSample != 16) || (p.m_nSamples == 3 && p.m_nBitsPerSample != 8) ||
      o.m_nColumns < 1 || o.m_nRows < 1)
    return false;
  // With the sample checks above done first, the product stays below 2^64 even for the largest
  // 32-bit dimensions, so the limit test cannot be fooled by wraparound.
  uint64_t inputBytes = static_cast<uint64_t>(p.m_nColumns) * p.m_nRows * p.m_nSamples * (p.m_nBitsPerSample / 8);
  if (inputBytes > kZekIPThumbnailMaxInputBytes) return false;
  int64_t c = p.m_nColumns, r = p.m_nRows, C = o.m_nColumns, R = o.m_nRows;
  w = c;
  h = r;
  if (c > C || r > R) {
    // Cross-multiplied form of C / c <= R / r: the width is the tighter limit. For 512 x 256 into
    // 100 x 100, 25600 <= 51200, so w is 100 and h is (25600 + 256) / 512 = 50. The floor of 1
    // keeps very thin images: 1000 x 1 would otherwise round to no rows.
    if (C * r <= R * c) {
      w = C;
      h = std::max<int64_t>(1, (r * C + c / 2) / c);
    } else {
      h = R;
      w = std::max<int64_t>(1, (c * R + r / 2) / r);
    }
  }
  // The JPEG frame header stores width and height in 16 bits; an image that already fits a huge
  // box keeps its own size and can exceed that.
  return w <= 65535 && h <= 65535;
}

// Source index range [first[i], first[i + 1]) of each of n output cells over
// m source cells (source k goes to cell k * n / m).
std::vector<int64_t> Spans(int64_t m, int64_t n) {
  std::vector<int64_t> first(static_cast<size_t>(n + 1));
  // This is i * m / n rounded up. For m = 10 and n = 4 the bounds are 0, 3, 5, 8, 10, giving cells
  // of 3, 2, 3 and 2. They leave no gap or overlap, and because FitSize does not enlarge, n <= m
  // and no cell is empty.
  for (int64_t i = 0; i <= n; ++i) first[static_cast<size_t>(i)] = (i * m + n - 1) / n;
  return first;
}

// Adds one source row to the column accumulator. Interleaved rows (and grey)
// are summed value by value; colour planes (red first) land blue first.
template <class T, class Acc>
void AddRow(const uint8_t* pixels, const tagSZekIPThumbnailParams& p, int64_t y, Acc* acc) {
  const size_t c = static_cast<size_t>(p.m_nColumns);
  // With one sample per pixel both layouts are the same, so grey takes the simple path whatever
  // the flag says.
  const bool interleaved = p.m_bInterleaved || p.m_nSamples == 1;
  if (interleaved) {
    const size_t n = c * static_cast<size_t>(p.m_nSamples);
    const uint8_t* row = pixels + static_cast<size_t>(y) * n * sizeof(T);
    for (size_t i = 0; i < n; ++i) {
      T v;
      // Copied rather than dereferenced because the byte pointer need not be aligned for T.
      std::memcpy(&v, row + i * sizeof(T), sizeof(T));
      acc[i] += v;
    }
    return;
  }
  const size_t plane = c * static_cast<size_t>(p.m_nRows);
  for (int s = 0; s < 3; ++s) {
    // Output channel 0 is blue, which lies in plane 2, hence 2 - s.
    const uint8_t* row = pixels + (static_cast<size_t>(2 - s) * plane + static_cast<size_t>(y) * c) * sizeof(T);
    for (size_t x = 0; x < c; ++x) {
      T v;
      std::memcpy(&v, row + x * sizeof(T), sizeof(T));
      acc[x * 3 + static_cast<size_t>(s)] += v;
    }
  }
}

// Area average: every output value is the mean of the source values its cell
// covers. Rows of a band are summed first (in Acc), then the columns of each
// cell.
template <class T, class Acc>
std::vector<double> AreaAverage(const uint8_t* pixels, const tagSZekIPThumbnailParams& p, int64_t w, int64_t h) {
  const int64_t c = p.m_nColumns, r = p.m_nRows, samples = p.m_nSamples;
  const std::vector<int64_t> columns = Spans(c, w), rows = Spans(r, h);
  std::vector<double> mean(static_cast<size_t>(w * h * samples));
  // One accumulator row at full source width, reused for each band; it must be cleared before the
  // next band starts.
  std::vector<Acc> acc(static_cast<size_t>(c * samples));
  for (int64_t oy = 0; oy < h; ++oy) {
    std::fill(acc.begin(), acc.end(), 0);
    const int64_t y0 = rows[static_cast<size_t>(oy)], y1 = rows[static_cast<size_t>(oy + 1)];
    for (int64_t y = y0; y < y1; ++y) AddRow<T, Acc>(pixels, p, y, acc.data());
    double* out = mean.data() + oy * w * samples;
    for (int64_t ox = 0; ox < w; ++ox) {
      const int64_t x0 = columns[static_cast<size_t>(ox)], x1 = columns[static_cast<size_t>(ox + 1)];
      const double count = static_cast<double>((x1 - x0) * (y1 - y0));
      for (int64_t s = 0; s < samples; ++s) {
        // Wider than Acc may be, because Acc is sized for one column of a band and a cell can add
        // many columns.
        int64_t sum = 0;
        for (int64_t x = x0; x < x1; ++x) sum += acc[static_cast<size_t>(x * samples + s)];
        out[ox * samples + s] = static_cast<double>(sum) / count;
      }
    }
  }
  return mean;
}

// mgr has to stay the first member: libjpeg knows just its address, and the error handler casts
// that back to the whole struct.
struct ErrorJump {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

// The library's default handler exits the process. This one must not return either, so it jumps
// back into EncodeBaseline, which reports failure.
[[noreturn]] void OnJpegError(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<ErrorJump*>(cinfo->err)->jump, 1); }

// Baseline JPEG of 8-bit grey or blue-first colour; *out is malloc'ed.
bool EncodeBaseline(const std::vector<uint8_t>& pixels, int64_t w, int64_t h, int samples, int quality, uint8_t** out,
                    unsigned long* outLength) {
  jpeg_compress_struct cinfo;
  ErrorJump err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = OnJpegError;
  unsigned char* buffer = nullptr;
  unsigned long length = 0;
  // Nothing with a destructor lives between here and the jump.
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    return false;
  }
  jpeg_create_compress(&cinfo);
  // A null buffer with zero length makes libjpeg allocate and grow the output itself; the final
  // address and length are settled by jpeg_finish_compress.
  jpeg_mem_dest(&cinfo, &buffer, &length);
  cinfo.image_width = static_cast<JDIMENSION>(w);
  cinfo.image_height = static_cast<JDIMENSION>(h);
  cinfo.input_components = samples;
  // Must be set before jpeg_set_defaults, which chooses the JPEG's own colour space from it.
  // JCS_EXT_BGR is a libjpeg-turbo extension that spares a channel swap here.
  cinfo.in_color_space = samples == 3 ? JCS_EXT_BGR : JCS_GRAYSCALE;
  jpeg_set_defaults(&cinfo);
  // TRUE holds the quantisation values to 8 bits, as baseline JPEG requires.
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  const size_t stride = static_cast<size_t>(w) * static_cast<size_t>(samples);
  // jpeg_write_scanlines advances next_scanline, so the loop needs no counter.
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(pixels.data() + cinfo.next_scanline * stride);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  *out = buffer;
  *outLength = length;
  return true;
}

// Does not check out; both callers pass a valid pointer.
int Generate(const tagSZekIPThumbnailParams* params, const uint8_t* pixels, const tagSZekIPThumbnailOptions* options,
             uint8_t** out, int* size) {
  if (params == nullptr || pixels == nullptr || options == nullptr || size == nullptr) return kZekIPThumbnailBadInput;
  const tagSZekIPThumbnailParams& p = *params;
  int64_t w = 0, h = 0;
  if (!FitSize(p, *options, w, h)) return kZekIPThumbnailBadInput;
  // Band sums in 32 bits when the tallest band cannot overflow them.
  const int64_t bandRows = (p.m_nRows + h - 1) / h;
  // bandRows is the source rows per output row, rounded up, which no span exceeds. For 16-bit
  // samples 32768 rows still fit (2147450880) and 32769 do not. The unsigned maximum also bounds
  // the magnitude of signed values.
  const bool narrow = bandRows * (p.m_nBitsPerSample == 16 ? 65535 : 255) <= INT32_MAX;
  std::vector<double> mean;
  if (p.m_nBitsPerSample == 16 && p.m_bSigned)
    mean = narrow ? AreaAverage<int16_t, int32_t>(pixels, p, w, h) : AreaAverage<int16_t, int64_t>(pixels, p, w, h);
  else if (p.m_nBitsPerSample == 16)
    mean = narrow ? AreaAverage<uint16_t, int32_t>(pixels, p, w, h) : AreaAverage<uint16_t, int64_t>(pixels, p, w, h);
  else if (p.m_bSigned)
    mean = narrow ? AreaAverage<int8_t, int32_t>(pixels, p, w, h) : AreaAverage<int8_t, int64_t>(pixels, p, w, h);
  else
    mean = narrow ? AreaAverage<uint8_t, int32_t>(pixels, p, w, h) : AreaAverage<uint8_t, int64_t>(pixels, p, w, h);
  std::vector<uint8_t> thumb(mean.size());
  if (p.m_nSamples == 1) {
    // Grey: windowed to the thumbnail's own range.
    auto [lo, hi] = std::minmax_element(mean.begin(), mean.end());
    const double low = *lo, width = *hi - *lo;
    // The lowest mean becomes 0 and the highest 255: with means from 100 to 300, 200 maps to 127.5
    // + 0.5 = 128. A flat image has no range to divide by and becomes mid-grey.
    for (size_t i = 0; i < mean.size(); ++i)
      thumb[i] = static_cast<uint8_t>(width <= 0 ? 128 : std::clamp((mean[i] - low) * 255.0 / width + 0.5, 0.0, 255.0));
  } else {
    // Colour keeps its values, since stretching could shift hues; adding 0.5 rounds to nearest,
    // and the clamp catches 255.5 and negative means of signed input.
    for (size_t i = 0; i < mean.size(); ++i) thumb[i] = static_cast<uint8_t>(std::clamp(mean[i] + 0.5, 0.0, 255.0));
  }
  unsigned long length = 0;
  // The optimised option trades quality for size, 85 against 95. The length must also fit the int
  // returned to the caller.
  if (!EncodeBaseline(thumb, w, h, p.m_nSamples, options->m_bUseOptimized ? 85 : 95, out, &length) || length > INT32_MAX)
    return kZekIPThumbnailEncodeFailed;
  *size = static_cast<int>(length);
  return kZekIPThumbnailOk;
}

}  // namespace

int ZekIPGenerateThumbnail(const tagSZekIPThumbnailParams* params, const uint8_t* pixels,
                           const tagSZekIPThumbnailOptions* options, uint8_t** out, int* size) {
  if (out == nullptr) return kZekIPThumbnailBadInput;
  *out = nullptr;
  // Ownership of the encoder's malloc'ed buffer passes straight to the caller.
  return Generate(params, pixels, options, out, size);
}

int ZekIPGenerateThumbnailData(const tagSZekIPThumbnailParams* params, const uint8_t* pixels,
                               const tagSZekIPThumbnailOptions* options, uint8_t* out, int* size) {
  uint8_t* jpeg = nullptr;
  int length = 0;
  // Works on a local buffer and length, so the caller's capacity in *size is still intact for the
  // comparison below.
  int rc = Generate(params, pixels, options, &jpeg, &length);
  if (rc != kZekIPThumbnailOk) return rc;
  if (out == nullptr) {
    *size = length;
  } else if (*size < length) {
    // *size is left unchanged here; a call with a null out gives the length needed.
    rc = kZekIPThumbnailBufferTooSmall;
  } else {
    std::memcpy(out, jpeg, static_cast<size_t>(length));
    *size = length;
  }
  // The measuring, too-small and copying branches meet here, so the temporary JPEG is released in
  // each case.
  std::free(jpeg);
  return rc;
}
