/*
 * Gives a BSTR or a VARIANT a single owner that frees it on destruction. Copying duplicates the
 * text or value, while moving, Attach and Detach hand over the existing allocation and leave the
 * giver null or VT_EMPTY. Replacing a text makes the new one before freeing the old, so a source
 * inside the old text stays readable. Allocation failures do not throw here: some methods return
 * an HRESULT, while constructors and assignments leave a null text or a VT_ERROR value.
 */
#pragma once
// CComBSTR and CComVariant: owning wrappers of a BSTR and a VARIANT. Included by
// atlbase.h.
#include <atlbase.h>
#include <oleauto.h>

#include <memory>
#include <string_view>

namespace ATL {

class CComBSTR {
 public:
  BSTR m_str = nullptr;

  CComBSTR() noexcept = default;
  // nSize characters, copied from sz when given (zeroed otherwise).
  CComBSTR(int nSize, LPCOLESTR sz = nullptr) {
    if (nSize > 0 || sz) m_str = ::SysAllocStringLen(sz, static_cast<UINT>(nSize < 0 ? 0 : nSize));
  }
  CComBSTR(LPCOLESTR pSrc) {
    if (pSrc) m_str = ::SysAllocString(pSrc);
  }
  // The length is explicit, so embedded NULs are kept; the LPCOLESTR constructor stops at the
  // first one.
  CComBSTR(std::u16string_view s) { m_str = ::SysAllocStringLen(s.data(), static_cast<UINT>(s.size())); }
  // Narrow text is UTF-8 here.
  explicit CComBSTR(LPCSTR pSrc) {
    if (pSrc) {
      std::u16string wide = zek::Utf8ToUtf16(pSrc);
      m_str = ::SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
    }
  }
  // The registry form of a GUID.
  explicit CComBSTR(REFGUID guid) {
    std::u16string text = zek::GuidToString(guid);
    m_str = ::SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  }
  CComBSTR(const CComBSTR& src) { m_str = src.Copy(); }
  CComBSTR(CComBSTR&& src) noexcept : m_str(src.m_str) { src.m_str = nullptr; }
  ~CComBSTR() { ::SysFreeString(m_str); }

  CComBSTR& operator=(const CComBSTR& src) {
    // Equal pointers mean self-assignment or two nulls, and neither needs work.
    if (m_str != src.m_str) {
      BSTR copy = src.Copy();
      ::SysFreeString(m_str);
      m_str = copy;
    }
    return *this;
  }
  CComBSTR& operator=(CComBSTR&& src) noexcept {
    // addressof is needed because operator& is overloaded: it yields a BSTR* and asserts that the
    // string is null.
    if (this != std::addressof(src)) {
      ::SysFreeString(m_str);
      m_str = src.m_str;
      src.m_str = nullptr;
    }
    return *this;
  }
  CComBSTR& operator=(LPCOLESTR pSrc) {
    if (pSrc != m_str) {
      // Copied before the free because pSrc may point into the current text.
      BSTR copy = pSrc ? ::SysAllocString(pSrc) : nullptr;
      ::SysFreeString(m_str);
      m_str = copy;
    }
    return *this;
  }

  unsigned int Length() const { return ::SysStringLen(m_str); }
  unsigned int ByteLength() const { return ::SysStringByteLen(m_str); }
  operator BSTR() const { return m_str; }
  BSTR* operator&() {
    // The callee overwrites the pointer without freeing it, so a text still held here would leak.
    // Call Empty first to reuse the object.
    ATLASSERT(m_str == nullptr);
    return &m_str;
  }
  bool operator!() const { return m_str == nullptr; }
  // Texts compare by their characters; a null BSTR equals an empty one.
  bool operator==(const CComBSTR& other) const { return View() == other.View(); }
  bool operator==(LPCOLESTR other) const { return View() == std::u16string_view(other ? other : u""); }
  bool operator!=(LPCOLESTR other) const { return !(*this == other); }
  bool operator<(const CComBSTR& other) const { return View() < other.View(); }

  // The length comes from the BSTR's prefix, so a text with embedded NULs is seen whole. A null
  // m_str has length 0 and gives an empty view.
  std::u16string_view View() const { return std::u16string_view(m_str ? m_str : u"", Length()); }

