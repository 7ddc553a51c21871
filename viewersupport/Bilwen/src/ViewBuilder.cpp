#include <atlbase.h>
#include <atlcom.h>
#include <oaidl.h>
#include <winuser.h>

#include <framework/fenwith_module.h>

#include <Bilwen/GrowableThreadPool.h>

#include <embedded/kZekViewBuilderRgs.h>

#include <Bilwen.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <new>

class BilwenModule : public CFenwithModuleT<ATL::CAtlDllModuleT<BilwenModule>> {};

BilwenModule _AtlModule;

namespace {

constexpr UINT kCreationRequest = 0x8192;
constexpr UINT kButtonUpAnnouncement = 0x8193;
constexpr UINT kKeyOfferToParent = 0x13FF;
constexpr UINT kKeyOfferToViewer = 0x37F;
constexpr char16_t kViewerClass[] = u"Tesquel ImageViewer";

// Process-wide state, guarded by the view builder lock (recursive).
struct ViewBuilderState {
  std::recursive_mutex lock;
  long objects = 0;
  std::unique_ptr<bilwen::CGrowableThreadPool> pool;
  std::map<DWORD, HHOOK> hooks;  // per pumping apartment thread
  std::uint64_t stops = 0;       // pools taken out so far
};
ViewBuilderState g_state;

// What a job answers when the builder was stopped between its queueing and its
// start: it makes no apartment, and the caller reports the stop.
constexpr HRESULT kStoppedBeforeStart = E_ABORT;

LRESULT MouseHookProc(int code, WPARAM wParam, LPARAM lParam) {
  HHOOK hook;
  {
    std::lock_guard<std::recursive_mutex> lock(g_state.lock);
    const auto it = g_state.hooks.find(GetCurrentThreadId());
    if (it == g_state.hooks.end()) return 0;
    hook = it->second;
  }
  if (code != HC_ACTION) return CallNextHookEx(hook, code, wParam, lParam);
  const auto* record = reinterpret_cast<const MOUSEHOOKSTRUCT*>(lParam);
  POINT pt = record->pt;
  ScreenToClient(record->hwnd, &pt);
  if (wParam == WM_LBUTTONUP) {
    auto down = [](int vk) { return (GetAsyncKeyState(vk) & 0x8000) != 0; };
    // Asynchronous key states are physical; with swapped buttons the right one is the logical left.
    const bool swapped = GetSystemMetrics(SM_SWAPBUTTON) != 0;
    WPARAM flags = 0;
    if (down(swapped ? VK_RBUTTON : VK_LBUTTON)) flags |= MK_LBUTTON;
    if (down(swapped ? VK_LBUTTON : VK_RBUTTON)) flags |= MK_RBUTTON;
    if (down(VK_SHIFT)) flags |= MK_SHIFT;
    if (down(VK_CONTROL)) flags |= MK_CONTROL;
    if (down(VK_MBUTTON)) flags |= MK_MBUTTON;
    if (down(VK_XBUTTON1)) flags |= MK_XBUTTON1;
    if (down(VK_XBUTTON2)) flags |= MK_XBUTTON2;
    PostMessageW(record->hwnd, kButtonUpAnnouncement, flags, MAKELPARAM(pt.x, pt.y));
  }
  return CallNextHookEx(hook, code, wParam, lParam);
}

// Key and character messages go first to the window's parent, then to the
// viewer's main window above it, before the apartment's own dispatch.
bool KeyboardForward(HWND window, MSG* msg) {
  if (msg->message < WM_KEYFIRST || msg->message > WM_KEYLAST) return false;
  const LPARAM record = reinterpret_cast<LPARAM>(msg);
  HWND parent = window ? GetParent(window) : nullptr;
  if (parent && SendMessageW(parent, kKeyOfferToParent, 0, record) != 0) return true;
  HWND viewer = nullptr;
  for (HWND w = window; w && !viewer; w = GetParent(w)) {
    WCHAR name[257] = {};
    if (GetClassNameW(w, name, 257) > 0 && std::u16string_view(name) == kViewerClass) viewer = w;
  }
  if (!viewer || !IsWindowEnabled(viewer)) return false;
  return SendMessageW(viewer, kKeyOfferToViewer, 0, record) != 0;
}

// The caller's side of one creation job: it waits for the event, then reads the
// stream and result. Once the event is set the job touches none of them again.
struct JobResult {
  HANDLE event;
  IStream** stream;
  HRESULT* result;
  bool answered = false;

