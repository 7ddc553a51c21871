#pragma once
// File mappings: a section of memory named by a handle and seen through views.
// Only sections without a file behind them (hFile INVALID_HANDLE_VALUE) and
// without a name are made here; their memory is an anonymous memory file of
// the process. A view keeps its section alive after CloseHandle of the mapping,
// as on Windows, until UnmapViewOfFile.
//
//   HANDLE m = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, nullptr);
//   BYTE* p = static_cast<BYTE*>(MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, 0));  // 0: to the end
//   CloseHandle(m);  ...  UnmapViewOfFile(p);
#include <win32/handle.h>
#include <win32/types.h>

#define PAGE_READONLY 0x02
#define PAGE_READWRITE 0x04
#define FILE_MAP_COPY 0x0001
#define FILE_MAP_WRITE 0x0002
#define FILE_MAP_READ 0x0004
#define FILE_MAP_ALL_ACCESS 0x000F001F

// The section's size is maxHigh:maxLow (0 is refused: ERROR_INVALID_PARAMETER).
HANDLE CreateFileMappingW(HANDLE hFile, LPSECURITY_ATTRIBUTES attributes, DWORD flProtect, DWORD maxSizeHigh,
                          DWORD maxSizeLow, LPCWSTR name);
// The offset must be a multiple of the page size (ERROR_MAPPED_ALIGNMENT); 0
// bytes maps to the end of the section; a view past the end, or a writable view
// of a read-only section, is refused (ERROR_ACCESS_DENIED).
LPVOID MapViewOfFile(HANDLE mapping, DWORD desiredAccess, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytes);
// `base` must be an address MapViewOfFile gave (ERROR_INVALID_ADDRESS otherwise).
BOOL UnmapViewOfFile(LPCVOID base);
