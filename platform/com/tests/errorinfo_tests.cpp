/*
 * Checks COM error objects and the slot in which each thread keeps its current one. An object is
 * filled through ICreateErrorInfo, read back through IErrorInfo, and passed on by SetErrorInfo and
 * GetErrorInfo, where reading also empties the slot. Ownership is checked by comparing the live
 * object and block counts with those taken at the start of a test, so each reference and BSTR
 * obtained has to be released before the final comparison.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include <oleauto.h>
#include <zek/testing/com_alloc.h>

namespace {

using zek::testing::LiveComBlocks;
using zek::testing::LiveErrorObjects;

constexpr GUID kIid = MakeGuid("{0951787D-2118-418E-BAED-81C0895AC25E}");

// Makes an error object with the given description, as IErrorInfo.
IErrorInfo* MakeError(const char16_t* description) {
  ICreateErrorInfo* create = nullptr;
  if (FAILED(CreateErrorInfo(&create))) return nullptr;
  create->SetDescription(const_cast<LPOLESTR>(description));
  IErrorInfo* info = nullptr;
  create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info));
  // The object lives on through the reference that QueryInterface gave to info, which the caller
  // must release.
  create->Release();
  return info;
}

// Copies the text out and frees the BSTR, so callers have nothing to release. A null BSTR becomes
// "<null>", which keeps an unset description apart from an empty one.
std::u16string Description(IErrorInfo* info) {
  BSTR text = nullptr;
  info->GetDescription(&text);
  std::u16string out = text ? std::u16string(text, SysStringLen(text)) : u"<null>";
  SysFreeString(text);
  return out;
}

TEST(ErrorInfo, FieldsReadBackAsCopies) {
  long blocks = LiveComBlocks(), objects = LiveErrorObjects();
  ICreateErrorInfo* create = nullptr;
  ASSERT_EQ(CreateErrorInfo(&create), S_OK);
  EXPECT_EQ(LiveErrorObjects(), objects + 1);
  OLECHAR source[] = u"CKalvornDatabase::GetAllBodyParts";
  EXPECT_EQ(create->SetGUID(kIid), S_OK);
  EXPECT_EQ(create->SetSource(source), S_OK);
  EXPECT_EQ(create->SetDescription(const_cast<LPOLESTR>(u"Call to GetAllRecords failed with error 80004005.")), S_OK);
  EXPECT_EQ(create->SetHelpContext(7), S_OK);
  source[0] = u'X';  // the object keeps its own copy

  IErrorInfo* info = nullptr;
  ASSERT_EQ(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)), S_OK);
  IUnknown* a = nullptr;
  IUnknown* b = nullptr;
  create->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&a));
  info->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&b));
  EXPECT_EQ(a, b) << "one identity";
  a->Release();
  b->Release();
  // A non-null start value makes the null check below prove that the failed query wrote to the
  // pointer.
  void* other = reinterpret_cast<void*>(1);
  EXPECT_EQ(info->QueryInterface(IID_ISupportErrorInfo, &other), E_NOINTERFACE);
  EXPECT_EQ(other, nullptr);
  create->Release();

  GUID guid;
  EXPECT_EQ(info->GetGUID(&guid), S_OK);
  EXPECT_EQ(guid, kIid);
  // One string getter as a pointer to member, so that the three getters of the same signature
  // share the checks below.
  struct Getter {
    HRESULT (STDMETHODCALLTYPE IErrorInfo::*get)(BSTR*);
    const char16_t* expected;  // null: never set
  };
  const Getter kGetters[] = {
      {&IErrorInfo::GetSource, u"CKalvornDatabase::GetAllBodyParts"},
      {&IErrorInfo::GetDescription, u"Call to GetAllRecords failed with error 80004005."},
      {&IErrorInfo::GetHelpFile, nullptr},
  };
  for (const auto& g : kGetters) {
    BSTR first = nullptr, second = nullptr;
    ASSERT_EQ((info->*g.get)(&first), S_OK);
    ASSERT_EQ((info->*g.get)(&second), S_OK);
    // A field that was never set still returns S_OK, but with a null BSTR, so there is nothing to
    // compare or free.
    if (!g.expected) {
      EXPECT_EQ(first, nullptr);
      continue;
    }
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(std::u16string(first), g.expected);
    EXPECT_NE(first, second) << "each call hands out a new BSTR";
    SysFreeString(first);
    SysFreeString(second);
    EXPECT_EQ((info->*g.get)(nullptr), E_INVALIDARG);
  }
  DWORD context = 0;
  EXPECT_EQ(info->GetHelpContext(&context), S_OK);
  EXPECT_EQ(context, 7u);
  // Zero means this was the last reference: the create, a and b references were all given back
  // above. The two counts after it then show that the stored strings went with the object.
  EXPECT_EQ(info->Release(), 0u);
  EXPECT_EQ(LiveErrorObjects(), objects);
  EXPECT_EQ(LiveComBlocks(), blocks);
}

TEST(ErrorInfo, GetTakesTheThreadsObjectAndClearsIt) {
  long objects = LiveErrorObjects();
  IErrorInfo* info = MakeError(u"first");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(SetErrorInfo(0, info), S_OK);
  info->Release();  // the thread's slot holds its own reference

  IErrorInfo* got = nullptr;
  ASSERT_EQ(GetErrorInfo(0, &got), S_OK);
  EXPECT_EQ(got, info);
  EXPECT_EQ(Description(got), u"first");
  got->Release();
  // GetErrorInfo has to overwrite this with null when the slot is empty; a pointer already null
  // would not show that.
  got = reinterpret_cast<IErrorInfo*>(1);
  EXPECT_EQ(GetErrorInfo(0, &got), S_FALSE);
  EXPECT_EQ(got, nullptr);

  // Setting replaces (and releases) the previous object; null clears.
  IErrorInfo* second = MakeError(u"second");
  IErrorInfo* third = MakeError(u"third");
  SetErrorInfo(0, second);
  SetErrorInfo(0, third);
  second->Release();
  third->Release();
  // Only the third object is left, held by the slot alone: the second lost its last reference
  // either when it was replaced or at its own Release.
  EXPECT_EQ(LiveErrorObjects(), objects + 1);
  SetErrorInfo(0, nullptr);
  EXPECT_EQ(LiveErrorObjects(), objects);
  EXPECT_EQ(GetErrorInfo(0, &got), S_FALSE);
  EXPECT_EQ(GetErrorInfo(0, nullptr), E_INVALIDARG);
}

TEST(ErrorInfo, EachThreadHasItsOwnObject) {
  long objects = LiveErrorObjects();
  IErrorInfo* mine = MakeError(u"main thread");
  SetErrorInfo(0, mine);
  mine->Release();

  std::u16string seenByOther;
  // Neither of the results expected from GetErrorInfo, so a thread body that never ran cannot pass
  // for S_FALSE.
  HRESULT otherBefore = E_FAIL;
  std::thread other([&] {
    IErrorInfo* got = nullptr;
    otherBefore = GetErrorInfo(0, &got);  // nothing: the main thread's object is not visible
    IErrorInfo* own = MakeError(u"other thread");
    SetErrorInfo(0, own);
    own->Release();
    got = nullptr;
    if (GetErrorInfo(0, &got) == S_OK) {
      seenByOther = Description(got);
      got->Release();
    }
    // Left set on purpose: the thread's end releases it.
    IErrorInfo* left = MakeError(u"left behind");
    SetErrorInfo(0, left);
    left->Release();
  });
  // The join comes before the checks because the thread writes both locals, and because its slot
  // is released only when it ends.
  other.join();
  EXPECT_EQ(otherBefore, S_FALSE);
  EXPECT_EQ(seenByOther, u"other thread");
  // The one extra object is the main thread's own, still in its slot.
  EXPECT_EQ(LiveErrorObjects(), objects + 1) << "the other thread's object went with it";

  IErrorInfo* got = nullptr;
  ASSERT_EQ(GetErrorInfo(0, &got), S_OK);
  EXPECT_EQ(Description(got), u"main thread");
  got->Release();
  EXPECT_EQ(LiveErrorObjects(), objects);
}

TEST(ErrorInfo, OutOfMemory) {
  zek::testing::ComAllocFailureScope scope;
  zek::testing::FailNthComAlloc(1, zek::testing::kErrorObjectAlloc);
  ICreateErrorInfo* create = reinterpret_cast<ICreateErrorInfo*>(1);
  EXPECT_EQ(CreateErrorInfo(&create), E_OUTOFMEMORY);
  EXPECT_EQ(create, nullptr);
  EXPECT_EQ(CreateErrorInfo(nullptr), E_INVALIDARG);

  // Only the first allocation was set to fail, so this one succeeds. The object must exist before
  // BSTR allocations are made to fail, as its description is read under that failure.
  IErrorInfo* info = MakeError(u"text");
  ASSERT_NE(info, nullptr);
  zek::testing::FailAllComAllocs(zek::testing::kBstrAlloc);
  BSTR text = reinterpret_cast<BSTR>(1);
  EXPECT_EQ(info->GetDescription(&text), E_OUTOFMEMORY);
  EXPECT_EQ(text, nullptr);
  // Description needs a BSTR itself, so the failures have to stop before it can show that the
  // stored text survived.
  zek::testing::StopComAllocFailures();
  EXPECT_EQ(Description(info), u"text");
  info->Release();
}

}  // namespace
