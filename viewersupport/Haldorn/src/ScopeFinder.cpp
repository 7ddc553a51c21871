/*
 * Remembers, for each tool GUID and modality text, the scope last set for that pair, and hands it
 * out through a COM object. SetScope and GetScope both reduce the modality with ModalityKey and
 * then search one process-wide table under its mutex, so the objects hold no scopes of their own
 * and see each other's entries. Entries are added or overwritten here but not removed.
 */
#include <atlbase.h>
#include <atlcom.h>
#include <oaidl.h>

#include <framework/fenwith_module.h>

#include <embedded/kScopeFinderRgs.h>

#include <Haldorn.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class HaldornModule : public CFenwithModuleT<ATL::CAtlDllModuleT<HaldornModule>> {};

HaldornModule _AtlModule;

namespace {

// The stored field holds 31 characters and a terminator; longer texts are cut
// on both storing and asking, so a tool finds what it stored.
constexpr size_t kModalityChars = 31;

// Null and empty text give the same key. Case and blanks are kept, so "CT", "ct" and "CT " are
// three different keys.
std::u16string ModalityKey(BSTR modality) {
  if (modality == nullptr) return {};
  // SysStringLen counts past embedded NULs, so the text is cut at the first one before the length
  // limit applies.
  std::u16string text(modality, SysStringLen(modality));
  if (const size_t nul = text.find(u'\0'); nul != std::u16string::npos) text.resize(nul);
  if (text.size() > kModalityChars) text.resize(kModalityChars);
  return text;
}

struct GuidLess {
  // A bytewise order has no meaning beyond being consistent, which is what the map needs; a GUID
  // has no padding, so equal GUIDs compare equal.
  bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }
};

struct ScopeEntry {
  std::u16string modality;
  EVyKToolScope scope;
};

// One per process, shared by every object, for as long as the library is loaded.
struct ScopeTable {
  std::mutex lock;
  std::map<GUID, std::vector<ScopeEntry>, GuidLess> tools;
};
ScopeTable g_scopes;

}  // namespace

class ATL_NO_VTABLE CZekSFOpScopeFinder : public CComObjectRootEx<CComMultiThreadModel>,
                                          public CComCoClass<CZekSFOpScopeFinder, &CLSID_ZekSFOpScopeFinder>,
                                          public ISupportErrorInfo,
                                          public IConnectionPointContainerImpl<CZekSFOpScopeFinder>,
                                          public IZekSFOpScopeFinder {
 public:
  DECLARE_REGISTRY_RESOURCEID(101)
  DECLARE_NOT_AGGREGATABLE(CZekSFOpScopeFinder)

  BEGIN_COM_MAP(CZekSFOpScopeFinder)
  COM_INTERFACE_ENTRY(IZekSFOpScopeFinder)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  END_COM_MAP()

  BEGIN_CONNECTION_POINT_MAP(CZekSFOpScopeFinder)
  END_CONNECTION_POINT_MAP()

  STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid) override {
    return IsEqualGUID(riid, IID_IZekSFOpScopeFinder) ? S_OK : S_FALSE;
  }

  STDMETHOD(GetScope)(REFGUID toolId, BSTR modality, EVyKToolScope* scope) override {
    if (scope == nullptr) return E_POINTER;
    *scope = eSelected;
    // The scope is already eSelected here, so a caller that gets S_FALSE still holds a usable
    // value. The key is built before locking to keep the locked part short.
    const std::u16string key = ModalityKey(modality);
    std::lock_guard<std::mutex> lock(g_scopes.lock);
    // Uses find rather than operator[], so asking about an unknown tool adds no empty list.
    const auto tool = g_scopes.tools.find(toolId);
    if (tool == g_scopes.tools.end()) return S_FALSE;
    for (const ScopeEntry& e : tool->second) {
      if (e.modality == key) {
        *scope = e.scope;
        return S_OK;
      }
    }
    return S_FALSE;
  }

  STDMETHOD(SetScope)(REFGUID toolId, BSTR modality, EVyKToolScope scope) override {
    std::u16string key = ModalityKey(modality);
    std::lock_guard<std::mutex> lock(g_scopes.lock);
    std::vector<ScopeEntry>& entries = g_scopes.tools[toolId];
    for (ScopeEntry& e : entries) {
      if (e.modality == key) {
        e.scope = scope;
        return S_OK;
      }
    }
    // Reached only when no entry has this key, so a key occurs once per tool and the first match
    // in GetScope is the only one.
    entries.push_back(ScopeEntry{std::move(key), scope});
    return S_OK;
  }
};

ZEK_REGISTRY_RESOURCE(101, kScopeFinderRgs);

OBJECT_ENTRY_AUTO(CLSID_ZekSFOpScopeFinder, CZekSFOpScopeFinder);

ZEK_DLL_EXPORTS(_AtlModule)
