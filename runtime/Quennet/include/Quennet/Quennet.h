#pragma once
// Raising the calling thread's COM error object from a printf-style message, and
// describing an interface by its registered name for such messages.
//
// Formats follow the platform formatter (win32/format.h): %s in a wide format is a
// wide string. Narrow texts are UTF-8. Descriptions longer than 3999 characters
// (wide) or bytes (narrow) are cut silently; none of these functions fails.
#include <objbase.h>

// Default visibility on both sides, so that users built with hidden symbols
// still bind to the library's classes, vtables and type information.
#define QUENNET_API __attribute__((visibility("default")))

// Sets the error object (iid, source, formatted description) and returns hr
// unchanged, so that a failing method can `return RaiseCOMErrorW(hr, ...)`.
// A null source gives an empty one.
QUENNET_API HRESULT RaiseCOMErrorW(HRESULT hr, REFIID iid, const OLECHAR* source, const OLECHAR* format, ...);
QUENNET_API void RaiseCOMErrorW(REFIID iid, const OLECHAR* source, const OLECHAR* format, ...);
QUENNET_API HRESULT RaiseCOMErrorA(HRESULT hr, REFIID iid, const char* source, const char* format, ...);
QUENNET_API void RaiseCOMErrorA(REFIID iid, const char* source, const char* format, ...);

// "<registered name> - {IID}" when HKLM\SOFTWARE\Classes\Interface\{IID} has a
// default value, else "{IID}" alone; at most count - 1 characters (bytes for the
// narrow form), always terminated. count must be at least 1.
QUENNET_API void InterfaceDescriptionFromGUIDW(REFIID iid, OLECHAR* buffer, ULONG count);
QUENNET_API void InterfaceDescriptionFromGUIDA(REFIID iid, char* buffer, ULONG count);
