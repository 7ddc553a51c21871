// Arbitrary frames as a peer might send them, decoded as a connection would:
// message headers, error objects and the arguments of the toy server's and the
// standard interfaces' methods (records, arrays, texts, VARIANTs, SAFEARRAYs).
// Nothing may crash or leak, whatever the counts and lengths say.
#include <ZekToyRemote.h>
#include <ocidl.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "remote_internal.h"

namespace {

using namespace zek::remote;

// The interfaces a frame may pick by its own numbers when its IID is unknown.
const std::vector<const InterfaceDesc*>& Candidates() {
  static const std::vector<const InterfaceDesc*> list = [] {
    std::vector<const InterfaceDesc*> out;
    for (const IID* iid : {&IID_IToyEcho, &IID_IToySink, &IID_IClassFactory, &IID_IDispatch})
      if (const InterfaceDesc* d = FindInterface(*iid)) out.push_back(d);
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
  frame.GetInArguments(codec, r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DecodeFrame(data, size);
  return 0;
}
