#include "BrennickModule.h"

#include <embedded/kBrennickAppIdRgs.h>
#include <embedded/kScriptInfoLoaderRgs.h>
#include <embedded/kSessionLoaderRgs.h>
#include <embedded/kStudyLoaderRgs.h>

#include <Brennick/StudyStorageRepository.h>

#include "VyKLoaders.h"

CBrennickModule _AtlModule;

HRESULT CBrennickModule::ErrorW(HRESULT hr, REFIID iid, const char16_t* source, const std::u16string& text) {
  std::u16string line = u"Source: ";
  line += source;
  line += u"  Message: ";
  line += text;
  if (line.size() > 1023) line.resize(1023);
  StoreTrace(1, line);
  ICreateErrorInfo* create = nullptr;
  if (SUCCEEDED(CreateErrorInfo(&create))) {
    create->SetGUID(iid);
    create->SetSource(const_cast<LPOLESTR>(source));
    std::u16string description = text.size() > 3999 ? text.substr(0, 3999) : text;
    create->SetDescription(description.data());
    IErrorInfo* info = nullptr;
    if (SUCCEEDED(create->QueryInterface(__uuidof(IErrorInfo), reinterpret_cast<void**>(&info)))) {
      SetErrorInfo(0, info);
      info->Release();
    }
    create->Release();
  }
  return hr;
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