  void Answer(IStream* s, HRESULT hr) {
    if (answered) return;
    answered = true;
    *stream = s;
    *result = hr;
    SetEvent(event);
  }
};

void RemoveOwnHook() {
  std::lock_guard<std::recursive_mutex> lock(g_state.lock);
  const auto it = g_state.hooks.find(GetCurrentThreadId());
  if (it == g_state.hooks.end()) return;
  UnhookWindowsHookEx(it->second);
  g_state.hooks.erase(it);
}

// `pool` is the count of stops when the job was queued.
int MakerThreadFunction(HANDLE event, IStream** stream, HRESULT* result, std::uint64_t pool) {
  constexpr const char16_t* kSource = u"MakerThreadFunction";
  if (event == nullptr) {
    _AtlModule.ErrorW(E_INVALIDARG, GUID_NULL, kSource, u"%s", u"Invalid parameter : threadParam ");
    return -1;
  }
  JobResult job{event, stream, result};
  _AtlModule.TraceW(eCatVerbose, u"%s", u"Bilwen: start of creation job ");
  const HRESULT entered = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  {
    std::unique_lock<std::recursive_mutex> lock(g_state.lock);
    if (g_state.stops != pool) {
      // Stop already emptied the hook table and is waiting for this thread: a
      // hook installed now would stay behind and the apartment would outlive it.
      lock.unlock();
      job.Answer(nullptr, kStoppedBeforeStart);
      if (SUCCEEDED(entered)) CoUninitialize();
      return -1;
    }
    HHOOK hook = SetWindowsHookExW(WH_MOUSE, &MouseHookProc, nullptr, GetCurrentThreadId());
    if (hook == nullptr) {
      const HRESULT failed = HRESULT_FROM_WIN32(GetLastError());
      lock.unlock();
      _AtlModule.ErrorW(entered, GUID_NULL, kSource, u"%s", u"Cannot create a window mouse hook, exiting ");
      job.Answer(nullptr, FAILED(failed) ? failed : E_FAIL);
      if (SUCCEEDED(entered)) CoUninitialize();
      return -1;
    }
    g_state.hooks[GetCurrentThreadId()] = hook;
  }
  MSG msg;
  PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
  PostThreadMessageW(GetCurrentThreadId(), kCreationRequest, 0, 0);
  for (;;) {
    const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got == -1) {
      _AtlModule.ErrorW(E_FAIL, GUID_NULL, kSource, u"%s", u"ViewBuilder message pump error, exiting ");
      job.Answer(nullptr, E_FAIL);
      if (SUCCEEDED(entered)) CoUninitialize();
      return 0;
    }
    if (got == 0) break;
    if (msg.hwnd == nullptr && msg.message == kCreationRequest) {
      IVyKTolvar* keeper = nullptr;
      if (FAILED(CoCreateInstance(CLSID_VyKTolvar, nullptr, CLSCTX_INPROC_SERVER, IID_IVyKTolvar,
                                  reinterpret_cast<void**>(&keeper)))) {
        keeper = nullptr;
        PostQuitMessage(0);
        _AtlModule.ErrorW(E_NOINTERFACE, GUID_NULL, kSource, u"%s", u"__uuidof(VyKTolvar): Class not Registered ");
      }
      IStream* marshalled = nullptr;
      const HRESULT hr = CoMarshalInterThreadInterfaceInStream(IID_IVyKTolvar, keeper, &marshalled);
      job.Answer(marshalled, hr);
      if (keeper) keeper->Release();  // the stream holds it until the caller takes it
      continue;
    }
    if (!KeyboardForward(msg.hwnd, &msg)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  job.Answer(nullptr, E_FAIL);  // ended before the keeper was made
  RemoveOwnHook();
  if (SUCCEEDED(entered)) CoUninitialize();
  return 0;
}

}  // namespace

// Counts the live view builders under the view builder lock: the first makes
// the pool, the last stops it (outside the lock, see CZekViewBuilder).
template <class T>
class CViewBuilderSupport {
 public:
  class CSTATolvarPoolThreadHandler final : public bilwen::CMclThreadHandler {
   public:
    // A job holds the library while its apartment pumps: a stop that gave up
    // waiting for it leaves it running our code.
    // Under the view builder lock.
    CSTATolvarPoolThreadHandler(HANDLE event, IStream** stream, HRESULT* result)
        : m_event(event), m_stream(stream), m_result(result), m_pool(g_state.stops) {
      _AtlModule.Lock();
    }
    ~CSTATolvarPoolThreadHandler() override { _AtlModule.Unlock(); }
    unsigned Run() override {
      MakerThreadFunction(m_event, m_stream, m_result, m_pool);
      // The pool thread holds the library until it has left its code (the
      // pool's workers end through FreeLibraryAndExitThread), so giving the
      // module lock back here cannot unmap the code still to run.
      delete this;
      return 0;
    }
    // The stop dropped the job before it started: its caller hears of the stop.
    void Dropped() override {
      *m_stream = nullptr;
      *m_result = kStoppedBeforeStart;
      SetEvent(m_event);
      delete this;
    }