  BSTR Copy() const {
    if (m_str == nullptr) return nullptr;
    // Copies by bytes, not characters, so a BSTR with an odd byte count or binary content survives
    // unchanged.
    return ::SysAllocStringByteLen(reinterpret_cast<const char*>(m_str), ::SysStringByteLen(m_str));
  }
  HRESULT CopyTo(BSTR* pbstr) const {
    if (pbstr == nullptr) return E_POINTER;
    *pbstr = Copy();
    // A null result is an error only if there was something to copy; a null string copies to null
    // with S_OK.
    if (*pbstr == nullptr && m_str != nullptr) return E_OUTOFMEMORY;
    return S_OK;
  }
  // Takes over src without copying, so the caller must not free it afterwards.
  void Attach(BSTR src) {
    if (m_str != src) {
      ::SysFreeString(m_str);
      m_str = src;
    }
  }
  // The caller now owns the result and must free it with SysFreeString.
  BSTR Detach() {
    BSTR s = m_str;
    m_str = nullptr;
    return s;
  }
  void Empty() {
    ::SysFreeString(m_str);
    m_str = nullptr;
  }

  // Builds the joined text in a new BSTR and frees the old one last, so lpsz may be this object's
  // own text: appending "ab" to itself allocates 4 characters and gives "abab". If the allocation
  // fails, the old text stays.
  HRESULT Append(LPCOLESTR lpsz, int nLen) {
    if (lpsz == nullptr || nLen <= 0) return S_OK;
    UINT n = Length();
    BSTR b = ::SysAllocStringLen(nullptr, n + static_cast<UINT>(nLen));
    if (b == nullptr) return E_OUTOFMEMORY;
    std::copy(m_str, m_str + n, b);
    std::copy(lpsz, lpsz + nLen, b + n);
    ::SysFreeString(m_str);
    m_str = b;
    return S_OK;
  }
  HRESULT Append(LPCOLESTR lpsz) { return Append(lpsz, static_cast<int>(zek::WideLength(lpsz))); }
  HRESULT Append(const CComBSTR& bstrSrc) { return Append(bstrSrc.m_str, static_cast<int>(bstrSrc.Length())); }
  HRESULT Append(OLECHAR ch) { return Append(&ch, 1); }
  HRESULT AppendBSTR(BSTR p) { return Append(p, static_cast<int>(::SysStringLen(p))); }
  CComBSTR& operator+=(const CComBSTR& s) {
    // The HRESULT is dropped: after a failed allocation the text is simply unchanged. Call Append
    // where that matters.
    Append(s);
    return *this;
  }
  CComBSTR& operator+=(LPCOLESTR s) {
    Append(s);
    return *this;
  }
  HRESULT AssignBSTR(const BSTR bstrSrc) {
    if (bstrSrc == m_str) return S_OK;
    BSTR copy = nullptr;
    if (bstrSrc) {
      copy = ::SysAllocStringByteLen(reinterpret_cast<const char*>(bstrSrc), ::SysStringByteLen(bstrSrc));
      if (copy == nullptr) return E_OUTOFMEMORY;
    }
    ::SysFreeString(m_str);
    m_str = copy;
    return S_OK;
  }
};

class CComVariant : public VARIANT {
 public:
  CComVariant() { ::VariantInit(this); }
  ~CComVariant() { Clear(); }
  // VariantCopy clears its destination first, so the fresh storage must be made VT_EMPTY before
  // it; otherwise a random vt could make it free a garbage pointer.
  CComVariant(const VARIANT& src) {
    ::VariantInit(this);
    InternalCopy(&src);
  }
  // Without this the implicit copy constructor would copy the bits, and both objects would free
  // the same BSTR or release the same interface.
  CComVariant(const CComVariant& src) : CComVariant(static_cast<const VARIANT&>(src)) {}
  CComVariant(LPCOLESTR s) { SetBSTR(s ? ::SysAllocString(s) : nullptr); }
  CComVariant(const CComBSTR& s) { SetBSTR(s.Copy()); }
  CComVariant(bool b) { Set(VT_BOOL)->boolVal = b ? VARIANT_TRUE : VARIANT_FALSE; }
  // A LONG as VT_I4 or as VT_ERROR.
  CComVariant(LONG n, VARTYPE vt = VT_I4) {
    Set(vt == VT_ERROR ? VT_ERROR : VT_I4);
    lVal = n;
  }
  CComVariant(BYTE n) { Set(VT_UI1)->bVal = n; }
  CComVariant(short n) { Set(VT_I2)->iVal = n; }
  CComVariant(unsigned int n) { Set(VT_UI4)->ulVal = n; }
  CComVariant(float f) { Set(VT_R4)->fltVal = f; }
  // A double as VT_R8 or as VT_DATE.
  CComVariant(double d, VARTYPE vt = VT_R8) {
    Set(vt == VT_DATE ? VT_DATE : VT_R8);
    dblVal = d;
  }
  CComVariant(IDispatch* p) {
    Set(VT_DISPATCH)->pdispVal = p;
    // The variant takes a reference of its own, which Clear releases; the caller keeps its own.
    if (p) p->AddRef();
  }
  CComVariant(IUnknown* p) {
    Set(VT_UNKNOWN)->punkVal = p;
    if (p) p->AddRef();
  }

