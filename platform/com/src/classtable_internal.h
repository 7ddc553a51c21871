#pragma once
// Between the class table and the pieces that feed it.
#include <string>

#include <objbase.h>

namespace zek::com_detail {
// The default value of HKEY_CLASSES_ROOT\<subkey> as text; false when the key or
// its default value is missing.
bool ReadClassesRootDefault(const std::u16string& subkey, std::u16string* value);
// Class objects that COM itself provides in-process (the Global Interface
// Table); REGDB_E_CLASSNOTREG for any other class.
HRESULT GetBuiltInClassObject(REFCLSID rclsid, REFIID riid, void** ppv);
// A class object this process runs (CoRegisterClassObject) for the context;
// REGDB_E_CLASSNOTREG when none is registered or it is suspended.
HRESULT GetRunningClassObject(REFCLSID rclsid, DWORD clsctx, REFIID riid, void** ppv);
// Local-server class objects offered to other processes: the endpoint is set
// up when the first is registered, a class is named on it while it runs
// (registered and not suspended) and withdrawn when it is revoked.
HRESULT PrepareLocalServer();
HRESULT PublishLocalServerClass(REFCLSID rclsid);
void WithdrawLocalServerClass(REFCLSID rclsid);
}  // namespace zek::com_detail
