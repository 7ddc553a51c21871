#pragma once
// The module trace and error template every COM server's module derives from:
//
//   class CBookmarkModule : public CFenwithModuleT<ATL::CAtlDllModuleT<CBookmarkModule>> { ... };
//   class CVyKSalModule : public CFenwithModuleT<ATL::CAtlExeModuleT<CVyKSalModule>> {
//     void InitializeTraceSource(IZekFenwith* trace) override;   // names the process's trace
//   };
//
// Components reach it through FenwithModule() (the module of their own binary):
//
//   return FenwithModule()->ErrorW(E_POINTER, __uuidof(IVyKSalServer), u"CVyKSalServer::GetStudyWithId",
//                                  u"Invalid argument %s. Null pointer.", u"ipSession");
//   FenwithModule()->TraceW(eCatService, u"%s called.", u"CVyKSalServer::GetStudyWithId");
//
// The module's first Lock creates the process's trace service object (and calls
// InitializeTraceSource with it); the Unlock that brings the count back to 0
// releases it, unless a Lock raced in meanwhile. Without a trace object, trace
// calls answer S_FALSE and errors are still raised as COM error objects. Lines
// are cut at 1023 characters.
#include <atlbase.h>

#include <Fenwith.h>
#include <Quennet/Quennet.h>
#include <framework/util.h>

#include <win32/format.h>
#include <win32/text.h>

#include <atomic>
#include <cstdarg>
#include <cstring>

class CFenwithModuleBase {
 public:
  // Traces "Source: <source>  Message: <text>" at eCatError and raises a COM error
  // object whose description is the text alone; returns hr.
  virtual HRESULT ErrorW(HRESULT hr, const IID& iid, const OLECHAR* source, const OLECHAR* format, ...) = 0;
  virtual void ErrorW(const IID& iid, const OLECHAR* source, const OLECHAR* format, ...) = 0;
  // As ErrorW with narrow (UTF-8) text; the description is the whole line.
  virtual HRESULT ErrorA(HRESULT hr, const IID& iid, const char* source, const char* format, ...) = 0;
  virtual void ErrorA(const IID& iid, const char* source, const char* format, ...) = 0;
  // S_FALSE without a trace object, else the trace service's answer.
  virtual HRESULT TraceW(FENWITH_TRCAT category, const OLECHAR* format, ...) = 0;
  virtual HRESULT TraceA(FENWITH_TRCAT category, const char* format, ...) = 0;
  // Writes "<file>(<line>):  " to the debug output.
  virtual HRESULT DebugTrace(const OLECHAR* file, int line) = 0;
  virtual void CreateTraceObject() = 0;
  virtual void ReleaseTraceObject() = 0;
  virtual HRESULT GetFenwithConfiguration(FENWITH_CONFIG* config) = 0;
  virtual HRESULT SetFenwithConfiguration(FENWITH_CONFIG* config) = 0;

 protected:
  ~CFenwithModuleBase() = default;
};

// The module of this binary (each program and in-process server has its own).
ZEK_ATL_PER_BINARY inline CFenwithModuleBase* _pFenwithModule = nullptr;
inline CFenwithModuleBase* FenwithModule() { return _pFenwithModule; }

template <class T>
class CFenwithModuleT : public T, public CFenwithModuleBase {
 public:
  static constexpr size_t kLineChars = 1024;  // 1023 of text and the terminator

  CFenwithModuleT() {
    HRESULT hr = m_csTrace.Init();
    if (FAILED(hr)) ATL::AtlThrow(hr);
    _pFenwithModule = this;
  }
  ~CFenwithModuleT() override {
    if (_pFenwithModule == this) _pFenwithModule = nullptr;
  }

  LONG Lock() override {
    LONG l = T::Lock();
    if (l == 1) CreateTraceObject();
    return l;
  }
  // The executable form's own Unlock ends the process's idle time first.
  LONG Unlock() override {
    LONG l = T::Unlock();
    if (l == 0) ReleaseTraceObject();
    return l;
  }

