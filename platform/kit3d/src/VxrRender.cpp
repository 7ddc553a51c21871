// The reslicing renderers. Per canvas row the volume position is affine in x,
// p(x) = p0 + x d, evaluated directly (summed steps drift). Each row is clipped
// to the volume analytically, so the sampling loops test no bounds; the slice
// interval is walked monotonically along the row because z is affine too.
#include <Kit3D/VxrImage.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// The vector road (AVX2, chosen at run time) where the compiler can build it
// beside the plain code.
#if defined(__x86_64__) && defined(__GNUC__)
#define KIT3D_VECTOR_ROAD 1
#include <immintrin.h>
#endif

namespace {
// Test seam: thread starts left before the next one fails; -1: no limit.
std::atomic<int> g_nThreadStartsLeft{-1};
// Test seam: false keeps the draws on the plain road.
std::atomic<bool> g_bVectorAllowed{true};
// Test seam: false keeps the vector road to its eight-sample blocks.
std::atomic<bool> g_bWideAllowed{true};

bool ProcessorHasVectorRoad() {
#if defined(KIT3D_VECTOR_ROAD)
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
#else
  return false;
#endif
}

// Sixteen-sample blocks (AVX-512F and BW) for the linear vector road.
bool ProcessorHasWideRoad() {
#if defined(KIT3D_VECTOR_ROAD)
  static const bool has =
      __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  return has;
#else
  return false;
#endif
}

// ---- worker pool ----

class RowPool {
 public:
  static RowPool& Instance() {
    static RowPool* pool = new RowPool();  // never destroyed: draws may run during exit
    return *pool;
  }

  void SetThreads(int count) {
    std::lock_guard<std::mutex> run(m_RunMutex);
    Stop();
    m_nWanted = count;
  }
  int Threads() {
    std::lock_guard<std::mutex> run(m_RunMutex);
    return Wanted();
  }
  // The workers start afresh at the next run.
  void Restart() {
    std::lock_guard<std::mutex> run(m_RunMutex);
    Stop();
  }

  // Calls fn(first, last) over [0, rows) in chunks (of minChunk rows or more
  // while every thread still gets one), on the workers and the calling thread;
  // returns when every row is done.
  template <class Fn>
  void Run(int rows, int minChunk, const Fn& fn) {
    std::lock_guard<std::mutex> run(m_RunMutex);
    const int threads = Wanted();
    if (threads <= 1 || rows < 2) {
      fn(0, rows);
      return;
    }
    Start(threads - 1);
    if (m_Workers.empty()) {
      fn(0, rows);
      return;
    }
    m_nChunk = std::max({1, std::min(minChunk, rows / threads), rows / (threads * 8)});
    m_nRows = rows;
    m_Next.store(0);
    m_pJob = &fn;
    m_Call = [](const void* job, int a, int b) { (*static_cast<const Fn*>(job))(a, b); };
    {
      std::lock_guard<std::mutex> lock(m_Mutex);
      m_nBusy = static_cast<int>(m_Workers.size());
      ++m_nGeneration;
    }
    m_Wake.notify_all();
    Work();
    std::unique_lock<std::mutex> lock(m_Mutex);
    m_Done.wait(lock, [&] { return m_nBusy == 0; });
  }

 private:
  int Wanted() const {
    if (m_nWanted > 0) return m_nWanted;
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : static_cast<int>(std::min(n, 256u));
  }
  void Work() {
    for (;;) {
      const int first = m_Next.fetch_add(m_nChunk);
      if (first >= m_nRows) return;
      m_Call(m_pJob, first, std::min(m_nRows, first + m_nChunk));
    }
  }
  // Starts the workers a run of `threads` wants. A thread that cannot start
  // (no memory, a process limit) leaves the run to those that did and to the
  // calling thread: slower, the same image. The count is not retried before
  // the thread count changes.
  void Start(int workers) {
    if (m_nStartedFor == workers) return;
    Stop();
    m_bStop = false;
    m_nStartedFor = workers;
    // A new worker waits for the next run, not one that has already been posted.
    std::uint64_t current;
    {
      std::lock_guard<std::mutex> lock(m_Mutex);
      current = m_nGeneration;
    }
    for (int i = 0; i < workers; ++i) {
      try {
        if (const int left = g_nThreadStartsLeft.load(std::memory_order_relaxed); left >= 0) {
          if (left == 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
          g_nThreadStartsLeft.store(left - 1, std::memory_order_relaxed);
        }
        m_Workers.emplace_back([this, current] {
          std::uint64_t seen = current;
          for (;;) {
            {
              std::unique_lock<std::mutex> lock(m_Mutex);
              m_Wake.wait(lock, [&] { return m_bStop || m_nGeneration != seen; });
              if (m_bStop) return;
              seen = m_nGeneration;
            }
            Work();
            std::lock_guard<std::mutex> lock(m_Mutex);
            if (--m_nBusy == 0) m_Done.notify_all();
          }
        });
      } catch (const std::exception&) {
        break;
      }
    }
  }
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(m_Mutex);
      m_bStop = true;
    }
    m_Wake.notify_all();
    for (std::thread& t : m_Workers) t.join();
    m_Workers.clear();
    m_nStartedFor = -1;
  }

  std::mutex m_RunMutex;  // one draw at a time uses the pool
  std::mutex m_Mutex;
  std::condition_variable m_Wake, m_Done;
  std::vector<std::thread> m_Workers;
  std::uint64_t m_nGeneration = 0;
  int m_nBusy = 0;
  bool m_bStop = false;
  int m_nWanted = 0;
  int m_nStartedFor = -1;  // the worker count the workers were started for
  int m_nRows = 0, m_nChunk = 1;
  std::atomic<int> m_Next{0};
  const void* m_pJob = nullptr;
  void (*m_Call)(const void*, int, int) = nullptr;
};

// ---- sampling ----

struct SliceView {
  const std::uint8_t* base;
  std::ptrdiff_t stride;
};

struct DrawContext {
  std::vector<SliceView> slices;
  std::vector<float> z;       // slice positions, ascending
  std::vector<float> invGap;  // 1 / (z[j+1] - z[j]); 0 where that is not finite
  int columns, rows, count;
  // One canvas and its plane: p(x, y) = p0 + x dx + y dy.
  struct Layer {
    double p0[3], dx[3], dy[3];
    std::uint8_t* canvas;
    std::ptrdiff_t canvasStride;
  };
  Layer layers[kVxrMaxLayers];
  int layerCount = 0;
  int canvasWidth, canvasHeight;
  bool background;
  std::int32_t backgroundValue;
  // The vector road's view of the slices: byte offsets from base (the first
  // slice), one row stride for all; used only when vector is set (every tap's
  // offset fits).
  bool vector = false;
  const std::uint8_t* base = nullptr;
  std::vector<std::int32_t> offset32;
  std::int32_t stride32 = 0;
  // Set when (z - z[0]) zScale, truncated, is within one of every slice's
  // index: the vector road starts its slice walk there (only the number of
  // steps depends on it, not the interval it finds).
  bool evenZ = false;
  float zScale = 0.0f;
  // Set when the tables above are arithmetic: z[i] = z[0] + i zStep and
  // invGap[i] = invStep (i < count - 1) in float as the vector road computes
  // them, and offset32[i] = i sliceStep32. The vector road then computes
  // them instead of reading them (the same numbers).
  bool uniform = false;
  float zStep = 0.0f, invStep = 0.0f;
  std::int32_t sliceStep32 = 0;
  // The linear vector road may draw sixteen samples a block (AVX-512F, BW) on
  // an arithmetic stack with an even grid (uniform and evenZ).
  bool wide = false;
  // Set when the slices lie one apart at whole z (uniform, evenZ, zStep 1,
  // z[0] whole and every z within float's whole numbers): z[i] = z[0] + i
  // exactly, and the slice interval of z is floor(z) - z[0], clamped.
  bool integralZ = false;
};

inline void CatmullRom(float t, float w[4]) {
  const float t2 = t * t, t3 = t2 * t;
  w[0] = -0.5f * t3 + t2 - 0.5f * t;
  w[1] = 1.5f * t3 - 2.5f * t2 + 1.0f;
  w[2] = -1.5f * t3 + 2.0f * t2 + 0.5f * t;
  w[3] = 0.5f * t3 - 0.5f * t2;
}

// Rounded half up and clamped to T before the cast, NaN to T's lowest value,
// so the cast is defined for every input.
template <class T>
inline T Store(float v) {
  constexpr float lo = static_cast<float>(std::numeric_limits<T>::lowest());
  constexpr float hi = static_cast<float>(std::numeric_limits<T>::max());
  float r = std::floor(v + 0.5f);
  r = r > lo ? r : lo;
  r = r < hi ? r : hi;
  return static_cast<T>(r);
}

// A prefetch's slice steps as an int: bounded, NaN as the bound below.
inline int PrefetchSteps(float steps) {
  steps = steps > -1e6f ? steps : -1e6f;
  return static_cast<int>(steps < 1e6f ? steps : 1e6f);
}

// Clips x in [first, last] to where lo <= a + x b <= hi (float evaluation as the
// sampler does it). Monotone in x, so checking the ends is enough.
inline void ClipAxis(float a, float b, float lo, float hi, int& first, int& last) {
  auto inside = [&](int x) {
    const float v = a + static_cast<float>(x) * b;
    return v >= lo && v <= hi;
  };
  if (b == 0.0f) {
    if (!(a >= lo && a <= hi)) last = first - 1;
    return;
  }
  double s = (static_cast<double>(lo) - a) / b, e = (static_cast<double>(hi) - a) / b;
  if (s > e) std::swap(s, e);
  // One sample of slack either way, then shrink by the exact test.
  if (s - 1.0 > first) first = s - 1.0 > last ? last + 1 : static_cast<int>(std::ceil(s)) - 1;
  if (e + 1.0 < last) last = e + 1.0 < first ? first - 1 : static_cast<int>(std::floor(e)) + 1;
  while (first <= last && !inside(first)) ++first;
  while (last >= first && !inside(last)) --last;
}

constexpr int kAhead = 8;

