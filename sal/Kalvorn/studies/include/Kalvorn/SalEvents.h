#pragma once
// What the study and patient objects share: firing their source interface, and
// reports through the program's trace module.
#include <Kalvorn/AsyncNotification.h>
#include <VyKSalStudy.h>

#include <atlbase.h>
#include <atlcom.h>
#include <framework/fenwith_module.h>

// Calls `call` on each sink advised at `point`: the number of slots is read
// once, each slot is taken (with a reference) under the owner's object lock and
// called outside it. The result is that of the last call, S_OK when none.
//   FireSinks<IMyEvents>(this, point, [&](IMyEvents* s) { return s->OnChanged(id); });
template <class Itf, class T, class Point, class F>
HRESULT FireSinks(T* owner, Point& point, F&& call) {
  owner->Lock();
  int count = point.m_vec.GetSize();
  owner->Unlock();
  HRESULT hr = S_OK;
  for (int i = 0; i < count; ++i) {
    owner->Lock();
    IUnknown* sink = point.m_vec.GetAt(i);
    if (sink) sink->AddRef();
    owner->Unlock();
    if (sink == nullptr) continue;
    hr = call(static_cast<Itf*>(sink));
    sink->Release();
  }
  return hr;
}

namespace kalvorn {
// Error reports (trace line and error object) whose text is formatted here and
// handed on as data, so a path or a per-cent sign in it stays text.
HRESULT ReportW(HRESULT hr, const IID& iid, const char16_t* source, const char16_t* format, ...);
HRESULT ReportA(HRESULT hr, const IID& iid, const char* source, const char* format, ...);
void TraceW(FENWITH_TRCAT category, const char16_t* format, ...);
void TraceA(FENWITH_TRCAT category, const char* format, ...);
// A new BSTR of a terminated text; null for a null text or a failed allocation.
BSTR CopyText(const OLECHAR* text);
// The local date and time as a DATE (from the platform's clock).
DATE LocalNow();
}  // namespace kalvorn
