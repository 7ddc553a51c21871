#pragma once
// Times an operation for its trace line:
//
//   CVyKSalStopwatch stopwatch;            // starts
//   ... work ...
//   TraceW(eCatService, u"... took %.4f seconds.", stopwatch.GetElapsedSeconds(false));
//
// Without a performance counter every reading is 0.0.
#include <windows.h>

class CVyKSalStopwatch {
 public:
  CVyKSalStopwatch() {
    LARGE_INTEGER f{};
    m_bAvailable = ::QueryPerformanceFrequency(&f) != FALSE;
    m_nFrequency = f.QuadPart;
    if (m_bAvailable) Start();
  }
  bool Start() {
    if (!m_bAvailable) return false;
    LARGE_INTEGER now{};
    if (!::QueryPerformanceCounter(&now)) return false;
    m_nStart = now.QuadPart;
    return true;
  }
  double GetElapsedSeconds(bool restart) {
    if (!m_bAvailable || m_nFrequency == 0) return 0.0;
    LARGE_INTEGER now{};
    ::QueryPerformanceCounter(&now);
    double seconds = static_cast<double>(now.QuadPart - m_nStart) / static_cast<double>(m_nFrequency);
    if (restart) m_nStart = now.QuadPart;
    return seconds;
  }

 private:
  bool m_bAvailable = false;
  LONGLONG m_nFrequency = 0;
  LONGLONG m_nStart = 0;
};