// Four floats, one per column of a 4 x 4 tap block, added and scaled lane by
// lane (so the vector and the plain form give the same bits).
#if defined(__SSE2__)
struct Quad {
  __m128 v;
  // Four contiguous voxels of type T.
  template <class T>
  static Quad Load(const std::uint8_t* row) {
    __m128i i;
    if constexpr (sizeof(T) == 2) {
      i = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row));
      i = std::is_signed_v<T> ? _mm_srai_epi32(_mm_unpacklo_epi16(i, i), 16)
                              : _mm_unpacklo_epi16(i, _mm_setzero_si128());
    } else {
      std::int32_t bits;
      std::memcpy(&bits, row, 4);
      i = _mm_cvtsi32_si128(bits);
      if constexpr (std::is_signed_v<T>) {
        i = _mm_unpacklo_epi8(i, i);
        i = _mm_srai_epi32(_mm_unpacklo_epi16(i, i), 24);
      } else {
        i = _mm_unpacklo_epi16(_mm_unpacklo_epi8(i, _mm_setzero_si128()), _mm_setzero_si128());
      }
    }
    return {_mm_cvtepi32_ps(i)};
  }
  static Quad Of(float a, float b, float c, float d) { return {_mm_set_ps(d, c, b, a)}; }
  static Quad Zero() { return {_mm_setzero_ps()}; }
  static Quad Splat(float w) { return {_mm_set1_ps(w)}; }
  Quad operator*(const Quad& o) const { return {_mm_mul_ps(v, o.v)}; }
  Quad operator+(const Quad& o) const { return {_mm_add_ps(v, o.v)}; }
  // (q0 w0 + q1 w1) + (q2 w2 + q3 w3)
  float Dot(const float w[4]) const {
    float lanes[4];
    _mm_storeu_ps(lanes, _mm_mul_ps(v, _mm_loadu_ps(w)));
    return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
  }
};
#else
struct Quad {
  float v[4];
  template <class T>
  static Quad Load(const std::uint8_t* row) {
    const T* p = reinterpret_cast<const T*>(row);
    return Of(p[0], p[1], p[2], p[3]);
  }
  static Quad Of(float a, float b, float c, float d) { return {{a, b, c, d}}; }
  static Quad Zero() { return {{0.0f, 0.0f, 0.0f, 0.0f}}; }
  static Quad Splat(float w) { return {{w, w, w, w}}; }
  Quad operator*(const Quad& o) const { return {{v[0] * o.v[0], v[1] * o.v[1], v[2] * o.v[2], v[3] * o.v[3]}}; }
  Quad operator+(const Quad& o) const { return {{v[0] + o.v[0], v[1] + o.v[1], v[2] + o.v[2], v[3] + o.v[3]}}; }
  float Dot(const float w[4]) const { return (v[0] * w[0] + v[1] * w[1]) + (v[2] * w[2] + v[3] * w[3]); }
};
#endif

// CatmullRom of three positions at once, lane by lane the same arithmetic.
inline void CatmullRom3(float a, float b, float c, float wa[4], float wb[4], float wc[4]) {
#if defined(__SSE2__)
  const __m128 t = _mm_set_ps(0.0f, c, b, a);
  const __m128 t2 = _mm_mul_ps(t, t), t3 = _mm_mul_ps(t2, t);
  auto k = [](float v) { return _mm_set1_ps(v); };
  __m128 w0 = _mm_sub_ps(_mm_add_ps(_mm_mul_ps(k(-0.5f), t3), t2), _mm_mul_ps(k(0.5f), t));
  __m128 w1 = _mm_add_ps(_mm_sub_ps(_mm_mul_ps(k(1.5f), t3), _mm_mul_ps(k(2.5f), t2)), k(1.0f));
  __m128 w2 = _mm_add_ps(_mm_add_ps(_mm_mul_ps(k(-1.5f), t3), _mm_mul_ps(k(2.0f), t2)), _mm_mul_ps(k(0.5f), t));
  __m128 w3 = _mm_sub_ps(_mm_mul_ps(k(0.5f), t3), _mm_mul_ps(k(0.5f), t2));
  _MM_TRANSPOSE4_PS(w0, w1, w2, w3);
  _mm_storeu_ps(wa, w0);
  _mm_storeu_ps(wb, w1);
  _mm_storeu_ps(wc, w2);
#else
  CatmullRom(a, wa);
  CatmullRom(b, wb);
  CatmullRom(c, wc);
#endif
}

// The slice interval holding z: the last j with z[j] <= z, clamped to the stack.
inline int SliceAt(const DrawContext& c, float z) {
  const int j = static_cast<int>(std::upper_bound(c.z.begin(), c.z.end(), z) - c.z.begin()) - 1;
  return std::clamp(j, 0, c.count - 1);
}

// 0 where the gap has no finite reciprocal: slices so far apart that the gap
// passes float's range leave the distance infinite too, and 0 x inf is NaN.
inline float SliceWeight(const DrawContext& c, int j, float z) {
  return j + 1 < c.count && c.invGap[j] != 0.0f ? (z - c.z[j]) * c.invGap[j] : 0.0f;
}

template <class T>
inline float Tap(const std::uint8_t* at) {
  return static_cast<float>(*reinterpret_cast<const T*>(at));
}

// Rows across the slices with the same clip and the same walk through the
// stack (they differ only in the fixed voxel), drawn a slice at a time for all
// of them: within a slice their voxels are a short stride apart, which the
// memory system streams, where one row alone takes one voxel per slice. Only
// the slice weights are not zero there (DrawAxisRow).
template <class T, bool Cubic>
void DrawAcrossSlices(const DrawContext& c, const float a[3], const float d[3], int first, int last, T* const* outs,
                      const int (*at)[2], int count) {
  // at[r]: the row's fixed voxel (column, row) in every slice.
  auto voxel = [&](int s, int r) {
    const SliceView& v = c.slices[s];
    return v.base + at[r][1] * v.stride + at[r][0] * static_cast<std::ptrdiff_t>(sizeof(T));
  };
  const int n = last - first + 1;
  int j = SliceAt(c, a[2] + static_cast<float>(first) * d[2]);
  // Each voxel of a lone row is a miss of its own: look further ahead.
  const int ahead = count == 1 ? 4 * kAhead : 2;
  for (int i = 0; i < n; ++i) {
    const int x = first + i;
    const float fz = a[2] + static_cast<float>(x) * d[2];
    while (j + 1 < c.count && fz >= c.z[j + 1]) ++j;
    while (j > 0 && fz < c.z[j]) --j;
    if (i + ahead < n) {
      const float pz = a[2] + static_cast<float>(x + ahead) * d[2];
      const int jj = std::clamp(j + PrefetchSteps((pz - c.z[j]) * c.invGap[j]), 0, c.count - 1);
      for (int r = 0; r < count; ++r) __builtin_prefetch(voxel(jj, r));
    }
    const float t = SliceWeight(c, j, fz);
    if (t == 0.0f) {
      for (int r = 0; r < count; ++r) outs[r][x] = *reinterpret_cast<const T*>(voxel(j, r));
      continue;
    }
    if constexpr (!Cubic) {
      for (int r = 0; r < count; ++r) {
        const float v0 = Tap<T>(voxel(j, r));
        outs[r][x] = Store<T>(v0 + t * (Tap<T>(voxel(j + 1, r)) - v0));
      }
    } else {
      float wz[4];
      CatmullRom(t, wz);
      for (int r = 0; r < count; ++r) {
        float v = 0.0f;
        for (int kz = 0; kz < 4; ++kz)
          if (wz[kz] != 0.0f) v += wz[kz] * Tap<T>(voxel(std::clamp(j - 1 + kz, 0, c.count - 1), r));
        outs[r][x] = Store<T>(v);
      }
    }
  }
}

