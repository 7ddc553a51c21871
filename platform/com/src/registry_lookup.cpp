// Reading HKEY_CLASSES_ROOT for activation.
#include <windows.h>

#include "classtable_internal.h"

// Fetches the default value of a key under HKEY_CLASSES_ROOT as text by asking first for its size
// and then for its data, expanding environment references in REG_EXPAND_SZ, and writes to value
// only on success.
bool zek::com_detail::ReadClassesRootDefault(const std::u16string& subkey, std::u16string* value) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, subkey.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  DWORD type = 0;
  DWORD cb = 0;
  LSTATUS st = RegQueryValueExW(key, nullptr, nullptr, &type, nullptr, &cb);
  if (st == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ)) {
    // Stored text may lack its terminator, so one spare zeroed unit is added: 10 bytes give 6
    // units.
    std::u16string text(cb / sizeof(char16_t) + 1, u'\0');
    DWORD size = static_cast<DWORD>(text.size() * sizeof(char16_t));
    st = RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size);
    if (st == ERROR_SUCCESS) {
      text.resize(size / sizeof(char16_t));
      while (!text.empty() && text.back() == u'\0') text.pop_back();
      if (type == REG_EXPAND_SZ) {
        DWORD needed = ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
        std::u16string expanded(needed, u'\0');
        ExpandEnvironmentStringsW(text.c_str(), expanded.data(), needed);
        // The count returned includes the terminator, which is dropped here.
        expanded.resize(needed ? needed - 1 : 0);
        text = std::move(expanded);
      }
      *value = std::move(text);
    }
  } else if (st == ERROR_SUCCESS) {
    st = ERROR_FILE_NOT_FOUND;  // not text
  }
  RegCloseKey(key);
  return st == ERROR_SUCCESS;
}
