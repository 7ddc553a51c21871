#include "ZekIPResample.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace zek::vesketh {
namespace {

// Where output index i of n falls among m source indices: a lower index, the
// next one and the weight of the next one.
struct Tap {
  int lo;
  int hi;
  double w;
};

std::vector<Tap> Taps(int n, int m) {
  std::vector<Tap> taps(static_cast<size_t>(n));
  const double f = static_cast<double>(m) / n;
  for (int i = 0; i < n; ++i) {
    const double s = std::clamp((i + 0.5) * f - 0.5, 0.0, m - 1.0);
    const int lo = static_cast<int>(s);
    taps[static_cast<size_t>(i)] = {lo, std::min(lo + 1, m - 1), s - lo};
  }
  return taps;
}

template <class T>
void Run(const CZekIPData& src, CZekIPData& dst, int samples) {
  const std::vector<Tap> ys = Taps(dst.GetRows(), src.GetRows()), xs = Taps(dst.GetColumns(), src.GetColumns());
  constexpr double lowest = std::numeric_limits<T>::lowest(), highest = std::numeric_limits<T>::max();
  for (int p = 0; p < src.GetPlanes(); ++p) {
    BYTE* const* in = src.GetRowData(p);
    BYTE* const* out = dst.GetRowData(p);
    for (size_t y = 0; y < ys.size(); ++y) {
      const T* r0 = reinterpret_cast<const T*>(in[ys[y].lo]);
      const T* r1 = reinterpret_cast<const T*>(in[ys[y].hi]);
      T* o = reinterpret_cast<T*>(out[y]);
      const double wy = ys[y].w;
      for (size_t x = 0; x < xs.size(); ++x) {
        const size_t a = static_cast<size_t>(xs[x].lo) * samples, b = static_cast<size_t>(xs[x].hi) * samples;
        const double wx = xs[x].w;
        for (int s = 0; s < samples; ++s) {
          const double top = r0[a + s] + wx * (static_cast<double>(r0[b + s]) - r0[a + s]);
          const double bottom = r1[a + s] + wx * (static_cast<double>(r1[b + s]) - r1[a + s]);
          o[x * samples + s] = static_cast<T>(std::clamp(std::floor(top + wy * (bottom - top) + 0.5), lowest, highest));
        }
      }
    }
  }
}

}  // namespace

bool Resample(const CZekIPData& src, CZekIPData& dst) {
  if (!src.IsValid() || !dst.IsValid() || src.GetImageType() != dst.GetImageType() || src.GetPlanes() != dst.GetPlanes())
    return false;
  const int samples = src.HasBitPlanes() ? 1 : src.GetSamplesPerPixel();
  switch (src.GetImageType()) {
    case SignedByteMonochrome:
    case SignedByteColorRGB:
    case SignedByteColorBGR: Run<std::int8_t>(src, dst, samples); return true;
    case UnsignedByteMonochrome:
    case UnsignedByteColorRGB:
    case UnsignedByteColorBGR: Run<std::uint8_t>(src, dst, samples); return true;
    case SignedWordMonochrome: Run<std::int16_t>(src, dst, samples); return true;
    case UnsignedWordMonochrome: Run<std::uint16_t>(src, dst, samples); return true;
    default: return false;
  }
}

}  // namespace zek::vesketh