// A canvas row along one volume axis, one whole voxel per pixel (the reformats
// onto the volume's own planes). Every weight but those of the fixed axes is
// zero there, and the fixed axes' weights are the same all along the row, so
// the linear and cubic rules reduce to a blend of a few source lines with
// constant weights, or to a copy. The arithmetic is the general sampler's with
// the zero terms left out, so the pixels are the same. False: not such a row.
template <class T, bool Cubic>
bool DrawAxisRow(const DrawContext& c, const float a[3], const float d[3], int first, int last, T* out) {
  int k = -1;
  for (int i = 0; i < 3; ++i) {
    if (d[i] == 0.0f) continue;
    if ((d[i] != 1.0f && d[i] != -1.0f) || k >= 0) return false;
    k = i;
  }
  // Whole-voxel steps only from a whole start (and exactly so in float).
  if (k < 0 || a[k] != std::floor(a[k]) || std::fabs(a[k]) > 4194304.0f) return false;
  const int dir = d[k] > 0.0f ? 1 : -1;
  const int start = static_cast<int>(a[k] + static_cast<float>(first) * d[k]);
  const int n = last - first + 1;
  out += first;
  if (k == 2) {
    // Across the slices: one source voxel per slice, the in-plane position fixed.
    const float fx = a[0], fy = a[1];
    const int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
    if (fx - ix != 0.0f || fy - iy != 0.0f) return false;
    T* row = out - first;  // indexed by canvas column
    const int at[1][2] = {{ix, iy}};
    DrawAcrossSlices<T, Cubic>(c, a, d, first, last, &row, at, 1);
    return true;
  }
  // In the plane: the slice pair and the fixed in-plane axis are the same for
  // the whole row; only the position along the moving axis changes.
  const float fz = a[2];
  const int j = SliceAt(c, fz);
  const float t = SliceWeight(c, j, fz);
  const float ff = k == 0 ? a[1] : a[0];  // the fixed in-plane coordinate
  const int fi = static_cast<int>(ff), fixedCount = k == 0 ? c.rows : c.columns;
  const float frac = ff - fi;
  constexpr std::ptrdiff_t size = sizeof(T);
  // Byte offset of fixed index f and of moving index m within slice s.
  auto line = [&](int s, int f) {
    const SliceView& v = c.slices[s];
    return v.base + (k == 0 ? f * v.stride : f * size);
  };
  auto step = [&](int s) { return k == 0 ? size : c.slices[s].stride; };
  if (frac == 0.0f && t == 0.0f) {
    const std::uint8_t* src = line(j, fi) + start * step(j);
    const std::ptrdiff_t st = dir * step(j);
    if (st == size) {
      std::memcpy(out, src, static_cast<std::size_t>(n) * sizeof(T));
    } else {
      for (int i = 0; i < n; ++i, src += st) out[i] = *reinterpret_cast<const T*>(src);
    }
    return true;
  }
  // Source lines (one per tap of the fixed axis and slice) and their steps.
  const std::uint8_t* src[16];
  std::ptrdiff_t st[16];
  if constexpr (!Cubic) {
    // v0 = lo + frac (hi - lo) per slice, then v0 + t (v1 - v0): kept in that
    // form below rather than as four weights, so the rounding is the sampler's.
    const int fi1 = std::min(fi + 1, fixedCount - 1);
    const int slices = t == 0.0f ? 1 : 2;
    for (int s = 0; s < slices; ++s) {
      src[2 * s] = line(j + s, fi) + start * step(j + s);
      src[2 * s + 1] = line(j + s, fi1) + start * step(j + s);
      st[2 * s] = st[2 * s + 1] = dir * step(j + s);
    }
    for (int i = 0; i < n; ++i) {
      auto plane = [&](int s) {
        const float lo = Tap<T>(src[2 * s] + i * st[2 * s]);
        const float hi = Tap<T>(src[2 * s + 1] + i * st[2 * s + 1]);
        return lo + frac * (hi - lo);
      };
      const float v0 = plane(0);
      out[i] = Store<T>(slices == 1 ? v0 : v0 + t * (plane(1) - v0));
    }
    return true;
  } else {
    // The general rule sums the rows of a slice with wy, those with wz, and
    // dots the result with wx. Moving along x, wx picks column 1 alone: per
    // slice the fixed rows with wy, then the slices with wz. Moving along y,
    // wy picks row 1: per column the slices with wz, then the dot with wx.
    float wf[4], wz[4];
    CatmullRom(frac, wf);
    CatmullRom(t, wz);
    float w[16], wzs[4];
    int taps = 0, slices = 0;
    for (int kz = 0; kz < 4; ++kz) {
      if (wz[kz] == 0.0f) continue;
      const int s = std::clamp(j - 1 + kz, 0, c.count - 1);
      wzs[slices++] = wz[kz];
      for (int kf = 0; kf < 4; ++kf) {
        const int f = std::clamp(fi - 1 + kf, 0, fixedCount - 1);
        src[taps] = line(s, f) + start * step(s);
        st[taps] = dir * step(s);
        w[taps++] = wf[kf];
      }
    }
    for (int i = 0; i < n; ++i) {
      float v = 0.0f;
      if (k == 0) {
        for (int s = 0; s < slices; ++s) {
          const int m = 4 * s;
          auto tap = [&](int f) { return Tap<T>(src[m + f] + i * st[m + f]); };
          const float plane = tap(0) * w[m] + tap(1) * w[m + 1] + tap(2) * w[m + 2] + tap(3) * w[m + 3];
          v = v + plane * wzs[s];
        }
      } else {
        float sum[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        for (int s = 0; s < slices; ++s)
          for (int kf = 0; kf < 4; ++kf) sum[kf] += wzs[s] * Tap<T>(src[4 * s + kf] + i * st[4 * s + kf]);
        v = (sum[0] * wf[0] + sum[1] * wf[1]) + (sum[2] * wf[2] + sum[3] * wf[3]);
      }
      out[i] = Store<T>(v);
    }
    return true;
  }
}

// One sample of a general row: p(x) = a + x d, j the slice interval of the
// previous sample (walked from there), last the row's last sample inside.
template <class T, bool Cubic>
inline void DrawSample(const DrawContext& c, const float a[3], const float d[3], int x, int last, int& j, T* out) {
  const float fx = a[0] + static_cast<float>(x) * d[0];
  const float fy = a[1] + static_cast<float>(x) * d[1];
  const float fz = a[2] + static_cast<float>(x) * d[2];
  while (j + 1 < c.count && fz >= c.z[j + 1]) ++j;
  while (j > 0 && fz < c.z[j]) --j;
  const float t = SliceWeight(c, j, fz);
  const int ix = static_cast<int>(fx), iy = static_cast<int>(fy);  // both >= 0
  // Reslicing is bound by memory latency: ask for the rows a few samples
  // ahead (the slice index moves slowly, the current one is close enough).
  // The cubic taps spread over more pages: start their walks earlier.
  // (Every other sample is enough for them: a row of taps spans 64 bytes.)
  constexpr int ahead = Cubic ? 2 * kAhead : kAhead;
  if (x + ahead <= last && (!Cubic || (x & 1) == 0)) {
    const float px = a[0] + static_cast<float>(x + ahead) * d[0];
    const float py = a[1] + static_cast<float>(x + ahead) * d[1];
    const float pz = a[2] + static_cast<float>(x + ahead) * d[2];
    // The slice index there, as if the spacing stayed that of the current gap.
    const int jj = std::clamp(j + PrefetchSteps((pz - c.z[j]) * c.invGap[j]), 0, c.count - 1);
    if constexpr (!Cubic) {
      const SliceView& v = c.slices[jj];
      const std::uint8_t* row = v.base + static_cast<int>(py) * v.stride + static_cast<int>(px) * sizeof(T);
      __builtin_prefetch(row);
      __builtin_prefetch(row + v.stride);
      if (jj + 1 < c.count) {
        const SliceView& w = c.slices[jj + 1];
        const std::uint8_t* next = w.base + static_cast<int>(py) * w.stride + static_cast<int>(px) * sizeof(T);
        __builtin_prefetch(next);
        __builtin_prefetch(next + w.stride);
      }
    } else {
      // All sixteen rows of four taps: the path crosses rows and slices
      // both, so any of them may be new there.
      const int column = std::max(0, static_cast<int>(px) - 1) * static_cast<int>(sizeof(T));
      const int row = std::clamp(static_cast<int>(py) - 1, 0, std::max(0, c.rows - 4));
      const int rows = std::min(4, c.rows);
      for (int s = jj - 1; s <= jj + 2; ++s) {
        const SliceView& v = c.slices[std::clamp(s, 0, c.count - 1)];
        const std::uint8_t* at = v.base + row * v.stride + column;
        for (int r = 0; r < rows; ++r, at += v.stride) __builtin_prefetch(at);
      }
    }
  }
  const float ax = fx - ix, ay = fy - iy;
  if (ax == 0.0f && ay == 0.0f && t == 0.0f) {
    // On the grid (permuting reformats): every weight but one is zero.
    const SliceView& v = c.slices[j];
    out[x] = reinterpret_cast<const T*>(v.base + iy * v.stride)[ix];
    return;
  }
  if constexpr (!Cubic) {
    const int ix1 = std::min(ix + 1, c.columns - 1), iy1 = std::min(iy + 1, c.rows - 1);
    auto plane = [&](int s) {
      const SliceView& v = c.slices[s];
      const T* r0 = reinterpret_cast<const T*>(v.base + iy * v.stride);
      const T* r1 = reinterpret_cast<const T*>(v.base + iy1 * v.stride);
      const float top = r0[ix] + ax * (static_cast<float>(r0[ix1]) - r0[ix]);
      const float bottom = r1[ix] + ax * (static_cast<float>(r1[ix1]) - r1[ix]);
      return top + ay * (bottom - top);
    };
    const float v0 = plane(j);
    const float v = t == 0.0f ? v0 : v0 + t * (plane(j + 1) - v0);
    out[x] = Store<T>(v);
  } else {
    float wx[4], wy[4], wz[4];
    CatmullRom3(ax, ay, t, wx, wy, wz);
    int zs[4];
    if (j >= 1 && j + 2 < c.count) {
      for (int k = 0; k < 4; ++k) zs[k] = j - 1 + k;
    } else {
      for (int k = 0; k < 4; ++k) zs[k] = std::clamp(j - 1 + k, 0, c.count - 1);
    }
    // Per slice the four rows of four taps are summed with the y weights into
    // one row of four, those with the z weights, and that takes the x weights.
    Quad sum = Quad::Zero();
    const Quad y[4] = {Quad::Splat(wy[0]), Quad::Splat(wy[1]), Quad::Splat(wy[2]), Quad::Splat(wy[3])};
    if (ix >= 1 && iy >= 1 && ix + 2 < c.columns && iy + 2 < c.rows) {
      // Inside: the 4 x 4 taps are contiguous rows.
      for (int kz = 0; kz < 4; ++kz) {
        if (wz[kz] == 0.0f) continue;
        const SliceView& sv = c.slices[zs[kz]];
        const std::uint8_t* r = sv.base + (iy - 1) * sv.stride + (ix - 1) * static_cast<int>(sizeof(T));
        const Quad plane = Quad::Load<T>(r) * y[0] + Quad::Load<T>(r + sv.stride) * y[1] +
                           Quad::Load<T>(r + 2 * sv.stride) * y[2] + Quad::Load<T>(r + 3 * sv.stride) * y[3];
        sum = sum + plane * Quad::Splat(wz[kz]);
      }
    } else {
      // At the border the edge taps repeat.
      int xs[4], ys[4];
      for (int k = 0; k < 4; ++k) {
        xs[k] = std::clamp(ix - 1 + k, 0, c.columns - 1);
        ys[k] = std::clamp(iy - 1 + k, 0, c.rows - 1);
      }
      for (int kz = 0; kz < 4; ++kz) {
        if (wz[kz] == 0.0f) continue;
        const SliceView& sv = c.slices[zs[kz]];
        auto row = [&](int ky) {
          const T* r = reinterpret_cast<const T*>(sv.base + ys[ky] * sv.stride);
          return Quad::Of(r[xs[0]], r[xs[1]], r[xs[2]], r[xs[3]]);
        };
        const Quad plane = row(0) * y[0] + row(1) * y[1] + row(2) * y[2] + row(3) * y[3];
        sum = sum + plane * Quad::Splat(wz[kz]);
      }
    }
    const float v = sum.Dot(wx);
    out[x] = Store<T>(v);
  }
}

// ---- the vector road ----
//
// Eight samples of a general row at once with AVX2 (no FMA: every product
// and sum is rounded as the plain road rounds it), chosen at run time; the
// plain road above stays for other processors and for what the vector road
// leaves out (the volume's border, stacks it cannot address).
// The vector road computes the same terms in the same order as DrawSample;
// where DrawSample leaves a term out because its weight is zero, the vector
// road adds that term times zero, which changes no value (the taps are small
// integers, never infinite), so both draw the same pixels.
#if defined(KIT3D_VECTOR_ROAD)

#define KIT3D_AVX2 __attribute__((target("avx2")))

// The prefetch DrawSample makes for a trilinear sample, for sample x + ahead
// from j, the slice interval near x (the vector road's, which looks further).
__attribute__((always_inline)) inline void PrefetchLinear(const DrawContext& c, const float a[3], const float d[3],
                                                          int x, int ahead, int last, int j, std::ptrdiff_t size) {
  if (x + ahead > last) return;
  const float px = a[0] + static_cast<float>(x + ahead) * d[0];
  const float py = a[1] + static_cast<float>(x + ahead) * d[1];
  const float pz = a[2] + static_cast<float>(x + ahead) * d[2];
  const int jj = std::clamp(j + PrefetchSteps((pz - c.z[j]) * c.invGap[j]), 0, c.count - 1);
  const SliceView& v = c.slices[jj];
  const std::uint8_t* row = v.base + static_cast<int>(py) * v.stride + static_cast<int>(px) * size;
  __builtin_prefetch(row);
  __builtin_prefetch(row + v.stride);
  if (jj + 1 < c.count) {
    const SliceView& w = c.slices[jj + 1];
    const std::uint8_t* next = w.base + static_cast<int>(py) * w.stride + static_cast<int>(px) * size;
    __builtin_prefetch(next);
    __builtin_prefetch(next + w.stride);
  }
}

// The prefetch DrawSample makes for a tricubic sample (all sixteen rows of
// four taps), for sample x + ahead from j.
__attribute__((always_inline)) inline void PrefetchCubic(const DrawContext& c, const float a[3], const float d[3],
                                                         int x, int ahead, int last, int j, int size) {
  if (x + ahead > last) return;
  const float px = a[0] + static_cast<float>(x + ahead) * d[0];
  const float py = a[1] + static_cast<float>(x + ahead) * d[1];
  const float pz = a[2] + static_cast<float>(x + ahead) * d[2];
  const int jj = std::clamp(j + PrefetchSteps((pz - c.z[j]) * c.invGap[j]), 0, c.count - 1);
  const int column = std::max(0, static_cast<int>(px) - 1) * size;
  const int row = std::clamp(static_cast<int>(py) - 1, 0, std::max(0, c.rows - 4));
  const int rows = std::min(4, c.rows);
  for (int s = jj - 1; s <= jj + 2; ++s) {
    const SliceView& v = c.slices[std::clamp(s, 0, c.count - 1)];
    const std::uint8_t* at = v.base + row * v.stride + column;
    for (int r = 0; r < rows; ++r, at += v.stride) __builtin_prefetch(at);
  }
}

// Truncated to int and clamped to [0, top] (NaN and values past int's range
// convert to INT_MIN: 0).
KIT3D_AVX2 inline __m128i ClampedIndex(__m128 v, int top) {
  return _mm_min_epi32(_mm_max_epi32(_mm_cvttps_epi32(v), _mm_setzero_si128()), _mm_set1_epi32(top));
}

// The byte offsets of the taps of an arithmetic stack's samples at xs (four
// canvas positions along the row a + x d): `here` on the sample's slice,
// `next` on the one after (the last slice again at the end), column and row
// clamped into the volume.
__attribute__((always_inline)) KIT3D_AVX2 inline void ArithmeticOffsets(const DrawContext& c, const float a[3],
                                                                        const float d[3], __m128 xs, int size,
                                                                        __m128i* here, __m128i* next) {
  auto at = [&](int k) { return _mm_add_ps(_mm_set1_ps(a[k]), _mm_mul_ps(xs, _mm_set1_ps(d[k]))); };
  const __m128i ix = ClampedIndex(at(0), c.columns - 1), iy = ClampedIndex(at(1), c.rows - 1);
  const __m128 e = _mm_mul_ps(_mm_sub_ps(at(2), _mm_set1_ps(c.z.front())), _mm_set1_ps(c.zScale));
  const __m128i jj = ClampedIndex(e, c.count - 1);
  const __m128i jn = _mm_min_epi32(_mm_add_epi32(jj, _mm_set1_epi32(1)), _mm_set1_epi32(c.count - 1));
  const __m128i in =
      _mm_add_epi32(_mm_mullo_epi32(iy, _mm_set1_epi32(c.stride32)), _mm_mullo_epi32(ix, _mm_set1_epi32(size)));
  const __m128i step = _mm_set1_epi32(c.sliceStep32);
  *here = _mm_add_epi32(_mm_mullo_epi32(jj, step), in);
  *next = _mm_add_epi32(_mm_mullo_epi32(jn, step), in);
}

// PrefetchLinear for samples x + ahead and x + ahead + 4 of an arithmetic
// stack (DrawContext::uniform, evenZ), both at once: the slice from the even
// grid's estimate (within one of the sample's), the offsets computed.
// (Always inlined: GCC drops a call whose only effects are prefetches.)
__attribute__((always_inline)) KIT3D_AVX2 inline void PrefetchLinearArithmetic(const DrawContext& c,
                                                                               const float a[3], const float d[3],
                                                                               int x, int ahead, int last, int size) {
  if (x + ahead > last) return;
  // Sample x + ahead is inside the volume (at or before last): its column and
  // row are; the one four on may be past last, so its indices are clamped.
  __m128i here, next;
  ArithmeticOffsets(c, a, d, _mm_cvtepi32_ps(_mm_setr_epi32(x + ahead, x + ahead + 4, 0, 0)), size, &here, &next);
  const std::ptrdiff_t stride = c.stride32;
  const std::uint8_t* p[4] = {c.base + _mm_cvtsi128_si32(here), c.base + _mm_extract_epi32(here, 1),
                              c.base + _mm_cvtsi128_si32(next), c.base + _mm_extract_epi32(next, 1)};
  __builtin_prefetch(p[0]);
  __builtin_prefetch(p[0] + stride);
  __builtin_prefetch(p[1]);
  __builtin_prefetch(p[1] + stride);
  __builtin_prefetch(p[2]);
  __builtin_prefetch(p[2] + stride);
  __builtin_prefetch(p[3]);
  __builtin_prefetch(p[3] + stride);
}

// PrefetchLinearArithmetic for samples x + ahead, + 4, + 8 and + 12 in one
// go: the two calls a block of sixteen makes, with one set of arithmetic.
// Where only the first pair is at or before last, the second pair's clamped
// positions lie in the volume still: a prefetch there reads nothing amiss.
__attribute__((always_inline)) KIT3D_AVX2 inline void PrefetchLinearArithmetic4(const DrawContext& c,
                                                                                const float a[3], const float d[3],
                                                                                int x, int ahead, int last, int size) {
  if (x + ahead > last) return;
  __m128i here, next;
  ArithmeticOffsets(c, a, d, _mm_cvtepi32_ps(_mm_add_epi32(_mm_set1_epi32(x + ahead), _mm_setr_epi32(0, 4, 8, 12))),
                    size, &here, &next);
  alignas(16) std::int32_t offsets[2][4];
  _mm_store_si128(reinterpret_cast<__m128i*>(offsets[0]), here);
  _mm_store_si128(reinterpret_cast<__m128i*>(offsets[1]), next);
  const std::ptrdiff_t stride = c.stride32;
  for (int s = 0; s < 2; ++s)
    for (int k = 0; k < 4; ++k) {
      const std::uint8_t* p = c.base + offsets[s][k];
      __builtin_prefetch(p);
      __builtin_prefetch(p + stride);
    }
}

// Tap k (in units of T) of the dword that was read at the tap's address.
template <class T, int k>
KIT3D_AVX2 inline __m256 TapOf(__m256i dword) {
  static_assert(k * sizeof(T) < 4);
  __m256i v;
  if constexpr (std::is_signed_v<T>) {
    constexpr int bits = 8 * static_cast<int>(sizeof(T));
    v = _mm256_srai_epi32(_mm256_slli_epi32(dword, 32 - bits * (k + 1)), 32 - bits);
  } else {
    v = _mm256_and_si256(_mm256_srli_epi32(dword, 8 * static_cast<int>(sizeof(T)) * k),
                         _mm256_set1_epi32((1 << (8 * sizeof(T))) - 1));
  }
  return _mm256_cvtepi32_ps(v);
}

// The slice offsets of slice indices s, clamped to the stack.
KIT3D_AVX2 inline __m256i SliceOffsets(const DrawContext& c, __m256i s) {
  s = _mm256_min_epi32(_mm256_max_epi32(s, _mm256_setzero_si256()), _mm256_set1_epi32(c.count - 1));
  if (c.uniform) return _mm256_mullo_epi32(s, _mm256_set1_epi32(c.sliceStep32));
  return _mm256_i32gather_epi32(c.offset32.data(), s, 4);
}

// The dwords at base + offsets.
KIT3D_AVX2 inline __m256i Gather(const std::uint8_t* base, __m256i offsets) {
  return _mm256_i32gather_epi32(reinterpret_cast<const int*>(base), offsets, 1);
}

// CatmullRom lane by lane.
KIT3D_AVX2 inline void CatmullRom8(__m256 t, __m256 w[4]) {
  const __m256 t2 = _mm256_mul_ps(t, t), t3 = _mm256_mul_ps(t2, t);
  const __m256 half = _mm256_set1_ps(0.5f), minusHalf = _mm256_set1_ps(-0.5f);
  w[0] = _mm256_sub_ps(_mm256_add_ps(_mm256_mul_ps(minusHalf, t3), t2), _mm256_mul_ps(half, t));
  const __m256 a1 = _mm256_sub_ps(_mm256_mul_ps(_mm256_set1_ps(1.5f), t3), _mm256_mul_ps(_mm256_set1_ps(2.5f), t2));
  w[1] = _mm256_add_ps(a1, _mm256_set1_ps(1.0f));
  const __m256 a2 = _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(-1.5f), t3), _mm256_mul_ps(_mm256_set1_ps(2.0f), t2));
  w[2] = _mm256_add_ps(a2, _mm256_mul_ps(half, t));
  w[3] = _mm256_sub_ps(_mm256_mul_ps(half, t3), _mm256_mul_ps(half, t2));
}

