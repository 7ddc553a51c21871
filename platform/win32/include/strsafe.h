#pragma once
// Bounded string formatting with HRESULT answers, over our own formatter (see
// win32/format.h for how formats are read).
#include <cstdarg>

#include <win32/format.h>
#include <winerror.h>

constexpr size_t STRSAFE_MAX_CCH = 2147483647;
// Windows gives this failure the same value as E_INVALIDARG.
constexpr HRESULT STRSAFE_E_INVALID_PARAMETER = E_INVALIDARG;

// S_OK; STRSAFE_E_INSUFFICIENT_BUFFER with the cut, terminated text; or
// STRSAFE_E_INVALID_PARAMETER for a size of 0 or above STRSAFE_MAX_CCH.
HRESULT StringCchVPrintfW(LPWSTR buffer, size_t cch, LPCWSTR format, va_list args);
HRESULT StringCchPrintfW(LPWSTR buffer, size_t cch, LPCWSTR format, ...);
HRESULT StringCchVPrintfA(LPSTR buffer, size_t cch, LPCSTR format, va_list args);
HRESULT StringCchPrintfA(LPSTR buffer, size_t cch, LPCSTR format, ...);
#define StringCchPrintf StringCchPrintfW
#define StringCchVPrintf StringCchVPrintfW
