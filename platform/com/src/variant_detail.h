#pragma once
// Shared knowledge of VARTYPEs between VARIANT and SAFEARRAY code.
#include <oleauto.h>

namespace zek::com_detail {

// Size of one value of a plain type (no VT_ARRAY/VT_BYREF), or 0 for a type that
// holds no value or is not supported here.
inline size_t ValueSize(VARTYPE vt) {
  switch (vt) {
    case VT_I1:
    case VT_UI1:
      return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
      return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_ERROR:
      return 4;
    case VT_R8:
    case VT_DATE:
    case VT_CY:
    case VT_I8:
    case VT_UI8:
      return 8;
    case VT_BSTR:
      return sizeof(BSTR);
    case VT_UNKNOWN:
    case VT_DISPATCH:
      return sizeof(IUnknown*);
    case VT_DECIMAL:
      return sizeof(DECIMAL);
    case VT_VARIANT:
      return sizeof(VARIANT);
    default:
      return 0;
  }
}

// Whether a VARIANT may carry this type.
inline bool IsVariantType(VARTYPE vt) {
  VARTYPE base = vt & VT_TYPEMASK;
  VARTYPE flags = vt & ~VT_TYPEMASK;
  if (flags & ~(VT_ARRAY | VT_BYREF)) return false;
  if (flags == 0) return base == VT_EMPTY || base == VT_NULL || (base != VT_VARIANT && ValueSize(base) != 0);
  return ValueSize(base) != 0;  // arrays and references of values and of VARIANTs
}

inline IUnknown* AsUnknown(IDispatch* p) { return p; }

}  // namespace zek::com_detail
