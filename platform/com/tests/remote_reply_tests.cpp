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

#include <ocidl.h>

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

// A reply to an enumerator's Next states how many elements it fetched
// (length_is) besides carrying them: the two must agree, else the caller is
// told of elements it does not hold (nulls taken for interfaces).
TEST(RemoteReply, AFetchedCountThatDisagreesWithTheElementsCarriedIsRefused) {
  const InterfaceDesc* desc = FindInterface(IID_IEnumConnectionPoints);
  ASSERT_NE(desc, nullptr);
  const MethodDesc& next = desc->methods[0];  // Next(count, [out, size_is, length_is(*fetched)] points, fetched)
  struct Case {
    ULONG said;
    bool read;
  };
  for (const Case& c : {Case{4, false}, Case{1, false}, Case{0, true}}) {
    SCOPED_TRACE(c.said);
    ULONG want = 4;
    IConnectionPoint* points[4] = {};
    IConnectionPoint** room = points;
    ULONG fetched = 0;
    ULONG* place = &fetched;
    void* args[] = {&want, &room, &place};
    ClearOutArguments(next, args);
    WireWriter w;
    w.Put(uint64_t{0});  // no element carried
    w.Put(c.said);
    Codec codec;
    WireReader r(std::span(w.bytes()));
    EXPECT_EQ(GetOutArguments(codec, r, next, args), c.read);
  }
}

}  // namespace
}  // namespace remote_reply
