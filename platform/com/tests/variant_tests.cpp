/*
 * Exercises VARIANT and its helpers: memory layout, copying, type conversion, dates, and comparing
 * and joining of BSTRs. Most sources and results sit in a Var, whose destructor clears them, while
 * conversions are driven by the kChanges table that one test walks row by row. Leaks show up in
 * two ways, as a changed LiveComBlocks() or as a wrong reference count on a CountedObject. A test
 * that compares counts therefore has to let its Vars go out of scope, or clear them, before the
 * last comparison.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include <oleauto.h>
#include <zek/testing/com_alloc.h>

#include "counted_object.h"

namespace {

using zek::testing::CountedObject;
using zek::testing::LiveComBlocks;

// A VARIANT that clears itself, so a failing assertion leaks nothing.
struct Var : VARIANT {
  // VariantInit must come first because VariantCopy and VariantChangeType release what their
  // destination holds, and a random vt would make them release garbage.
  Var() { VariantInit(this); }
  // Releases whatever the tests stored, so a Var given an interface pointer needs a reference of
  // its own. That is why the tests call AddRef after setting punkVal.
  ~Var() { VariantClear(this); }
  // A member-wise copy would leave two Vars owning one value, and both would free it.
  Var(const Var&) = delete;
  Var& operator=(const Var&) = delete;
};

// Takes the length stored with the BSTR instead of looking for a terminator. v must hold a
// VT_BSTR.
std::u16string Text(const VARIANT& v) { return std::u16string(v.bstrVal, SysStringLen(v.bstrVal)); }

TEST(Variant, LayoutAsWindows) {
  // vt and three reserved words, then the value; DECIMAL overlays the whole.
  static_assert(offsetof(VARIANT, vt) == 0);
  static_assert(offsetof(VARIANT, lVal) == 8);
  static_assert(offsetof(VARIANT, bstrVal) == 8);
  // The value area is two pointers wide: 8 + 16 = 24 bytes with 64-bit pointers, 8 + 8 = 16 with
  // 32-bit ones.
  static_assert(sizeof(VARIANT) == 8 + 2 * sizeof(void*));
  // The fields before pvData take 2 + 2 + 4 + 4 = 12 bytes; 8-byte pointers need 4 more of padding
  // to be aligned.
  static_assert(offsetof(SAFEARRAY, pvData) == 12 + (sizeof(void*) == 8 ? 4 : 0));
  VARIANT v;
  v.decVal.Lo64 = 1;
  v.vt = VT_DECIMAL;
  // The first two bytes of a DECIMAL are the same memory as vt, so the type can be set without
  // harming the number.
  EXPECT_EQ(v.decVal.wReserved, VT_DECIMAL);
}

TEST(Variant, CopyOwnsItsOwnValue) {
  long before = LiveComBlocks();
  CountedObject obj;
  {
    Var src, dst;
    src.vt = VT_BSTR;
    // Three bytes are one and a half UTF-16 units, so a copy that counted characters would lose
    // the last byte.
    src.bstrVal = SysAllocStringByteLen("abc", 3);  // odd byte length survives the copy
    ASSERT_EQ(VariantCopy(&dst, &src), S_OK);
    EXPECT_EQ(dst.vt, VT_BSTR);
    EXPECT_NE(dst.bstrVal, src.bstrVal);
    EXPECT_EQ(SysStringByteLen(dst.bstrVal), 3u);
    EXPECT_EQ(std::memcmp(dst.bstrVal, "abc", 3), 0);

    // Copying over a held value releases it first.
    VariantClear(&src);
    src.vt = VT_UNKNOWN;
    src.punkVal = &obj;
    // src is about to own a reference and its destructor will release it. With the test's own and
    // the one VariantCopy takes for dst, the count is 3.
    obj.AddRef();
    ASSERT_EQ(VariantCopy(&dst, &src), S_OK);
    EXPECT_EQ(dst.punkVal, &obj);
    EXPECT_EQ(obj.refs(), 3u);
    // Both strings are gone: src's through VariantClear, dst's because the copy released it.
    EXPECT_EQ(LiveComBlocks(), before);

    // A null BSTR stays null.
    Var nullText, copy;
    nullText.vt = VT_BSTR;
    nullText.bstrVal = nullptr;
    ASSERT_EQ(VariantCopy(&copy, &nullText), S_OK);
    EXPECT_EQ(copy.bstrVal, nullptr);
  }
  EXPECT_EQ(obj.refs(), 1u);
  EXPECT_EQ(LiveComBlocks(), before);
}

TEST(Variant, ByReferenceIsCopiedAsReferenceOrAsValue) {
  long before = LiveComBlocks();
  BSTR text = SysAllocString(u"held by caller");
  Var ref;
  ref.vt = VT_BSTR | VT_BYREF;
  ref.pbstrVal = &text;
  {
    Var copy;
    ASSERT_EQ(VariantCopy(&copy, &ref), S_OK);
    EXPECT_EQ(copy.vt, VT_BSTR | VT_BYREF);
    EXPECT_EQ(copy.pbstrVal, &text);
    Var value;
    // Unlike VariantCopy, this follows the reference, so value gets a string of its own that
    // outlives changes to text.
    ASSERT_EQ(VariantCopyInd(&value, &ref), S_OK);
    EXPECT_EQ(value.vt, VT_BSTR);
    EXPECT_EQ(Text(value), u"held by caller");
    EXPECT_NE(value.bstrVal, text);

    LONG number = 42;
    Var inner;
    inner.vt = VT_I4 | VT_BYREF;
    inner.plVal = &number;
    Var outer;
    outer.vt = VT_VARIANT | VT_BYREF;
    outer.pvarVal = &inner;
    // Two references are followed here, outer to inner and inner to number. value still holds the
    // string from above, which must be freed on the way.
    ASSERT_EQ(VariantCopyInd(&value, &outer), S_OK);
    EXPECT_EQ(value.vt, VT_I4);
    EXPECT_EQ(value.lVal, 42);
  }
  VariantClear(&ref);  // a reference owns nothing
  EXPECT_EQ(std::u16string(text), u"held by caller");
  SysFreeString(text);
  EXPECT_EQ(LiveComBlocks(), before);
}

TEST(Variant, BadTypesAreRefused) {
  Var v, dst;
  v.vt = VT_RECORD;
  // An unsupported type is reported and not silently reset, so v keeps its vt and the copy below
  // meets the same bad type.
  EXPECT_EQ(VariantClear(&v), DISP_E_BADVARTYPE);
  EXPECT_EQ(VariantCopy(&dst, &v), DISP_E_BADVARTYPE);
  v.vt = VT_VARIANT;  // only by reference or in arrays
  EXPECT_EQ(VariantClear(&v), DISP_E_BADVARTYPE);
  v.vt = VT_I4 | VT_VECTOR;
  EXPECT_EQ(VariantChangeType(&dst, &v, 0, VT_BSTR), DISP_E_BADVARTYPE);
  v.vt = VT_I4;
  // The source is valid now, so the refusal comes from the target type.
  EXPECT_EQ(VariantChangeType(&dst, &v, 0, 0x7F), DISP_E_BADVARTYPE);
  EXPECT_EQ(VariantClear(nullptr), E_INVALIDARG);
  v.vt = VT_EMPTY;
}

// One conversion: a source built by `make`, the target type and flags, and the
// expected result (text for BSTR targets, a number otherwise) or error.
struct ChangeCase {
  const char* name;
  // Fills a freshly initialised VARIANT. It is a plain function pointer, so the lambdas in the
  // table cannot capture anything.
  void (*make)(VARIANT*);
  VARTYPE to;
  USHORT flags;
  HRESULT hr;
  // Compared only when the conversion succeeds and the target is not VT_BSTR; text is compared
  // only when it is. The unused one is 0 or empty in the rows.
  double number;
  std::u16string text;
};

// These helpers overwrite v without clearing it, so v must not own anything yet.
void I4(VARIANT* v, LONG x) { v->vt = VT_I4, v->lVal = x; }
void R8(VARIANT* v, double x) { v->vt = VT_R8, v->dblVal = x; }
// The new string belongs to v and is freed when v is cleared.
void Str(VARIANT* v, const char16_t* s) { v->vt = VT_BSTR, v->bstrVal = SysAllocString(s); }

// Reads the member that matches vt, so all numeric results can be compared as doubles. VT_BOOL
// gives -1 for true. An unlisted type gives NaN, which equals nothing, so the comparison fails
// instead of passing by accident.
double NumberOf(const VARIANT& v) {
  switch (v.vt) {
    case VT_I2: return v.iVal;
    case VT_I4: return v.lVal;
    case VT_INT: return v.intVal;
    case VT_UI1: return v.bVal;
    case VT_UI4: return v.ulVal;
    case VT_UINT: return v.uintVal;
    case VT_R4: return v.fltVal;
    case VT_R8: return v.dblVal;
    case VT_DATE: return v.date;
    case VT_BOOL: return v.boolVal;
    case VT_I8: return static_cast<double>(v.llVal);
    default: return NAN;
  }
}

// Halves round to the even neighbour: 2.5 gives 2, 3.5 gives 4, -2.5 gives -2. VARIANT_TRUE is -1,
// which becomes 255 in a UI1. Dates count days from 30 December 1899 with the time as a fraction:
// 37623.5 is noon on 2 January 2003, and 0.75 alone is 6 PM. Text leaves out a zero date or a
// midnight time, but 0.0 still prints as 12:00:00 AM. The by-reference row needs a static
// variable, because the pointer is used after the lambda has returned.
const ChangeCase kChanges[] = {
    // numbers to text and back
    {"I4 to text", [](VARIANT* v) { I4(v, -1234); }, VT_BSTR, 0, S_OK, 0, u"-1234"},
    {"UI4 to text", [](VARIANT* v) { v->vt = VT_UI4, v->ulVal = 4000000000u; }, VT_BSTR, 0, S_OK, 0, u"4000000000"},
    {"R8 to text", [](VARIANT* v) { R8(v, 2.5); }, VT_BSTR, 0, S_OK, 0, u"2.5"},
    {"R8 fifteen digits", [](VARIANT* v) { R8(v, 0.1 + 0.2); }, VT_BSTR, 0, S_OK, 0, u"0.3"},
    {"R8 large", [](VARIANT* v) { R8(v, 1e20); }, VT_BSTR, 0, S_OK, 0, u"1E+20"},
    {"R8 small", [](VARIANT* v) { R8(v, 1.5e-7); }, VT_BSTR, 0, S_OK, 0, u"1.5E-07"},
    {"R4 seven digits", [](VARIANT* v) { v->vt = VT_R4, v->fltVal = 0.1f; }, VT_BSTR, 0, S_OK, 0, u"0.1"},
    {"empty to text", [](VARIANT* v) { v->vt = VT_EMPTY; }, VT_BSTR, 0, S_OK, 0, u""},
    {"text to I4", [](VARIANT* v) { Str(v, u" 42 "); }, VT_I4, 0, S_OK, 42, u""},
    {"text negative", [](VARIANT* v) { Str(v, u"-17"); }, VT_I4, 0, S_OK, -17, u""},
    {"text thousands", [](VARIANT* v) { Str(v, u"1,234,567"); }, VT_I4, 0, S_OK, 1234567, u""},
    {"text rounds half even", [](VARIANT* v) { Str(v, u"2.5"); }, VT_I4, 0, S_OK, 2, u""},
    {"text rounds half even up", [](VARIANT* v) { Str(v, u"3.5"); }, VT_I4, 0, S_OK, 4, u""},
    {"text exponent", [](VARIANT* v) { Str(v, u"1.5E3"); }, VT_R8, 0, S_OK, 1500, u""},
    {"text hexadecimal", [](VARIANT* v) { Str(v, u"&HFF"); }, VT_I4, 0, S_OK, 255, u""},
    {"text to R8", [](VARIANT* v) { Str(v, u"-0.125"); }, VT_R8, 0, S_OK, -0.125, u""},
    {"text not a number", [](VARIANT* v) { Str(v, u"12abc"); }, VT_I4, 0, DISP_E_TYPEMISMATCH, 0, u""},
    {"empty text", [](VARIANT* v) { Str(v, u""); }, VT_I4, 0, DISP_E_TYPEMISMATCH, 0, u""},
    {"null text", [](VARIANT* v) { v->vt = VT_BSTR, v->bstrVal = nullptr; }, VT_I4, 0, DISP_E_TYPEMISMATCH, 0, u""},
    {"text too big for I4", [](VARIANT* v) { Str(v, u"2147483648"); }, VT_I4, 0, DISP_E_OVERFLOW, 0, u""},
    {"text fits I8", [](VARIANT* v) { Str(v, u"2147483648"); }, VT_I8, 0, S_OK, 2147483648.0, u""},
    {"text too big for R8", [](VARIANT* v) { Str(v, u"1e400"); }, VT_R8, 0, DISP_E_OVERFLOW, 0, u""},
    // numbers between types
    {"I4 to I2 overflow", [](VARIANT* v) { I4(v, 40000); }, VT_I2, 0, DISP_E_OVERFLOW, 0, u""},
    {"I4 negative to UI4", [](VARIANT* v) { I4(v, -1); }, VT_UI4, 0, DISP_E_OVERFLOW, 0, u""},
    {"I4 to UI1", [](VARIANT* v) { I4(v, 255); }, VT_UI1, 0, S_OK, 255, u""},
    {"R8 to I4 half even", [](VARIANT* v) { R8(v, -2.5); }, VT_I4, 0, S_OK, -2, u""},
    {"R8 to INT", [](VARIANT* v) { R8(v, 7.6); }, VT_INT, 0, S_OK, 8, u""},
    {"R8 too big for I4", [](VARIANT* v) { R8(v, 3e9); }, VT_I4, 0, DISP_E_OVERFLOW, 0, u""},
    {"R8 NaN to I4", [](VARIANT* v) { R8(v, NAN); }, VT_I4, 0, DISP_E_OVERFLOW, 0, u""},
    {"R8 too big for R4", [](VARIANT* v) { R8(v, 1e300); }, VT_R4, 0, DISP_E_OVERFLOW, 0, u""},
    {"empty to I4", [](VARIANT* v) { v->vt = VT_EMPTY; }, VT_I4, 0, S_OK, 0, u""},
    {"null to I4", [](VARIANT* v) { v->vt = VT_NULL; }, VT_I4, 0, DISP_E_TYPEMISMATCH, 0, u""},
    {"null to text", [](VARIANT* v) { v->vt = VT_NULL; }, VT_BSTR, 0, DISP_E_TYPEMISMATCH, 0, u""},
    {"error to I4", [](VARIANT* v) { v->vt = VT_ERROR, v->scode = E_FAIL; }, VT_I4, 0, DISP_E_TYPEMISMATCH, 0, u""},
    // VT_BOOL
    {"bool true to text", [](VARIANT* v) { v->vt = VT_BOOL, v->boolVal = VARIANT_TRUE; }, VT_BSTR, 0, S_OK, 0, u"-1"},
    {"bool false to text", [](VARIANT* v) { v->vt = VT_BOOL, v->boolVal = VARIANT_FALSE; }, VT_BSTR, 0, S_OK, 0, u"0"},
    {"bool true alpha", [](VARIANT* v) { v->vt = VT_BOOL, v->boolVal = VARIANT_TRUE; }, VT_BSTR, VARIANT_ALPHABOOL, S_OK, 0, u"True"},
    {"bool false alpha", [](VARIANT* v) { v->vt = VT_BOOL, v->boolVal = VARIANT_FALSE; }, VT_BSTR, VARIANT_ALPHABOOL, S_OK, 0, u"False"},
    {"bool true to I4", [](VARIANT* v) { v->vt = VT_BOOL, v->boolVal = VARIANT_TRUE; }, VT_I4, 0, S_OK, -1, u""},
    {"bool true to UI1", [](VARIANT* v) { v->vt = VT_BOOL, v->boolVal = VARIANT_TRUE; }, VT_UI1, 0, S_OK, 255, u""},
    {"number to bool", [](VARIANT* v) { I4(v, 7); }, VT_BOOL, 0, S_OK, VARIANT_TRUE, u""},
    {"zero to bool", [](VARIANT* v) { R8(v, 0.0); }, VT_BOOL, 0, S_OK, VARIANT_FALSE, u""},
    {"text True to bool", [](VARIANT* v) { Str(v, u"true"); }, VT_BOOL, 0, S_OK, VARIANT_TRUE, u""},
    {"text False to bool", [](VARIANT* v) { Str(v, u"False"); }, VT_BOOL, 0, S_OK, VARIANT_FALSE, u""},
    {"text number to bool", [](VARIANT* v) { Str(v, u"-1"); }, VT_BOOL, 0, S_OK, VARIANT_TRUE, u""},
    {"text word to bool", [](VARIANT* v) { Str(v, u"yes"); }, VT_BOOL, 0, DISP_E_TYPEMISMATCH, 0, u""},
    // VT_DATE
    {"date to text", [](VARIANT* v) { v->vt = VT_DATE, v->date = 37623.5; }, VT_BSTR, 0, S_OK, 0, u"1/2/2003 12:00:00 PM"},
    {"date only", [](VARIANT* v) { v->vt = VT_DATE, v->date = 2.0; }, VT_BSTR, 0, S_OK, 0, u"1/1/1900"},
    {"time only", [](VARIANT* v) { v->vt = VT_DATE, v->date = 0.75; }, VT_BSTR, 0, S_OK, 0, u"6:00:00 PM"},
    {"date zero", [](VARIANT* v) { v->vt = VT_DATE, v->date = 0.0; }, VT_BSTR, 0, S_OK, 0, u"12:00:00 AM"},
    {"text to date", [](VARIANT* v) { Str(v, u"1/2/2003 12:00:00 PM"); }, VT_DATE, 0, S_OK, 37623.5, u""},
    {"ISO text to date", [](VARIANT* v) { Str(v, u"2003-01-02 06:00"); }, VT_DATE, 0, S_OK, 37623.25, u""},
    {"time text to date", [](VARIANT* v) { Str(v, u"6:00 PM"); }, VT_DATE, 0, S_OK, 0.75, u""},
    {"bad date text", [](VARIANT* v) { Str(v, u"2/30/2003"); }, VT_DATE, 0, DISP_E_TYPEMISMATCH, 0, u""},
    {"date to R8", [](VARIANT* v) { v->vt = VT_DATE, v->date = 1.25; }, VT_R8, 0, S_OK, 1.25, u""},
    {"number to date", [](VARIANT* v) { I4(v, 37623); }, VT_DATE, 0, S_OK, 37623, u""},
    {"number past year 9999", [](VARIANT* v) { R8(v, 3e6); }, VT_DATE, 0, DISP_E_OVERFLOW, 0, u""},
    // by reference sources convert their target
    {"by reference I4", [](VARIANT* v) { static LONG x = 9; v->vt = VT_I4 | VT_BYREF, v->plVal = &x; }, VT_BSTR, 0, S_OK, 0, u"9"},
};

TEST(Variant, ChangeTypeTable) {
  long before = LiveComBlocks();
  for (const auto& c : kChanges) {
    SCOPED_TRACE(c.name);
    Var src, dst;
    c.make(&src);
    // A recognisable value, so that a failed conversion which wrote to its destination would be
    // noticed.
    dst.vt = VT_I4;
    dst.lVal = 777;
    HRESULT hr = VariantChangeType(&dst, &src, c.flags, c.to);
    EXPECT_EQ(hr, c.hr);
    if (FAILED(hr)) {
      EXPECT_EQ(dst.vt, VT_I4) << "destination untouched on failure";
      EXPECT_EQ(dst.lVal, 777);
      continue;
    }
    // The result must carry the requested type too; a right value under another vt does not pass.
    EXPECT_EQ(dst.vt, c.to);
    if (c.to == VT_BSTR)
      EXPECT_EQ(Text(dst), c.text);
    else
      EXPECT_DOUBLE_EQ(NumberOf(dst), c.number);
  }
  // Each pass destroys its own src and dst, so strings made by any row must be gone by now.
  EXPECT_EQ(LiveComBlocks(), before);
}

TEST(Variant, ChangeTypeInPlaceFreesTheOldValue) {
  long before = LiveComBlocks();
  Var v;
  Str(&v, u"123");
  // Source and destination are the same VARIANT, so the text has to be read before it is released,
  // and it must be released before 123 takes its place.
  ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_I4), S_OK);
  EXPECT_EQ(v.vt, VT_I4);
  EXPECT_EQ(v.lVal, 123);
  EXPECT_EQ(LiveComBlocks(), before);
  ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_BSTR), S_OK);
  EXPECT_EQ(Text(v), u"123");
  ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_BSTR), S_OK);  // same type: a copy
  EXPECT_EQ(Text(v), u"123");
  VariantClear(&v);
  EXPECT_EQ(LiveComBlocks(), before);
}

TEST(Variant, ChangeTypeOfInterfaces) {
  CountedObject obj;
  {
    Var src, dst;
    src.vt = VT_UNKNOWN;
    src.punkVal = &obj;
    obj.AddRef();
    // Going to another interface type asks the object, which does not offer IDispatch; the
    // conversions to a number or text fail on the type alone.
    EXPECT_EQ(VariantChangeType(&dst, &src, 0, VT_DISPATCH), E_NOINTERFACE);
    EXPECT_EQ(VariantChangeType(&dst, &src, 0, VT_I4), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(VariantChangeType(&dst, &src, 0, VT_BSTR), DISP_E_TYPEMISMATCH);
    ASSERT_EQ(VariantChangeType(&dst, &src, 0, VT_UNKNOWN), S_OK);
    EXPECT_EQ(dst.punkVal, &obj);
    // The test, src and dst hold one each. A reference leaked by the failed conversions above
    // would make this more than 3.
    EXPECT_EQ(obj.refs(), 3u);
  }
  EXPECT_EQ(obj.refs(), 1u);
}

TEST(Variant, OutOfMemoryLeavesNothingBehind) {
  zek::testing::ComAllocFailureScope scope;
  long before = LiveComBlocks();
  Var src, dst;
  // The source string has to exist before string allocations start to fail.
  Str(&src, u"text");
  zek::testing::FailAllComAllocs(zek::testing::kBstrAlloc);
  EXPECT_EQ(VariantCopy(&dst, &src), E_OUTOFMEMORY);
  EXPECT_EQ(dst.vt, VT_EMPTY);
  Var number;
  I4(&number, 5);
  // The number itself needs no memory; the text it is turned into does. dst must stay empty and
  // not become a VT_BSTR without a string.
  EXPECT_EQ(VariantChangeType(&dst, &number, 0, VT_BSTR), E_OUTOFMEMORY);
  EXPECT_EQ(dst.vt, VT_EMPTY);
  zek::testing::StopComAllocFailures();
  // src lives until the end of the test, so it is cleared by hand before the count is compared.
  VariantClear(&src);
  EXPECT_EQ(LiveComBlocks(), before);
}

// One moment in both forms. SYSTEMTIME lists year, month, day of the week (Sunday is 0), day,
// hour, minute, second and millisecond, so the third number is not the day.
struct DateCase {
  SYSTEMTIME st;
  double date;
};

TEST(Variant, SystemTimeAndDate) {
  // The fraction counts forward within the day even for negative dates: -1.25 is day -1, 29
  // December 1899, plus a quarter day, so 6:00 on the 29th and not 18:00 on the 28th. The last two
  // rows are the earliest and latest dates, in the years 100 and 9999.
  const DateCase kDates[] = {
      {{1899, 12, 6, 30, 0, 0, 0, 0}, 0.0},
      {{1900, 1, 1, 1, 0, 0, 0, 0}, 2.0},
      {{2003, 1, 4, 2, 18, 0, 0, 0}, 37623.75},
      {{1899, 12, 5, 29, 6, 0, 0, 0}, -1.25},
      {{100, 1, 5, 1, 0, 0, 0, 0}, -657434.0},
      {{9999, 12, 5, 31, 0, 0, 0, 0}, 2958465.0},
  };
  for (const auto& c : kDates) {
    SCOPED_TRACE(c.date);
    SYSTEMTIME st = c.st;
    DOUBLE d = -99;
    ASSERT_TRUE(SystemTimeToVariantTime(&st, &d));
    EXPECT_DOUBLE_EQ(d, c.date);
    SYSTEMTIME back{};
    ASSERT_TRUE(VariantTimeToSystemTime(c.date, &back));
    // Compares all the fields at once, so the day of the week has to be worked out correctly as
    // well.
    EXPECT_EQ(std::memcmp(&back, &c.st, sizeof back), 0)
        << back.wYear << "-" << back.wMonth << "-" << back.wDay << " dow " << back.wDayOfWeek << " " << back.wHour;
  }
  // 2003 is not a leap year, so 29 February must be refused and not carried over to 1 March.
  SYSTEMTIME bad = {2003, 2, 0, 29, 0, 0, 0, 0};
  DOUBLE d;
  EXPECT_FALSE(SystemTimeToVariantTime(&bad, &d));
  SYSTEMTIME out;
  // Lies past 2958465, the last day of 9999.
  EXPECT_FALSE(VariantTimeToSystemTime(3e6, &out));
  // Rounded to the second; milliseconds are dropped going in.
  ASSERT_TRUE(VariantTimeToSystemTime(1.0 + 0.9999999, &out));
  EXPECT_EQ(out.wDay, 1);
  EXPECT_EQ(out.wMonth, 1);
  EXPECT_EQ(out.wYear, 1900);
  SYSTEMTIME withMs = {2003, 1, 4, 2, 18, 0, 0, 999};
  ASSERT_TRUE(SystemTimeToVariantTime(&withMs, &d));
  // Exactly 18:00:00, as if the 999 milliseconds were not there; rounding would have given
  // 18:00:01.
  EXPECT_DOUBLE_EQ(d, 37623.75);
}

TEST(Variant, BstrCompareAndConcatenate) {
  struct CmpCase {
    const char16_t* left;
    const char16_t* right;
    ULONG flags;
    HRESULT expected;
  };
  // The null rows fix the rule that a null BSTR counts as an empty string, equal to "" and less
  // than any text.
  const CmpCase kCmp[] = {
      {u"abc", u"abd", 0, VARCMP_LT},
      {u"abd", u"abc", 0, VARCMP_GT},
      {u"abc", u"abc", 0, VARCMP_EQ},
      {u"ABC", u"abc", NORM_IGNORECASE, VARCMP_EQ},
      {nullptr, u"", 0, VARCMP_EQ},
      {nullptr, nullptr, 0, VARCMP_EQ},
      {nullptr, u"a", 0, VARCMP_LT},
      {u"a", nullptr, 0, VARCMP_GT},
  };
  for (const auto& c : kCmp) {
    // SysAllocString gives null for null, so the null rows really pass a null BSTR.
    BSTR l = SysAllocString(c.left), r = SysAllocString(c.right);
    EXPECT_EQ(VarBstrCmp(l, r, LOCALE_USER_DEFAULT, c.flags), c.expected)
        << (c.left ? zek::Utf16ToUtf8(c.left) : "null") << " vs " << (c.right ? zek::Utf16ToUtf8(c.right) : "null");
    SysFreeString(l);
    SysFreeString(r);
  }
  // Without flags case counts (which case sorts first is the collation's business).
  BSTR upper = SysAllocString(u"ABC"), lower = SysAllocString(u"abc");
  EXPECT_NE(VarBstrCmp(upper, lower, LOCALE_USER_DEFAULT, 0), VARCMP_EQ);
  SysFreeString(upper);
  SysFreeString(lower);

  long before = LiveComBlocks();
  BSTR a = SysAllocString(u"Dis"), joined = nullptr;
  // A null operand adds nothing, yet the result is still a new string that the caller frees.
  ASSERT_EQ(VarBstrCat(a, nullptr, &joined), S_OK);
  EXPECT_EQ(std::u16string(joined), u"Dis");
  // joined is an output that the next call overwrites, so its string has to be freed first.
  SysFreeString(joined);
  BSTR b = SysAllocString(u"c");
  ASSERT_EQ(VarBstrCat(a, b, &joined), S_OK);
  EXPECT_EQ(std::u16string(joined), u"Disc");
  EXPECT_EQ(SysStringLen(joined), 4u);
  SysFreeString(joined);
  SysFreeString(a);
  SysFreeString(b);
  // With nowhere to put the result the call is refused; two null operands alone are not the reason
  // tested here.
  EXPECT_EQ(VarBstrCat(nullptr, nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(LiveComBlocks(), before);
}

}  // namespace
