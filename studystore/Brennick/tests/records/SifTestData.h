#pragma once
// Shared helpers of the record tests: building records, bytes and containers.
#include <gtest/gtest.h>
#include <oleauto.h>
#include <zek/testing/com_alloc.h>

#include <algorithm>
#include <filesystem>
#include <win32/text.h>
#include <cstring>
#include <initializer_list>
#include <sstream>
#include <string>
#include <string_view>

#include <Brennick/SifFile.h>
#include <Brennick/SifMemory.h>
#include <Brennick/SifRecords.h>

namespace sif_test {

inline BSTR Bstr(std::u16string_view s) { return SysAllocStringLen(s.data(), static_cast<UINT>(s.size())); }

template <size_t N>
void SetText(char16_t (&field)[N], std::u16string_view s) {
  const size_t n = std::min(s.size(), N - 1);
  std::copy_n(s.data(), n, field);
  field[n] = 0;
}
template <size_t N>
void SetText(char (&field)[N], std::string_view s) {
  const size_t n = std::min(s.size(), N - 1);
  std::copy_n(s.data(), n, field);
  field[n] = 0;
}

inline std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

inline std::string U32(uint32_t v) {
  return Bytes({int(v & 0xFF), int(v >> 8 & 0xFF), int(v >> 16 & 0xFF), int(v >> 24 & 0xFF)});
}

inline std::string Utf16LE(std::u16string_view s) {
  std::string out;
  for (char16_t c : s) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

// Byte strings compared without printing kilobytes of binary on a mismatch.
inline ::testing::AssertionResult SameBytes(const std::string& actual, const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  size_t i = 0;
  while (i < actual.size() && i < expected.size() && actual[i] == expected[i]) ++i;
  return ::testing::AssertionFailure() << "sizes " << actual.size() << " and " << expected.size()
                                       << ", first difference at offset " << i;
}

// The encoding of a value alone (no version word).
template <class T>
std::string Encode(T& value) {
  std::stringbuf buf;
  if (!MakeSifValue(&value).Write(&buf)) return "<write failed>";
  return buf.str();
}

// A whole file: version word and container.
template <class C>
std::string EncodeFile(const C& container) {
  std::stringbuf buf;
  if (!SifWriteContainer(&buf, container)) return "<write failed>";
  return buf.str();
}

template <class C>
C* NewContainer() {
  C* c = nullptr;
  SifAllocRecord(&c);
  return c;
}

template <class C>
void DeleteContainer(C* c) {
  if (!c) return;
  MakeSifValue(c).Free();
  CoTaskMemFree(c);
}

// Reads a file image into a fresh container; the container is returned also when
// the read failed, holding what was read.
template <class C>
SifFileResult DecodeFile(const std::string& bytes, C** out) {
  *out = NewContainer<C>();
  std::stringbuf buf(bytes);
  return SifReadContainer(&buf, *out);
}

template <class T>
T* NewArray(uint32_t n) {
  T* a = nullptr;
  SifAllocArray(&a, n);
  return a;
}

inline GUID TestGuid(uint8_t seed) {
  GUID g{0x01020304u + seed, 0x0506, 0x0708, {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, seed}};
  return g;
}

// A study with every field kind set: non-ASCII text and surrogate pairs, texts
// filling their fields, null, empty and odd-length BSTRs, empty and filled arrays,
// unstored fields set.
StudyInfo* MakeFullStudy();
ScriptInfo* MakeFullScript();
SessionInfo* MakeFullSession();

// A small study with a few of each array, for truncation tables.
StudyInfo* MakeSmallStudy();

}  // namespace sif_test