// Store<T> of eight values into out[0..7].
template <class T>
KIT3D_AVX2 inline void Store8(__m256 v, T* out) {
  constexpr float lo = static_cast<float>(std::numeric_limits<T>::lowest());
  constexpr float hi = static_cast<float>(std::numeric_limits<T>::max());
  __m256 r = _mm256_floor_ps(_mm256_add_ps(v, _mm256_set1_ps(0.5f)));
  r = _mm256_min_ps(_mm256_max_ps(r, _mm256_set1_ps(lo)), _mm256_set1_ps(hi));
  const __m256i i = _mm256_cvttps_epi32(r);
  const __m128i a = _mm256_castsi256_si128(i), b = _mm256_extracti128_si256(i, 1);
  // The values are in T's range already: the packs do not saturate.
  if constexpr (sizeof(T) == 2) {
    const __m128i p = std::is_signed_v<T> ? _mm_packs_epi32(a, b) : _mm_packus_epi32(a, b);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), p);
  } else {
    const __m128i w = _mm_packs_epi32(a, b);
    const __m128i p = std::is_signed_v<T> ? _mm_packs_epi16(w, w) : _mm_packus_epi16(w, w);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), p);
  }
}

// z[j] of slice indices j within the stack.
KIT3D_AVX2 inline __m256 SliceZ(const DrawContext& c, __m256i j) {
  if (c.uniform)
    return _mm256_add_ps(_mm256_set1_ps(c.z.front()), _mm256_mul_ps(_mm256_cvtepi32_ps(j), _mm256_set1_ps(c.zStep)));
  return _mm256_i32gather_ps(c.z.data(), j, 4);
}