  // Names the new trace object; a module that owns its process calls
  // IZekFenwith::Initialize here. The first name given in a process holds.
  virtual void InitializeTraceSource(IZekFenwith* /*trace*/) {}

  HRESULT ErrorW(HRESULT hr, const IID& iid, const OLECHAR* source, const OLECHAR* format, ...) override {
    va_list args;
    va_start(args, format);
    ReportW(&hr, iid, source, format, args);
    va_end(args);
    return hr;
  }
  void ErrorW(const IID& iid, const OLECHAR* source, const OLECHAR* format, ...) override {
    va_list args;
    va_start(args, format);
    ReportW(nullptr, iid, source, format, args);
    va_end(args);
  }
  HRESULT ErrorA(HRESULT hr, const IID& iid, const char* source, const char* format, ...) override {
    va_list args;
    va_start(args, format);
    ReportA(&hr, iid, source, format, args);
    va_end(args);
    return hr;
  }
  void ErrorA(const IID& iid, const char* source, const char* format, ...) override {
    va_list args;
    va_start(args, format);
    ReportA(nullptr, iid, source, format, args);
    va_end(args);
  }

  HRESULT TraceW(FENWITH_TRCAT category, const OLECHAR* format, ...) override {
    TraceRef trace(*this);
    if (!trace) return S_FALSE;
    OLECHAR line[kLineChars];
    line[0] = 0;
    va_list args;
    va_start(args, format);
    if (format) zek::FormatV(line, kLineChars, format, args);
    va_end(args);
    return trace->SendTraceMessageW(category, line);
  }
  HRESULT TraceA(FENWITH_TRCAT category, const char* format, ...) override {
    TraceRef trace(*this);
    if (!trace) return S_FALSE;
    char line[kLineChars];
    line[0] = 0;
    va_list args;
    va_start(args, format);
    if (format) zek::FormatV(line, kLineChars, format, args);
    va_end(args);
    return trace->SendTraceMessageA(category, line);
  }

  HRESULT DebugTrace(const OLECHAR* file, int line) override {
    OLECHAR text[kLineChars];
    zek::FormatVarargs(text, kLineChars, u"%s(%d):  ", file ? file : u"", line);
    ::OutputDebugStringW(text);
    return S_OK;
  }

  void CreateTraceObject() override {
    ATL::CComCritSecLock<ATL::CComCriticalSection> lock(m_csTrace);
    if (s_pTrace.load(std::memory_order_acquire) != nullptr) return;
    IZekFenwith* trace = nullptr;
    // Without the trace service the module works on without tracing.
    if (FAILED(::CoCreateInstance(__uuidof(ZekFenwith), nullptr, CLSCTX_INPROC_SERVER, __uuidof(IZekFenwith),
                                  reinterpret_cast<void**>(&trace))) ||
        trace == nullptr)
      return;
    s_pTrace.store(trace, std::memory_order_release);
    InitializeTraceSource(trace);
  }

  void ReleaseTraceObject() override {
    ATL::CComCritSecLock<ATL::CComCriticalSection> lock(m_csTrace);
    // A Lock between the last Unlock and here found the object still held and
    // made none: it keeps this one, or the module would run locked without one.
    if (this->GetLockCount() != 0) return;
    if (IZekFenwith* trace = s_pTrace.exchange(nullptr, std::memory_order_acq_rel)) trace->Release();
  }

  HRESULT GetFenwithConfiguration(FENWITH_CONFIG* config) override {
    if (config == nullptr) return S_FALSE;
    std::memset(config, 0, sizeof *config);
    TraceRef trace(*this);
    if (!trace) return S_FALSE;
    BSTR source = nullptr;
    HRESULT hr = trace->GetFenwithConfiguration(&source, config);
    ::SysFreeString(source);
    return hr;
  }

  HRESULT SetFenwithConfiguration(FENWITH_CONFIG* config) override {
    TraceRef trace(*this);
    if (!trace) return S_FALSE;
    return trace->SetFenwithConfiguration(config);
  }

