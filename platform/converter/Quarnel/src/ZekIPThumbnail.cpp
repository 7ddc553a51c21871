#include <Quarnel/ZekIPThumbnail.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <Solvaine/ZekIcPack.h>

namespace {

double Sample(const uint8_t* px, const tagSZekIPThumbnailParams& p, size_t index) {
  if (p.m_nBitsPerSample == 16) {
    uint16_t v;
    std::memcpy(&v, px + index * 2, 2);
    return p.m_bSigned ? static_cast<int16_t>(v) : v;
  }
  return p.m_bSigned ? static_cast<int8_t>(px[index]) : px[index];
}

}  // namespace

int ZekIPGenerateThumbnailData(const tagSZekIPThumbnailParams* params, const uint8_t* pixels,
                               const tagSZekIPThumbnailOptions* options, uint8_t* out, int* size) {
  if (params == nullptr || pixels == nullptr || options == nullptr || size == nullptr) return 1;
  const tagSZekIPThumbnailParams& p = *params;
  if (p.m_nColumns < 1 || p.m_nRows < 1 || (p.m_nSamples != 1 && p.m_nSamples != 3) ||
      (p.m_nBitsPerSample != 8 && p.m_nBitsPerSample != 16) || (p.m_nSamples == 3 && p.m_nBitsPerSample != 8) ||
      options->m_nColumns < 1 || options->m_nRows < 1)
    return 1;
  uint64_t inputBytes = static_cast<uint64_t>(p.m_nColumns) * p.m_nRows * p.m_nSamples * (p.m_nBitsPerSample / 8);
  if (inputBytes > kZekIPThumbnailMaxInputBytes) return 1;
  // Fit inside the box, keeping the aspect: compare C*r with R*c in 64 bits.
  int64_t c = p.m_nColumns, r = p.m_nRows, C = options->m_nColumns, R = options->m_nRows;
  int64_t w = c, h = r;
  if (c > C || r > R) {
    if (C * r <= R * c) {
      w = C;
      h = std::max<int64_t>(1, (r * C + c / 2) / c);
    } else {
      h = R;
      w = std::max<int64_t>(1, (c * R + r / 2) / r);
    }
  }
  if (w > 65535 || h > 65535) return 1;
  int samples = p.m_nSamples;
  // Area average: each output pixel is the mean of the source pixels it covers
  // (integer sums; the column map is computed once).
  std::vector<int64_t> isum(static_cast<size_t>(w * h * samples), 0);
  std::vector<int64_t> count(static_cast<size_t>(w * h), 0);
  std::vector<int64_t> columnMap(static_cast<size_t>(c));
  for (int64_t x = 0; x < c; ++x) columnMap[static_cast<size_t>(x)] = x * w / c;
  size_t planeSize = static_cast<size_t>(c * r);
  bool interleaved = p.m_bInterleaved || samples == 1;
  for (int64_t y = 0; y < r; ++y) {
    int64_t* sumRow = isum.data() + (y * h / r) * w * samples;
    int64_t* countRow = count.data() + (y * h / r) * w;
    for (int64_t x = 0; x < c; ++x) {
      int64_t ox = columnMap[static_cast<size_t>(x)];
      ++countRow[ox];
      for (int s = 0; s < samples; ++s) {
        // Interleaved colour comes blue first; planes come red first and are
        // read in reverse so the thumbnail is blue first too.
        size_t index = interleaved ? static_cast<size_t>((y * c + x) * samples + s)
                                   : static_cast<size_t>(2 - s) * planeSize + static_cast<size_t>(y * c + x);
        sumRow[ox * samples + s] += static_cast<int64_t>(Sample(pixels, p, index));
      }
    }
  }
  std::vector<double> sum(isum.begin(), isum.end());
  std::vector<uint8_t> thumb(sum.size());
  if (samples == 1) {
    for (size_t i = 0; i < count.size(); ++i) sum[i] /= static_cast<double>(count[i]);
    auto [lo, hi] = std::minmax_element(sum.begin(), sum.end());
    double low = *lo, width = *hi - *lo;
    for (size_t i = 0; i < sum.size(); ++i)
      thumb[i] = static_cast<uint8_t>(width <= 0 ? 128 : std::clamp((sum[i] - low) * 255.0 / width + 0.5, 0.0, 255.0));
  } else {
    for (size_t i = 0; i < sum.size(); ++i) thumb[i] = static_cast<uint8_t>(std::clamp(sum[i] / static_cast<double>(count[i / 3]) + 0.5, 0.0, 255.0));
  }
  tagSZekIcRawRegion region{};
  region.m_nSize = 24;
  region.m_nBitsPerPixel = static_cast<uint8_t>(8 * samples);
  region.m_nColumns = static_cast<uint16_t>(w);
  region.m_nRows = static_cast<uint16_t>(h);
  region.m_nBytesPerRow = static_cast<uint16_t>(w * samples);
  region.m_nColorModel = samples == 3 ? 4 : 2;
  region.m_nFlags = 9;
  CZekIcLossyJpegPack pack;
  pack.SetLossyQuality(options->m_bUseOptimized ? 85 : 95);
  uint8_t* jpeg = nullptr;
  int jpegLength = 0;
  if (pack.Pack(thumb.data(), static_cast<int>(thumb.size()), region, &jpeg, &jpegLength) != 0) return 2;
  int result = 0;
  if (out == nullptr) {
    *size = jpegLength;
  } else if (*size < jpegLength) {
    result = 3;
  } else {
    std::memcpy(out, jpeg, static_cast<size_t>(jpegLength));
    *size = jpegLength;
  }
  std::free(jpeg);
  return result;
}
