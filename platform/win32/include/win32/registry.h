#pragma once
// The registry store: a file-backed stand-in for the Windows registry.
//
// Location: the folder named by ZEK_REGISTRY_PATH, else $XDG_DATA_HOME/zek/registry,
// else ~/.local/share/zek/registry (created with mode 0700). It holds
//   machine.reg   HKEY_LOCAL_MACHINE
//   user.reg      HKEY_CURRENT_USER
//   registry.lock the lock several processes take before touching the hives
// HKEY_CLASSES_ROOT is the merged view of Software\Classes of both hives: reads
// take the user's key when it exists, else the machine's; subkey lists are the
// union. Writes under HKEY_CLASSES_ROOT go to the hive that holds the nearest
// existing key (the user's when both do), the machine hive for a new tree, and
// always to the user hive while per-user classes are on (SetPerUserClassesRoot).
// Deletes under HKEY_CLASSES_ROOT remove the machine's key when it exists (the
// user's when per-user classes are on), so a per-machine unregistration leaves a
// per-user one alone.
//
// Hive files are UTF-8 text, one block per key:
//   [Software\Classes\CLSID\{...}]      full path; '%' and control characters as %XXXX
//   @=sz:"Default value"                 the unnamed value
//   "ThreadingModel"=sz:"Both"           \\ \" \n \r \t \uXXXX escapes in quotes
//   "Count"=dword:0000002a
//   "Path"=expand:"%SystemRoot%"
//   "List"=multi:"one","two"
//   "Blob"=hex:01,ff                     REG_BINARY; hex(T):.. for any other data
// Every change takes the lock, re-reads a hive another process changed, and
// replaces the file atomically; readers re-read a hive only when its file changed.
// Access masks are accepted and not enforced.
#include <string>

#include <win32/types.h>

struct _SECURITY_ATTRIBUTES;

using LSTATUS = LONG;
using REGSAM = DWORD;
using PHKEY = HKEY*;

#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)((LONG)0x80000000))
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)((LONG)0x80000001))
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)((LONG)0x80000002))
#define HKEY_USERS ((HKEY)(ULONG_PTR)((LONG)0x80000003))

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_DWORD_LITTLE_ENDIAN = 4;
constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
constexpr DWORD REG_LINK = 6;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;

constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM KEY_CREATE_LINK = 0x0020;
constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_EXECUTE = 0x20019;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

constexpr DWORD REG_OPTION_RESERVED = 0;
constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_OPTION_VOLATILE = 1;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions,
                        REGSAM samDesired, _SECURITY_ATTRIBUTES* lpSecurityAttributes, PHKEY phkResult,
                        LPDWORD lpdwDisposition);
LSTATUS RegCloseKey(HKEY hKey);
LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData);
LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                       DWORD cbData);
LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName);
// Fails with ERROR_ACCESS_DENIED when the key has subkeys, as on Windows.
LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey);
// Deletes the subkey with everything below it; a null subkey empties hKey itself.
LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey);
LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                      LPWSTR lpClass, LPDWORD lpcchClass, FILETIME* lpftLastWriteTime);
LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                      LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);
LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                         LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                         LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                         FILETIME* lpftLastWriteTime);

namespace zek {

// Makes writes under HKEY_CLASSES_ROOT go to HKEY_CURRENT_USER\Software\Classes
// (per-user registration). Process-wide; returns the previous setting.
bool SetPerUserClassesRoot(bool perUser);

// The folder that holds the hives, as chosen from the environment (see above).
std::string RegistryFolder();

// Groups the registry writes of this thread into one: while it lives, the store
// stays locked against other processes and threads, and the changed hives are
// written once, by Commit or at the end. For registrations that write many keys.
class RegistryBatch {
 public:
  RegistryBatch();
  ~RegistryBatch();
  RegistryBatch(const RegistryBatch&) = delete;
  RegistryBatch& operator=(const RegistryBatch&) = delete;
  // Writes the changed hives and ends the batch; its status (ERROR_SUCCESS, or
  // the failure that stopped the batch's writes). A nested batch commits nothing.
  LSTATUS Commit();

 private:
  bool nested_ = false;
  bool done_ = false;
};

// How long a write waits for the store while another process writes (or holds
// a RegistryBatch) before it fails with ERROR_TIMEOUT and changes nothing: a
// writer stopped while it holds the store (ctrl-Z, a debugger) holds the
// others no longer than this.
inline constexpr DWORD kRegistryWriteWaitMs = 10000;
// Shortens that wait for tests (0: kRegistryWriteWaitMs again). Process-wide.
void SetRegistryWriteWaitForTesting(DWORD ms);

// Forgets every cached hive, so that the next call reads the files of the folder
// the environment names now. For tests that point ZEK_REGISTRY_PATH elsewhere.
void RegistryResetForTesting();

}  // namespace zek
