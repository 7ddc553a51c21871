#pragma once
// The module of a local server (a program): command-line registration, class
// objects registered for the run, the idle monitor that ends the process a while
// after the last lock is gone, and the message loop. Included by atlbase.h.
//
// Every wait goes through the platform's clock, so a test with a ManualClock
// drives the idle time-out and the pause without sleeping.
#include <atomic>

#include <atlbase.h>

namespace zek::atl {
// The command line of this process, arguments separated by blanks (an argument
// holding a blank is quoted), as a Windows program would see it.
std::u16string ProcessCommandLine();
}  // namespace zek::atl

namespace ATL {

template <class T>
class CAtlExeModuleT : public CAtlModuleT<T> {
 public:
  CAtlExeModuleT() : m_dwMainThreadID(::GetCurrentThreadId()) {
    HRESULT hr = T::InitializeCom();
    m_bComInitialized = SUCCEEDED(hr);
  }
  ~CAtlExeModuleT() override {
    if (m_bComInitialized) T::UninitializeCom();
  }

  // What the program's static construction does for COM; a module may declare
  // its own (adding security, for one).
  static HRESULT InitializeCom() { return ::CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
  static void UninitializeCom() { ::CoUninitialize(); }

  bool IsExeModule() const override { return true; }

  // The last unlock starts the idle monitor's count (or ends the loop at once
  // without delayed shutdown).
  LONG Unlock() override {
    LONG l = CAtlModuleT<T>::Unlock();
    if (l == 0) {
      if (m_bDelayShutdown) {
        m_bActivity = true;
        ::SetEvent(m_hEventShutdown);
      } else {
        ::PostThreadMessageW(m_dwMainThreadID, WM_QUIT, 0, 0);
      }
    }
    return l;
  }

  int WinMain(int nShowCmd) { return WinMain(nShowCmd, zek::atl::ProcessCommandLine().c_str()); }
  int WinMain(int nShowCmd, LPCOLESTR lpCmdLine) {
    T* pT = static_cast<T*>(this);
    HRESULT hr = S_OK;
    if (pT->ParseCommandLine(lpCmdLine, &hr)) hr = pT->Run(nShowCmd);
    return hr;
  }

  // Looks for "RegServer" and "UnregServer" in the words that follow a "-" or
  // "/", without regard to case. Either registers or unregisters (the AppID
  // script and every class of the object map), keeps the result and answers
  // false: the program then ends without serving.
  bool ParseCommandLine(LPCOLESTR lpCmdLine, HRESULT* pnRetCode) {
    *pnRetCode = S_OK;
    T* pT = static_cast<T*>(this);
    for (LPCOLESTR p = FindOneOf(lpCmdLine); p != nullptr; p = FindOneOf(p)) {
      if (WordCmpI(p, u"UnregServer")) {
        *pnRetCode = pT->UnregisterServer(TRUE);
        if (SUCCEEDED(*pnRetCode)) *pnRetCode = pT->UnregisterAppId();
        return false;
      }
      if (WordCmpI(p, u"RegServer")) {
        *pnRetCode = pT->RegisterAppId();
        if (SUCCEEDED(*pnRetCode)) *pnRetCode = pT->RegisterServer(TRUE);
        return false;
      }
    }
    return true;
  }

  HRESULT Run(int nShowCmd = 1) {
    T* pT = static_cast<T*>(this);
    HRESULT hr = pT->PreMessageLoop(nShowCmd);
    if (hr == S_OK) pT->RunMessageLoop();
    if (SUCCEEDED(hr)) hr = pT->PostMessageLoop();
    return hr;
  }

  // Class objects registered multiple use and suspended, the idle monitor
  // started, then the class objects resumed.
  HRESULT PreMessageLoop(int /*nShowCmd*/) {
    T* pT = static_cast<T*>(this);
    // The thread gets its message queue before anything can post to it: a post
    // to a thread without a queue fails, and the monitor's (or Unlock's) quit
    // would be lost if it came before the loop's first GetMessageW.
    MSG msg;
    ::PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    HRESULT hr = pT->RegisterClassObjects(CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED);
    if (FAILED(hr)) return hr;
    if (hr == S_OK) {
      if (m_bDelayShutdown && !pT->StartMonitor()) {
        pT->RevokeClassObjects();
        return E_FAIL;
      }
      hr = ::CoResumeClassObjects();
      if (FAILED(hr)) {
        if (m_bDelayShutdown && m_hMonitor) {
          ::SetEvent(m_hEventShutdown);
          ::WaitForSingleObject(m_hMonitor, m_dwTimeOut * 2);
        }
        pT->RevokeClassObjects();
      }
    } else {
      m_bDelayShutdown = false;  // no class objects: nothing to wait for
    }
    return hr;
  }

  HRESULT PostMessageLoop() {
    HRESULT hr = static_cast<T*>(this)->RevokeClassObjects();
    if (m_bDelayShutdown) ::Sleep(m_dwPause);
    if (m_hMonitor) {
      ::CloseHandle(m_hMonitor);
      m_hMonitor = nullptr;
    }
    return hr;
  }

  void RunMessageLoop() {
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
  }

  // S_FALSE when the object map has no class object to register.
  HRESULT RegisterClassObjects(DWORD dwClsContext, DWORD dwFlags) {
    HRESULT result = S_FALSE;
    for (auto* e = _AtlObjectMapHead; e; e = e->pNext) {
      if (e->pfnGetClassObject == nullptr) continue;
      HRESULT hr = this->EnsureClassObject(e);
      if (SUCCEEDED(hr)) hr = ::CoRegisterClassObject(*e->pclsid, e->pCF, dwClsContext, dwFlags, &e->dwRegister);
      if (FAILED(hr)) return hr;
      result = S_OK;
    }
    return result;
  }
  HRESULT RevokeClassObjects() {
    HRESULT result = S_OK;
    for (auto* e = _AtlObjectMapHead; e; e = e->pNext) {
      if (e->dwRegister == 0) continue;
      HRESULT hr = ::CoRevokeClassObject(e->dwRegister);
      e->dwRegister = 0;
      if (FAILED(hr)) result = hr;
    }
    return result;
  }

  bool StartMonitor() {
    m_hEventShutdown = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (m_hEventShutdown == nullptr) return false;
    DWORD tid = 0;
    m_hMonitor = ::CreateThread(nullptr, 0, &MonitorProc, this, 0, &tid);
    if (m_hMonitor == nullptr) {
      ::CloseHandle(m_hEventShutdown);
      m_hEventShutdown = nullptr;
      return false;
    }
    return true;
  }

  // The idle monitor: the first wait has no limit (a process nobody has used yet
  // keeps serving); after that it waits the time-out for as long as unlocks keep
  // coming. A quiet time-out with no lock suspends the class objects and, when
  // still nobody holds a lock, ends the message loop.
  void MonitorShutdown() {
    for (;;) {
      ::WaitForSingleObject(m_hEventShutdown, INFINITE);
      DWORD dwWait = 0;
      do {
        m_bActivity = false;
        dwWait = ::WaitForSingleObject(m_hEventShutdown, m_dwTimeOut);
      } while (dwWait == WAIT_OBJECT_0);
      if (!m_bActivity && this->GetLockCount() == 0) {
        ::CoSuspendClassObjects();
        if (!m_bActivity && this->GetLockCount() == 0) break;
        // A client came in meanwhile: keep serving new activations as well.
        ::CoResumeClassObjects();
      }
    }
    ::CloseHandle(m_hEventShutdown);
    m_hEventShutdown = nullptr;
    ::PostThreadMessageW(m_dwMainThreadID, WM_QUIT, 0, 0);
  }

  DWORD m_dwMainThreadID;
  // Cleared by the monitor thread as it ends while Unlock may read it.
  std::atomic<HANDLE> m_hEventShutdown{nullptr};
  HANDLE m_hMonitor = nullptr;
  DWORD m_dwTimeOut = 5000;
  DWORD m_dwPause = 1000;
  bool m_bDelayShutdown = true;
  std::atomic<bool> m_bActivity{false};
  bool m_bComInitialized = false;

 private:
  static DWORD WINAPI MonitorProc(LPVOID pv) {
    static_cast<CAtlExeModuleT*>(pv)->MonitorShutdown();
    return 0;
  }
  // The character after the next "-" or "/", or null.
  static LPCOLESTR FindOneOf(LPCOLESTR p) {
    for (; p && *p; ++p)
      if (*p == u'-' || *p == u'/') return p + 1;
    return nullptr;
  }
  static char16_t Upper(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }
  // True when the word at p (up to a blank or the end) is `word`, ignoring case.
  static bool WordCmpI(LPCOLESTR p, const char16_t* word) {
    while (*word && Upper(*p) == Upper(*word)) {
      ++p;
      ++word;
    }
    return *word == 0 && (*p == 0 || *p == u' ' || *p == u'\t');
  }
};

}  // namespace ATL
