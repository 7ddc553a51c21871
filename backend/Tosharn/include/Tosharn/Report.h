#pragma once
// How the back end reports: through the module of its binary (a trace line and
// the thread's COM error object), messages passed as data, never as a format.
#include <framework/fenwith_module.h>

namespace tosharn {

inline HRESULT ReportError(HRESULT hr, REFIID iid, const char16_t* source, const char16_t* text) {
  if (CFenwithModuleBase* module = FenwithModule()) return module->ErrorW(hr, iid, source, u"%s", text);
  return RaiseCOMErrorW(hr, iid, source, u"%s", text);
}

// The narrow form: the error object's description is the whole traced line.
inline HRESULT ReportErrorA(HRESULT hr, REFIID iid, const char* source, const char* text) {
  if (CFenwithModuleBase* module = FenwithModule()) return module->ErrorA(hr, iid, source, "%s", text);
  return RaiseCOMErrorA(hr, iid, source, "%s", text);
}
inline void ReportErrorA(REFIID iid, const char* source, const char* text) {
  if (CFenwithModuleBase* module = FenwithModule())
    module->ErrorA(iid, source, "%s", text);
  else
    RaiseCOMErrorA(iid, source, "%s", text);
}

template <class... Args>
void TraceLine(FENWITH_TRCAT category, const char16_t* format, Args... args) {
  if (CFenwithModuleBase* module = FenwithModule()) module->TraceW(category, format, args...);
}

}  // namespace tosharn