   private:
    HANDLE m_event;
    IStream** m_stream;
    HRESULT* m_result;
    std::uint64_t m_pool;
  };
};

class ATL_NO_VTABLE CZekViewBuilder : public CComObjectRootEx<CComMultiThreadModel>,
                                      public CComCoClass<CZekViewBuilder, &CLSID_ZekViewBuilder>,
                                      public ISupportErrorInfo,
                                      public IZekViewBuilder,
                                      public CViewBuilderSupport<CZekViewBuilder> {
 public:
  DECLARE_REGISTRY_RESOURCEID(101)
  DECLARE_NOT_AGGREGATABLE(CZekViewBuilder)

  BEGIN_COM_MAP(CZekViewBuilder)
  COM_INTERFACE_ENTRY(IZekViewBuilder)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  // The first live object makes the pool; a failure fails the creation.
  HRESULT FinalConstruct() {
    std::lock_guard<std::recursive_mutex> lock(g_state.lock);
    if (g_state.objects == 0) {
      try {
        g_state.pool = std::make_unique<bilwen::CGrowableThreadPool>(4, 2000, 5000);
      } catch (...) {
        return _AtlModule.ErrorW(E_OUTOFMEMORY, IID_IZekViewBuilder, u"CZekViewBuilder::PreFinalConstruct", u"%s",
                                 u"Not enough memory for create a new ThreadPool");
      }
    }
    ++g_state.objects;
    m_counted = true;
    return S_OK;
  }

  // The last live object stops the builder. The pool is taken out under the
  // lock and stopped after it: its threads need the lock to end.
  void FinalRelease() {
    if (!m_counted) return;
    std::unique_ptr<bilwen::CGrowableThreadPool> pool;
    {
      std::lock_guard<std::recursive_mutex> lock(g_state.lock);
      if (--g_state.objects != 0) return;
      pool = TakeOutLocked();
    }
    FinishStop(std::move(pool));
  }

  STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid) override {
    return IsEqualGUID(riid, IID_IZekViewBuilder) ? S_OK : S_FALSE;
  }

