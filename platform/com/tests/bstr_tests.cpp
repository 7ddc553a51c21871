#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <oleauto.h>
#include <zek/testing/com_alloc.h>

namespace {

DWORD StoredByteCount(BSTR b) {
  DWORD n;
  std::memcpy(&n, reinterpret_cast<const unsigned char*>(b) - sizeof(DWORD), sizeof n);
  return n;
}

struct BstrCase {
  const char* name;
  BSTR (*make)();
  bool null;
  UINT bytes;
  std::u16string text;  // expected characters (whole ones)
};

const BstrCase kCases[] = {
    {"null source", [] { return SysAllocString(nullptr); }, true, 0, u""},
    {"empty", [] { return SysAllocString(u""); }, false, 0, u""},
    {"plain", [] { return SysAllocString(u"Zek"); }, false, 6, u"Zek"},
    {"length cuts", [] { return SysAllocStringLen(u"abcdef", 2); }, false, 4, u"ab"},
    {"embedded NUL kept", [] { return SysAllocStringLen(u"a\0b", 3); }, false, 6, std::u16string(u"a\0b", 3)},
    {"null source with length", [] { return SysAllocStringLen(nullptr, 3); }, false, 6, std::u16string(3, u'\0')},
    {"zero length", [] { return SysAllocStringLen(u"abc", 0); }, false, 0, u""},
    {"bytes even", [] { return SysAllocStringByteLen("abcd", 4); }, false, 4, u"\x6261\x6463"},
    {"bytes null source", [] { return SysAllocStringByteLen(nullptr, 4); }, false, 4, std::u16string(2, u'\0')},
};

TEST(Bstr, LengthsAndTextTable) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    long before = zek::testing::LiveComBlocks();
    BSTR b = c.make();
    EXPECT_EQ(b == nullptr, c.null);
    EXPECT_EQ(SysStringByteLen(b), c.bytes);
    EXPECT_EQ(SysStringLen(b), c.bytes / 2);
    if (b) {
      EXPECT_EQ(StoredByteCount(b), c.bytes);
      EXPECT_EQ(std::u16string(b, SysStringLen(b)), c.text);
      EXPECT_EQ(b[SysStringLen(b)], u'\0') << "terminator after the text";
      EXPECT_EQ(zek::testing::LiveComBlocks(), before + 1);
    }
    SysFreeString(b);
    EXPECT_EQ(zek::testing::LiveComBlocks(), before);
  }
}

// The length of the source is found several characters at a time: every length
// and every start within a 16-byte chunk, with the terminator in each lane, and
// characters whose high or low byte alone is zero.
TEST(Bstr, SourceLengthAtEveryAlignment) {
  alignas(16) char16_t buffer[48];
  for (char16_t fill : {u'a', u'\x0100', u'\xFF00', u'\x8000', u'\xFFFF'}) {
    for (size_t start = 0; start < 8; ++start) {
      for (size_t len = 0; len < 24; ++len) {
        std::fill(std::begin(buffer), std::end(buffer), fill);
        buffer[start + len] = u'\0';
        BSTR b = SysAllocString(buffer + start);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(SysStringLen(b), len) << "fill " << int(fill) << " start " << start;
        EXPECT_EQ(std::u16string(b, SysStringLen(b)), std::u16string(len, fill));
        SysFreeString(b);
      }
    }
  }
}

TEST(Bstr, OddByteLengthsSurviveAndStayTerminated) {
  for (UINT len : {1u, 3u, 5u}) {
    SCOPED_TRACE(len);
    BSTR b = SysAllocStringByteLen("abcdef", len);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(SysStringByteLen(b), len);
    EXPECT_EQ(SysStringLen(b), len / 2);
    const auto* bytes = reinterpret_cast<const unsigned char*>(b);
    EXPECT_EQ(std::memcmp(bytes, "abcdef", len), 0);
    EXPECT_EQ(bytes[len], 0);
    EXPECT_EQ(bytes[len + 1], 0);
    // Read as wide text, the character holding the last byte ends in NUL and the
    // next character is the terminator.
    EXPECT_EQ(b[len / 2 + 1], u'\0');
    EXPECT_EQ(zek::WideLength(b), len / 2 + 1);
    SysFreeString(b);
  }
}

