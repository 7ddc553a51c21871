/*
 * Runs the server program's process and holds what it needs around the COM calls: start-up of COM
 * and its security, the trace source's name, the program folder and the main routine. Main
 * prepares the hook, the trace object and English resources, enters the ATL message loop through
 * WinMain and lets go of the class factories when that returns. The folder functions share one
 * override text behind a mutex.
 */
#include <Kalvorn/Module.h>
#include <Kalvorn/Resources.h>

#include <Peltrow/Peltrow.h>
#include <oleauto.h>
#include <win32/text.h>

#include <algorithm>
#include <clocale>
#include <mutex>

CVyKSalModule _AtlModule;

namespace {

std::mutex g_programFolderLock;
std::u16string g_programFolderOverride;

}  // namespace

CVyKSalModule::CVyKSalModule() {
  // With delayed shutdown on, ATL's exe module waits for 5000 ms without activity before it ends,
  // then gives threads 1000 ms.
  m_dwTimeOut = 5000;
  m_dwPause = 1000;
  m_bDelayShutdown = true;
}

HRESULT CVyKSalModule::InitializeCom() {
  // The apartment's answer is not examined: a thread can only be in one.
  ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  HRESULT hr = ::CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_NONE,
                                      RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
  // The failed result is still returned when the managed runtime excuses it; only the flag stays
  // unset.
  if (FAILED(hr)) {
    // A managed runtime in the process may have set security first.
    if (!(hr == RPC_E_CHANGED_MODE && ::GetModuleHandleW(u"Mscoree.dll") != nullptr)) s_bInitFailed = true;
  }
  return hr;
}

std::u16string KalvornTraceSourceName() {
  std::u16string suffix;
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon", 0, KEY_READ,
                      &key) == ERROR_SUCCESS) {
    OLECHAR defaultUser[260] = {};
    DWORD size = sizeof defaultUser;
    DWORD type = 0;
    if (::RegQueryValueExW(key, u"DefaultUserName", nullptr, &type, reinterpret_cast<BYTE*>(defaultUser), &size) ==
            ERROR_SUCCESS &&
        type == REG_SZ) {
      // Registry text need not end in a null, so the last element is forced to one before
      // SysAllocString looks for the end.
      defaultUser[259] = 0;
      OLECHAR user[258] = {};
      DWORD chars = 258;
      if (::GetUserNameW(user, &chars)) {
        BSTR a = ::SysAllocString(defaultUser);
        BSTR b = ::SysAllocString(user);
        if (a == nullptr || b == nullptr) {
          ::SysFreeString(a);
          ::SysFreeString(b);
          ::RegCloseKey(key);
          ATL::AtlThrow(E_OUTOFMEMORY);
        }
        // Only a user other than the default logon user gets a suffix: default "admin" and current
        // "anna" give "Kalvornanna", while "admin" for both gives plain "Kalvorn".
        if (::VarBstrCmp(a, b, LOCALE_USER_DEFAULT, 0) != VARCMP_EQ) suffix = user;
        ::SysFreeString(a);
        ::SysFreeString(b);
      }
    }
    ::RegCloseKey(key);
  }
  return u"Kalvorn" + suffix;
}

void CVyKSalModule::InitializeTraceSource(IZekFenwith* trace) {
  if (trace == nullptr) return;
  std::u16string name = KalvornTraceSourceName();
  BSTR source = ::SysAllocString(name.c_str());
  if (source == nullptr) ATL::AtlThrow(E_OUTOFMEMORY);
  trace->Initialize(source, nullptr, nullptr);  // the first name given holds
  ::SysFreeString(source);
}

std::u16string KalvornProgramFolder() {
  {
    std::lock_guard<std::mutex> lock(g_programFolderLock);
    if (!g_programFolderOverride.empty()) return g_programFolderOverride;
  }
  OLECHAR path[4096] = {};
  DWORD n = ::GetModuleFileNameW(nullptr, path, 4096);
  std::u16string folder(path, n);
  // "/opt/app/server" has its last slash at 8 and gives "/opt/app"; a failed lookup leaves n at 0,
  // so the text is empty and the answer is ".".
  size_t slash = folder.find_last_of(u'/');
  return slash == std::u16string::npos ? std::u16string(u".") : folder.substr(0, slash);
}

void SetKalvornProgramFolderForTesting(std::u16string folder) {
  std::lock_guard<std::mutex> lock(g_programFolderLock);
  // An empty folder ends the override, because the reader takes empty to mean that none is set.
  g_programFolderOverride = std::move(folder);
}

int CVyKSalModule::Main(const char16_t* commandLine) {
  m_dwMainThreadID = ::GetCurrentThreadId();
  HookReg_Activate();
  CreateTraceObject();
  if (commandLine != nullptr) {
    std::u16string lower = commandLine;
    // Folding only A to Z lets "/RegServer" match "regserver" whatever the locale.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; });
    if (lower.find(u"regserver") == std::u16string::npos && lower.find(u"unregserver") == std::u16string::npos) {
      // English number formatting; on this platform the "C" locale's.
      std::setlocale(LC_NUMERIC, "C");
      if (KalvornResourceInstance english = LoadResourceDll(::SysAllocString(u"ENU")))
        ExchangeResourceInstance(std::move(english));
    }
  }
  if (InitializationFailed()) return -1;
  int result = WinMain(1, commandLine ? commandLine : u"");
  ReleaseClassObjects();
  return result;
}

void CVyKSalModule::ReleaseClassObjects() {
  for (auto* e = ATL::_AtlObjectMapHead; e; e = e->pNext) {
    IUnknown* p = nullptr;
    {
      ATL::CComCritSecLock<ATL::CComCriticalSection> lock(m_csStaticDataInitAndTypeInfo);
      p = e->pCF;
      e->pCF = nullptr;
    }
    // Released outside the lock, since a factory's last release may run code that needs the same
    // lock.
    if (p) p->Release();
  }
}
