/*
 * Defines the server's one module object, ties registry scripts to resource numbers and lists the
 * classes COM can create. The numbers 101, 103, 105 and 106 must match those declared by the
 * module and the loader classes.
 */
#include "BrennickModule.h"

#include <embedded/kBrennickAppIdRgs.h>
#include <embedded/kScriptInfoLoaderRgs.h>
#include <embedded/kSessionLoaderRgs.h>
#include <embedded/kStudyLoaderRgs.h>

#include <Brennick/StudyStorageRepository.h>

#include "VyKLoaders.h"

CBrennickModule _AtlModule;

void CBrennickModule::InitializeTraceSource(IZekFenwith* trace) {
  // The store's own lines go to the process's trace from now on.
  SetStoreTraceSink([](uint32_t category, const std::u16string& text) {
    // The text is passed as an argument of "%s", so a per-cent sign in a path is printed, not read
    // as a format.
    _AtlModule.TraceW(static_cast<FENWITH_TRCAT>(category), u"%s", text.c_str());
  });
  BSTR name = SysAllocString(u"Brennick");
  trace->Initialize(name, nullptr, nullptr);
  SysFreeString(name);
}

ZEK_REGISTRY_RESOURCE(101, kBrennickAppIdRgs);
ZEK_REGISTRY_RESOURCE(103, kStudyLoaderRgs);
ZEK_REGISTRY_RESOURCE(105, kScriptInfoLoaderRgs);
ZEK_REGISTRY_RESOURCE(106, kSessionLoaderRgs);

// The object map, in its registration order.
OBJECT_ENTRY_AUTO(CLSID_VyKScriptInfoLoader, CVyKScriptInfoLoader);
OBJECT_ENTRY_AUTO(CLSID_VyKSessionLoader, CVyKSessionLoader);
OBJECT_ENTRY_AUTO(CLSID_VyKStudyLoader, CVyKStudyLoader);

ZEK_DLL_EXPORTS(_AtlModule)
