#pragma once
// Automation: BSTR, VARIANT, SAFEARRAY and the error-object functions.
#include <objbase.h>

// BSTR: a 32-bit byte count stored just before the text, the text, then a 16-bit
// NUL (odd byte counts get one more NUL byte so the text still ends as wide text).
// A null BSTR is an empty text for every function below.
STDAPI_(BSTR) SysAllocString(const OLECHAR* psz);  // null gives null
// len characters copied from psz; a null psz gives len zeroed characters.
STDAPI_(BSTR) SysAllocStringLen(const OLECHAR* strIn, UINT ui);
// len bytes copied as they are (odd counts kept); a null psz gives len zeroed bytes.
STDAPI_(BSTR) SysAllocStringByteLen(LPCSTR psz, UINT len);
// Replace *pbstr by a new copy; TRUE on success, FALSE (old text kept) on failure.
// The source may point into the old text. A null psz makes *pbstr null.
STDAPI_(INT) SysReAllocString(BSTR* pbstr, const OLECHAR* psz);
STDAPI_(INT) SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT len);
STDAPI_(void) SysFreeString(BSTR bstrString);  // null accepted
STDAPI_(UINT) SysStringLen(BSTR pbstr);        // characters; 0 for null
STDAPI_(UINT) SysStringByteLen(BSTR bstr);     // bytes; 0 for null