 private:
  // A counted reference to the trace object for the length of one call, so that
  // a concurrent last Unlock cannot free it under the caller.
  class TraceRef {
   public:
    explicit TraceRef(CFenwithModuleT& module) {
      if (s_pTrace.load(std::memory_order_acquire) == nullptr) return;
      ATL::CComCritSecLock<ATL::CComCriticalSection> lock(module.m_csTrace);
      m_p = s_pTrace.load(std::memory_order_acquire);
      if (m_p) m_p->AddRef();
    }
    ~TraceRef() {
      if (m_p) m_p->Release();
    }
    TraceRef(const TraceRef&) = delete;
    TraceRef& operator=(const TraceRef&) = delete;
    explicit operator bool() const { return m_p != nullptr; }
    IZekFenwith* operator->() const { return m_p; }

   private:
    IZekFenwith* m_p = nullptr;
  };

  // hr null: the void form.
  void ReportW(const HRESULT* hr, const IID& iid, const OLECHAR* source, const OLECHAR* format, va_list args) {
    OLECHAR line[kLineChars];
    size_t used = Put(line, 0, u"Source: ");
    used = Put(line, used, source ? source : u"");
    used = Put(line, used, u"  Message: ");
    const OLECHAR* message = line + used;
    if (format && used < kLineChars - 1) zek::FormatV(line + used, kLineChars - used, format, args);
    {
      TraceRef trace(*this);
      if (trace) trace->SendTraceMessageW(eCatError, line);
    }
    // The message is text now: it is not formatted again.
    if (hr)
      RaiseCOMErrorW(*hr, iid, source, u"%s", message);
    else
      RaiseCOMErrorW(iid, source, u"%s", message);
  }

  void ReportA(const HRESULT* hr, const IID& iid, const char* source, const char* format, va_list args) {
    char line[kLineChars];
    size_t used = Put(line, 0, "Source: ");
    used = Put(line, used, source ? source : "");
    used = Put(line, used, "  Message: ");
    if (format && used < kLineChars - 1) zek::FormatV(line + used, kLineChars - used, format, args);
    {
      TraceRef trace(*this);
      if (trace) trace->SendTraceMessageA(eCatError, line);
    }
    if (hr)
      RaiseCOMErrorA(*hr, iid, source, "%s", line);
    else
      RaiseCOMErrorA(iid, source, "%s", line);
  }

  // Copies text behind `used` units, cut so the line stays terminated; the new length.
  template <class Char>
  static size_t Put(Char* line, size_t used, const Char* text) {
    while (*text && used < kLineChars - 1) line[used++] = *text++;
    line[used] = 0;
    return used;
  }

  ATL::CComCriticalSection m_csTrace;
  static inline std::atomic<IZekFenwith*> s_pTrace{nullptr};
};

// The catch-all at a COM method's boundary: reports the exception in flight
// through the module and gives the method's result. A util::com_exception keeps
// its HRESULT and message; anything else is E_FAIL with `otherText` (the
// method's "... Unknown Error." text).
//
//   } catch (...) {
//     return ReportComException(__uuidof(IVyKSalServer), u"CVyKSalServer::Foo", u"Foo failed. Unknown Error.");
//   }
inline HRESULT ReportComException(const IID& iid, const OLECHAR* source, const OLECHAR* otherText) {
  CFenwithModuleBase* module = FenwithModule();
  try {
    throw;
  } catch (const util::com_exception& e) {
    if (module) return module->ErrorW(e.hresult(), iid, source, u"%hs", e.what());
    return RaiseCOMErrorW(e.hresult(), iid, source, u"%hs", e.what());
  } catch (...) {
    if (module) return module->ErrorW(E_FAIL, iid, source, u"%s", otherText ? otherText : u"");
    return RaiseCOMErrorW(E_FAIL, iid, source, u"%s", otherText ? otherText : u"");
  }
}
