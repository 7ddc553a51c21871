// A reply's [out] values read into the caller's storage: a peer may answer an
// [in, out] VARIANT with another kind than the caller's value had, and with a
// value absent or cut short. Whatever it sends, what the caller is left with
// is a value of the kind it names or empty, never the old value's bytes taken
// for a pointer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "remote_internal.h"

namespace remote_reply {
namespace {

using namespace zek::remote;
using zek::ipc::WireReader;
using zek::ipc::WireWriter;

constexpr TypeDesc kVariant{Kind::Variant, 0, sizeof(VARIANT), nullptr, nullptr};
// GetValue's last parameter: [in, out] VARIANT*.
constexpr ParamDesc kParams[] = {{&kVariant, kIn | kOut, Shape::Ptr, {-1, false}, {-1, false}, {-1, false}, false}};
constexpr MethodDesc kMethod{kParams, 1, true};

// The caller's VARIANT after a reply of `reply`'s bytes; the caller's value
// was a VT_R8 whose 8 bytes are no pointer.
struct Outcome {
  bool read;
  VARIANT value;
};
Outcome ReadReply(const WireWriter& reply) {
  VARIANT value;
  VariantInit(&value);
  V_VT(&value) = VT_R8;
  std::memset(&value.llVal, 0x41, sizeof value.llVal);
  VARIANT* place = &value;
  void* args[] = {&place};
  ClearOutArguments(kMethod, args);
  Codec codec;
  WireReader r(std::span(reply.bytes()));
  const bool read = GetOutArguments(codec, r, kMethod, args);
  return {read, value};
}

TEST(RemoteReply, AnotherKindAbsentOrCutLeavesNoStaleBytes) {
  struct Case {
    const char* name;
    VARTYPE vt;
    std::vector<uint32_t> words;  // what follows the VARTYPE
    bool read;
    VARTYPE left;
  } cases[] = {
      {"null BSTR", VT_BSTR, {0xFFFFFFFFu}, true, VT_BSTR},
      {"BSTR cut short", VT_BSTR, {100}, false, VT_EMPTY},
      {"BSTR length missing", VT_BSTR, {}, false, VT_EMPTY},
      {"absent SAFEARRAY", VT_ARRAY | VT_I4, {}, true, VT_ARRAY | VT_I4},
      {"interface with no connection", VT_UNKNOWN, {}, false, VT_EMPTY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WireWriter reply;
    reply.Put(c.vt);
    if (c.vt & VT_ARRAY) reply.Put(uint8_t{0});  // the array is absent
    for (uint32_t w : c.words) reply.Put(w);
    // A stale pointer is freed by the decoder itself on a failed read, or by
    // the caller's clear: in a child, so the table goes on.
    EXPECT_EXIT(
        {
          Outcome o = ReadReply(reply);
          if (o.read != c.read || V_VT(&o.value) != c.left) std::_Exit(2);
          if (V_VT(&o.value) == VT_BSTR && V_BSTR(&o.value) != nullptr) std::_Exit(3);
          if ((V_VT(&o.value) & VT_ARRAY) && V_ARRAY(&o.value) != nullptr) std::_Exit(4);
          VariantClear(&o.value);
          std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace remote_reply
