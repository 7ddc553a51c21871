#include <atlbase.h>
#include <atlcom.h>
#include <oaidl.h>
#include <winuser.h>

#include <framework/fenwith_module.h>

#include <embedded/kVykMurrelRgs.h>

#include <Murrel.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

class CMurrelModule : public CFenwithModuleT<ATL::CAtlDllModuleT<CMurrelModule>> {};

CMurrelModule _AtlModule;

namespace {

// What the latest decision wants of a window, and which decision that was.
struct Wanted {
  bool enabled = true;
  std::uint64_t decision = 0;
};

// Process-wide, for as long as the library is loaded.
struct ModalState {
  std::mutex lock;
  std::vector<HWND> windows;  // registration order, each once
  std::vector<HWND> dialogs;  // the topmost last
  HWND dialogParent = nullptr;
  std::uint64_t decisions = 0;
  std::unordered_map<HWND, Wanted> wanted;  // every window a decision enabled or disabled
};
ModalState g_modal;

// What a call does to windows, decided under the lock and done after it: the
// windows' owner threads answer WM_ENABLE, and they may be waiting for that lock.
// Done after the lock, two calls' changes can land out of order (one thread
// held up in a send while a later decision is applied at once), so each
// decision is also recorded per window, and after applying its own steps a
// call applies again whatever a later decision wants of the windows it
// touched, until nothing it touched has changed since it last looked.
class WindowChanges {
 public:
  // Under the lock.
  void Focus(HWND w) { m_steps.push_back({Step::Focus, w, 0}); }
  void Enable(HWND w, bool enable) {
    const std::uint64_t decision = ++g_modal.decisions;
    if (w) g_modal.wanted[w] = Wanted{enable, decision};
    m_steps.push_back({enable ? Step::Enable : Step::Disable, w, decision});
  }
  void EnableAll(const std::vector<HWND>& windows, bool enable) {
    for (HWND w : windows) {
      if (w) Focus(w);
      Enable(w, enable);
    }
  }

  // Without the lock.
  void Apply() {
    for (const Change& c : m_steps) {
      if (c.kind == Step::Focus)
        SetFocus(c.window);
      else
        EnableWindow(c.window, c.kind == Step::Enable);
    }
    for (;;) {
      std::vector<Change> later;
      {
        std::lock_guard<std::mutex> lock(g_modal.lock);
        for (Change& c : m_steps) {
          if (c.kind == Step::Focus || !c.window) continue;
          const auto it = g_modal.wanted.find(c.window);
          if (it == g_modal.wanted.end() || it->second.decision == c.decision) continue;
          c.kind = it->second.enabled ? Step::Enable : Step::Disable;
          c.decision = it->second.decision;
          later.push_back(c);
        }
      }
      if (later.empty()) return;
      for (const Change& c : later) EnableWindow(c.window, c.kind == Step::Enable);
    }
  }

 private:
  enum class Step { Focus, Enable, Disable };
  struct Change {
    Step kind;
    HWND window;
    std::uint64_t decision;  // of an enable or disable
  };
  std::vector<Change> m_steps;
};

// Drops handles of windows that are gone; the last dialog gone re-enables the
// registered windows when asked to.
void PurgeDestroyedWindowsLocked(bool reenable, WindowChanges& changes) {
  const bool hadDialogs = !g_modal.dialogs.empty();
  auto gone = [](HWND w) { return !IsWindow(w); };
  std::erase_if(g_modal.windows, gone);
  std::erase_if(g_modal.dialogs, gone);
  std::erase_if(g_modal.wanted, [&](const auto& entry) { return gone(entry.first); });
  if (reenable && hadDialogs && g_modal.dialogs.empty()) changes.EnableAll(g_modal.windows, true);
}

void Report(const char16_t* source, const std::u16string& text) {
  _AtlModule.ErrorW(S_OK, IID_IVykMurrel, source, u"%s", text.c_str());
}

void TraceFailure(const char16_t* format, const char16_t* source, const std::exception& e) {
  const std::string what = e.what();
  const std::u16string reason(what.begin(), what.end());
  _AtlModule.TraceW(eCatError, format, source, reason.c_str());
}

}  // namespace

