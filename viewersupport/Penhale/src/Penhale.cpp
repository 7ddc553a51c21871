/*
 * Serves mouse cursor state to COM clients through one shared object, so a shape or position set
 * by one client is what another reads back. SetCursor records the shape that ApplyCursor,
 * GetCursor and the remote branch of ShowCursor use later, while UpdateCursor shows a shape
 * without recording it. StoreCursorPos and RetrieveCursorPos work on a saved point and leave the
 * pointer where it is. Whether the session is remote is read once, at construction, and decides
 * how ShowCursor hides the pointer.
 */
#include <atlbase.h>
#include <atlcom.h>
#include <oaidl.h>
#include <winuser.h>

#include <framework/fenwith_module.h>

#include <embedded/kVyKPenhaleRgs.h>

#include <Penhale.h>

class PenhaleModule : public CFenwithModuleT<ATL::CAtlDllModuleT<PenhaleModule>> {};

PenhaleModule _AtlModule;

namespace {
constexpr WORD kBlankCursorId = 202;  // 32 by 32, every pixel transparent
}

class ATL_NO_VTABLE CVyKPenhale : public CComObjectRootEx<CComSingleThreadModel>,
                                  public CComCoClass<CVyKPenhale, &CLSID_VyKPenhale>,
                                  public ISupportErrorInfo,
                                  public IVyKPenhale {
 public:
  DECLARE_REGISTRY_RESOURCEID(101)
  DECLARE_NOT_AGGREGATABLE(CVyKPenhale)
  DECLARE_CLASSFACTORY_SINGLETON(CVyKPenhale)

  BEGIN_COM_MAP(CVyKPenhale)
  COM_INTERFACE_ENTRY(IVyKPenhale)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CVyKPenhale()
      : m_current(LoadCursorW(nullptr, IDC_ARROW)),
        m_blank(static_cast<HCURSOR>(
            LoadImageW(nullptr, MAKEINTRESOURCEW(kBlankCursorId), IMAGE_CURSOR, 32, 32, LR_DEFAULTCOLOR))),
        m_remote(GetSystemMetrics(SM_REMOTESESSION) != 0) {}

  // The arrow goes up first so that m_blank is not the active cursor when it is destroyed. It was
  // loaded without LR_SHARED, so this object has to free it.
  ~CVyKPenhale() {
    ::SetCursor(LoadCursorW(nullptr, IDC_ARROW));
    if (m_blank != nullptr) DestroyCursor(m_blank);
  }

  STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid) override {
    return IsEqualGUID(riid, IID_IVyKPenhale) ? S_OK : S_FALSE;
  }

  STDMETHOD(UpdateCursor)(HCURSOR cursor, POINT position) override {
    ::SetCursorPos(position.x, position.y);
    ::SetCursor(cursor);
    return S_OK;
  }

  STDMETHOD(SetCursor)(HCURSOR cursor) override {
    ::SetCursor(cursor);
    m_current = cursor;
    return S_OK;
  }

  STDMETHOD(ApplyCursor)() override {
    ::SetCursor(m_current);
    return S_OK;
  }

  // A remote session swaps in the transparent cursor: the display count does
  // not hide the pointer there.
  STDMETHOD(ShowCursor)(BOOL show) override {
    if (m_remote) {
      ::SetCursor(show ? m_current : m_blank);
      _AtlModule.TraceW(eCatService, u"%s", show ? u"Mouse cursor visible, remote session" : u"Mouse cursor hidden, remote session");
    } else if (show) {
      // ::ShowCursor returns the new display count, and the pointer shows at 0 or above. From -4
      // this takes four calls to reach 0; from 0 the one call leaves 1.
      while (::ShowCursor(TRUE) < 0) {
      }
      _AtlModule.TraceW(eCatService, u"%s", u"Mouse cursor visible");
    } else {
      _AtlModule.TraceW(eCatService, u"%s", u"Mouse cursor hidden");
      while (::ShowCursor(FALSE) >= 0) {
      }
    }
    return S_OK;
  }

  STDMETHOD(SetCursorPos)(POINT position) override {
    ::SetCursorPos(position.x, position.y);
    return S_OK;
  }

  STDMETHOD(GetCursor)(HCURSOR* cursor) override {
    if (cursor == nullptr) return E_POINTER;
    *cursor = m_current;
    return S_OK;
  }

  STDMETHOD(StoreCursorPos)(POINT position) override {
    m_stored = position;
    return S_OK;
  }

  STDMETHOD(RetrieveCursorPos)(POINT* position) override {
    if (position == nullptr) return E_POINTER;
    *position = m_stored;
    return S_OK;
  }

 private:
  // Borrowed from the client and not destroyed here, so it must stay valid while it is current.
  HCURSOR m_current;
  POINT m_stored{0, 0};
  HCURSOR m_blank;
  bool m_remote;
};

ZEK_REGISTRY_RESOURCE(101, kVyKPenhaleRgs);

OBJECT_ENTRY_AUTO(CLSID_VyKPenhale, CVyKPenhale);

ZEK_DLL_EXPORTS(_AtlModule)
