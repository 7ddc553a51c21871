#pragma once
// FormatMessageW for system messages: the texts of the HRESULTs and Win32 error
// codes the system reports, as Windows words them (English, ending in "\r\n").
#include <win32/types.h>

inline constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
inline constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
inline constexpr DWORD FORMAT_MESSAGE_MAX_WIDTH_MASK = 0x000000FF;

// Only FORMAT_MESSAGE_FROM_SYSTEM is served (source, language and arguments are
// ignored; inserts are never expanded). Returns the characters written without the
// terminator, or 0 with ERROR_MR_MID_NOT_FOUND for an unknown code and
// ERROR_INSUFFICIENT_BUFFER when the text does not fit `nSize` characters.
DWORD FormatMessageW(DWORD dwFlags, const void* lpSource, DWORD dwMessageId, DWORD dwLanguageId, LPWSTR lpBuffer,
                     DWORD nSize, void* Arguments);
