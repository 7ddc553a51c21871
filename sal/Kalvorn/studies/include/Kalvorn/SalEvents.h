#pragma once
// What the study and patient objects share: firing their source interface, and
// reports through the program's trace module.
#include <Kalvorn/AsyncNotification.h>
#include <VyKSalStudy.h>

#include <atlbase.h>
#include <atlcom.h>
#include <com/remoting.h>
#include <framework/fenwith_module.h>

// Calls `call` on each sink advised at `point`: the number of slots is read
// once, each slot is taken (with a reference) under the owner's object lock and
// called outside it. A sink of another process gets its call on that process's
// own queue (zek::remote::CallInOrder), so a client that does not answer holds
// neither the firing thread nor the other clients; `call` therefore keeps
// copies of what it passes. The result is that of the last sink (S_OK for
// one queued), S_OK when none.
//   FireSinks<IMyEvents>(this, point, [id](IMyEvents* s) { return s->OnChanged(id); });
template <class Itf, class T, class Point, class F>
HRESULT FireSinks(T* owner, Point& point, const F& call) {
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
    ATL::CComPtr<Itf> held(static_cast<Itf*>(sink));
    sink->Release();
    hr = zek::remote::CallInOrder(held, [held, call = F(call)]() mutable { return call(held.p); });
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
}  // namespace kalvorn
