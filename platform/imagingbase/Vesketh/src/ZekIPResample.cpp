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
template <class Real>
struct Tap {
  int lo;
  int hi;
  Real w;
};

// Fills taps for n outputs over m sources; true when every output is its own
// source (the axis keeps its size).
template <class Real>
bool Taps(int n, int m, std::vector<Tap<Real>>& taps) {
  taps.resize(static_cast<size_t>(n));
  const double f = static_cast<double>(m) / n;
  bool same = n == m;
  for (int i = 0; i < n; ++i) {
    const double s = std::clamp((i + 0.5) * f - 0.5, 0.0, m - 1.0);
    const int lo = static_cast<int>(s);
    taps[static_cast<size_t>(i)] = {lo, std::min(lo + 1, m - 1), static_cast<Real>(s - lo)};
    same = same && lo == i && s == lo;
  }
  return same;
}

// floor(v + 0.5) clamped to T; the clamp comes first so the conversion to
// int is always defined (and no call to floor is needed).
template <class T, class Real>
inline T Round(Real v) {
  constexpr Real lowest = std::numeric_limits<T>::lowest(), highest = std::numeric_limits<T>::max();
  const Real h = std::clamp(v + Real(0.5), lowest, highest);
  const int i = static_cast<int>(h);
  return static_cast<T>(i - (static_cast<Real>(i) > h ? 1 : 0));
}

// The smallest and largest value written, when asked for.
struct Extremes {
  int lo = std::numeric_limits<int>::max(), hi = std::numeric_limits<int>::min();
  void Take(int v) {
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
};

// Bilinear: top = r0 + wx (r0' - r0), bottom likewise from r1, then
// top + wy (bottom - top). Where an axis keeps its size its weights are zero and
// the terms they scale are left out, which changes no result.
template <class T, class Real>
void Run(const CZekIPData& src, CZekIPData& dst, int samples, Extremes* extremes) {
  // Kept per thread: a slice series resamples image after image.
  thread_local std::vector<Tap<Real>> ys, xs;
  Taps<Real>(dst.GetRows(), src.GetRows(), ys);
  const bool sameColumns = Taps<Real>(dst.GetColumns(), src.GetColumns(), xs);
  Extremes found;
  const size_t columns = xs.size();
  for (int p = 0; p < src.GetPlanes(); ++p) {
    BYTE* const* in = src.GetRowData(p);
    BYTE* const* out = dst.GetRowData(p);
    for (size_t y = 0; y < ys.size(); ++y) {
      const T* r0 = reinterpret_cast<const T*>(in[ys[y].lo]);
      const T* r1 = reinterpret_cast<const T*>(in[ys[y].hi]);
      T* o = reinterpret_cast<T*>(out[y]);
      const Real wy = ys[y].w;
      if (sameColumns) {
        const size_t values = columns * static_cast<size_t>(samples);
        for (size_t i = 0; i < values; ++i) {
          const Real top = r0[i];
          o[i] = Round<T>(wy == Real(0) ? top : top + wy * (static_cast<Real>(r1[i]) - top));
        }
      } else if (wy == Real(0) && samples == 1) {
        for (size_t x = 0; x < columns; ++x) {
          const Real lo = r0[xs[x].lo];
          o[x] = Round<T>(lo + xs[x].w * (static_cast<Real>(r0[xs[x].hi]) - lo));
        }
      } else if (wy == Real(0)) {
        for (size_t x = 0; x < columns; ++x) {
          const size_t a = static_cast<size_t>(xs[x].lo) * samples, b = static_cast<size_t>(xs[x].hi) * samples;
          const Real wx = xs[x].w;
          for (int s = 0; s < samples; ++s)
            o[x * samples + s] = Round<T>(r0[a + s] + wx * (static_cast<Real>(r0[b + s]) - r0[a + s]));
        }
      } else {
        for (size_t x = 0; x < columns; ++x) {
          const size_t a = static_cast<size_t>(xs[x].lo) * samples, b = static_cast<size_t>(xs[x].hi) * samples;
          const Real wx = xs[x].w;
          for (int s = 0; s < samples; ++s) {
            const Real top = r0[a + s] + wx * (static_cast<Real>(r0[b + s]) - r0[a + s]);
            const Real bottom = r1[a + s] + wx * (static_cast<Real>(r1[b + s]) - r1[a + s]);
            o[x * samples + s] = Round<T>(top + wy * (bottom - top));
          }
        }
      }
      if (extremes) {
        const size_t values = columns * static_cast<size_t>(samples);
        T lo = o[0], hi = o[0];
        for (size_t i = 1; i < values; ++i) {
          lo = std::min(lo, o[i]);
          hi = std::max(hi, o[i]);
        }
        found.Take(lo);
        found.Take(hi);
      }
    }
  }
  if (extremes) *extremes = found;
}

template <class Real>
bool Dispatch(const CZekIPData& src, CZekIPData& dst, Extremes* extremes) {
  if (!src.IsValid() || !dst.IsValid() || src.GetImageType() != dst.GetImageType() || src.GetPlanes() != dst.GetPlanes())
    return false;
  const int samples = src.HasBitPlanes() ? 1 : src.GetSamplesPerPixel();
  switch (src.GetImageType()) {
    case SignedByteMonochrome:
    case SignedByteColorRGB:
    case SignedByteColorBGR: Run<std::int8_t, Real>(src, dst, samples, extremes); return true;
    case UnsignedByteMonochrome:
    case UnsignedByteColorRGB:
    case UnsignedByteColorBGR: Run<std::uint8_t, Real>(src, dst, samples, extremes); return true;
    case SignedWordMonochrome: Run<std::int16_t, Real>(src, dst, samples, extremes); return true;
    case UnsignedWordMonochrome: Run<std::uint16_t, Real>(src, dst, samples, extremes); return true;
    default: return false;
  }
}

}  // namespace

bool Resample(const CZekIPData& src, CZekIPData& dst) { return Dispatch<double>(src, dst, nullptr); }

bool ResampleSingle(const CZekIPData& src, CZekIPData& dst, double& dMin, double& dMax) {
  Extremes found;
  if (!Dispatch<float>(src, dst, &found)) return false;
  dMin = found.lo;
  dMax = found.hi;
  return true;
}

}  // namespace zek::vesketh
