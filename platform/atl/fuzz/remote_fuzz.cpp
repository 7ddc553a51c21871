// Arbitrary frames as a peer might send them, decoded as a connection would:
// message headers, error objects, the [in] arguments of a call to any method
// of any remote interface linked in (every proxy/stub library of the tree,
// besides the standard interfaces), and then the rest of the frame as the
// [out] arguments of that call's reply, read into the caller's storage the
// call left. Records, arrays, texts, VARIANTs, SAFEARRAYs: nothing may crash
// or leak, whatever the counts and lengths say.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "remote_internal.h"

namespace {

using namespace zek::remote;

// The interfaces a frame may pick by its own numbers when its IID is unknown:
// every one registered that has methods of its own.
const std::vector<const InterfaceDesc*>& Candidates() {
  static const std::vector<const InterfaceDesc*> list = [] {
    std::vector<const InterfaceDesc*> out;
    for (const InterfaceDesc* d : RegisteredInterfaces())
      if (d->slotCount > 3) out.push_back(d);
    return out;
  }();
  return list;
}

// One incoming frame decoded as a connection would (no object is called; no peer).
void DecodeFrame(const uint8_t* data, size_t size) {
  WireReader r(std::span(reinterpret_cast<const std::byte*>(data), size));
  MsgHeader h;
  if (!GetHeader(r, &h)) return;
  if (h.kind == Msg::Reply) {
    HRESULT hr;
    if (r.Get(&hr)) ReadErrorInfo(r);
    SetErrorInfo(0, nullptr);
    return;
  }
  if (h.kind != Msg::Call) return;
  uint64_t id;
  GUID iid;
  uint16_t slot;
  if (!r.Get(&id) || !r.Get(&iid) || !r.Get(&slot)) return;
  const InterfaceDesc* desc = FindInterface(iid);
  if (desc == nullptr) {
    if (Candidates().empty()) return;
    desc = Candidates()[id % Candidates().size()];
  }
  if (desc->slotCount <= 3) return;
  const MethodDesc& m = desc->methods[slot % (desc->slotCount - 3)];
  if (!m.remotable) return;
  StubFrame frame(m);
  Codec codec;  // no connection: interface pointers are refused
  if (!frame.GetInArguments(codec, r)) return;
  // The rest is the reply's results, read as the proxy reads them into the
  // caller's storage: here the frame's, which holds the caller's [in] values.
  ClearOutArguments(m, frame.args());
  Codec results;
  GetOutArguments(results, r, m, frame.args());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // In the log, so a proxy/stub library the linker dropped shows.
  std::fprintf(stderr, "remote interfaces: %zu with methods\n", Candidates().size());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DecodeFrame(data, size);
  return 0;
}
