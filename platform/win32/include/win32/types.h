/*
 * Gives the platform headers a shared vocabulary of integers, text pointers, handles and small
 * structures, plus macros that pack and split values. LONG and DWORD are fixed at 32 bits instead
 * of following the native long, while the _PTR types, and so WPARAM and LPARAM, are wide enough
 * for a pointer. The handle types are all void*, so the compiler does not tell one kind from
 * another.
 */
#pragma once
// Base types with the sizes they have on 32-bit Windows. Wide text is UTF-16 in
// char16_t; wchar_t (32-bit here) is never used for system text.
#include <cstddef>
#include <cstdint>

using BYTE = uint8_t;
using UCHAR = uint8_t;
using CHAR = char;
using WORD = uint16_t;
using USHORT = uint16_t;
using SHORT = int16_t;
using INT = int32_t;
using UINT = uint32_t;
using LONG = int32_t;
using ULONG = uint32_t;
using DWORD = uint32_t;
using BOOL = int32_t;
using BOOLEAN = uint8_t;
using LONGLONG = int64_t;
using ULONGLONG = uint64_t;
using DWORDLONG = uint64_t;
using INT_PTR = intptr_t;
using UINT_PTR = uintptr_t;
using LONG_PTR = intptr_t;
using ULONG_PTR = uintptr_t;
using DWORD_PTR = uintptr_t;
using SIZE_T = size_t;
using HRESULT = int32_t;
using LCID = uint32_t;
using LANGID = uint16_t;
using FLOAT = float;
using DOUBLE = double;
using DATE = double;  // days since 1899-12-30, time as the fraction
using COLORREF = uint32_t;
using VARIANT_BOOL = int16_t;
using SCODE = int32_t;
using DISPID = int32_t;
using MEMBERID = int32_t;
using VOID = void;
using PVOID = void*;
using LPVOID = void*;
using LPCVOID = const void*;
using LPBYTE = BYTE*;
using LPDWORD = DWORD*;
using LPLONG = LONG*;
using PULONG = ULONG*;

using WCHAR = char16_t;
using OLECHAR = char16_t;
using TCHAR = char16_t;  // the system was built for Unicode
using LPSTR = char*;
using LPCSTR = const char*;
using PSTR = char*;
using PCSTR = const char*;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using PWSTR = WCHAR*;
using PCWSTR = const WCHAR*;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;
using LPTSTR = TCHAR*;
using LPCTSTR = const TCHAR*;
using BSTR = OLECHAR*;
using LPBSTR = BSTR*;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
// All 16 bits set, so it differs from TRUE (1): test against VARIANT_FALSE rather than comparing
// with TRUE.
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

#define MAKEWORD(a, b) ((WORD)(((BYTE)((a)&0xff)) | ((WORD)((BYTE)((b)&0xff))) << 8))
// The low half comes first: MAKELONG(0x5678, 0x1234) is 0x12345678. The DWORD cast before the
// shift keeps a high half of 0x8000 or more out of a signed int's sign bit.
#define MAKELONG(a, b) ((LONG)(((WORD)((a)&0xffff)) | ((DWORD)((WORD)((b)&0xffff))) << 16))
// Halves come out unsigned: a packed -1 reads as 65535 until cast to SHORT.
#define LOWORD(l) ((WORD)((DWORD)(l)&0xffff))
#define HIWORD(l) ((WORD)(((DWORD)(l) >> 16) & 0xffff))
#define LOBYTE(w) ((BYTE)((w)&0xff))
#define HIBYTE(w) ((BYTE)(((w) >> 8) & 0xff))

// The primary language takes the low 10 bits, the sublanguage the 6 above: MAKELANGID(0x09, 0x01)
// is 0x0409.
#define MAKELANGID(p, s) ((((WORD)(s)) << 10) | (WORD)(p))
#define PRIMARYLANGID(lgid) ((WORD)(lgid)&0x3ff)
#define SUBLANGID(lgid) ((WORD)(lgid) >> 10)
#define MAKELCID(lgid, srtid) ((DWORD)((((DWORD)((WORD)(srtid))) << 16) | ((DWORD)((WORD)(lgid)))))
#define LANGIDFROMLCID(lcid) ((WORD)(lcid))
constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;
constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
constexpr LCID LOCALE_INVARIANT = 0x007f;

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};
static_assert(sizeof(SYSTEMTIME) == 16);
using LPSYSTEMTIME = SYSTEMTIME*;

// 100-ns intervals since 1601-01-01 (UTC).
struct FILETIME {
  // Two DWORDs need only 4-byte alignment, so join the halves through ULARGE_INTEGER instead of
  // casting the pointer to a 64-bit one.
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
static_assert(sizeof(FILETIME) == 8);
using LPFILETIME = FILETIME*;

union LARGE_INTEGER {
  // LowPart overlays the low half of QuadPart on a little-endian machine: 0x100000002 gives
  // LowPart 2 and HighPart 1.
  struct {
    DWORD LowPart;
    LONG HighPart;
  };
  LONGLONG QuadPart;
};
union ULARGE_INTEGER {
  struct {
    DWORD LowPart;
    DWORD HighPart;
  };
  ULONGLONG QuadPart;
};

struct POINT {
  LONG x;
  LONG y;
};
struct SIZE {
  LONG cx;
  LONG cy;
};
struct RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
};

// Handles are opaque pointers; the platform layer gives them meaning.
using HANDLE = void*;
using HMODULE = void*;
using HINSTANCE = void*;
using HWND = void*;
using HKEY = void*;
using HCURSOR = void*;
using HICON = void*;
using HFONT = void*;
using HBRUSH = void*;
using HDC = void*;
using HMENU = void*;
using HGLOBAL = void*;
using HLOCAL = void*;
using WPARAM = UINT_PTR;
using LPARAM = LONG_PTR;
using LRESULT = LONG_PTR;
using ATOM = WORD;
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)

// Red sits in the lowest byte: RGB(0x11, 0x22, 0x33) is 0x00332211.
#define RGB(r, g, b) ((COLORREF)(((BYTE)(r) | ((WORD)((BYTE)(g)) << 8)) | (((DWORD)(BYTE)(b)) << 16)))
#define GetRValue(rgb) (LOBYTE(rgb))
#define GetGValue(rgb) (LOBYTE(((WORD)(rgb)) >> 8))
#define GetBValue(rgb) (LOBYTE((rgb) >> 16))

#define MAX_PATH 260
#define WINAPI
#define STDAPICALLTYPE
#define STDMETHODCALLTYPE
#define CALLBACK
#define APIENTRY
#define __stdcall
#define __cdecl
#define UNREFERENCED_PARAMETER(p) ((void)(p))

#ifndef _countof
// Needs a real array: for a pointer it would divide the pointer's size by the element's.
#define _countof(a) (sizeof(a) / sizeof((a)[0]))
#endif
