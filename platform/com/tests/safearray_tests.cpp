/*
 * Exercises the SAFEARRAY functions: shape and bounds, element order in memory, copying and
 * ownership of elements, locking, and cleanup when memory runs out. Ownership is checked from
 * outside, by comparing LiveComBlocks() before and after and by reading the reference count of a
 * CountedObject on the test's stack. Steps within a test build on one another: an index variable,
 * a held reference or a replaced element carries over to the next step, so the expected counts
 * hold only in the written order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <oleauto.h>
#include <zek/testing/com_alloc.h>

#include "counted_object.h"

namespace {

using zek::testing::CountedObject;
using zek::testing::LiveComBlocks;

TEST(SafeArray, VectorShapeAndBounds) {
  // elemSize is what one element takes in the data block, so for BSTR and VT_UNKNOWN it is the
  // size of a pointer, not of what it points to.
  struct Shape {
    VARTYPE vt;
    UINT elemSize;
  };
  const Shape kShapes[] = {{VT_UI1, 1},   {VT_I2, 2}, {VT_BOOL, 2}, {VT_I4, 4}, {VT_R8, 8}, {VT_DATE, 8},
                           {VT_BSTR, sizeof(BSTR)}, {VT_UNKNOWN, sizeof(void*)}, {VT_VARIANT, sizeof(VARIANT)}};
  long before = LiveComBlocks();
  for (const auto& s : kShapes) {
    SCOPED_TRACE(s.vt);
    // The arguments are type, lower bound and count, so the upper bound is -2 + 5 - 1 = 2.
    SAFEARRAY* psa = SafeArrayCreateVector(s.vt, -2, 5);
    ASSERT_NE(psa, nullptr);
    EXPECT_EQ(SafeArrayGetDim(psa), 1u);
    EXPECT_EQ(SafeArrayGetElemsize(psa), s.elemSize);
    LONG lb = 0, ub = 0;
    EXPECT_EQ(SafeArrayGetLBound(psa, 1, &lb), S_OK);
    EXPECT_EQ(SafeArrayGetUBound(psa, 1, &ub), S_OK);
    EXPECT_EQ(lb, -2);
    EXPECT_EQ(ub, 2);
    EXPECT_EQ(psa->rgsabound[0].cElements, 5u);
    // Dimensions are numbered from 1, so for a vector both 2 and 0 are outside.
    EXPECT_EQ(SafeArrayGetLBound(psa, 2, &lb), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayGetUBound(psa, 0, &ub), DISP_E_BADINDEX);
    VARTYPE vt = 0;
    EXPECT_EQ(SafeArrayGetVartype(psa, &vt), S_OK);
    EXPECT_EQ(vt, s.vt);
    // Fresh data is zeroed.
    void* data = nullptr;
    ASSERT_EQ(SafeArrayAccessData(psa, &data), S_OK);
    std::string zeros(5 * s.elemSize, '\0');
    EXPECT_EQ(std::memcmp(data, zeros.data(), zeros.size()), 0);
    // SafeArrayAccessData took a lock, so destroying must fail here and leave the array intact for
    // the calls that follow. The first unaccess drops the lock and the second finds none to drop;
    // after that the array can be destroyed.
    EXPECT_EQ(SafeArrayDestroy(psa), DISP_E_ARRAYISLOCKED);
    EXPECT_EQ(SafeArrayUnaccessData(psa), S_OK);
    EXPECT_EQ(SafeArrayUnaccessData(psa), E_UNEXPECTED);
    EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
  }
  // A vector's element size must follow from the type alone, which neither of these gives. The
  // function returns a pointer and no HRESULT, so null is how a refusal shows.
  EXPECT_EQ(SafeArrayCreateVector(VT_EMPTY, 0, 1), nullptr);
  EXPECT_EQ(SafeArrayCreateVector(VT_RECORD, 0, 1), nullptr);
  EXPECT_EQ(SafeArrayDestroy(nullptr), S_OK);
  // No elements is still a valid array: its upper bound is 0 + 0 - 1 = -1, one below the lower
  // bound, and it can be locked and unlocked.
  SAFEARRAY* empty = SafeArrayCreateVector(VT_UI1, 0, 0);
  ASSERT_NE(empty, nullptr);
  LONG ub = 0;
  EXPECT_EQ(SafeArrayGetUBound(empty, 1, &ub), S_OK);
  EXPECT_EQ(ub, -1);
  void* data = nullptr;
  EXPECT_EQ(SafeArrayAccessData(empty, &data), S_OK);
  EXPECT_EQ(SafeArrayUnaccessData(empty), S_OK);
  SafeArrayDestroy(empty);
  EXPECT_EQ(LiveComBlocks(), before);
}

TEST(SafeArray, MultiDimensionalIndexing) {
  // Dimension 1 has 3 elements from 1, dimension 2 has 2 from 0; dimension 1 varies fastest.
  SAFEARRAYBOUND bounds[] = {{3, 1}, {2, 0}};
  SAFEARRAY* psa = SafeArrayCreate(VT_I4, 2, bounds);
  ASSERT_NE(psa, nullptr);
  EXPECT_EQ(SafeArrayGetDim(psa), 2u);
  LONG lb, ub;
  SafeArrayGetLBound(psa, 1, &lb);
  SafeArrayGetUBound(psa, 1, &ub);
  EXPECT_EQ(lb, 1);
  EXPECT_EQ(ub, 3);
  SafeArrayGetUBound(psa, 2, &ub);
  EXPECT_EQ(ub, 1);
  for (LONG j = 0; j <= 1; ++j)
    for (LONG i = 1; i <= 3; ++i) {
      // The index array names dimension 1 first. The value spells out its own indices, so 21 can
      // only have come from i = 2, j = 1.
      LONG idx[] = {i, j};
      LONG value = 10 * i + j;
      ASSERT_EQ(SafeArrayPutElement(psa, idx, &value), S_OK);
    }
  // Reading the raw block checks the layout itself, which a put and get with the same wrong
  // formula would not reveal. Element {i, j} lies at (i - 1) + 3 * j: {2, 1} is at 1 + 3 = 4,
  // where expected holds 21.
  const LONG* data = static_cast<const LONG*>(psa->pvData);
  const LONG expected[] = {10, 20, 30, 11, 21, 31};
  EXPECT_EQ(std::memcmp(data, expected, sizeof expected), 0);
  LONG idx[] = {2, 1}, value = 0;
  EXPECT_EQ(SafeArrayGetElement(psa, idx, &value), S_OK);
  EXPECT_EQ(value, 21);
  // Each pair breaks one bound: 0 is below and 4 above dimension 1 (1 to 3), 2 is above and -1
  // below dimension 2 (0 to 1).
  const LONG kOutside[][2] = {{0, 0}, {4, 0}, {1, 2}, {1, -1}};
  for (const auto& bad : kOutside) {
    EXPECT_EQ(SafeArrayGetElement(psa, bad, &value), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayPutElement(psa, bad, &value), DISP_E_BADINDEX);
  }
  SafeArrayDestroy(psa);
}

TEST(SafeArray, BstrElementsAreCopiedInAndOut) {
  long before = LiveComBlocks();
  SAFEARRAY* psa = SafeArrayCreateVector(VT_BSTR, 0, 3);
  ASSERT_NE(psa, nullptr);
  BSTR mine = SysAllocString(u"first");
  LONG i = 0;
  ASSERT_EQ(SafeArrayPutElement(psa, &i, mine), S_OK);  // the BSTR itself, no indirection
  SysFreeString(mine);                                   // the array holds its own copy
  EXPECT_EQ(LiveComBlocks(), before + 3) << "descriptor, data and one BSTR";
  i = 1;
  ASSERT_EQ(SafeArrayPutElement(psa, &i, nullptr), S_OK);  // a null BSTR stays null
  EXPECT_EQ(static_cast<BSTR*>(psa->pvData)[1], nullptr);

  i = 0;
  BSTR out = nullptr;
  ASSERT_EQ(SafeArrayGetElement(psa, &i, &out), S_OK);
  EXPECT_EQ(std::u16string(out), u"first");
  // A different pointer shows that the caller got a copy, which it must free itself.
  EXPECT_NE(out, static_cast<BSTR*>(psa->pvData)[0]);
  SysFreeString(out);

  // Replacing an element frees the old one.
  BSTR second = SysAllocString(u"second");
  // i is still 0, so this overwrites "first". Had the old string not been freed, the final block
  // count would be one too high.
  ASSERT_EQ(SafeArrayPutElement(psa, &i, second), S_OK);
  SysFreeString(second);
  EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
  EXPECT_EQ(LiveComBlocks(), before);
}

TEST(SafeArray, VariantAndUnknownElementsAndCopy) {
  long before = LiveComBlocks();
  // The count starts at 1, the test's own reference. It goes to 2 with the element in vars, 3 with
  // the one in units, 4 while unk is held and back to 3 on its release. The copied array makes it
  // 4 and the copied holder 5.
  CountedObject obj;
  SAFEARRAY* vars = SafeArrayCreateVector(VT_VARIANT, 0, 2);
  SAFEARRAY* units = SafeArrayCreateVector(VT_UNKNOWN, 0, 2);
  ASSERT_NE(vars, nullptr);
  ASSERT_NE(units, nullptr);

  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(u"in a variant");
  LONG i = 1;
  ASSERT_EQ(SafeArrayPutElement(vars, &i, &v), S_OK);
  // Frees the test's own string; the array keeps its copy. After v is pointed at obj below it must
  // not be cleared, since that would release a reference v never took.
  VariantClear(&v);
  v.vt = VT_UNKNOWN;
  v.punkVal = &obj;  // borrowed: PutElement copies (AddRef)
  i = 0;
  ASSERT_EQ(SafeArrayPutElement(vars, &i, &v), S_OK);
  EXPECT_EQ(obj.refs(), 2u);
  ASSERT_EQ(SafeArrayPutElement(units, &i, &obj), S_OK);
  EXPECT_EQ(obj.refs(), 3u);

  VARIANT out;
  i = 1;
  ASSERT_EQ(SafeArrayGetElement(vars, &i, &out), S_OK);
  EXPECT_EQ(out.vt, VT_BSTR);
  EXPECT_EQ(std::u16string(out.bstrVal), u"in a variant");
  VariantClear(&out);
  IUnknown* unk = nullptr;
  i = 0;
  ASSERT_EQ(SafeArrayGetElement(units, &i, &unk), S_OK);
  EXPECT_EQ(unk, &obj);
  EXPECT_EQ(obj.refs(), 4u);
  unk->Release();

  // A copy is deep: its own BSTRs and references.
  SAFEARRAY* copy = nullptr;
  ASSERT_EQ(SafeArrayCopy(vars, &copy), S_OK);
  EXPECT_EQ(obj.refs(), 4u);
  VARTYPE vt;
  ASSERT_EQ(SafeArrayGetVartype(copy, &vt), S_OK);
  EXPECT_EQ(vt, VT_VARIANT);
  EXPECT_NE(static_cast<VARIANT*>(copy->pvData)[1].bstrVal, static_cast<VARIANT*>(vars->pvData)[1].bstrVal);

  // A VARIANT holding an array owns it.
  VARIANT holder;
  VariantInit(&holder);
  holder.vt = VT_ARRAY | VT_VARIANT;
  // From here holder owns copy, so copy is not destroyed directly: clearing holder does that,
  // which takes the count from 4 to 3.
  holder.parray = copy;
  VARIANT holderCopy;
  VariantInit(&holderCopy);
  ASSERT_EQ(VariantCopy(&holderCopy, &holder), S_OK);
  EXPECT_NE(holderCopy.parray, copy);
  EXPECT_EQ(obj.refs(), 5u);
  EXPECT_EQ(VariantClear(&holderCopy), S_OK);
  EXPECT_EQ(VariantClear(&holder), S_OK);
  EXPECT_EQ(obj.refs(), 3u);

  EXPECT_EQ(SafeArrayDestroy(vars), S_OK);
  EXPECT_EQ(SafeArrayDestroy(units), S_OK);
  EXPECT_EQ(obj.refs(), 1u);
  EXPECT_EQ(LiveComBlocks(), before);
}

TEST(SafeArray, OutOfMemoryAtEveryStepLeavesNothingBehind) {
  zek::testing::ComAllocFailureScope scope;
  long before = LiveComBlocks();
  SAFEARRAY* source = SafeArrayCreateVector(VT_BSTR, 0, 3);
  ASSERT_NE(source, nullptr);
  for (LONG i = 0; i < 3; ++i) {
    BSTR s = SysAllocString(u"element");
    SafeArrayPutElement(source, &i, s);
    SysFreeString(s);
  }
  const long withSource = LiveComBlocks();
  // Fail each allocation of the copy in turn until the copy succeeds.
  bool copied = false;
  // A copy of this array consists of five blocks (descriptor, data and three strings), so there
  // are at least five places to fail. The limit of 20 keeps the loop finite if the copy never
  // succeeds; the check of copied after it then reports that.
  for (unsigned n = 1; n < 20 && !copied; ++n) {
    SCOPED_TRACE(n);
    zek::testing::FailNthComAlloc(n);
    // A non-null start value, so that finding null after a failure proves the call itself reset
    // the pointer.
    SAFEARRAY* copy = reinterpret_cast<SAFEARRAY*>(1);
    HRESULT hr = SafeArrayCopy(source, &copy);
    // Injection ends before anything is checked or freed, so that only the copy runs under it.
    zek::testing::StopComAllocFailures();
    if (SUCCEEDED(hr)) {
      copied = true;
      SafeArrayDestroy(copy);
    } else {
      EXPECT_EQ(hr, E_OUTOFMEMORY);
      EXPECT_EQ(copy, nullptr);
    }
    // Holds on both paths: a successful copy has just been destroyed, and a failed one must have
    // freed whatever it had built so far.
    EXPECT_EQ(LiveComBlocks(), withSource);
  }
  EXPECT_TRUE(copied);
  zek::testing::FailAllComAllocs(zek::testing::kTaskAlloc);
  EXPECT_EQ(SafeArrayCreateVector(VT_I4, 0, 4), nullptr);
  zek::testing::StopComAllocFailures();
  SafeArrayDestroy(source);
  EXPECT_EQ(LiveComBlocks(), before);
}

}  // namespace