  STDMETHOD(CreateSTATolvar)(IVyKTolvar** keeper) override {
    constexpr const char16_t* kSource = u"CZekViewBuilder::CreateSTATolvar";
    if (keeper == nullptr) return E_POINTER;
    *keeper = nullptr;
    IStream* stream = nullptr;
    HRESULT marshalled = E_FAIL;
    HANDLE done = nullptr;
    {
      std::unique_lock<std::recursive_mutex> lock(g_state.lock);
      if (!g_state.pool) {
        lock.unlock();
        return _AtlModule.ErrorW(E_OUTOFMEMORY, IID_IZekViewBuilder, kSource, u"%s",
                                 u"Unable to create new STA apartment. ViewBuilder has been stopped.");
      }
      done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      auto* job = done ? new (std::nothrow) CSTATolvarPoolThreadHandler(done, &stream, &marshalled) : nullptr;
      int queued = 0;
      if (job) {
        try {
          queued = g_state.pool->QueueJob(job);
        } catch (...) {
          queued = 0;
        }
        if (!queued) delete job;  // never ran: nobody would set the event
      }
      if (!queued) {
        if (done) CloseHandle(done);
        lock.unlock();
        return _AtlModule.ErrorW(E_OUTOFMEMORY, IID_IZekViewBuilder, kSource, u"%s",
                                 u"Not enough memory for create a new ThreadHandler");
      }
    }
    WaitForSingleObject(done, INFINITE);
    CloseHandle(done);
    if (!stream && marshalled == kStoppedBeforeStart)
      return _AtlModule.ErrorW(E_OUTOFMEMORY, IID_IZekViewBuilder, kSource, u"%s",
                               u"Unable to create new STA apartment. ViewBuilder has been stopped.");
    HRESULT hr = stream ? CoGetInterfaceAndReleaseStream(stream, IID_IVyKTolvar, reinterpret_cast<void**>(keeper))
                        : (FAILED(marshalled) ? marshalled : E_FAIL);
    if (FAILED(hr))
      return _AtlModule.ErrorW(hr, IID_IZekViewBuilder, kSource, u"%s",
                               u"Failed to create an sequence viewport and all its controls and image viewports");
    return hr;
  }

  STDMETHOD(Stop)() override {
    std::unique_ptr<bilwen::CGrowableThreadPool> pool;
    {
      std::lock_guard<std::recursive_mutex> lock(g_state.lock);
      pool = TakeOutLocked();
    }
    FinishStop(std::move(pool));
    return S_OK;
  }

 private:
  static std::unique_ptr<bilwen::CGrowableThreadPool> TakeOutLocked() {
    _AtlModule.TraceW(eCatService, u"%s", u"Unhooking STA Threads...");
    for (auto& [thread, hook] : g_state.hooks) UnhookWindowsHookEx(hook);
    g_state.hooks.clear();
    ++g_state.stops;
    return std::move(g_state.pool);
  }

  static void FinishStop(std::unique_ptr<bilwen::CGrowableThreadPool> pool) {
    _AtlModule.TraceW(eCatService, u"%s", u"Releasing STA Thread Pool...");
    if (!pool) return;
    LARGE_INTEGER frequency{}, start{}, end{};
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    bool stopped = false;
    try {
      stopped = pool->Shutdown();
    } catch (...) {
      _AtlModule.ErrorW(E_FAIL, GUID_NULL, u"CZekViewBuilder::Stop", u"%s", u"Unexpected exception.");
      return;
    }
    if (!stopped) {
      _AtlModule.ErrorW(E_FAIL, GUID_NULL, u"CZekViewBuilder::Stop", u"%s",
                        u"One Thread from thread-pool still alive, exit anyways...");
      return;
    }
    pool.reset();
    QueryPerformanceCounter(&end);
    const double ms = frequency.QuadPart
                          ? static_cast<double>(end.QuadPart - start.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart)
                          : 0.0;
    _AtlModule.TraceW(eCatService, u"Stopping STA Threads successfully done in %f miliseconds", ms);
  }

  bool m_counted = false;
};

ZEK_REGISTRY_RESOURCE(101, kZekViewBuilderRgs);

OBJECT_ENTRY_AUTO(CLSID_ZekViewBuilder, CZekViewBuilder);

ZEK_DLL_EXPORTS(_AtlModule)
