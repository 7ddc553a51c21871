// The feature matrix of the disc edition: 22 switches, all off. A disc never
// enables any of these features; what each index means belongs to the clients.
#include <atlbase.h>
#include <atlcom.h>
#include <oaidl.h>

#include <framework/fenwith_module.h>
#include <framework/lifetime.h>

#include <embedded/kFeatureMatrixRgs.h>

#include <Glinder.h>

// The class passes itself to its own base, so the framework layer and ATL share one module type.
class JQFeatureMatrixModule : public CFenwithModuleT<ATL::CAtlDllModuleT<JQFeatureMatrixModule>> {};

JQFeatureMatrixModule _AtlModule;

class ATL_NO_VTABLE CVyKFeatureMatrixImpl : public CComObjectRootEx<CComMultiThreadModel>,
                                            public CComCoClass<CVyKFeatureMatrixImpl, &CLSID_VyKFeatureMatrix>,
                                            public ISupportErrorInfo,
                                            public IVyKFeatureMatrix {
 public:
  // The number 101 must match the one given to ZEK_REGISTRY_RESOURCE below.
  DECLARE_REGISTRY_RESOURCEID(101)
  DECLARE_NOT_AGGREGATABLE(CVyKFeatureMatrixImpl)
  DECLARE_ZEK_CLASSFACTORY_SINGLETON(CVyKFeatureMatrixImpl)

  BEGIN_COM_MAP(CVyKFeatureMatrixImpl)
  COM_INTERFACE_ENTRY(IVyKFeatureMatrix)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid) override {
    return IsEqualGUID(riid, IID_IVyKFeatureMatrix) ? S_OK : S_FALSE;
  }

  STDMETHOD(IsFeatureEnabled)(LONG index, CHAR* flag) override {
    // The extended method refuses a null value pointer, so it gets a local one whose result is
    // dropped.
    LONG scratch = 0;
    return IsFeatureEnabledEx(index, flag, &scratch);
  }

  STDMETHOD(IsFeatureEnabledEx)(LONG index, CHAR* flag, LONG* value) override {
    // Both pointers are checked before either is written, so a refused call leaves the caller's
    // variables as they were.
    if (flag == nullptr || value == nullptr) return E_POINTER;
    *value = 1;
    *flag = 0;
    // The outputs already hold 1 and 0 here: index 22 fails with E_INVALIDARG yet leaves value 1
    // and flag 0, while 21 is the last index that reads the table.
    if (index < 0 || index >= kFeatureCount) return E_INVALIDARG;
    *flag = kFeatures[index];
    return S_OK;
  }

 private:
  static constexpr LONG kFeatureCount = 22;
  // The empty initialiser zeroes every element.
  static constexpr CHAR kFeatures[kFeatureCount] = {};
};

ZEK_REGISTRY_RESOURCE(101, kFeatureMatrixRgs);

OBJECT_ENTRY_AUTO(CLSID_VyKFeatureMatrix, CVyKFeatureMatrixImpl);

ZEK_DLL_EXPORTS(_AtlModule)