  CComVariant& operator=(const CComVariant& src) {
    if (this != &src) InternalCopy(&src);
    return *this;
  }
  CComVariant& operator=(const VARIANT& src) {
    if (static_cast<VARIANT*>(this) != &src) InternalCopy(&src);
    return *this;
  }
  template <class T>
  CComVariant& operator=(const T& value) {
    // The new value is built before Clear because the argument may refer to what this variant
    // holds. The bits then move over, and marking tmp empty keeps its destructor from freeing
    // them.
    CComVariant tmp(value);
    Clear();
    *static_cast<VARIANT*>(this) = tmp;
    tmp.vt = VT_EMPTY;  // moved
    return *this;
  }

  // Equal type and value; texts by their characters.
  bool operator==(const VARIANT& other) const {
    if (vt != other.vt) return false;
    switch (vt) {
      case VT_EMPTY:
      case VT_NULL:
        return true;
      case VT_BSTR:
        return std::u16string_view(bstrVal ? bstrVal : u"", ::SysStringLen(bstrVal)) ==
               std::u16string_view(other.bstrVal ? other.bstrVal : u"", ::SysStringLen(other.bstrVal));
      case VT_BOOL:
        return boolVal == other.boolVal;
      case VT_I2:
        return iVal == other.iVal;
      case VT_UI1:
        return bVal == other.bVal;
      case VT_I4:
      case VT_UI4:
      case VT_ERROR:
      case VT_INT:
      case VT_UINT:
        // These types share the same 32 bits of the union, so comparing them as a LONG is exact
        // for the unsigned ones too.
        return lVal == other.lVal;
      case VT_R4:
        return fltVal == other.fltVal;
      case VT_R8:
      case VT_DATE:
        return dblVal == other.dblVal;
      case VT_I8:
      case VT_UI8:
        return llVal == other.llVal;
      default:
        return byref == other.byref;
    }
  }
  bool operator!=(const VARIANT& other) const { return !(*this == other); }

  HRESULT Clear() { return ::VariantClear(this); }
  HRESULT Copy(const VARIANT* pSrc) { return ::VariantCopy(this, pSrc); }
  HRESULT CopyTo(BSTR* pstrDest) const {
    if (pstrDest == nullptr) return E_POINTER;
    *pstrDest = nullptr;
    if (vt == VT_BSTR) {
      *pstrDest = ::SysAllocStringByteLen(reinterpret_cast<const char*>(bstrVal), ::SysStringByteLen(bstrVal));
      return *pstrDest || !bstrVal ? S_OK : E_OUTOFMEMORY;
    }
    CComVariant text;
    HRESULT hr = ::VariantChangeType(&text, this, 0, VT_BSTR);
    if (SUCCEEDED(hr)) {
      *pstrDest = text.bstrVal;
      // The text now belongs to the caller, so the temporary must not free it.
      text.vt = VT_EMPTY;
    }
    return hr;
  }
  HRESULT Attach(VARIANT* pSrc) {
    if (pSrc == nullptr) return E_INVALIDARG;
    HRESULT hr = Clear();
    if (FAILED(hr)) return hr;
    *static_cast<VARIANT*>(this) = *pSrc;
    pSrc->vt = VT_EMPTY;
    return S_OK;
  }
  HRESULT Detach(VARIANT* pDest) {
    if (pDest == nullptr) return E_POINTER;
    // pDest must already be an initialised VARIANT, since its old value is released here.
    HRESULT hr = ::VariantClear(pDest);
    if (FAILED(hr)) return hr;
    *pDest = *static_cast<VARIANT*>(this);
    vt = VT_EMPTY;
    return S_OK;
  }
  HRESULT ChangeType(VARTYPE vtNew, const VARIANT* pSrc = nullptr) {
    VARIANT* pVar = const_cast<VARIANT*>(pSrc);
    if (pVar == nullptr) pVar = this;
    return ::VariantChangeType(this, pVar, 0, vtNew);
  }

 private:
  // For constructors only: VariantInit overwrites vt without releasing anything, so a value
  // already held would leak.
  CComVariant* Set(VARTYPE type) {
    ::VariantInit(this);
    vt = type;
    return this;
  }
  // Takes ownership of b. A null b still gives VT_BSTR, which reads as an empty text.
  void SetBSTR(BSTR b) { Set(VT_BSTR)->bstrVal = b; }
  void InternalCopy(const VARIANT* pSrc) {
    HRESULT hr = Copy(pSrc);
    if (FAILED(hr)) {
      // A failed copy shows only in the value, as VT_ERROR with the HRESULT in scode, for example
      // E_OUTOFMEMORY.
      vt = VT_ERROR;
      scode = hr;
    }
  }
};

}  // namespace ATL
