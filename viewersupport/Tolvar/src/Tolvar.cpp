#include <atlbase.h>
#include <atlcom.h>

#include <embedded/kVyKTolvarRgs.h>

#include <Tolvar.h>

class CTolvarModule : public ATL::CAtlDllModuleT<CTolvarModule> {};

CTolvarModule _AtlModule;

class ATL_NO_VTABLE CVyKTolvar : public CComObjectRootEx<CComSingleThreadModel>,
                                 public CComCoClass<CVyKTolvar, &CLSID_VyKTolvar>,
                                 public IVyKTolvar {
 public:
  DECLARE_REGISTRY_RESOURCEID(101)
  DECLARE_NOT_AGGREGATABLE(CVyKTolvar)

  BEGIN_COM_MAP(CVyKTolvar)
  COM_INTERFACE_ENTRY(IVyKTolvar)
  END_COM_MAP()

  // The last release ends the apartment: the loop of the thread the keeper
  // lives on stops at this quit message.
  void FinalRelease() { PostQuitMessage(0); }

  STDMETHOD(CreateObjectExplicit)(REFCLSID rclsid, REFIID riid, void** ppv) override {
    return CoCreateInstance(rclsid, nullptr, CLSCTX_INPROC_SERVER, riid, ppv);
  }

  // The keeper neither copies nor owns the icon; the caller destroys it.
  STDMETHOD(SetIcon)(HICON icon) override {
    m_icon = icon;
    return S_OK;
  }

  STDMETHOD(GetIcon)(HICON* icon) override {
    if (icon == nullptr) return E_POINTER;
    *icon = m_icon;
    return S_OK;
  }

 private:
  HICON m_icon = nullptr;
};

ZEK_REGISTRY_RESOURCE(101, kVyKTolvarRgs);

OBJECT_ENTRY_AUTO(CLSID_VyKTolvar, CVyKTolvar);

ZEK_DLL_EXPORTS(_AtlModule)