// Whether z, invGap and offset32 are what SliceZ, DrawEight and SliceOffsets
// compute for an arithmetic stack (checked with the same vector arithmetic,
// slice by slice; the offsets in 64 bits); sets the steps they compute from.
KIT3D_AVX2 bool ArithmeticTables(DrawContext& c) {
  if (c.count < 2 || c.invGap[0] == 0.0f) return false;
  c.zStep = c.z[1] - c.z[0];
  c.invStep = c.invGap[0];
  c.sliceStep32 = c.offset32[1];
  c.uniform = true;
  for (int i = 0; i < c.count; i += 8) {
    alignas(32) float z[8];
    const __m256i j = _mm256_add_epi32(_mm256_set1_epi32(i), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    _mm256_store_ps(z, SliceZ(c, j));
    for (int k = i; k < std::min(c.count, i + 8); ++k) {
      const auto at = static_cast<std::size_t>(k);
      if (z[k - i] != c.z[at] || (k + 1 < c.count && c.invGap[at] != c.invStep) ||
          static_cast<std::int64_t>(c.offset32[at]) != static_cast<std::int64_t>(k) * c.sliceStep32) {
        c.uniform = false;
        return false;
      }
    }
  }
  return true;
}

// The slice interval of each of eight samples at z = fz, as DrawSample's walk
// finds it: the last slice at or below z (the first slice for a z below it),
// whatever the walk starts from. Here each lane starts from an estimate (the
// stack's even grid where it has one, else j, the interval of the sample
// before) and steps until that holds; zj: the z of the slices found.
KIT3D_AVX2 inline __m256i SliceIntervals(const DrawContext& c, __m256 fz, int j, __m256& zj) {
  if (c.integralZ) {
    // floor(z) is the slice at or below z; clamped to the stack's ends (a
    // NaN takes the first: max returns its second operand).
    zj = _mm256_min_ps(_mm256_max_ps(_mm256_floor_ps(fz), _mm256_set1_ps(c.z.front())), _mm256_set1_ps(c.z.back()));
    return _mm256_sub_epi32(_mm256_cvttps_epi32(zj), _mm256_set1_epi32(static_cast<int>(c.z.front())));
  }
  const __m256i one = _mm256_set1_epi32(1), top = _mm256_set1_epi32(c.count - 1);
  __m256i jv;
  if (c.evenZ) {
    const __m256 e = _mm256_mul_ps(_mm256_sub_ps(fz, _mm256_set1_ps(c.z.front())), _mm256_set1_ps(c.zScale));
    // A NaN or a value past int's range converts to INT_MIN: clamped to 0.
    jv = _mm256_min_epi32(_mm256_max_epi32(_mm256_cvttps_epi32(e), _mm256_setzero_si256()), top);
  } else {
    jv = _mm256_set1_epi32(j);
  }
  // Up while the next slice is at or below z, then down while the slice is
  // above it: DrawSample's two loops, lane by lane.
  for (;;) {
    const __m256 next = SliceZ(c, _mm256_min_epi32(_mm256_add_epi32(jv, one), top));
    const __m256i up = _mm256_and_si256(_mm256_cmpgt_epi32(top, jv),
                                        _mm256_castps_si256(_mm256_cmp_ps(fz, next, _CMP_GE_OQ)));
    if (_mm256_testz_si256(up, up)) break;
    jv = _mm256_sub_epi32(jv, up);
  }
  for (;;) {
    zj = SliceZ(c, jv);
    const __m256i down = _mm256_and_si256(_mm256_cmpgt_epi32(jv, _mm256_setzero_si256()),
                                          _mm256_castps_si256(_mm256_cmp_ps(fz, zj, _CMP_LT_OQ)));
    if (_mm256_testz_si256(down, down)) break;
    jv = _mm256_add_epi32(jv, down);
  }
  return jv;
}

// Samples x0 .. x0 + 7 of a row, when every one of them has all its taps
// inside the volume (the border repeats edge taps: DrawSample draws those):
// 0. Otherwise nothing is drawn and bit l is set for each sample x0 + l with
// a tap outside. j: as in DrawSample, left at the last sample's interval.
template <class T, bool Cubic>
KIT3D_AVX2 int DrawEight(const DrawContext& c, const float a[3], const float d[3], int x0, int& j, T* out) {
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256 xs = _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_set1_epi32(x0), lanes));
  const __m256 fx = _mm256_add_ps(_mm256_set1_ps(a[0]), _mm256_mul_ps(xs, _mm256_set1_ps(d[0])));
  const __m256 fy = _mm256_add_ps(_mm256_set1_ps(a[1]), _mm256_mul_ps(xs, _mm256_set1_ps(d[1])));
  const __m256 fz = _mm256_add_ps(_mm256_set1_ps(a[2]), _mm256_mul_ps(xs, _mm256_set1_ps(d[2])));
  const __m256i ix = _mm256_cvttps_epi32(fx), iy = _mm256_cvttps_epi32(fy);  // both >= 0 (the row is clipped)
  // Every tap of every sample on this side of the volume's far edges (taps
  // are read as whole dwords: those of one-byte voxels reach 3 voxels on).
  constexpr int reach = sizeof(T) == 1 ? 3 : 1;
  __m256i outside;
  if constexpr (!Cubic) {
    outside = _mm256_or_si256(_mm256_cmpgt_epi32(ix, _mm256_set1_epi32(c.columns - 1 - reach)),
                              _mm256_cmpgt_epi32(iy, _mm256_set1_epi32(c.rows - 2)));
  } else {
    const __m256i one = _mm256_set1_epi32(1);
    outside = _mm256_or_si256(
        _mm256_or_si256(_mm256_cmpgt_epi32(one, ix), _mm256_cmpgt_epi32(one, iy)),
        _mm256_or_si256(_mm256_cmpgt_epi32(ix, _mm256_set1_epi32(c.columns - 3)),
                        _mm256_cmpgt_epi32(iy, _mm256_set1_epi32(c.rows - 3))));
  }
  if (!_mm256_testz_si256(outside, outside)) return _mm256_movemask_ps(_mm256_castsi256_ps(outside));
  __m256 zj;
  const __m256i jv = SliceIntervals(c, fz, j, zj);
  j = _mm256_extract_epi32(jv, 7);
  // SliceWeight: invGap is 0 past the last slice and where the gap has no
  // finite reciprocal.
  const __m256 gap =
      c.uniform ? _mm256_and_ps(_mm256_set1_ps(c.invStep),
                                _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_set1_epi32(c.count - 1), jv)))
                : _mm256_i32gather_ps(c.invGap.data(), jv, 4);
  const __m256 t = _mm256_and_ps(_mm256_mul_ps(_mm256_sub_ps(fz, zj), gap),
                                 _mm256_cmp_ps(gap, _mm256_setzero_ps(), _CMP_NEQ_OQ));
  const __m256 ax = _mm256_sub_ps(fx, _mm256_cvtepi32_ps(ix)), ay = _mm256_sub_ps(fy, _mm256_cvtepi32_ps(iy));
  const __m256i stride = _mm256_set1_epi32(c.stride32);
  constexpr int size = static_cast<int>(sizeof(T));
  if constexpr (!Cubic) {
    const __m256i at =
        _mm256_add_epi32(_mm256_mullo_epi32(iy, stride), _mm256_mullo_epi32(ix, _mm256_set1_epi32(size)));
    __m256 plane[2];
    for (int s = 0; s < 2; ++s) {
      const __m256i r0 = _mm256_add_epi32(SliceOffsets(c, _mm256_add_epi32(jv, _mm256_set1_epi32(s))), at);
      const __m256i g0 = Gather(c.base, r0), g1 = Gather(c.base, _mm256_add_epi32(r0, stride));
      const __m256 lo0 = TapOf<T, 0>(g0), hi0 = TapOf<T, 1>(g0), lo1 = TapOf<T, 0>(g1), hi1 = TapOf<T, 1>(g1);
      const __m256 top = _mm256_add_ps(lo0, _mm256_mul_ps(ax, _mm256_sub_ps(hi0, lo0)));
      const __m256 bottom = _mm256_add_ps(lo1, _mm256_mul_ps(ax, _mm256_sub_ps(hi1, lo1)));
      plane[s] = _mm256_add_ps(top, _mm256_mul_ps(ay, _mm256_sub_ps(bottom, top)));
    }
    Store8<T>(_mm256_add_ps(plane[0], _mm256_mul_ps(t, _mm256_sub_ps(plane[1], plane[0]))), out + x0);
  } else {
    __m256 wx[4], wy[4], wz[4];
    CatmullRom8(ax, wx);
    CatmullRom8(ay, wy);
    CatmullRom8(t, wz);
    const __m256i one = _mm256_set1_epi32(1);
    const __m256i at = _mm256_add_epi32(_mm256_mullo_epi32(_mm256_sub_epi32(iy, one), stride),
                                        _mm256_mullo_epi32(_mm256_sub_epi32(ix, one), _mm256_set1_epi32(size)));
    // Per slice the four rows of four taps are summed with the y weights into
    // one row of four (column kx in sum[kx]), those with the z weights, and
    // that takes the x weights: DrawSample's order.
    __m256 sum[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    for (int kz = 0; kz < 4; ++kz) {
      __m256i row = _mm256_add_epi32(SliceOffsets(c, _mm256_add_epi32(jv, _mm256_set1_epi32(kz - 1))), at);
      __m256 plane[4];
      for (int ky = 0; ky < 4; ++ky, row = _mm256_add_epi32(row, stride)) {
        __m256 tap[4];
        const __m256i g = Gather(c.base, row);
        if constexpr (sizeof(T) == 1) {
          tap[0] = TapOf<T, 0>(g), tap[1] = TapOf<T, 1>(g), tap[2] = TapOf<T, 2>(g), tap[3] = TapOf<T, 3>(g);
        } else {
          const __m256i h = Gather(c.base, _mm256_add_epi32(row, _mm256_set1_epi32(4)));
          tap[0] = TapOf<T, 0>(g), tap[1] = TapOf<T, 1>(g), tap[2] = TapOf<T, 0>(h), tap[3] = TapOf<T, 1>(h);
        }
        for (int kx = 0; kx < 4; ++kx) {
          const __m256 term = _mm256_mul_ps(tap[kx], wy[ky]);
          plane[kx] = ky == 0 ? term : _mm256_add_ps(plane[kx], term);
        }
      }
      for (int kx = 0; kx < 4; ++kx) sum[kx] = _mm256_add_ps(sum[kx], _mm256_mul_ps(plane[kx], wz[kz]));
    }
    const __m256 v = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(sum[0], wx[0]), _mm256_mul_ps(sum[1], wx[1])),
                                   _mm256_add_ps(_mm256_mul_ps(sum[2], wx[2]), _mm256_mul_ps(sum[3], wx[3])));
    Store8<T>(v, out + x0);
  }
  return 0;
}

// ---- sixteen samples a block (AVX-512F and BW, chosen at run time) ----
//
// DrawEight's linear arithmetic for sixteen samples, on an arithmetic stack
// with an even grid only (DrawContext::wide): every lane computes the same
// terms in the same order as DrawEight and DrawSample (no FMA: contraction is
// off here, as the AVX2 code has no FMA to contract into), so the pixels are
// the same.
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
#define KIT3D_AVX512 __attribute__((target("avx2,avx512f,avx512bw")))

