// CComBSTR and CComVariant: ownership and the conversions the system uses.
#include <gtest/gtest.h>

#include "test_interfaces.h"

namespace {

// Checks who owns the string or interface behind CComBSTR and CComVariant as they are copied,
// attached and detached, and which types and texts conversions give. Raw BSTR and VARIANT values
// pass in and out of the wrappers, and whichever side holds one last frees it. Interface ownership
// is read from a counter in a stub object.
TEST(ComBstr, OwnsCopiesAndAppends) {
  CComBSTR empty;
  EXPECT_EQ(empty.m_str, nullptr);
  EXPECT_EQ(empty.Length(), 0u);
  EXPECT_TRUE(empty == u"");  // null compares as empty

  CComBSTR a(u"Kal");
  a += u"vorn";
  a.Append(u'!');
  EXPECT_TRUE(a == u"Kalvorn!");
  EXPECT_EQ(a.Length(), 8u);
  // The length counts UTF-16 units and the byte length doubles it: 3 + 4 + 1 = 8 units, 16 bytes.
  EXPECT_EQ(a.ByteLength(), 16u);

  CComBSTR b = a;  // a copy of its own
  EXPECT_NE(b.m_str, a.m_str);
  EXPECT_TRUE(b == a);
  BSTR out = nullptr;
  EXPECT_EQ(b.CopyTo(&out), S_OK);
  EXPECT_EQ(SysStringLen(out), 8u);
  CComBSTR c;
  c.Attach(out);  // takes it over
  b.Empty();
  EXPECT_EQ(b.m_str, nullptr);
  // Detach gives up the string without freeing it, so the test has to.
  SysFreeString(c.Detach());

  EXPECT_TRUE(CComBSTR("UTF-8 \xC3\xA9t\xC3\xA9") == u"UTF-8 \u00e9t\u00e9");
  EXPECT_TRUE(CComBSTR(IID_IUnknown) == u"{00000000-0000-0000-C000-000000000046}");
  // The explicit length keeps the text after the embedded null, where a search for the terminator
  // would stop at 1.
  CComBSTR embedded(3, u"a\0b");
  EXPECT_EQ(embedded.Length(), 3u);
}

TEST(ComVariant, TypesOfTheConstructorsAndCopies) {
  struct Case {
    CComVariant v;
    VARTYPE vt;
  };
  const Case cases[] = {{CComVariant(), VT_EMPTY},          {CComVariant(LONG(5)), VT_I4},
                        {CComVariant(true), VT_BOOL},        {CComVariant(2.5), VT_R8},
                        {CComVariant(45000.5, VT_DATE), VT_DATE}, {CComVariant(u"text"), VT_BSTR},
                        {CComVariant(LONG(E_FAIL), VT_ERROR), VT_ERROR}, {CComVariant(short(2)), VT_I2},
                        {CComVariant(BYTE(7)), VT_UI1}};
  for (auto& c : cases) {
    EXPECT_EQ(c.v.vt, c.vt);
    CComVariant copy(c.v);
    EXPECT_TRUE(copy == c.v);
  }
  EXPECT_EQ(CComVariant(true).boolVal, VARIANT_TRUE);

  CComVariant number(LONG(42));
  BSTR text = nullptr;
  // Converts the number to text on the way out; the caller owns the new string.
  EXPECT_EQ(number.CopyTo(&text), S_OK);
  EXPECT_EQ(std::u16string(text), u"42");
  SysFreeString(text);
  EXPECT_EQ(number.ChangeType(VT_BSTR), S_OK);
  EXPECT_EQ(number.vt, VT_BSTR);

  CComVariant moved;
  VARIANT raw;
  VariantInit(&raw);
  raw.vt = VT_BSTR;
  raw.bstrVal = SysAllocString(u"owned");
  // Attach moves the string and leaves raw empty, so there is one owner at a time. Detach moves it
  // back, and VariantClear then frees it.
  EXPECT_EQ(moved.Attach(&raw), S_OK);
  EXPECT_EQ(raw.vt, VT_EMPTY);
  EXPECT_EQ(moved.Detach(&raw), S_OK);
  EXPECT_EQ(moved.vt, VT_EMPTY);
  VariantClear(&raw);
}

TEST(ComVariant, HoldsAReferenceToAnInterface) {
  // Lives on the stack and never deletes itself, so the count can still be read after the variants
  // are gone: 1, 2, 3, then 1 again.
  struct Counted : IUnknown {
    LONG refs = 1;
    STDMETHOD(QueryInterface)(REFIID, void**) override { return E_NOINTERFACE; }
    STDMETHOD_(ULONG, AddRef)() override { return ++refs; }
    STDMETHOD_(ULONG, Release)() override { return --refs; }
  } obj;
  {
    CComVariant v(static_cast<IUnknown*>(&obj));
    EXPECT_EQ(obj.refs, 2);
    CComVariant w = v;
    EXPECT_EQ(obj.refs, 3);
  }
  EXPECT_EQ(obj.refs, 1);
}

}  // namespace
