// The site configuration service stand-in. Its class object is the factory
// (IConfigSupportFactory); each manager it makes reads families from
//   $ZEK_SITE_CONFIG_PATH/<family>.txt
// in the configuration store's syntax (<cfstore/cfstore.h>; a name given on
// several lines is a list). A value is answered as the caller's VARIANT asks: VT_I4, a
// VT_BSTR (the first value) or an array of strings (VT_ARRAY|VT_BSTR, or
// VT_EMPTY). Builds with tests write every call to a bounded journal that the
// tests read through ZekConfigServiceJournal; the product keeps none.
#include <atlbase.h>
#include <atlcom.h>

#include <ConfigSupport.h>
#include <cfstore/cfstore.h>
#include <embedded/kConfigServiceRgs.h>
#include <oleauto.h>
#include <win32/format.h>
#include <win32/text.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

#if ZEK_CONFIG_SERVICE_JOURNAL
// The journal is a test seam, and even there a caller's texts are not kept
// whole: each line is cut to kJournalLineBytes and lines past kJournalBytes
// are dropped, so a test of many large calls measures the service, not it.
constexpr size_t kJournalLineBytes = 512;
constexpr size_t kJournalBytes = size_t{64} << 10;
std::mutex g_journalLock;
std::string g_journal;

void Record(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_journalLock);
  const size_t n = std::min(line.size(), kJournalLineBytes);
  if (g_journal.size() + n + 1 > kJournalBytes) return;
  g_journal.append(line, 0, n);
  g_journal += '\n';
}
#define ZEK_RECORD(line) Record(line)

std::string Outcome(LONG scope, HRESULT hr) {
  char line[64];
  zek::FormatVarargs(line, sizeof line, " %d -> 0x%08x", static_cast<int>(scope), static_cast<unsigned>(hr));
  return line;
}
#else
#define ZEK_RECORD(line) static_cast<void>(0)
#endif

std::string Text(BSTR s) { return zek::Utf16ToUtf8(zek::WideView(s)); }

// A family name names a file of the configuration folder: nothing that could
// leave it (no separators, no leading dot).
bool ValidFamily(const std::string& family) { return zek::cfstore::ValidGroupName(family); }

// The family's variables (its site file, in the configuration store's syntax,
// shared with the store's own cache of parses); null when the folder is unset
// or the file missing, and when it could not be read (`error` then holds why:
// a failed read is no answer about its variables).
using Family = std::shared_ptr<const zek::cfstore::Group>;
Family ReadFamily(const std::string& family, int& error) {
  return zek::cfstore::Load(zek::cfstore::LevelPath(family, 1), error);
}

// The most families one manager keeps loaded. Only families whose file exists
// are kept, so the names a caller asks for cost nothing; past the cap a family
// is read afresh at each call (the store's parse is shared, an unchanged file
// costs one lstat).
constexpr size_t kMaxLoadedFamilies = 256;

const CLSID kFactoryClsid = __uuidof(ZekConfigSupportFactory);

class ATL_NO_VTABLE CConfigSupportManager : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                                            public ISalConfigSupportManager {
 public:
  BEGIN_COM_MAP(CConfigSupportManager)
  COM_INTERFACE_ENTRY(ISalConfigSupportManager)
  END_COM_MAP()

  STDMETHOD(LoadConfiguration)(BSTR family, IVyKSalSession*) override {
    std::string name = Text(family);
    ZEK_RECORD("Load " + name);
    if (!ValidFamily(name)) return E_INVALIDARG;
    int error = 0;
    Family group = ReadFamily(name, error);
    if (error != 0) return HRESULT_FROM_WIN32(ERROR_READ_FAULT);
    Keep(name, std::move(group));
    return S_OK;
  }
  STDMETHOD(SaveConfiguration)([[maybe_unused]] LONG scope, BSTR family, IVyKSalSession*) override {
    std::string name = Text(family);
    ZEK_RECORD("Save " + std::to_string(scope) + " " + name);
    // Nothing here changes a family, so there is nothing to write back.
    return ValidFamily(name) ? S_OK : E_INVALIDARG;
  }
  STDMETHOD(Reserved5)() override { return E_NOTIMPL; }
  STDMETHOD(GetValue)(BSTR family, BSTR variable, [[maybe_unused]] LONG scope, VARIANT* value) override {
    std::string name = Text(family), var = Text(variable);
    HRESULT hr = Read(name, var, value);
    ZEK_RECORD("Read " + name + " " + var + Outcome(scope, hr));
    return hr;
  }
  STDMETHOD(Reserved7)() override { return E_NOTIMPL; }
  STDMETHOD(SetComputerName)([[maybe_unused]] BSTR computer) override {
    ZEK_RECORD("SetComputerName " + Text(computer));
    return S_OK;
  }

