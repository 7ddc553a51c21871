#pragma once
// HRESULTs, Win32 error codes and the macros over them.
#include <win32/types.h>

#define ZEK_HRESULT(name, value) inline constexpr HRESULT name = static_cast<HRESULT>(value##u);
#define ZEK_WIN32_ERROR(name, value) inline constexpr DWORD name = value;
#include <win32/hresult_table.h>

#define SEVERITY_SUCCESS 0
#define SEVERITY_ERROR 1
#define FACILITY_NULL 0
#define FACILITY_RPC 1
#define FACILITY_DISPATCH 2
#define FACILITY_STORAGE 3
#define FACILITY_ITF 4
#define FACILITY_WIN32 7
#define FACILITY_WINDOWS 8
#define FACILITY_CONTROL 10

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }
constexpr bool IS_ERROR(HRESULT hr) { return (static_cast<uint32_t>(hr) >> 31) == SEVERITY_ERROR; }
constexpr int HRESULT_CODE(HRESULT hr) { return static_cast<int>(static_cast<uint32_t>(hr) & 0xFFFF); }
constexpr int HRESULT_FACILITY(HRESULT hr) { return static_cast<int>((static_cast<uint32_t>(hr) >> 16) & 0x1FFF); }
constexpr int HRESULT_SEVERITY(HRESULT hr) { return static_cast<int>((static_cast<uint32_t>(hr) >> 31) & 1); }
constexpr HRESULT MAKE_HRESULT(uint32_t sev, uint32_t fac, uint32_t code) {
  return static_cast<HRESULT>((sev << 31) | (fac << 16) | code);
}
constexpr HRESULT MAKE_SCODE(uint32_t sev, uint32_t fac, uint32_t code) { return MAKE_HRESULT(sev, fac, code); }
// A Win32 error code as an HRESULT: 0 stays S_OK, HRESULT-shaped values pass through.
constexpr HRESULT HRESULT_FROM_WIN32(uint32_t x) {
  return static_cast<HRESULT>(x) <= 0 ? static_cast<HRESULT>(x)
                                      : static_cast<HRESULT>((x & 0x0000FFFF) | (FACILITY_WIN32 << 16) | 0x80000000u);
}

// Symbolic name of a known HRESULT ("E_FAIL"), or nullptr when it is not in the table.
const char* ZekHResultName(HRESULT hr);
// Symbolic name of a known Win32 error code, or nullptr.
const char* ZekWin32ErrorName(DWORD code);

struct ZekCodeEntry {
  const char* name;
  uint32_t value;
};
// The whole table, for tests and diagnostics. FACILITY_ITF codes may share a value
// (each interface gives them its own meaning); every other value is unique.
const ZekCodeEntry* ZekHResultTable(size_t* count);
const ZekCodeEntry* ZekWin32ErrorTable(size_t* count);
