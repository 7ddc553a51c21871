#pragma once
// The task allocator and the GUID functions of the COM base API.
#include <optional>
#include <string>
#include <string_view>

#include <unknwn.h>

// Task-allocator memory: what crosses an interface boundary and is freed by the
// receiver. A 0-byte request still gives a valid, distinct block.
STDAPI_(LPVOID) CoTaskMemAlloc(SIZE_T cb);
// A null block allocates; 0 bytes frees the block and gives null. On failure the
// old block is left as it was.
STDAPI_(LPVOID) CoTaskMemRealloc(LPVOID pv, SIZE_T cb);
STDAPI_(void) CoTaskMemFree(LPVOID pv);  // null accepted

// Registry form of a GUID: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case.
// Writes 39 characters with the terminator and returns 39, or 0 when cchMax is too small.
STDAPI_(int) StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax);
// The same text in a task-allocator block the caller frees with CoTaskMemFree.
STDAPI StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz);
STDAPI StringFromIID(REFIID rclsid, LPOLESTR* lplpsz);
// Parses the braced form (hex digits of either case). A null text gives
// GUID_NULL. Malformed text: CO_E_CLASSSTRING (CLSID), E_INVALIDARG (IID).
STDAPI CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid);
STDAPI IIDFromString(LPCOLESTR lpsz, LPIID lpiid);
// A random (version 4) GUID from the system's CSPRNG.
STDAPI CoCreateGuid(GUID* pguid);

namespace zek {
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" as StringFromGUID2 writes it.
std::u16string GuidToString(REFGUID guid);
std::string GuidToNarrowString(REFGUID guid);
// Parses exactly the braced 38-character form; nothing for anything else.
std::optional<GUID> GuidFromString(std::u16string_view text);
std::optional<GUID> GuidFromNarrowString(std::string_view text);
}  // namespace zek
