#pragma once
// Shared by the bookmark's tests: a little-endian byte builder, the object made
// through COM, and texts of errors and traces.
#include <atlbase.h>
#include <objbase.h>

#include <Bookmark.h>
#include <viewer/display_protocol.h>

#include <framework/testing/com_checks.h>
#include <framework/testing/fake_trace_service.h>
#include <win32/text.h>

#include <cstdint>
#include <string>
#include <vector>

struct Bytes {
  std::vector<BYTE> b;
  Bytes& u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<BYTE>(v >> (8 * i)));
    return *this;
  }
  Bytes& i32(int32_t v) { return u32(static_cast<uint32_t>(v)); }
  Bytes& raw(const std::vector<BYTE>& more) {
    b.insert(b.end(), more.begin(), more.end());
    return *this;
  }
  // One annotation server's bytes as the stand-in writes them.
  Bytes& ws(const std::vector<BYTE>& bytes) { return u32(static_cast<uint32_t>(bytes.size())).raw(bytes); }
};

inline CComPtr<IVyKBookmark> MakeBookmark() {
  CLSID clsid{};
  EXPECT_EQ(CLSIDFromProgID(u"Bookmark.VyKBookmark", &clsid), S_OK);
  CComPtr<IVyKBookmark> bookmark;
  EXPECT_EQ(bookmark.CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER), S_OK);
  return bookmark;
}

inline CComPtr<IZekDPDisplayProtocol> MakeDp(const zek::viewer::DisplayProtocolModel& m,
                                              const std::vector<zek::viewer::Fault>& faults = {}) {
  CComPtr<IZekDPDisplayProtocol> dp;
  EXPECT_EQ(zek::viewer::CreateDisplayProtocol(m, &dp, faults), S_OK);
  return dp;
}

// The persistent engine's block for a display protocol.
inline std::vector<BYTE> EngineBlock(IZekDPDisplayProtocol* dp) {
  CComPtr<IZekPersistentEngine> engine;
  EXPECT_EQ(engine.CoCreateInstance(__uuidof(ZekPersistentEngine), nullptr, CLSCTX_INPROC_SERVER), S_OK);
  ZekPEBlock* block = nullptr;
  EXPECT_EQ(engine->SaveToBlock(dp, &block, 2), S_OK);
  std::vector<BYTE> bytes(block->data, block->data + block->length);
  CoTaskMemFree(block->data);
  CoTaskMemFree(block);
  return bytes;
}

inline std::string ErrorDescription() { return zek::Utf16ToUtf8(TakeErrorInfo().description); }

inline bool Traced(const std::string& text) {
  for (const std::string& line : Traces().WideLines())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

// A two-study model: the anchor with a working set, registration and two
// sequences; a second study with registration only.
inline zek::viewer::DisplayProtocolModel TwoStudies() {
  zek::viewer::DisplayProtocolModel m;
  m.layout = u"2x1";
  m.studies = {{12, std::vector<BYTE>{1, 2, 3}, {0xA1, 0xA2}, {{2}, {1}}}, {40, std::nullopt, {0xB1}, {{3}}}};
  return m;
}
