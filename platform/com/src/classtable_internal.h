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
}  // namespace zek::com_detail
