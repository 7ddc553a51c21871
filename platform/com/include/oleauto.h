#pragma once
// Automation: BSTR, VARIANT, SAFEARRAY and the error-object functions.
#include <objbase.h>
#include <oaidl.h>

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

// VARIANT. A VARIANT owns what it holds by value (BSTR, interface reference,
// array); a VT_BYREF VARIANT owns nothing.
#define VARIANT_NOVALUEPROP 0x01
#define VARIANT_ALPHABOOL 0x02  // VT_BOOL to text as "True"/"False" instead of "-1"/"0"
#define VARIANT_NOUSEROVERRIDE 0x04
#define VARIANT_CALENDAR_HIJRI 0x08
#define VARIANT_LOCALBOOL 0x10
#define VARIANT_CALENDAR_THAI 0x20
#define VARIANT_CALENDAR_GREGORIAN 0x40
#define VARIANT_USE_NLS 0x80

STDAPI_(void) VariantInit(VARIANTARG* pvarg);
// Frees what the VARIANT holds and makes it VT_EMPTY. DISP_E_BADVARTYPE for a type
// this layer does not know (nothing freed), DISP_E_ARRAYISLOCKED for a locked array.
STDAPI VariantClear(VARIANTARG* pvarg);
// Clears the destination, then copies deeply (new BSTR, AddRef, array copy). A
// by-reference source is copied as a reference. On failure the destination is VT_EMPTY.
STDAPI VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc);
// As VariantCopy, but a by-reference source is copied as the value it refers to.
STDAPI VariantCopyInd(VARIANT* pvarDest, const VARIANTARG* pvargSrc);
// Converts into the destination (which may be the source). On failure the
// destination is untouched: DISP_E_TYPEMISMATCH when the value cannot take the
// type, DISP_E_OVERFLOW when it does not fit, DISP_E_BADVARTYPE for unknown types.
// Numbers round half to even; VT_BOOL is -1/0; text is parsed and written in the
// invariant form ("." decimal point; dates as M/D/YYYY h:mm:ss AM).
STDAPI VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, USHORT wFlags, VARTYPE vt);
STDAPI VariantChangeTypeEx(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, LCID lcid, USHORT wFlags, VARTYPE vt);

// SAFEARRAY. Descriptor and data come from the task allocator.
STDAPI_(SAFEARRAY*) SafeArrayCreate(VARTYPE vt, UINT cDims, const SAFEARRAYBOUND* rgsabound);
STDAPI_(SAFEARRAY*) SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements);
// Releases the elements (BSTRs, references, VARIANTs), the data and the descriptor.
STDAPI SafeArrayDestroy(SAFEARRAY* psa);
STDAPI SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut);
STDAPI_(UINT) SafeArrayGetDim(SAFEARRAY* psa);
STDAPI_(UINT) SafeArrayGetElemsize(SAFEARRAY* psa);
// nDim counts from 1; DISP_E_BADINDEX outside 1..cDims.
STDAPI SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound);
STDAPI SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound);
STDAPI SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt);
STDAPI SafeArrayLock(SAFEARRAY* psa);
STDAPI SafeArrayUnlock(SAFEARRAY* psa);
STDAPI SafeArrayAccessData(SAFEARRAY* psa, void** ppvData);
STDAPI SafeArrayUnaccessData(SAFEARRAY* psa);
// rgIndices[0] is the index in dimension 1. Get hands out a copy (a new BSTR, an
// AddRef'ed reference, a copied VARIANT into uninitialised storage). Put takes a
// BSTR or interface pointer itself as pv (no extra indirection), a VARIANT* or a
// pointer to the value otherwise, and stores a copy, releasing the old element.
STDAPI SafeArrayGetElement(SAFEARRAY* psa, const LONG* rgIndices, void* pv);
STDAPI SafeArrayPutElement(SAFEARRAY* psa, const LONG* rgIndices, const void* pv);
STDAPI SafeArrayPtrOfIndex(SAFEARRAY* psa, const LONG* rgIndices, void** ppvData);

// Text comparison in the user locale's order with the NORM_* flags of
// CompareStringW (<windows.h>); a null BSTR is an empty text.
#define VARCMP_LT 0
#define VARCMP_EQ 1
#define VARCMP_GT 2
#define VARCMP_NULL 3
STDAPI VarBstrCmp(BSTR bstrLeft, BSTR bstrRight, LCID lcid, ULONG dwFlags);
STDAPI VarBstrCat(BSTR bstrLeft, BSTR bstrRight, LPBSTR pbstrResult);

// DATE ⇄ SYSTEMTIME. Years 100 to 9999; milliseconds are ignored going to DATE and
// DATE is rounded to the second coming back. TRUE on success.
STDAPI_(INT) SystemTimeToVariantTime(LPSYSTEMTIME lpSystemTime, DOUBLE* pvtime);
STDAPI_(INT) VariantTimeToSystemTime(DOUBLE vtime, LPSYSTEMTIME lpSystemTime);

// Error objects. CreateErrorInfo gives an object that implements ICreateErrorInfo
// and IErrorInfo (unset texts read back as null BSTRs). Each thread holds at most
// one error object: SetErrorInfo replaces it (null clears), GetErrorInfo hands it
// over and clears it (S_FALSE and null when there is none). A thread's object is
// released when the thread ends.
STDAPI CreateErrorInfo(ICreateErrorInfo** pperrinfo);
STDAPI SetErrorInfo(ULONG dwReserved, IErrorInfo* perrinfo);
STDAPI GetErrorInfo(ULONG dwReserved, IErrorInfo** pperrinfo);
