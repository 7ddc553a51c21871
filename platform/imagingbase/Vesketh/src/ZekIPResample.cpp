#include "ZekIPResample.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <limits>
#include <mutex>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// Sixteen values at a time with AVX2, chosen at run time, where the compiler
// can build it beside the plain code.
#if defined(__x86_64__) && defined(__GNUC__)
#define VESKETH_AVX2_ROAD 1
#include <immintrin.h>
#endif

namespace zek::vesketh {
namespace {

// Test seam: false keeps the resample to its sixteen-value blocks.
std::atomic<bool> g_bWideAllowed{true};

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

// Output columns [begin, end) whose taps are (x + shift, x + shift + 1) when
// pair, else taken one by one (the clamped edges).
struct Stretch {
  int begin, end, shift;
  bool pair;
};

template <class Real>
void Stretches(const std::vector<Tap<Real>>& taps, std::vector<Stretch>& out, std::vector<Real>& weights) {
  out.clear();
  weights.resize(taps.size());
  const int n = static_cast<int>(taps.size());
  for (int x = 0; x < n; ++x) {
    const Tap<Real>& t = taps[static_cast<size_t>(x)];
    weights[static_cast<size_t>(x)] = t.w;
    const bool pair = t.hi == t.lo + 1;
    const int shift = t.lo - x;
    if (!out.empty() && out.back().end == x && out.back().pair == pair && (!pair || out.back().shift == shift)) {
      ++out.back().end;
    } else {
      out.push_back({x, x + 1, shift, pair});
    }
  }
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

#if defined(VESKETH_AVX2_ROAD)
#define VESKETH_AVX2 __attribute__((target("avx2")))

bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

template <class T, bool bLargest>
VESKETH_AVX2 inline __m128i Pick8(__m128i x, __m128i y) {
  if constexpr (std::is_signed_v<T>) return bLargest ? _mm_max_epi16(x, y) : _mm_min_epi16(x, y);
  return bLargest ? _mm_max_epu16(x, y) : _mm_min_epu16(x, y);
}

// The smallest (bLargest false) or largest of sixteen 16-bit values.
template <class T, bool bLargest>
VESKETH_AVX2 T Extreme16(__m256i v) {
  constexpr auto pick = Pick8<T, bLargest>;
  __m128i m = pick(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  m = pick(m, _mm_shuffle_epi32(m, 0x4E));
  m = pick(m, _mm_shuffle_epi32(m, 0xB1));
  m = pick(m, _mm_shufflelo_epi16(m, 0xB1));
  return static_cast<T>(_mm_extract_epi16(m, 0));
}

// Blend's 16-bit single-precision values, n at least 16, in blocks of sixteen,
// the last one ending on value n - 1 (it may write again what the block before
// wrote: each value depends on its index alone). The blend is the SSE2 loop's,
// lane by lane (no FMA: each product and sum rounded as there); Round's floor
// of the clamped value is taken as the clamp of the floor (the bounds are
// whole numbers), by the saturating pack. With bExtremes the values written
// are taken into lo and hi.
template <class T, bool PerValue, bool bExtremes>
VESKETH_AVX2 void Blend16(const T* a, const T* b, const float* w, T* o, size_t n, T& lo, T& hi) {
  constexpr bool sign = std::is_signed_v<T>;
  const __m256 half = _mm256_set1_ps(0.5f), one = _mm256_set1_ps(w[0]);
  __m256i small = _mm256_set1_epi16(static_cast<short>(std::numeric_limits<T>::max()));
  __m256i large = _mm256_set1_epi16(static_cast<short>(std::numeric_limits<T>::lowest()));
  for (size_t next = 0; next < n;) {
    const size_t i = std::min(next, n - 16);
    const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
    const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    __m256i r[2];
    for (int k = 0; k < 2; ++k) {
      const __m128i ha = k == 0 ? _mm256_castsi256_si128(va) : _mm256_extracti128_si256(va, 1);
      const __m128i hb = k == 0 ? _mm256_castsi256_si128(vb) : _mm256_extracti128_si256(vb, 1);
      const __m256 fa = _mm256_cvtepi32_ps(sign ? _mm256_cvtepi16_epi32(ha) : _mm256_cvtepu16_epi32(ha));
      const __m256 fb = _mm256_cvtepi32_ps(sign ? _mm256_cvtepi16_epi32(hb) : _mm256_cvtepu16_epi32(hb));
      const __m256 wv = PerValue ? _mm256_loadu_ps(w + i + 8 * k) : one;
      const __m256 v = _mm256_add_ps(fa, _mm256_mul_ps(wv, _mm256_sub_ps(fb, fa)));
      // A blend of two values of T lies within a unit of them: its floor is
      // a whole number well inside int, converted exactly.
      r[k] = _mm256_cvttps_epi32(_mm256_round_ps(_mm256_add_ps(v, half), _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC));
    }
    // The saturating pack clamps to T; it packs within each 128-bit half, so
    // the quarters are put back in order.
    const __m256i pairs = sign ? _mm256_packs_epi32(r[0], r[1]) : _mm256_packus_epi32(r[0], r[1]);
    const __m256i packed = _mm256_permute4x64_epi64(pairs, 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + i), packed);
    if constexpr (bExtremes) {
      small = sign ? _mm256_min_epi16(small, packed) : _mm256_min_epu16(small, packed);
      large = sign ? _mm256_max_epi16(large, packed) : _mm256_max_epu16(large, packed);
    }
    next = i + 16;
  }
  if constexpr (bExtremes) {
    lo = std::min(lo, Extreme16<T, false>(small));
    hi = std::max(hi, Extreme16<T, true>(large));
  }
}

// Thirty-two values a block with AVX-512F and BW, chosen at run time: Blend16's
// arithmetic lane by lane. No FMA here either (contraction is off: the AVX-512
// target has FMA to contract into), so the values are Blend16's.
#if defined(__clang__)
#pragma clang fp contract(off)
#else
#pragma GCC push_options
#pragma GCC optimize("fp-contract=off")
// GCC 12 takes the AVX-512 headers' deliberately undefined sources for
// uninitialised values.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#define VESKETH_AVX512 __attribute__((target("avx2,avx512f,avx512bw")))

bool HasAvx512() {
  static const bool has =
      __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  return has;
}

// Blend16 for n at least 32, in blocks of thirty-two, the last one ending on
// value n - 1. The narrowing saturates to T as Blend16's pack does (below 0
// first taken to 0 for an unsigned T, which the unsigned narrowing would not).
template <class T, bool PerValue, bool bExtremes>
VESKETH_AVX512 void Blend32(const T* a, const T* b, const float* w, T* o, size_t n, T& lo, T& hi) {
  constexpr bool sign = std::is_signed_v<T>;
  const __m512 half = _mm512_set1_ps(0.5f), one = _mm512_set1_ps(w[0]);
  __m512i small = _mm512_set1_epi16(static_cast<short>(std::numeric_limits<T>::max()));
  __m512i large = _mm512_set1_epi16(static_cast<short>(std::numeric_limits<T>::lowest()));
  for (size_t next = 0; next < n;) {
    const size_t i = std::min(next, n - 32);
    const __m512i va = _mm512_loadu_si512(a + i);
    const __m512i vb = _mm512_loadu_si512(b + i);
    __m256i r[2];
    for (int k = 0; k < 2; ++k) {
      const __m256i ha = k == 0 ? _mm512_castsi512_si256(va) : _mm512_extracti64x4_epi64(va, 1);
      const __m256i hb = k == 0 ? _mm512_castsi512_si256(vb) : _mm512_extracti64x4_epi64(vb, 1);
      const __m512 fa = _mm512_cvtepi32_ps(sign ? _mm512_cvtepi16_epi32(ha) : _mm512_cvtepu16_epi32(ha));
      const __m512 fb = _mm512_cvtepi32_ps(sign ? _mm512_cvtepi16_epi32(hb) : _mm512_cvtepu16_epi32(hb));
      const __m512 wv = PerValue ? _mm512_loadu_ps(w + i + 16 * k) : one;
      const __m512 v = _mm512_add_ps(fa, _mm512_mul_ps(wv, _mm512_sub_ps(fb, fa)));
      const __m512i f =
          _mm512_cvttps_epi32(_mm512_roundscale_ps(_mm512_add_ps(v, half), _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC));
      r[k] = sign ? _mm512_cvtsepi32_epi16(f) : _mm512_cvtusepi32_epi16(_mm512_max_epi32(f, _mm512_setzero_si512()));
    }
    const __m512i packed = _mm512_inserti64x4(_mm512_castsi256_si512(r[0]), r[1], 1);
    _mm512_storeu_si512(o + i, packed);
    if constexpr (bExtremes) {
      small = sign ? _mm512_min_epi16(small, packed) : _mm512_min_epu16(small, packed);
      large = sign ? _mm512_max_epi16(large, packed) : _mm512_max_epu16(large, packed);
    }
    next = i + 32;
  }
  if constexpr (bExtremes) {
    const __m256i s0 = _mm512_castsi512_si256(small), s1 = _mm512_extracti64x4_epi64(small, 1);
    const __m256i l0 = _mm512_castsi512_si256(large), l1 = _mm512_extracti64x4_epi64(large, 1);
    lo = std::min(lo, Extreme16<T, false>(sign ? _mm256_min_epi16(s0, s1) : _mm256_min_epu16(s0, s1)));
    hi = std::max(hi, Extreme16<T, true>(sign ? _mm256_max_epi16(l0, l1) : _mm256_max_epu16(l0, l1)));
  }
}

#undef VESKETH_AVX512
#if defined(__clang__)
#pragma clang fp contract(on)
#else
#pragma GCC diagnostic pop
#pragma GCC pop_options
#endif
#endif

// o[i] = Round(a[i] + w (b[i] - a[i])), w one weight or one per value. The
// vector forms do the same single-precision operations in the same order,
// so all give the same values. With lo and hi, the values written are taken
// into them.
template <class T, class Real, bool PerValue>
void Blend(const T* a, const T* b, const Real* w, T* o, size_t n, T* lo = nullptr, T* hi = nullptr) {
  size_t i = 0;
#if defined(VESKETH_AVX2_ROAD)
  if constexpr (std::is_same_v<Real, float> && sizeof(T) == 2) {
    if (n >= 32 && g_bWideAllowed.load(std::memory_order_relaxed) && HasAvx512()) {
      T unused = 0;
      if (lo)
        Blend32<T, PerValue, true>(a, b, w, o, n, *lo, *hi);
      else
        Blend32<T, PerValue, false>(a, b, w, o, n, unused, unused);
      return;
    }
    if (n >= 16 && HasAvx2()) {
      T unused = 0;
      if (lo)
        Blend16<T, PerValue, true>(a, b, w, o, n, *lo, *hi);
      else
        Blend16<T, PerValue, false>(a, b, w, o, n, unused, unused);
      return;
    }
  }
#endif
#if defined(__SSE2__)
  if constexpr (std::is_same_v<Real, float> && sizeof(T) == 2) {
    constexpr bool sign = std::is_signed_v<T>;
    const __m128 lowest = _mm_set1_ps(static_cast<float>(std::numeric_limits<T>::lowest()));
    const __m128 highest = _mm_set1_ps(static_cast<float>(std::numeric_limits<T>::max()));
    const __m128 half = _mm_set1_ps(0.5f), one = _mm_set1_ps(w[0]);
    const __m128i zero = _mm_setzero_si128(), bias = _mm_set1_epi32(32768);
    auto widen = [&](__m128i v, bool high) {
      const __m128i u = high ? _mm_unpackhi_epi16(v, sign ? v : zero) : _mm_unpacklo_epi16(v, sign ? v : zero);
      return _mm_cvtepi32_ps(sign ? _mm_srai_epi32(u, 16) : u);
    };
    auto round = [&](__m128 v) {
      const __m128 h = _mm_min_ps(_mm_max_ps(_mm_add_ps(v, half), lowest), highest);
      const __m128i t = _mm_cvttps_epi32(h);
      // t - (float(t) > h): the mask is -1 where the truncation went up.
      return _mm_add_epi32(t, _mm_castps_si128(_mm_cmpgt_ps(_mm_cvtepi32_ps(t), h)));
    };
    for (; i + 8 <= n; i += 8) {
      const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
      const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
      __m128 r[2];
      for (int half8 = 0; half8 < 2; ++half8) {
        const __m128 fa = widen(va, half8 != 0), fb = widen(vb, half8 != 0);
        const __m128 wv = PerValue ? _mm_loadu_ps(w + i + 4 * half8) : one;
        r[half8] = _mm_add_ps(fa, _mm_mul_ps(wv, _mm_sub_ps(fb, fa)));
      }
      __m128i lo = round(r[0]), hi = round(r[1]), packed;
      if constexpr (sign) {
        packed = _mm_packs_epi32(lo, hi);
      } else {
        // No unsigned pack in SSE2: shift into the signed range and back.
        packed = _mm_xor_si128(_mm_packs_epi32(_mm_sub_epi32(lo, bias), _mm_sub_epi32(hi, bias)),
                               _mm_set1_epi16(static_cast<short>(0x8000)));
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + i), packed);
    }
  }
#endif
  for (; i < n; ++i) {
    const Real from = a[i];
    o[i] = Round<T>(from + w[PerValue ? i : 0] * (static_cast<Real>(b[i]) - from));
  }
  if (lo) {
    for (i = 0; i < n; ++i) {
      *lo = std::min(*lo, o[i]);
      *hi = std::max(*hi, o[i]);
    }
  }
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
// the terms they scale are left out, which changes no result. Each output row
// depends only on the source, so parts of the rows may go to other threads
// (runner); the tables are made first, on the calling thread, and only read.
template <class T, class Real>
void Run(const CZekIPData& src, CZekIPData& dst, int samples, Extremes* extremes, const RowRunner* runner) {
  // Kept per thread: a slice series resamples image after image. Named by
  // reference: the parts on other threads read the caller's tables.
  thread_local std::vector<Tap<Real>> t_ys, t_xs;
  thread_local std::vector<Stretch> t_stretches;
  thread_local std::vector<Real> t_weights;
  const std::vector<Tap<Real>>& ys = t_ys;
  const std::vector<Tap<Real>>& xs = t_xs;
  const std::vector<Stretch>& stretches = t_stretches;
  const std::vector<Real>& weights = t_weights;
  Taps<Real>(dst.GetRows(), src.GetRows(), t_ys);
  const bool sameColumns = Taps<Real>(dst.GetColumns(), src.GetColumns(), t_xs);
  if (!sameColumns) Stretches(t_xs, t_stretches, t_weights);
  const size_t columns = xs.size();
  const int planes = src.GetPlanes(), rows = static_cast<int>(ys.size());
  // Rows [first, last) of every plane; the extremes of what they wrote.
  auto part = [&](int first, int last, Extremes& found) {
    for (int p = 0; p < planes; ++p) {
      BYTE* const* in = src.GetRowData(p);
      BYTE* const* out = dst.GetRowData(p);
      for (size_t y = static_cast<size_t>(first); y < static_cast<size_t>(last); ++y) {
        const T* r0 = reinterpret_cast<const T*>(in[ys[y].lo]);
        const T* r1 = reinterpret_cast<const T*>(in[ys[y].hi]);
        T* o = reinterpret_cast<T*>(out[y]);
        const Real wy = ys[y].w;
        if (sameColumns) {
          const size_t values = columns * static_cast<size_t>(samples);
          if (wy == Real(0)) {
            // Whole values round to themselves.
            std::memcpy(o, r0, values * sizeof(T));
          } else if (extremes) {
            T lo = std::numeric_limits<T>::max(), hi = std::numeric_limits<T>::lowest();
            Blend<T, Real, false>(r0, r1, &wy, o, values, &lo, &hi);
            found.Take(lo);
            found.Take(hi);
            continue;
          } else {
            Blend<T, Real, false>(r0, r1, &wy, o, values);
          }
        } else if (wy == Real(0) && samples == 1) {
          // Along each stretch the taps are a fixed shift of the output column,
          // so the stretch blends two neighbouring runs of the row.
          for (const Stretch& s : stretches) {
            if (s.pair) {
              const T* in0 = r0 + s.shift + s.begin;
              Blend<T, Real, true>(in0, in0 + 1, weights.data() + s.begin, o + s.begin,
                                   static_cast<size_t>(s.end - s.begin));
            } else {
              for (int x = s.begin; x < s.end; ++x) {
                const Real lo = r0[xs[x].lo];
                o[x] = Round<T>(lo + xs[x].w * (static_cast<Real>(r0[xs[x].hi]) - lo));
              }
            }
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
  };
  Extremes found;
  if (!runner || rows < 2) {
    part(0, rows, found);
  } else {
    std::mutex merge;
    auto job = [&](int first, int last) {
      Extremes mine;
      part(first, last, mine);
      if (mine.lo > mine.hi) return;  // an empty part found nothing
      std::lock_guard<std::mutex> lock(merge);
      found.Take(mine.lo);
      found.Take(mine.hi);
    };
    using Job = decltype(job);
    runner->run(
        runner->context, rows, [](void* j, int first, int last) { (*static_cast<Job*>(j))(first, last); }, &job);
  }
  if (extremes) *extremes = found;
}

template <class Real>
bool Dispatch(const CZekIPData& src, CZekIPData& dst, Extremes* extremes, const RowRunner* runner = nullptr) {
  if (!src.IsValid() || !dst.IsValid() || src.GetImageType() != dst.GetImageType() || src.GetPlanes() != dst.GetPlanes())
    return false;
  const int samples = src.HasBitPlanes() ? 1 : src.GetSamplesPerPixel();
  switch (src.GetImageType()) {
    case SignedByteMonochrome:
    case SignedByteColorRGB:
    case SignedByteColorBGR: Run<std::int8_t, Real>(src, dst, samples, extremes, runner); return true;
    case UnsignedByteMonochrome:
    case UnsignedByteColorRGB:
    case UnsignedByteColorBGR: Run<std::uint8_t, Real>(src, dst, samples, extremes, runner); return true;
    case SignedWordMonochrome: Run<std::int16_t, Real>(src, dst, samples, extremes, runner); return true;
    case UnsignedWordMonochrome: Run<std::uint16_t, Real>(src, dst, samples, extremes, runner); return true;
    default: return false;
  }
}

}  // namespace

namespace testing {
bool UseWideResample(bool use) {
  g_bWideAllowed.store(use);
#if defined(VESKETH_AVX2_ROAD)
  return use && HasAvx512();
#else
  return false;
#endif
}
}  // namespace testing

bool Resample(const CZekIPData& src, CZekIPData& dst) { return Dispatch<double>(src, dst, nullptr); }

bool ResampleSingle(const CZekIPData& src, CZekIPData& dst, double& dMin, double& dMax, const RowRunner* runner) {
  Extremes found;
  if (!Dispatch<float>(src, dst, &found, runner)) return false;
  dMin = found.lo;
  dMax = found.hi;
  return true;
}

}  // namespace zek::vesketh
