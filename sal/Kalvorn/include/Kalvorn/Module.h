#pragma once
// The SAL server program's module: COM for the multi-threaded apartment and the
// process's COM security at static construction, the trace source named after
// the program (and the Windows user when that is not the default logon user),
// the localised strings, and the executable module's run (class objects,
// idle monitor, message loop).
#include <atlbase.h>
#include <atlcom.h>

#include <VyKSalServer.h>
#include <framework/fenwith_module.h>
#include <win32/stringtable.h>

#include <atomic>
#include <memory>
#include <string>


// The localisation "library": a string table loaded as data from
// <program folder>/<code>/KalvornLOC.txt. Shared and immutable once loaded.
using KalvornResourceInstance = std::shared_ptr<const zek::StringTable>;

class CVyKSalModule : public CFenwithModuleT<ATL::CAtlExeModuleT<CVyKSalModule>> {
 public:
  DECLARE_LIBID(LIBID_VyKSalLib)
  DECLARE_REGISTRY_APPID_RESOURCEID(101, u"{DE9DDAC5-75B5-4C8E-9EF0-39123661AB2D}")

  CVyKSalModule();

  // Static construction's COM part: the apartment and the process's security.
  // A refused security setting marks the module failed (the entry returns -1).
  static HRESULT InitializeCom();
  static bool InitializationFailed() { return s_bInitFailed.load(); }

  void InitializeTraceSource(IZekFenwith* trace) override;

  // The program entry's steps after static construction (hook registry, trace
  // object, locale, language, command line, run). The calling thread becomes
  // the main thread.
  int Main(const char16_t* commandLine);

  // Releases every class object: the server object's final release runs here,
  // on the main thread, while everything it uses still exists.
  void ReleaseClassObjects();

  KalvornResourceInstance GetResourceInstance() const { return std::atomic_load(&m_resourceInstance); }
  // Makes `instance` the resource instance (null: the program's own, which has
  // no strings); gives back the previous one.
  KalvornResourceInstance ExchangeResourceInstance(KalvornResourceInstance instance) {
    return std::atomic_exchange(&m_resourceInstance, std::move(instance));
  }

 private:
  static inline std::atomic<bool> s_bInitFailed{false};
  KalvornResourceInstance m_resourceInstance;
};

extern CVyKSalModule _AtlModule;

// The trace source's name: "Kalvorn", followed by the current user when the
// Winlogon key's DefaultUserName differs from it (case counts).
std::u16string KalvornTraceSourceName();

// The folder of the program (ends without a separator); tests may point it
// elsewhere.
std::u16string KalvornProgramFolder();
void SetKalvornProgramFolderForTesting(std::u16string folder);
