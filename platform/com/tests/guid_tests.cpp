/*
 * Checks the conversions between GUIDs and text, and the making of new GUIDs. Output is the
 * braced, upper-case form, while parsing takes hex digits of either case. The COM functions and
 * the zek helpers are run on the same values so that they have to agree. Failure cases start from
 * a non-null output, which shows whether a call wrote to it.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <objbase.h>
#include <zek/testing/com_alloc.h>

namespace {

constexpr GUID kSample = MakeGuid("{0951787D-2118-418E-BAED-81C0895AC25E}");

TEST(Guid, StringFromGuid2WritesRegistryForm) {
  // Given without braces and in lower case, so the braces and capitals expected below must come
  // from the formatter.
  constexpr GUID lower = MakeGuid("00a1b2c3-d4e5-f607-1829-3a4b5c6d7e8f");
  // 32 digits, 4 hyphens and 2 braces make 38 characters, and the terminator makes 39. The
  // returned length counts the terminator too.
  OLECHAR buf[39];
  EXPECT_EQ(StringFromGUID2(lower, buf, 39), 39);
  EXPECT_EQ(std::u16string(buf), u"{00A1B2C3-D4E5-F607-1829-3A4B5C6D7E8F}");
  EXPECT_EQ(StringFromGUID2(GUID_NULL, buf, 39), 39);
  EXPECT_EQ(std::u16string(buf), u"{00000000-0000-0000-0000-000000000000}");

  // One short of the 39 needed: there is room for the text but not for its terminator, and that
  // already counts as not fitting.
  OLECHAR small[38] = {u'x'};
  EXPECT_EQ(StringFromGUID2(lower, small, 38), 0);
  EXPECT_EQ(small[0], u'x') << "nothing written when it does not fit";
  EXPECT_EQ(StringFromGUID2(lower, nullptr, 39), 0);
  EXPECT_EQ(zek::GuidToString(lower), u"{00A1B2C3-D4E5-F607-1829-3A4B5C6D7E8F}");
  EXPECT_EQ(zek::GuidToNarrowString(lower), "{00A1B2C3-D4E5-F607-1829-3A4B5C6D7E8F}");
}

TEST(Guid, TextRoundTrip) {
  for (int i = 0; i < 8; ++i) {
    GUID g;
    ASSERT_EQ(CoCreateGuid(&g), S_OK);
    LPOLESTR text = nullptr;
    ASSERT_EQ(StringFromCLSID(g, &text), S_OK);
    CLSID back;
    EXPECT_EQ(CLSIDFromString(text, &back), S_OK);
    EXPECT_EQ(back, g);
    IID iid;
    EXPECT_EQ(IIDFromString(text, &iid), S_OK);
    EXPECT_EQ(iid, g);
    EXPECT_EQ(zek::GuidFromString(text), g);
    EXPECT_EQ(zek::GuidFromNarrowString(zek::GuidToNarrowString(g)), g);
    // StringFromCLSID allocates the text for the caller, who frees it with CoTaskMemFree.
    CoTaskMemFree(text);
  }
  CLSID parsed;
  EXPECT_EQ(CLSIDFromString(u"{0951787d-2118-418e-baed-81c0895ac25e}", &parsed), S_OK);
  EXPECT_EQ(parsed, kSample);
}

TEST(Guid, MalformedTextsAreRefused) {
  const char16_t* const kBad[] = {
      u"",
      u"0951787D-2118-418E-BAED-81C0895AC25E",      // no braces
      u"{0951787D-2118-418E-BAED-81C0895AC25E",     // no closing brace
      u"{0951787D-2118-418E-BAED-81C0895AC25E}x",   // trailing text
      u"{0951787D-2118-418E-BAED-81C0895AC25}",     // a digit short
      u"{0951787D-2118-418E-BAED-81C0895AC25EE}",   // a digit too many
      u"{0951787D_2118-418E-BAED-81C0895AC25E}",    // wrong separator
      u"{0951787D-2118-418E-BAEDA81C0895AC25E}",    // separator missing
      u"{0951787G-2118-418E-BAED-81C0895AC25E}",    // not hex
      u"{ 951787D-2118-418E-BAED-81C0895AC25E}",    // space
      u"{+951787D-2118-418E-BAED-81C0895AC25E}",    // sign
      u"{0951787D-2118-418E-BAED-81C0895AC2\xFF10}",  // full-width digit
      u"VyKSal.VyKSalServer",                       // a ProgID is not a GUID
  };
  for (const char16_t* text : kBad) {
    SCOPED_TRACE(zek::Utf16ToUtf8(text));
    CLSID clsid = kSample;
    // The same bad text gives a different error from each function: CO_E_CLASSSTRING for a class
    // ID, E_INVALIDARG for an interface ID.
    EXPECT_EQ(CLSIDFromString(text, &clsid), CO_E_CLASSSTRING);
    IID iid = kSample;
    EXPECT_EQ(IIDFromString(text, &iid), E_INVALIDARG);
    EXPECT_FALSE(zek::GuidFromString(text).has_value());
  }
}

TEST(Guid, NullArguments) {
  CLSID clsid = kSample;
  // A null text is not malformed: it succeeds and yields GUID_NULL, unlike the empty string, which
  // is refused above.
  EXPECT_EQ(CLSIDFromString(nullptr, &clsid), S_OK);
  EXPECT_EQ(clsid, GUID_NULL);
  IID iid = kSample;
  EXPECT_EQ(IIDFromString(nullptr, &iid), S_OK);
  EXPECT_EQ(iid, GUID_NULL);
  EXPECT_EQ(CLSIDFromString(u"{0951787D-2118-418E-BAED-81C0895AC25E}", nullptr), E_INVALIDARG);
  EXPECT_EQ(StringFromIID(kSample, nullptr), E_INVALIDARG);
  EXPECT_EQ(CoCreateGuid(nullptr), E_INVALIDARG);
}

TEST(Guid, StringFromClsidOutOfMemory) {
  zek::testing::ComAllocFailureScope scope;
  zek::testing::FailNthComAlloc(1, zek::testing::kTaskAlloc);
  LPOLESTR text = reinterpret_cast<LPOLESTR>(1);
  EXPECT_EQ(StringFromIID(kSample, &text), E_OUTOFMEMORY);
  EXPECT_EQ(text, nullptr);
}

TEST(Guid, CreatedGuidsAreVersion4AndDistinct) {
  std::set<GUID> seen;
  for (int i = 0; i < 64; ++i) {
    GUID g;
    ASSERT_EQ(CoCreateGuid(&g), S_OK);
    // The version is the top four bits of Data3: 0x4ABC >> 12 is 4.
    EXPECT_EQ(g.Data3 >> 12, 4);
    // The variant is the top two bits, which must be 10, so this byte lies between 0x80 and 0xBF:
    // 0xBF & 0xC0 is 0x80.
    EXPECT_EQ(g.Data4[0] & 0xC0, 0x80);
    seen.insert(g);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
