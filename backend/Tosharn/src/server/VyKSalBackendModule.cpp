// The Tosharn in-process server: the back end's module, its object map and its
// registration scripts. The module names no trace source: the process it is
// loaded into (the SAL server) names it.
#include <atlbase.h>
#include <atlcom.h>

#include <framework/fenwith_module.h>

#include <Tosharn/BackendClasses.h>

#include <embedded/kAuthRgs.h>
#include <embedded/kBackendAppIdRgs.h>
#include <embedded/kDbRgs.h>
#include <embedded/kDiagramDbRgs.h>
#include <embedded/kEvRgs.h>
#include <embedded/kInterfaceRgs.h>
#include <embedded/kPacsRgs.h>
#include <embedded/kScriptsConfigRgs.h>

class CVyKSalBackendModule : public CFenwithModuleT<ATL::CAtlDllModuleT<CVyKSalBackendModule>> {
 public:
  DECLARE_LIBID(LIBID_VyKSalBackendLib)
  DECLARE_REGISTRY_APPID_RESOURCEID(101, u"{92738733-354F-4f76-AFB0-C64CAA9F5C3F}")
};

CVyKSalBackendModule _AtlModule;

ZEK_REGISTRY_RESOURCE(101, kBackendAppIdRgs);
ZEK_REGISTRY_RESOURCE(102, kPacsRgs);
ZEK_REGISTRY_RESOURCE(103, kDbRgs);
ZEK_REGISTRY_RESOURCE(104, kEvRgs);
ZEK_REGISTRY_RESOURCE(105, kAuthRgs);
ZEK_REGISTRY_RESOURCE(106, kInterfaceRgs);
ZEK_REGISTRY_RESOURCE(107, kScriptsConfigRgs);
ZEK_REGISTRY_RESOURCE(202, kDiagramDbRgs);

// The object map, in its registration order.
OBJECT_ENTRY_AUTO(CLSID_VyKSalBackendPacs, CVyKSalBackendPacs);
OBJECT_ENTRY_AUTO(CLSID_VyKSalBackendDb, CVyKSalBackendDb);
OBJECT_ENTRY_AUTO(CLSID_VyKSalBackendEv, CVyKSalBackendEv);
OBJECT_ENTRY_AUTO(CLSID_VyKSalBackendAuth, CVyKSalBackendAuth);
OBJECT_ENTRY_AUTO(CLSID_VyKSalBackendInterface, CVyKSalBackendInterface);
OBJECT_ENTRY_AUTO(CLSID_VyKSalBackendScriptsConfig, CVyKSalBackendScriptsConfig);
OBJECT_ENTRY_AUTO(CLSID_VyKSalBackendDiagramDb, CVyKSalBackendDiagramDb);

ZEK_DLL_EXPORTS(_AtlModule)