 private:
  HRESULT Read(const std::string& family, const std::string& variable, VARIANT* value) {
    if (value == nullptr || !ValidFamily(family)) return E_INVALIDARG;
    Family group;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      auto it = m_families.find(family);
      if (it != m_families.end()) group = it->second;
    }
    if (!group) {
      int error = 0;
      Family read = ReadFamily(family, error);
      if (error != 0) return HRESULT_FROM_WIN32(ERROR_READ_FAULT);
      group = Keep(family, std::move(read));
    }
    const zek::cfstore::Variable* var = group ? group->Find(variable) : nullptr;
    if (var == nullptr || var->values.empty()) return S_FALSE;
    const std::vector<std::string>& found = var->values;
    VARTYPE vt = value->vt;
    if (vt == VT_I4) {
      errno = 0;
      char* end = nullptr;
      long n = std::strtol(found.front().c_str(), &end, 10);
      if (found.front().empty() || *end != 0 || errno != 0 || n < INT32_MIN || n > INT32_MAX)
        return DISP_E_TYPEMISMATCH;
      value->lVal = static_cast<LONG>(n);
      return S_OK;
    }
    if (vt == VT_BSTR) {
      std::u16string text = zek::Utf8ToUtf16(found.front());
      BSTR b = ::SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
      if (b == nullptr) return E_OUTOFMEMORY;
      ::VariantClear(value);
      value->vt = VT_BSTR;
      value->bstrVal = b;
      return S_OK;
    }
    if (vt != VT_EMPTY && vt != (VT_ARRAY | VT_BSTR)) return DISP_E_TYPEMISMATCH;
    SAFEARRAY* array = ::SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(found.size()));
    if (array == nullptr) return E_OUTOFMEMORY;
    for (LONG i = 0; i < static_cast<LONG>(found.size()); ++i) {
      std::u16string text = zek::Utf8ToUtf16(found[static_cast<size_t>(i)]);
      BSTR b = ::SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
      HRESULT hr = b ? ::SafeArrayPutElement(array, &i, b) : E_OUTOFMEMORY;
      ::SysFreeString(b);
      if (FAILED(hr)) {
        ::SafeArrayDestroy(array);
        return hr;
      }
    }
    ::VariantClear(value);
    value->vt = VT_ARRAY | VT_BSTR;
    value->parray = array;
    return S_OK;
  }

  // Keeps a loaded family that exists, within kMaxLoadedFamilies; one that
  // no longer exists is forgotten. Answers `group`.
  Family Keep(const std::string& name, Family group) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!group)
      m_families.erase(name);
    else if (m_families.size() < kMaxLoadedFamilies || m_families.count(name))
      m_families[name] = group;
    return group;
  }

  std::mutex m_lock;
  std::map<std::string, Family> m_families;
};

// The class object: the factory itself, one per process.
class CConfigSupportFactory : public IConfigSupportFactory {
 public:
  STDMETHOD(QueryInterface)(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, __uuidof(IConfigSupportFactory))) return E_NOINTERFACE;
    AddRef();
    *out = static_cast<IConfigSupportFactory*>(this);
    return S_OK;
  }
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;
  STDMETHOD(CreateConfigSupportManager)([[maybe_unused]] BSTR login, IUnknown** out) override {
    ZEK_RECORD("Create " + Text(login));
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    ATL::CComObject<CConfigSupportManager>* p = nullptr;
    HRESULT hr = ATL::CComObject<CConfigSupportManager>::CreateInstance(&p);
    if (FAILED(hr)) return hr;
    p->AddRef();
    hr = p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(out));
    p->Release();
    return hr;
  }
};

}  // namespace

class CConfigServiceModule : public ATL::CAtlDllModuleT<CConfigServiceModule> {
 public:
  static HRESULT WINAPI UpdateRegistryAppId(BOOL bRegister) {
    return ::ATL::_pAtlModule->UpdateRegistryFromResource(1, bRegister);
  }
  HRESULT GetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualCLSID(rclsid, kFactoryClsid)) return CLASS_E_CLASSNOTAVAILABLE;
    static CConfigSupportFactory factory;
    return factory.QueryInterface(riid, ppv);
  }
};

CConfigServiceModule _AtlModule;
ZEK_REGISTRY_RESOURCE(1, kConfigServiceRgs);
ZEK_DLL_EXPORTS(_AtlModule)

// The factory's references keep the library loaded.
STDMETHODIMP_(ULONG) CConfigSupportFactory::AddRef() { return static_cast<ULONG>(_AtlModule.Lock()) + 1; }
STDMETHODIMP_(ULONG) CConfigSupportFactory::Release() { return static_cast<ULONG>(_AtlModule.Unlock()) + 1; }

#if ZEK_CONFIG_SERVICE_JOURNAL
// The calls made so far, one line each; copies at most size-1 bytes and
// answers the journal's whole length.
extern "C" __attribute__((visibility("default"))) size_t ZekConfigServiceJournal(char* buffer, size_t size) {
  std::lock_guard<std::mutex> lock(g_journalLock);
  if (buffer && size > 0) {
    size_t n = std::min(size - 1, g_journal.size());
    std::memcpy(buffer, g_journal.data(), n);
    buffer[n] = 0;
  }
  return g_journal.size();
}

extern "C" __attribute__((visibility("default"))) void ZekConfigServiceClearJournal() {
  std::lock_guard<std::mutex> lock(g_journalLock);
  g_journal.clear();
}
#endif