template <class T, int k>
KIT3D_AVX512 inline __m512 TapOf16(__m512i dword) {
  static_assert(k * sizeof(T) < 4);
  __m512i v;
  if constexpr (std::is_signed_v<T>) {
    constexpr int bits = 8 * static_cast<int>(sizeof(T));
    v = _mm512_srai_epi32(_mm512_slli_epi32(dword, 32 - bits * (k + 1)), 32 - bits);
  } else {
    v = _mm512_and_si512(_mm512_srli_epi32(dword, 8 * static_cast<int>(sizeof(T)) * k),
                         _mm512_set1_epi32((1 << (8 * sizeof(T))) - 1));
  }
  return _mm512_cvtepi32_ps(v);
}

// Store<T> of sixteen values into out[0..15].
template <class T>
KIT3D_AVX512 inline void Store16(__m512 v, T* out) {
  constexpr float lo = static_cast<float>(std::numeric_limits<T>::lowest());
  constexpr float hi = static_cast<float>(std::numeric_limits<T>::max());
  __m512 r = _mm512_roundscale_ps(_mm512_add_ps(v, _mm512_set1_ps(0.5f)), _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  r = _mm512_min_ps(_mm512_max_ps(r, _mm512_set1_ps(lo)), _mm512_set1_ps(hi));
  const __m512i i = _mm512_cvttps_epi32(r);
  // The values are in T's range already: the narrowing does not saturate.
  if constexpr (sizeof(T) == 2) {
    const __m256i p = std::is_signed_v<T> ? _mm512_cvtsepi32_epi16(i) : _mm512_cvtusepi32_epi16(i);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), p);
  } else {
    const __m128i p = std::is_signed_v<T> ? _mm512_cvtsepi32_epi8(i) : _mm512_cvtusepi32_epi8(i);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), p);
  }
}

// z[j] of an arithmetic stack (SliceZ's arithmetic).
KIT3D_AVX512 inline __m512 SliceZ16(const DrawContext& c, __m512i j) {
  return _mm512_add_ps(_mm512_set1_ps(c.z.front()), _mm512_mul_ps(_mm512_cvtepi32_ps(j), _mm512_set1_ps(c.zStep)));
}

// The low tap of each dword and the high one less the low one, as floats.
// Signed 16-bit taps take one multiply-add each (words weighted (1, 0) and
// (-1, 1)): both numbers are whole and within 17 bits, so they are exactly
// what converting each tap and subtracting gives.
template <class T>
KIT3D_AVX512 inline void TapPair16(__m512i dword, __m512& lo, __m512& rise) {
  if constexpr (std::is_same_v<T, std::int16_t>) {
    lo = _mm512_cvtepi32_ps(_mm512_madd_epi16(dword, _mm512_set1_epi32(1)));
    rise = _mm512_cvtepi32_ps(_mm512_madd_epi16(dword, _mm512_set1_epi32(0x0001FFFF)));
  } else {
    lo = TapOf16<T, 0>(dword);
    rise = _mm512_sub_ps(TapOf16<T, 1>(dword), lo);
  }
}

