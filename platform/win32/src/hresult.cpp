/*
 * Includes the same table header once for HRESULTs and once for Win32 errors, each time with a
 * macro that turns its entries into name and value pairs of a constant array. The name lookups
 * scan these arrays through Find; the table getters hand out the arrays themselves.
 */
#include <iterator>
#include <winerror.h>

namespace {
constexpr ZekCodeEntry kHResults[] = {
#define ZEK_HRESULT(name, value) {#name, value##u},
#include <win32/hresult_table.h>
};
constexpr ZekCodeEntry kWin32Errors[] = {
#define ZEK_WIN32_ERROR(name, value) {#name, value##u},
#include <win32/hresult_table.h>
};

// A value missing from the table gives null, so callers must check before using the name.
const char* Find(const ZekCodeEntry* table, size_t n, uint32_t value) {
  for (size_t i = 0; i < n; ++i)
    if (table[i].value == value) return table[i].name;  // first name in the table wins
  return nullptr;
}
}  // namespace

const char* ZekHResultName(HRESULT hr) { return Find(kHResults, std::size(kHResults), static_cast<uint32_t>(hr)); }
const char* ZekWin32ErrorName(DWORD code) { return Find(kWin32Errors, std::size(kWin32Errors), code); }

const ZekCodeEntry* ZekHResultTable(size_t* count) {
  *count = std::size(kHResults);
  return kHResults;
}
const ZekCodeEntry* ZekWin32ErrorTable(size_t* count) {
  *count = std::size(kWin32Errors);
  return kWin32Errors;
}
