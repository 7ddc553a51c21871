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
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace {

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

  // Calls fn(first, last) over [0, rows) in chunks, on the workers and the
  // calling thread; returns when every row is done.
  template <class Fn>
  void Run(int rows, const Fn& fn) {
    std::lock_guard<std::mutex> run(m_RunMutex);
    const int threads = Wanted();
    if (threads <= 1 || rows < 2) {
      fn(0, rows);
      return;
    }
    Start(threads - 1);
    m_nChunk = std::max(1, rows / (threads * 8));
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
  void Start(int workers) {
    if (static_cast<int>(m_Workers.size()) == workers) return;
    Stop();
    m_bStop = false;
    // A new worker waits for the next run, not one that has already been posted.
    std::uint64_t current;
    {
      std::lock_guard<std::mutex> lock(m_Mutex);
      current = m_nGeneration;
    }
    for (int i = 0; i < workers; ++i) {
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
  }

  std::mutex m_RunMutex;  // one draw at a time uses the pool
  std::mutex m_Mutex;
  std::condition_variable m_Wake, m_Done;
  std::vector<std::thread> m_Workers;
  std::uint64_t m_nGeneration = 0;
  int m_nBusy = 0;
  bool m_bStop = false;
  int m_nWanted = 0;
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
  std::vector<float> invGap;  // 1 / (z[j+1] - z[j])
  int columns, rows, count;
  double p0[3], dx[3], dy[3];  // p(x, y) = p0 + x dx + y dy
  std::uint8_t* canvas;
  std::ptrdiff_t canvasStride;
  int canvasWidth, canvasHeight;
  bool background;
  std::int32_t backgroundValue;
};

inline void CatmullRom(float t, float w[4]) {
  const float t2 = t * t, t3 = t2 * t;
  w[0] = -0.5f * t3 + t2 - 0.5f * t;
  w[1] = 1.5f * t3 - 2.5f * t2 + 1.0f;
  w[2] = -1.5f * t3 + 2.0f * t2 + 0.5f * t;
  w[3] = 0.5f * t3 - 0.5f * t2;
}

template <class T>
inline T Store(float v) {
  float r = std::floor(v + 0.5f);  // half up
  r = std::min(r, static_cast<float>(std::numeric_limits<T>::max()));
  r = std::max(r, static_cast<float>(std::numeric_limits<T>::lowest()));
  return static_cast<T>(r);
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

template <class T, bool Cubic>
void DrawRows(const DrawContext& c, int firstRow, int lastRow) {
  const float zLo = c.z.front(), zHi = c.z.back();
  const float maxX = static_cast<float>(c.columns - 1), maxY = static_cast<float>(c.rows - 1);
  for (int y = firstRow; y < lastRow; ++y) {
    T* out = reinterpret_cast<T*>(c.canvas + y * c.canvasStride);
    const float a[3] = {static_cast<float>(c.p0[0] + y * c.dy[0]), static_cast<float>(c.p0[1] + y * c.dy[1]),
                        static_cast<float>(c.p0[2] + y * c.dy[2])};
    const float d[3] = {static_cast<float>(c.dx[0]), static_cast<float>(c.dx[1]), static_cast<float>(c.dx[2])};
    int first = 0, last = c.canvasWidth - 1;
    ClipAxis(a[0], d[0], 0.0f, maxX, first, last);
    ClipAxis(a[1], d[1], 0.0f, maxY, first, last);
    ClipAxis(a[2], d[2], zLo, zHi, first, last);
    if (c.background) {
      const T bg = static_cast<T>(c.backgroundValue);
      const int stop = std::min(first, last + 1);
      std::fill(out, out + std::max(0, stop), bg);
      std::fill(out + std::max(last + 1, first), out + c.canvasWidth, bg);
    }
    if (first > last) continue;
    // Slice interval of the first sample; then walked along the row.
    int j = static_cast<int>(std::upper_bound(c.z.begin(), c.z.end(), a[2] + first * d[2]) - c.z.begin()) - 1;
    j = std::clamp(j, 0, c.count - 1);
    for (int x = first; x <= last; ++x) {
      const float fx = a[0] + static_cast<float>(x) * d[0];
      const float fy = a[1] + static_cast<float>(x) * d[1];
      const float fz = a[2] + static_cast<float>(x) * d[2];
      while (j + 1 < c.count && fz >= c.z[j + 1]) ++j;
      while (j > 0 && fz < c.z[j]) --j;
      const float t = j + 1 < c.count ? (fz - c.z[j]) * c.invGap[j] : 0.0f;
      const int ix = static_cast<int>(fx), iy = static_cast<int>(fy);  // both >= 0
      // Reslicing is bound by memory latency: ask for the rows a few samples
      // ahead (the slice index moves slowly, the current one is close enough).
      if (x + kAhead <= last) {
        const float px = a[0] + static_cast<float>(x + kAhead) * d[0];
        const float py = a[1] + static_cast<float>(x + kAhead) * d[1];
        const float pz = a[2] + static_cast<float>(x + kAhead) * d[2];
        // The slice index there, as if the spacing stayed that of the current gap.
        const float steps = (pz - c.z[j]) * c.invGap[j];
        const int jj = std::clamp(j + static_cast<int>(std::clamp(steps, -1e6f, 1e6f)), 0, c.count - 1);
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
      }
      const float ax = fx - ix, ay = fy - iy;
      if (ax == 0.0f && ay == 0.0f && t == 0.0f) {
        // On the grid (permuting reformats): every weight but one is zero.
        const SliceView& v = c.slices[j];
        out[x] = reinterpret_cast<const T*>(v.base + iy * v.stride)[ix];
        continue;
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
        CatmullRom(ax, wx);
        CatmullRom(ay, wy);
        CatmullRom(t, wz);
        int zs[4];
        for (int k = 0; k < 4; ++k) zs[k] = std::clamp(j - 1 + k, 0, c.count - 1);
        float v = 0.0f;
        if (ix >= 1 && iy >= 1 && ix + 2 < c.columns && iy + 2 < c.rows) {
          // Inside: the 4 x 4 taps are contiguous rows.
          for (int kz = 0; kz < 4; ++kz) {
            if (wz[kz] == 0.0f) continue;
            const SliceView& sv = c.slices[zs[kz]];
            const std::uint8_t* r = sv.base + (iy - 1) * sv.stride + (ix - 1) * static_cast<int>(sizeof(T));
            float plane = 0.0f;
            for (int ky = 0; ky < 4; ++ky, r += sv.stride) {
              const T* p = reinterpret_cast<const T*>(r);
              plane += wy[ky] * (wx[0] * p[0] + wx[1] * p[1] + wx[2] * p[2] + wx[3] * p[3]);
            }
            v += wz[kz] * plane;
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
            float plane = 0.0f;
            for (int ky = 0; ky < 4; ++ky) {
              const T* r = reinterpret_cast<const T*>(sv.base + ys[ky] * sv.stride);
              plane += wy[ky] * (wx[0] * r[xs[0]] + wx[1] * r[xs[1]] + wx[2] * r[xs[2]] + wx[3] * r[xs[3]]);
            }
            v += wz[kz] * plane;
          }
        }
        out[x] = Store<T>(v);
      }
    }
  }
}

template <class T>
void DrawTyped(const DrawContext& c, bool bCubic) {
  auto job = [&](int first, int last) {
    if (bCubic)
      DrawRows<T, true>(c, first, last);
    else
      DrawRows<T, false>(c, first, last);
  };
  RowPool::Instance().Run(c.canvasHeight, job);
}

}  // namespace

void VxrSetRenderThreads(int count) { RowPool::Instance().SetThreads(std::max(0, count)); }
int VxrGetRenderThreads() { return RowPool::Instance().Threads(); }

VxrImageStackMprRenderer* VxrImageStackMprRenderer::Create(VxrMemoryManager*, int) {
  return new (std::nothrow) VxrImageStackMprRenderer(false);
}

bool VxrImageStackMprRenderer::Draw(const VxrImageStack& stack, const VxrRenderSpec& spec) {
  const VxrRasterImage* canvas = spec.Canvas();
  if (stack.SliceCount() == 0 || !canvas || !canvas->Origin()) return false;
  if (canvas->BytesPerPixel() != stack.BytesPerPixel()) return false;
  const VxrMatrix34 inverse = spec.Transform().Inverse();
  if (inverse.IsZero()) return false;
  DrawContext c;
  c.columns = stack.Columns();
  c.rows = stack.Rows();
  c.count = stack.SliceCount();
  for (int i = 0; i < c.count; ++i) {
    const VxrImageStack::Slice& s = stack.SliceAt(i);
    c.slices.push_back({static_cast<const std::uint8_t*>(s.image->Origin()), s.image->RowStride()});
    c.z.push_back(s.z);
  }
  for (int i = 0; i + 1 < c.count; ++i) c.invGap.push_back(1.0f / (c.z[i + 1] - c.z[i]));
  c.invGap.push_back(0.0f);
  for (int k = 0; k < 3; ++k) {
    c.p0[k] = inverse.m[k][3];
    c.dx[k] = inverse.m[k][0];
    c.dy[k] = inverse.m[k][1];
  }
  // Canvas pixel (x, y) of the raster is canvas coordinate (lo + x, lo + y).
  for (int k = 0; k < 3; ++k) c.p0[k] += canvas->Columns().lo * c.dx[k] + canvas->Rows().lo * c.dy[k];
  c.canvas = static_cast<std::uint8_t*>(canvas->Origin());
  c.canvasStride = canvas->RowStride();
  c.canvasWidth = canvas->Columns().Count();
  c.canvasHeight = canvas->Rows().Count();
  c.background = spec.BackgroundEnabled();
  c.backgroundValue = spec.Background().value;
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