// The dwords at base + offsets, sixteen scalar loads put together. On the
// processor these blocks were measured on that is faster than a gather when
// the lines are in the first-level cache, and no slower when they are not.
// Four of them (functions rather than lambdas: a lambda does not take its
// enclosing function's target with every compiler).
KIT3D_AVX512 inline std::int32_t DwordAt(const std::uint8_t* p) {
  std::int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

KIT3D_AVX512 inline __m128i Dwords4(const std::uint8_t* base, const std::int32_t* at) {
  __m128i q = _mm_cvtsi32_si128(DwordAt(base + at[0]));
  q = _mm_insert_epi32(q, DwordAt(base + at[1]), 1);
  q = _mm_insert_epi32(q, DwordAt(base + at[2]), 2);
  return _mm_insert_epi32(q, DwordAt(base + at[3]), 3);
}

KIT3D_AVX512 inline __m512i Dwords16(const std::uint8_t* base, __m512i offsets) {
  alignas(64) std::int32_t at[16];
  _mm512_store_si512(at, offsets);
  const __m512i v = _mm512_inserti32x4(_mm512_castsi128_si512(Dwords4(base, at)), Dwords4(base, at + 4), 1);
  return _mm512_inserti32x4(_mm512_inserti32x4(v, Dwords4(base, at + 8), 2), Dwords4(base, at + 12), 3);
}

// Linear samples x0 .. x0 + 15 of a row on a wide stack, when all their taps
// are inside the volume: true. Otherwise nothing is drawn (false) and the
// caller draws those samples as before. j as in DrawEight.
template <class T>
KIT3D_AVX512 bool DrawSixteen(const DrawContext& c, const float a[3], const float d[3], int x0, int& j, T* out) {
  const __m512i lanes = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m512 xs = _mm512_cvtepi32_ps(_mm512_add_epi32(_mm512_set1_epi32(x0), lanes));
  const __m512 fx = _mm512_add_ps(_mm512_set1_ps(a[0]), _mm512_mul_ps(xs, _mm512_set1_ps(d[0])));
  const __m512 fy = _mm512_add_ps(_mm512_set1_ps(a[1]), _mm512_mul_ps(xs, _mm512_set1_ps(d[1])));
  const __m512 fz = _mm512_add_ps(_mm512_set1_ps(a[2]), _mm512_mul_ps(xs, _mm512_set1_ps(d[2])));
  const __m512i ix = _mm512_cvttps_epi32(fx), iy = _mm512_cvttps_epi32(fy);  // both >= 0 (the row is clipped)
  constexpr int reach = sizeof(T) == 1 ? 3 : 1;
  const __mmask16 outside = _mm512_cmpgt_epi32_mask(ix, _mm512_set1_epi32(c.columns - 1 - reach)) |
                            _mm512_cmpgt_epi32_mask(iy, _mm512_set1_epi32(c.rows - 2));
  if (outside != 0) return false;
  const __m512i top = _mm512_set1_epi32(c.count - 1);
  __m512i jv;
  __m512 zj;
  if (c.integralZ) {
    // SliceIntervals' whole-z form.
    zj = _mm512_min_ps(_mm512_max_ps(_mm512_roundscale_ps(fz, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC),
                                     _mm512_set1_ps(c.z.front())),
                       _mm512_set1_ps(c.z.back()));
    jv = _mm512_sub_epi32(_mm512_cvttps_epi32(zj), _mm512_set1_epi32(static_cast<int>(c.z.front())));
  } else {
    // SliceIntervals from the even grid, with the arithmetic z.
    const __m512i one = _mm512_set1_epi32(1);
    const __m512 e = _mm512_mul_ps(_mm512_sub_ps(fz, _mm512_set1_ps(c.z.front())), _mm512_set1_ps(c.zScale));
    jv = _mm512_min_epi32(_mm512_max_epi32(_mm512_cvttps_epi32(e), _mm512_setzero_si512()), top);
    for (;;) {
      const __m512 next = SliceZ16(c, _mm512_min_epi32(_mm512_add_epi32(jv, one), top));
      const __mmask16 up = _mm512_cmpgt_epi32_mask(top, jv) & _mm512_cmp_ps_mask(fz, next, _CMP_GE_OQ);
      if (up == 0) break;
      jv = _mm512_mask_add_epi32(jv, up, jv, one);
    }
    for (;;) {
      zj = SliceZ16(c, jv);
      const __mmask16 down =
          _mm512_cmpgt_epi32_mask(jv, _mm512_setzero_si512()) & _mm512_cmp_ps_mask(fz, zj, _CMP_LT_OQ);
      if (down == 0) break;
      jv = _mm512_mask_sub_epi32(jv, down, jv, one);
    }
  }
  j = _mm_extract_epi32(_mm512_extracti32x4_epi32(jv, 3), 3);
  // SliceWeight: (z - z[j]) invStep below the last slice (invStep is not 0
  // on an arithmetic stack), 0 on it.
  const __mmask16 below = _mm512_cmpgt_epi32_mask(top, jv);
  const __m512 t = _mm512_maskz_mul_ps(below, _mm512_sub_ps(fz, zj), _mm512_set1_ps(c.invStep));
  const __m512 ax = _mm512_sub_ps(fx, _mm512_cvtepi32_ps(ix)), ay = _mm512_sub_ps(fy, _mm512_cvtepi32_ps(iy));
  const __m512i stride = _mm512_set1_epi32(c.stride32), step = _mm512_set1_epi32(c.sliceStep32);
  constexpr int size = static_cast<int>(sizeof(T));
  const __m512i at = _mm512_add_epi32(_mm512_mullo_epi32(iy, stride), _mm512_mullo_epi32(ix, _mm512_set1_epi32(size)));
  // The taps of slices j and j + 1; on the last slice (t = 0) the second
  // slice's taps are left at 0, which adds 0 x (0 - plane) to the first's
  // plane: no change, the plain road's first plane alone.
  const __m512i r0 = _mm512_add_epi32(_mm512_mullo_epi32(jv, step), at);
  // Lanes on the last slice read their first slice's taps again (memory that
  // is there) and are then cleared.
  const __m512i r1 = _mm512_mask_add_epi32(r0, below, r0, step);
  const __m512i g[4] = {Dwords16(c.base, r0), Dwords16(c.base, _mm512_add_epi32(r0, stride)),
                        _mm512_maskz_mov_epi32(below, Dwords16(c.base, r1)),
                        _mm512_maskz_mov_epi32(below, Dwords16(c.base, _mm512_add_epi32(r1, stride)))};
  __m512 plane[2];
  for (int s = 0; s < 2; ++s) {
    __m512 lo0, rise0, lo1, rise1;
    TapPair16<T>(g[2 * s], lo0, rise0);
    TapPair16<T>(g[2 * s + 1], lo1, rise1);
    const __m512 top0 = _mm512_add_ps(lo0, _mm512_mul_ps(ax, rise0));
    const __m512 bottom = _mm512_add_ps(lo1, _mm512_mul_ps(ax, rise1));
    plane[s] = _mm512_add_ps(top0, _mm512_mul_ps(ay, _mm512_sub_ps(bottom, top0)));
  }
  Store16<T>(_mm512_add_ps(plane[0], _mm512_mul_ps(t, _mm512_sub_ps(plane[1], plane[0]))), out + x0);
  return true;
}

// Linear samples from .. stop of a row on a wide stack in blocks of sixteen
// while sixteen from the block's start are at or before last and inside the
// volume; returns the first sample not drawn (DrawRunVector draws on from
// there). The prefetches are DrawRunVector's, two for each eight samples,
// their addresses computed four at a time.
template <class T>
KIT3D_AVX512 int DrawRunWide(const DrawContext& c, const float a[3], const float d[3], int from, int stop, int last,
                             int& j, T* out) {
  int x = from;
  while (x <= stop && last - x >= 15) {
    PrefetchLinearArithmetic4(c, a, d, x, 4 * kAhead, last, sizeof(T));
    if (!DrawSixteen<T>(c, a, d, x, j, out)) break;
    x += 16;
  }
  _mm256_zeroupper();
  return x;
}

#undef KIT3D_AVX512
#if defined(__clang__)
#pragma clang fp contract(on)
#else
#pragma GCC diagnostic pop
#pragma GCC pop_options
#endif

// Samples from .. stop of a general row (first, last: the row's samples
// inside) in blocks of eight, the last one past stop where the row goes on:
// a row is cut into the same blocks whatever its runs, and only a row of
// fewer than eight samples and the samples at the border (those DrawEight
// refuses) take DrawSample. A block may end on the row's last sample, or just
// before the border, and so draw again what the block before it drew (the
// same values). Returns the first sample not drawn.
template <class T, bool Cubic>
KIT3D_AVX2 int DrawRunVector(const DrawContext& c, const float a[3], const float d[3], int from, int stop, int first,
                             int last, int& j, T* out) {
  int x = from;
  if constexpr (!Cubic) {
    if (c.wide) x = DrawRunWide<T>(c, a, d, x, stop, last, j, out);
  }
  while (x <= stop) {
    int x0 = x;
    if (last - x0 < 7) {
      x0 = last - 7;
      if (x0 < first) break;
    }
    // The prefetches DrawSample makes, further ahead (the eight samples'
    // loads are issued together, so their lines must be on their way
    // earlier) and for two samples of the eight: neighbouring samples share
    // most of their lines, and a prefetch of a line on its way or cached
    // costs an instruction and a load slot for nothing. (Measured at 512 x
    // 512 x 500, eight planes a pass: every sample 16 ahead ~15 % slower.)
    if constexpr (Cubic) {
      PrefetchCubic(c, a, d, x0, 4 * kAhead, last, j, sizeof(T));
      PrefetchCubic(c, a, d, x0 + 4, 4 * kAhead, last, j, sizeof(T));
    } else if (c.uniform && c.evenZ) {
      PrefetchLinearArithmetic(c, a, d, x0, 4 * kAhead, last, sizeof(T));
    } else {
      PrefetchLinear(c, a, d, x0, 4 * kAhead, last, j, sizeof(T));
      PrefetchLinear(c, a, d, x0 + 4, 4 * kAhead, last, j, sizeof(T));
    }
    const int outside = DrawEight<T, Cubic>(c, a, d, x0, j, out);
    if (outside == 0) {
      x = x0 + 8;
      continue;
    }
    // The border. A row crosses the volume's inside (where every tap is)
    // once: its samples outside it come first, or last, or both. A cubic
    // sample costs DrawSample several times what it costs here: only those
    // outside take it.
    int to = x0 + 8;
    if constexpr (Cubic) {
      if (outside & 1) {
        // Up to the first sample inside; the block from there is tried next.
        to = x0 + __builtin_ctz(~outside);
        if (to <= x) to = x0 + 8;  // those were drawn already (the row's last block)
      } else if (const int k = __builtin_ctz(outside); x0 + k - 8 >= first) {
        // The samples before the first one outside: a block ending there.
        if (DrawEight<T, Cubic>(c, a, d, x0 + k - 8, j, out) == 0) x = std::max(x, x0 + k);
      }
    }
    // The plain code runs with the upper halves of the vector registers clear
    // (left set, every plain vector instruction after them waits on them).
    _mm256_zeroupper();
    for (; x < to; ++x) DrawSample<T, Cubic>(c, a, d, x, last, j, out);
  }
  if (x > stop) return x;
  _mm256_zeroupper();
  for (; x <= stop; ++x) DrawSample<T, Cubic>(c, a, d, x, last, j, out);
  return x;
}

#endif  // KIT3D_VECTOR_ROAD

// True for a row across the slices at a fixed whole in-plane voxel, one slice
// step per pixel from a whole start: DrawAxisRow's across-slice case.
inline bool AcrossSlices(const float a[3], const float d[3]) {
  return d[0] == 0.0f && d[1] == 0.0f && (d[2] == 1.0f || d[2] == -1.0f) && a[2] == std::floor(a[2]) &&
         std::fabs(a[2]) <= 4194304.0f && a[0] == std::floor(a[0]) && a[1] == std::floor(a[1]);
}

// Rows are drawn in bands, a run of samples of each row in turn: the rows of a
// band sample neighbouring voxels, which the previous row of the band has just
// brought into the first-level cache.
// Linear rows take bands of eight rows and runs of sixteen samples: of the
// same samples a tile, a squarer one on the canvas reads voxels closer
// together (8 x 16 against 4 x 32 at 512 x 512 x 500, eight planes a pass:
// about 4 to 10 % faster). The cubic rows keep bands of four rows and runs of
// thirty-two.
template <bool Cubic>
constexpr int kBand = Cubic ? 4 : 8;
template <bool Cubic>
constexpr int kRun = Cubic ? 32 : 16;
constexpr int kAcross = 16;

// A canvas row: where it starts, the samples inside the volume and the slice
// interval the walk along it has reached.
template <class T>
struct Row {
  T* out;
  float a[3];
  int first, last, j;
  int next;  // the vector road's first sample not drawn yet
};

// Position, clip and background of canvas row y of layer L.
template <class T>
void SetupRow(const DrawContext& c, const DrawContext::Layer& L, const float d[3], int y, Row<T>& r) {
  const float maxX = static_cast<float>(c.columns - 1), maxY = static_cast<float>(c.rows - 1);
  r.out = reinterpret_cast<T*>(L.canvas + y * L.canvasStride);
  for (int k = 0; k < 3; ++k) r.a[k] = static_cast<float>(L.p0[k] + y * L.dy[k]);
  r.first = 0, r.last = c.canvasWidth - 1;
  ClipAxis(r.a[0], d[0], 0.0f, maxX, r.first, r.last);
  ClipAxis(r.a[1], d[1], 0.0f, maxY, r.first, r.last);
  ClipAxis(r.a[2], d[2], c.z.front(), c.z.back(), r.first, r.last);
  if (c.background) {
    const T bg = static_cast<T>(c.backgroundValue);
    const int stop = std::min(r.first, r.last + 1);
    std::fill(r.out, r.out + std::max(0, stop), bg);
    std::fill(r.out + std::max(r.last + 1, r.first), r.out + c.canvasWidth, bg);
  }
}

inline void RowStep(const DrawContext::Layer& L, float d[3]) {
  for (int k = 0; k < 3; ++k) d[k] = static_cast<float>(L.dx[k]);
}

inline bool CrossesSlices(const float d[3]) {
  return d[0] == 0.0f && d[1] == 0.0f && (d[2] == 1.0f || d[2] == -1.0f);
}

// Sets up row y for the band drawing; false when the row is done (outside the
// volume, or an axis-aligned row DrawAxisRow has drawn whole).
template <class T, bool Cubic>
bool BandRow(const DrawContext& c, const DrawContext::Layer& L, const float d[3], int y, Row<T>& r) {
  SetupRow(c, L, d, y, r);
  if (r.first > r.last) return false;
  if (DrawAxisRow<T, Cubic>(c, r.a, d, r.first, r.last, r.out)) return false;
  // Slice interval of the first sample; then walked along the row. The
  // sample is inside the stack (the clip): on slices one apart at whole z its
  // interval is floor(z) - z[0], what the search finds.
  const float z = r.a[2] + r.first * d[2];
  if (c.vector && c.integralZ)
    r.j = std::clamp(static_cast<int>(std::floor(z)) - static_cast<int>(c.z.front()), 0, c.count - 1);
  else
    r.j = SliceAt(c, z);
  r.next = r.first;
  return true;
}

template <class T, bool Cubic>
inline void DrawRun(const DrawContext& c, const float d[3], Row<T>& r, int x0) {
  const int stop = std::min(r.last, x0 + kRun<Cubic> - 1);
  const int start = std::max(r.first, x0);
#if defined(KIT3D_VECTOR_ROAD)
  if (c.vector) {
    if (r.next <= stop) r.next = DrawRunVector<T, Cubic>(c, r.a, d, r.next, stop, r.first, r.last, r.j, r.out);
    return;
  }
#endif
  for (int x = start; x <= stop; ++x) DrawSample<T, Cubic>(c, r.a, d, x, r.last, r.j, r.out);
}

template <class T, bool Cubic>
void DrawRows(const DrawContext& c, const DrawContext::Layer& L, int firstRow, int lastRow) {
  float d[3];
  RowStep(L, d);
  const bool across = CrossesSlices(d);
  for (int y0 = firstRow; y0 < lastRow;) {
    if (across) {
      // Gather the following rows that cross the slices alike.
      Row<T> lead;
      SetupRow(c, L, d, y0, lead);
      if (lead.first <= lead.last && AcrossSlices(lead.a, d)) {
        T* outs[kAcross];
        int at[kAcross][2];
        int count = 0, y = y0;
        Row<T> r = lead;
        for (;;) {
          outs[count] = r.out;
          at[count][0] = static_cast<int>(r.a[0]);
          at[count][1] = static_cast<int>(r.a[1]);
          ++count, ++y;
          if (count == kAcross || y >= lastRow) break;
          SetupRow(c, L, d, y, r);
          if (r.first != lead.first || r.last != lead.last || r.a[2] != lead.a[2] || !AcrossSlices(r.a, d)) {
            // Not one of them: the next round draws it (and sets it up again).
            break;
          }
        }
        DrawAcrossSlices<T, Cubic>(c, lead.a, d, lead.first, lead.last, outs, at, count);
        y0 = y;
        continue;
      }
      // Not such a row: drawn with the band below (set up again, which is the same).
    }
    Row<T> rows[kBand<Cubic>];
    int count = 0, from = c.canvasWidth, to = -1;
    const int y1 = std::min(lastRow, y0 + kBand<Cubic>);
    for (int y = y0; y < y1; ++y) {
      if (!BandRow<T, Cubic>(c, L, d, y, rows[count])) continue;
      from = std::min(from, rows[count].first);
      to = std::max(to, rows[count].last);
      ++count;
    }
    for (int x0 = from; x0 <= to; x0 += kRun<Cubic>)
      for (int i = 0; i < count; ++i) DrawRun<T, Cubic>(c, d, rows[i], x0);
    y0 = y1;
  }
}

// Several layers (neighbouring planes) band by band, each run of samples of
// every layer in turn: the voxels a run of one plane brings into the cache are
// those the same run of the next plane reads. Each row is set up and drawn
// exactly as DrawRows draws it, so every pixel is the same; only the order
// differs. Layers whose rows cross the slices go to DrawRows.
template <class T, bool Cubic>
void DrawLayerRows(const DrawContext& c, int firstRow, int lastRow) {
  float d[kVxrMaxLayers][3];
  bool tiled = c.layerCount > 1;
  for (int l = 0; l < c.layerCount; ++l) {
    RowStep(c.layers[l], d[l]);
    if (CrossesSlices(d[l])) tiled = false;
  }
  if (!tiled) {
    for (int l = 0; l < c.layerCount; ++l) DrawRows<T, Cubic>(c, c.layers[l], firstRow, lastRow);
    return;
  }
  for (int y0 = firstRow; y0 < lastRow;) {
    Row<T> rows[kVxrMaxLayers][kBand<Cubic>];
    int count[kVxrMaxLayers], from[kVxrMaxLayers], to[kVxrMaxLayers];
    int span = -1;
    const int y1 = std::min(lastRow, y0 + kBand<Cubic>);
    for (int l = 0; l < c.layerCount; ++l) {
      count[l] = 0, from[l] = c.canvasWidth, to[l] = -1;
      for (int y = y0; y < y1; ++y) {
        Row<T>& r = rows[l][count[l]];
        if (!BandRow<T, Cubic>(c, c.layers[l], d[l], y, r)) continue;
        from[l] = std::min(from[l], r.first);
        to[l] = std::max(to[l], r.last);
        ++count[l];
      }
      span = std::max(span, to[l] - from[l]);
    }
    // Each layer's runs start where DrawRows starts them.
    for (int x = 0; x <= span; x += kRun<Cubic>)
      for (int l = 0; l < c.layerCount; ++l)
        if (from[l] + x <= to[l])
          for (int i = 0; i < count[l]; ++i) DrawRun<T, Cubic>(c, d[l], rows[l][i], from[l] + x);
    y0 = y1;
  }
}

template <class T>
void DrawTyped(const DrawContext& c, bool bCubic) {
  auto job = [&](int first, int last) {
    if (bCubic)
      DrawLayerRows<T, true>(c, first, last);
    else
      DrawLayerRows<T, false>(c, first, last);
  };
  // Rows across the slices are drawn together (DrawRows): give each thread
  // whole groups of them.
  bool across = false;
  for (int l = 0; l < c.layerCount; ++l) {
    const DrawContext::Layer& L = c.layers[l];
    across = across || (L.dx[0] == 0.0 && L.dx[1] == 0.0 && std::fabs(L.dx[2]) == 1.0);
  }
  RowPool::Instance().Run(c.canvasHeight, across ? kAcross : 1, job);
}

// Whether the vector road may draw this stack: its taps are read as signed
// 32-bit offsets from the first slice, so every slice must share one row
// stride and lie, whole, within 2 GB of that slice (separate allocations
// usually do). Fills the offsets it reads by, in one pass.
bool PrepareVectorRoad(DrawContext& c, int bytesPerPixel) {
  c.uniform = false;
  c.wide = false;
  c.integralZ = false;
  c.offset32.clear();
  c.base = c.slices.front().base;
  const std::ptrdiff_t stride = c.slices.front().stride;
  // The furthest byte a tap read reaches in a slice: a dword from the last voxel
  // of its last row at most (the stride is at least a row: AddSlice).
  const std::int64_t extent = static_cast<std::int64_t>(c.rows - 1) * stride +
                              static_cast<std::int64_t>(c.columns) * bytesPerPixel + 4;
  constexpr std::int64_t lowest = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t highest = std::numeric_limits<std::int32_t>::max();
  if (extent > highest) return false;
  const auto first = reinterpret_cast<std::uintptr_t>(c.base);
  for (const SliceView& v : c.slices) {
    // The distance between two user-space addresses, as a signed number.
    const auto offset = static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(v.base) - first);
    if (v.stride != stride || offset < lowest || offset > highest - extent) return false;
    c.offset32.push_back(static_cast<std::int32_t>(offset));
  }
  c.stride32 = static_cast<std::int32_t>(stride);
  // The even grid the slice walk starts from, when the slices lie on one
  // within a slice (checked with the arithmetic the walk uses; the estimate
  // is monotone in z, so it is then within two of any z's interval).
  c.evenZ = false;
  if (c.count > 1) {
    const float scale = static_cast<float>(c.count - 1) / (c.z.back() - c.z.front());
    bool even = std::isfinite(scale) && scale > 0.0f;
    for (int i = 0; even && i < c.count; ++i) {
      const float e = (c.z[static_cast<std::size_t>(i)] - c.z.front()) * scale;
      even = e >= static_cast<float>(i - 1) && e < static_cast<float>(i + 2);
    }
    c.evenZ = even;
    c.zScale = even ? scale : 0.0f;
  }
#if defined(KIT3D_VECTOR_ROAD)
  c.uniform = ArithmeticTables(c);  // AVX2: this runs only where the processor has the vector road
#endif
  c.wide = c.uniform && c.evenZ && g_bWideAllowed.load(std::memory_order_relaxed) && ProcessorHasWideRoad();
  // Whole slice positions one apart (exact in float up to 2^24; the ends kept
  // within 2^23 so floor and the int conversion are exact too).
  const float zFirst = c.z.front(), zLast = c.z.back();
  c.integralZ = c.uniform && c.evenZ && c.zStep == 1.0f && zFirst == std::floor(zFirst) &&
                std::fabs(zFirst) <= 8388608.0f && std::fabs(zLast) <= 8388608.0f;
  return true;
}

}  // namespace

