#pragma once
// Failure reporting of the 3D COM servers: a COM error object for the calling
// thread, mirrored to the imaging trace adapter. One reporter per module,
// alive while the module's lock count is above zero.
#include <atlbase.h>
#include <atlcom.h>

#include <memory>
#include <mutex>
#include <string>

#include <ImagingRWLock/CRWLock.h>
#include <Wrothe/Wrothe.h>

struct IWisketAdapter;

class CZekComErrorReporter {
 public:
  static constexpr int kTextLength = 260;  // texts are cut to 259 characters

  CZekComErrorReporter() = default;
  CZekComErrorReporter(const CZekComErrorReporter&) = delete;
  CZekComErrorReporter& operator=(const CZekComErrorReporter&) = delete;
  ~CZekComErrorReporter();

  // Safe from any number of threads: each call formats into its own buffers;
  // the adapter is requested once, on the first report.
  void Report(const WCHAR* source, const WCHAR* description, int level, REFIID iid);

 private:
  std::mutex m_Mutex;
  bool m_bAdapterRequested = false;
  IWisketAdapter* m_pAdapter = nullptr;
};

// The DLL module of Threnn and Kobbel: the lock count as usual; its leaving
// zero creates the reporter, its return to zero deletes it.
template <class T>
class CZekComReporterModuleT : public ATL::CAtlDllModuleT<T> {
 public:
  LONG Lock() override {
    const LONG count = ATL::CAtlDllModuleT<T>::Lock();
    if (count == 1) {
      std::lock_guard<std::mutex> lock(m_ReporterMutex);
      if (!m_pReporter) m_pReporter = std::make_shared<CZekComErrorReporter>();
    }
    return count;
  }
  LONG Unlock() override {
    const LONG count = ATL::CAtlDllModuleT<T>::Unlock();
    if (count == 0) {
      std::shared_ptr<CZekComErrorReporter> gone;
      std::lock_guard<std::mutex> lock(m_ReporterMutex);
      if (this->GetLockCount() == 0) gone.swap(m_pReporter);
    }
    return count;
  }
  // Reports at level 0 (the COM classes' only level).
  void ReportError(const WCHAR* source, const WCHAR* description, REFIID iid) {
    std::shared_ptr<CZekComErrorReporter> reporter;
    {
      std::lock_guard<std::mutex> lock(m_ReporterMutex);
      reporter = m_pReporter;
    }
    if (reporter) reporter->Report(source, description, 0, iid);
  }

 private:
  std::mutex m_ReporterMutex;
  std::shared_ptr<CZekComErrorReporter> m_pReporter;
};

// The imaging reader/writer lock held for a scope, on the side asked for.
class CRWLockGuard {
 public:
  CRWLockGuard(CRWLock& lock, bool bWrite) : m_Lock(lock), m_bWrite(bWrite) {
    if (m_bWrite)
      m_Lock.EnterWriteLock();
    else
      m_Lock.EnterReadLock();
  }
  ~CRWLockGuard() {
    if (m_bWrite)
      m_Lock.LeaveWriteLock();
    else
      m_Lock.LeaveReadLock();
  }
  CRWLockGuard(const CRWLockGuard&) = delete;
  CRWLockGuard& operator=(const CRWLockGuard&) = delete;

 private:
  CRWLock& m_Lock;
  bool m_bWrite;
};

// What every method of the 3D COM classes shares: a failure goes to the
// module's reporter with the location "Class::Method"; an escaping exception
// is " Unknown exception" and E_FAIL. The body runs under the object's locks,
// and a report reaches the trace adapter's sinks, which may call back into the
// object: its failures, and those the imaging libraries report to
// g_ZekIPError inside it, are held and made once the body has left its locks.
template <class Module, class Itf>
class CZekComMethods {
 protected:
  CZekComMethods(Module& module, const char16_t* classPrefix) : m_Module(module), m_szClass(classPrefix) {}

  HRESULT Fail(const char16_t* method, const char16_t* message, HRESULT hr = E_FAIL) {
    std::u16string location = m_szClass;
    location += method;
    CWrotheDeferral::DeferResult(&MakeReport, &m_Module, location.c_str(), message, eWrotheError);
    return hr;
  }
  template <class F>
  HRESULT Guarded(const char16_t* method, F&& body) {
    CWrotheDeferral deferred;  // ends after the body's lock guards
    try {
      return body();
    } catch (...) {
      return Fail(method, u" Unknown exception");
    }
  }

 private:
  static void MakeReport(void* module, const WCHAR* location, const WCHAR* message, int) {
    static_cast<Module*>(module)->ReportError(location, message, __uuidof(Itf));
  }

  Module& m_Module;
  const char16_t* m_szClass;
};