class ATL_NO_VTABLE CVykMurrel : public CComObjectRootEx<CComMultiThreadModel>,
                                 public CComCoClass<CVykMurrel, &CLSID_VykMurrel>,
                                 public ISupportErrorInfo,
                                 public IVykMurrel {
 public:
  DECLARE_REGISTRY_RESOURCEID(101)
  DECLARE_NOT_AGGREGATABLE(CVykMurrel)

  BEGIN_COM_MAP(CVykMurrel)
  COM_INTERFACE_ENTRY(IVykMurrel)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid) override {
    return IsEqualGUID(riid, IID_IVykMurrel) ? S_OK : S_FALSE;
  }

  STDMETHOD(AddDialogAsModal)(HWND dialog) override {
    constexpr const char16_t* kSource = u"CVykMurrel::AddDialogAsModal";
    if (!IsWindow(dialog)) {
      Report(kSource, u"Invalid dialog handle");
      return S_OK;
    }
    WindowChanges changes;
    {
      std::lock_guard<std::mutex> lock(g_modal.lock);
      PurgeDestroyedWindowsLocked(false, changes);
      if (!g_modal.dialogs.empty())
        changes.Enable(g_modal.dialogs.back(), false);
      else
        changes.EnableAll(g_modal.windows, false);
      try {
        g_modal.dialogs.push_back(dialog);
      } catch (const std::exception& e) {
        TraceFailure(u"%s: Unable to push dialog in modal dialg stack collection. Reason: %s", kSource, e);
      }
      // Decided with the rest, done after the lock like the rest.
      changes.Enable(dialog, true);
    }
    changes.Apply();
    return S_OK;
  }

  STDMETHOD(RemoveDialogAsModal)() override {
    WindowChanges changes;
    bool empty = false;
    {
      std::lock_guard<std::mutex> lock(g_modal.lock);
      PurgeDestroyedWindowsLocked(false, changes);
      empty = g_modal.dialogs.empty();
      if (!empty) {
        const HWND popped = g_modal.dialogs.back();
        g_modal.dialogs.pop_back();
        if (!g_modal.dialogs.empty())
          changes.Enable(g_modal.dialogs.back(), true);
        else
          changes.EnableAll(g_modal.windows, true);
        if (HWND parent = GetParent(popped)) changes.Focus(parent);
      }
    }
    changes.Apply();
    if (empty) Report(u"CVykMurrel::RemoveDialogAsModal", u"Dialog handle not present in the modal dialogs collection");
    return S_OK;
  }

  STDMETHOD(AddWindowHandle)(HWND window) override {
    constexpr const char16_t* kSource = u"CVykMurrel::AddWindowHandle";
    if (!IsWindow(window)) {
      Report(kSource, u"Invalid window handle");
      return S_OK;
    }
    WindowChanges changes;
    {
      std::lock_guard<std::mutex> lock(g_modal.lock);
      PurgeDestroyedWindowsLocked(true, changes);
      try {
        if (std::find(g_modal.windows.begin(), g_modal.windows.end(), window) == g_modal.windows.end())
          g_modal.windows.push_back(window);
      } catch (const std::exception& e) {
        TraceFailure(u"%s: Unable to push window in top level windows collection. Reason: %s", kSource, e);
      }
    }
    changes.Apply();
    return S_OK;
  }

  STDMETHOD(RemoveWindowHandle)(HWND window) override {
    WindowChanges changes;
    bool listed = false;
    {
      std::lock_guard<std::mutex> lock(g_modal.lock);
      PurgeDestroyedWindowsLocked(true, changes);
      const auto it = std::find(g_modal.windows.begin(), g_modal.windows.end(), window);
      listed = it != g_modal.windows.end();
      if (listed) g_modal.windows.erase(it);
    }
    changes.Apply();
    if (!listed) {
      constexpr const char16_t* kSource = u"CVykMurrel::RemoveWindowHandle";
      constexpr size_t kTextChars = 1024;  // the whole report, its terminator included
      WCHAR caption[kTextChars] = {};
      if (GetWindowTextLengthW(window) <= 0) {
        Report(kSource, u"Unknown window handle not present in top level windows collection");
      } else if (GetWindowTextW(window, caption, kTextChars) > 0) {
        std::u16string text = u"Window handle not present in top level windows collection, the window caption is: ";
        text += caption;
        if (text.size() > kTextChars - 1) text.resize(kTextChars - 1);
        Report(kSource, text);
      }
    }
    return S_OK;
  }

  STDMETHOD(SetDialogParent)(HWND window) override {
    std::lock_guard<std::mutex> lock(g_modal.lock);
    g_modal.dialogParent = window;
    return S_OK;
  }

  STDMETHOD(GetDialogParent)(HWND* window) override {
    if (window == nullptr) return E_POINTER;
    std::lock_guard<std::mutex> lock(g_modal.lock);
    *window = g_modal.dialogParent ? g_modal.dialogParent : GetDesktopWindow();
    return S_OK;
  }
};

ZEK_REGISTRY_RESOURCE(101, kVykMurrelRgs);

OBJECT_ENTRY_AUTO(CLSID_VykMurrel, CVykMurrel);

ZEK_DLL_EXPORTS(_AtlModule)