TEST(Bstr, NullArgumentsAreHarmless) {
  SysFreeString(nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(SysStringByteLen(nullptr), 0u);
  EXPECT_FALSE(SysReAllocString(nullptr, u"x"));
  EXPECT_FALSE(SysReAllocStringLen(nullptr, u"x", 1));
}

TEST(Bstr, ReAllocReplacesAndOwnsTheNewText) {
  long before = zek::testing::LiveComBlocks();
  BSTR b = SysAllocString(u"first");
  ASSERT_TRUE(SysReAllocString(&b, u"second one"));
  EXPECT_EQ(std::u16string(b), u"second one");
  // The source may be the old text itself.
  ASSERT_TRUE(SysReAllocStringLen(&b, b + 7, 3));
  EXPECT_EQ(std::u16string(b), u"one");
  EXPECT_EQ(SysStringLen(b), 3u);
  ASSERT_TRUE(SysReAllocString(&b, nullptr));
  EXPECT_EQ(b, nullptr);
  ASSERT_TRUE(SysReAllocString(&b, u"again"));
  EXPECT_EQ(std::u16string(b), u"again");
  SysFreeString(b);
  EXPECT_EQ(zek::testing::LiveComBlocks(), before);
}

TEST(Bstr, InjectedFailures) {
  zek::testing::ComAllocFailureScope scope;
  long before = zek::testing::LiveComBlocks();

  zek::testing::FailNthComAlloc(2, zek::testing::kBstrAlloc);
  BSTR first = SysAllocString(u"one");
  BSTR second = SysAllocString(u"two");
  BSTR third = SysAllocString(u"three");
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(second, nullptr);
  EXPECT_NE(third, nullptr);

  // A failed reallocation keeps the old text.
  zek::testing::FailAllComAllocs(zek::testing::kBstrAlloc);
  EXPECT_EQ(SysAllocStringLen(nullptr, 0), nullptr);
  EXPECT_EQ(SysAllocStringByteLen("x", 1), nullptr);
  EXPECT_FALSE(SysReAllocString(&first, u"changed"));
  EXPECT_EQ(std::u16string(first), u"one");
  // Other allocators are untouched.
  void* block = CoTaskMemAlloc(8);
  EXPECT_NE(block, nullptr);
  CoTaskMemFree(block);

  zek::testing::StopComAllocFailures();
  EXPECT_TRUE(SysReAllocString(&first, u"changed"));
  SysFreeString(first);
  SysFreeString(third);
  EXPECT_EQ(zek::testing::LiveComBlocks(), before);
}

// A freed block may serve a later string of another length of the same size
// class, on the freeing thread, whoever made it: nothing of the old text may show
// through a new one's zero fill or terminator, and blocks kept by a thread that
// ends are not lost to the strings made after.
TEST(Bstr, ReusedBlocksShowNothingOfTheirLastText) {
  auto check = [](BSTR b, UINT bytes, const unsigned char* expected) {
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(SysStringByteLen(b), bytes);
    const auto* got = reinterpret_cast<const unsigned char*>(b);
    EXPECT_EQ(std::memcmp(got, expected, bytes), 0);
    EXPECT_EQ(got[bytes], 0);
    EXPECT_EQ(got[bytes + 1], 0);
    if (bytes & 1) {
      EXPECT_EQ(got[bytes + 2], 0);
    }
  };
  const std::vector<unsigned char> zeros(600, 0);
  const std::u16string full(400, u'\xFFFF');
  for (UINT bytes = 0; bytes < 600; bytes += 7) {
    SCOPED_TRACE(bytes);
    // Made elsewhere, freed here: the blocks are this thread's to reuse.
    std::vector<BSTR> made;
    std::thread([&] {
      for (UINT n = bytes; n < bytes + 40; n += 2) made.push_back(SysAllocStringLen(full.data(), n / 2 + 1));
    }).join();
    for (BSTR b : made) SysFreeString(b);
    BSTR cleared = SysAllocStringLen(nullptr, bytes / 2);
    check(cleared, bytes / 2 * 2, zeros.data());
    SysFreeString(cleared);
    BSTR odd = SysAllocStringByteLen(reinterpret_cast<const char*>(zeros.data()), bytes | 1);
    check(odd, bytes | 1, zeros.data());
    SysFreeString(odd);
    std::thread([&] {
      BSTR b = SysAllocStringByteLen(nullptr, bytes);
      check(b, bytes, zeros.data());
      SysFreeString(b);  // kept by a thread about to end
    }).join();
  }
}

TEST(Bstr, OversizedRequestFails) {
  EXPECT_EQ(SysAllocStringLen(nullptr, 0x80000000u), nullptr);
  EXPECT_EQ(SysAllocStringByteLen(nullptr, 0xFFFFFFFFu), nullptr);
}

}  // namespace