void VxrSetRenderThreads(int count) { RowPool::Instance().SetThreads(std::max(0, count)); }

void VxrParallelFor(int count, int minChunk, void (*fn)(void* context, int first, int last), void* context) {
  if (count <= 0) return;
  RowPool::Instance().Run(count, std::max(1, minChunk), [&](int first, int last) { fn(context, first, last); });
}

namespace kit3d::testing {
bool UseVectorRoad(bool use) {
  g_bVectorAllowed.store(use);
  return use && ProcessorHasVectorRoad();
}

bool UseWideVectorRoad(bool use) {
  g_bWideAllowed.store(use);
  return use && ProcessorHasWideRoad();
}

void FailThreadStartsAfter(int starts) {
  g_nThreadStartsLeft.store(starts < 0 ? -1 : starts);
  RowPool::Instance().Restart();
}
}  // namespace kit3d::testing
int VxrGetRenderThreads() { return RowPool::Instance().Threads(); }

VxrImageStackMprRenderer* VxrImageStackMprRenderer::Create(VxrMemoryManager*, int) {
  return new (std::nothrow) VxrImageStackMprRenderer(false);
}

bool VxrImageStackMprRenderer::Draw(const VxrImageStack& stack, const VxrRenderSpec& spec) {
  const VxrRenderSpec* const specs[1] = {&spec};
  return DrawLayers(stack, specs, 1);
}

bool VxrImageStackMprRenderer::DrawLayers(const VxrImageStack& stack, const VxrRenderSpec* const* specs, int count) {
  if (count < 1 || count > kVxrMaxLayers || !specs || stack.SliceCount() == 0) return false;
  // Every spec is checked before any canvas is touched.
  VxrMatrix34 inverses[kVxrMaxLayers];
  const VxrRasterImage* first = specs[0] ? specs[0]->Canvas() : nullptr;
  for (int l = 0; l < count; ++l) {
    const VxrRasterImage* canvas = specs[l] ? specs[l]->Canvas() : nullptr;
    if (!canvas || !canvas->Origin()) return false;
    if (canvas->BytesPerPixel() != stack.BytesPerPixel()) return false;
    if (!(canvas->Columns() == first->Columns()) || !(canvas->Rows() == first->Rows())) return false;
    if (specs[l]->BackgroundEnabled() != specs[0]->BackgroundEnabled() ||
        (specs[0]->BackgroundEnabled() && specs[l]->Background().value != specs[0]->Background().value))
      return false;
    inverses[l] = specs[l]->Transform().Inverse();
    if (inverses[l].IsZero()) return false;
  }
  // The slice tables are rebuilt per draw (the stack may have changed) into
  // buffers this thread keeps, so a draw allocates nothing once warm.
  thread_local DrawContext scratch;
  DrawContext& c = scratch;
  c.slices.clear();
  c.z.clear();
  c.invGap.clear();
  c.columns = stack.Columns();
  c.rows = stack.Rows();
  c.count = stack.SliceCount();
  // Reserved up front, so the tables below are filled without a throw.
  try {
    const auto slices = static_cast<std::size_t>(c.count);
    c.slices.reserve(slices);
    c.z.reserve(slices);
    c.invGap.reserve(slices);
    c.offset32.reserve(slices);
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (int i = 0; i < c.count; ++i) {
    const VxrImageStack::Slice& s = stack.SliceAt(i);
    c.slices.push_back({static_cast<const std::uint8_t*>(s.image->Origin()), s.image->RowStride()});
    c.z.push_back(s.z);
  }
  // Slices closer than 1 / FLT_MAX (about 2.9e-39 voxel) have no finite
  // weight between them: a sample there takes the slice at or below it, which
  // is as near as makes no difference (the weight stays 0, never 0 x inf).
  // Slices whose gap passes float's range are drawn so too (SliceWeight).
  for (int i = 0; i + 1 < c.count; ++i) {
    const float inverse = 1.0f / (c.z[i + 1] - c.z[i]);
    c.invGap.push_back(std::isfinite(inverse) ? inverse : 0.0f);
  }
  c.invGap.push_back(0.0f);
  c.layerCount = count;
  for (int l = 0; l < count; ++l) {
    DrawContext::Layer& L = c.layers[l];
    const VxrMatrix34& inverse = inverses[l];
    const VxrRasterImage* canvas = specs[l]->Canvas();
    for (int k = 0; k < 3; ++k) {
      L.p0[k] = inverse.m[k][3];
      L.dx[k] = inverse.m[k][0];
      L.dy[k] = inverse.m[k][1];
    }
    // Canvas pixel (x, y) of the raster is canvas coordinate (lo + x, lo + y).
    for (int k = 0; k < 3; ++k) L.p0[k] += canvas->Columns().lo * L.dx[k] + canvas->Rows().lo * L.dy[k];
    L.canvas = static_cast<std::uint8_t*>(canvas->Origin());
    L.canvasStride = canvas->RowStride();
  }
  c.canvasWidth = first->Columns().Count();
  c.canvasHeight = first->Rows().Count();
  c.background = specs[0]->BackgroundEnabled();
  c.backgroundValue = specs[0]->Background().value;
  c.vector = g_bVectorAllowed.load(std::memory_order_relaxed) && ProcessorHasVectorRoad() &&
             PrepareVectorRoad(c, stack.BytesPerPixel());
  const bool bSigned = stack.IsSigned();
  if (stack.BytesPerPixel() == 1) {
    if (bSigned)
      DrawTyped<std::int8_t>(c, m_bCubic);
    else
      DrawTyped<std::uint8_t>(c, m_bCubic);
  } else {
    if (bSigned)
      DrawTyped<std::int16_t>(c, m_bCubic);
    else
      DrawTyped<std::uint16_t>(c, m_bCubic);
  }
  return true;
}

VxrImageStackTriCubicMprRenderer::VxrImageStackTriCubicMprRenderer(VxrMemoryManager*)
    : VxrImageStackMprRenderer(true) {}
