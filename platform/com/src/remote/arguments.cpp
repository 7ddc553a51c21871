// A method's parameters on both sides of a call, by shape: the client writes
// its [in] arguments and reads results into the caller's storage; the stub
// builds storage for the real method and writes its results back.
#include <cstring>
#include <new>

#include "remote_internal.h"

namespace zek::remote {

namespace {

bool IsSigned(const TypeDesc& t) { return (t.flags & kSigned) != 0; }

bool ReadSigned(const void* p, const TypeDesc& t, uint64_t* value) {
  if (t.kind != Kind::Raw || t.size == 0 || t.size > 8) return false;
  uint64_t v = 0;
  std::memcpy(&v, p, t.size);
  if (IsSigned(t)) {
    unsigned bits = t.size * 8;
    if ((v >> (bits - 1)) & 1) return false;  // negative
  }
  *value = v;
  return true;
}

// The IID an interface parameter is carried as: its iid_is parameter's value,
// else its declared one.
const IID* IidFor(const MethodDesc& m, void** args, const ParamDesc& p) {
  if (p.iid.index < 0) return p.type->iid;
  void* at = args[p.iid.index];
  if (at == nullptr) return nullptr;
  const ParamDesc& ip = m.params[p.iid.index];
  if (ip.shape == Shape::Ptr || p.iid.deref) at = *static_cast<void**>(at);
  return static_cast<const IID*>(at);
}

void* Pointee(void* arg) { return *static_cast<void**>(arg); }

// An [out] pointer must point somewhere, unless it is an [in, out, unique] one:
// then a null is carried as absent both ways.
bool NullAllowed(const ParamDesc& p) { return !(p.dir & kOut) || (p.unique && (p.dir & kIn)); }

}  // namespace

bool ReadCount(const MethodDesc& m, void** args, ParamRef ref, uint64_t* value) {
  if (ref.index < 0 || ref.index >= m.paramCount || args[ref.index] == nullptr) return false;
  const ParamDesc& p = m.params[ref.index];
  const void* at = args[ref.index];
  if (ref.deref || p.shape == Shape::Ptr) {
    at = Pointee(args[ref.index]);
    if (at == nullptr) return false;
  }
  return ReadSigned(at, *p.type, value);
}

// ---- Client ----------------------------------------------------------------

namespace {

// Whether a size/length reference has a place to read (it may still hold a
// value that cannot be read: a negative one).
bool CountHasPlace(const MethodDesc& m, void** args, ParamRef ref) {
  if (ref.index < 0 || ref.index >= m.paramCount || args[ref.index] == nullptr) return false;
  return !(ref.deref || m.params[ref.index].shape == Shape::Ptr) || Pointee(args[ref.index]) != nullptr;
}

}  // namespace

HRESULT PutInArguments(Codec& c, WireWriter& w, const MethodDesc& m, void** args) {
  for (uint8_t i = 0; i < m.paramCount; ++i) {
    const ParamDesc& p = m.params[i];
    void* a = args[i];
    switch (p.shape) {
      case Shape::Value:
        if (p.dir & kIn) {
          const IID* iid = IidFor(m, args, p);
          if (p.type->kind == Kind::Interface && iid == nullptr) return E_INVALIDARG;
          c.Put(w, *p.type, a, iid);
        }
        break;
      case Shape::RefGuid:
        w.PutBytes(a, sizeof(GUID));
        break;
      case Shape::Ptr: {
        void* ptr = Pointee(a);
        if (ptr == nullptr && !NullAllowed(p)) return RPC_X_NULL_REF_POINTER_HR;
        if (p.dir & kIn) {
          w.Put(uint8_t{ptr != nullptr});
          if (ptr) c.Put(w, *p.type, ptr, IidFor(m, args, p));
        }
        break;
      }
      case Shape::Array: {
        void* ptr = Pointee(a);
        uint64_t size = 0, length = 0;
        if (!ReadCount(m, args, p.size, &size)) return E_INVALIDARG;
        length = size;
        if ((p.dir & kIn) && p.length.index >= 0 && !ReadCount(m, args, p.length, &length)) return E_INVALIDARG;
        if (length > size) return E_INVALIDARG;
        if (ptr == nullptr && size > 0) return RPC_X_NULL_REF_POINTER_HR;
        w.Put(size);
        if (p.dir & kIn) {
          w.Put(length);
          c.PutArray(w, *p.type, ptr, length, IidFor(m, args, p));
        }
        break;
      }
      case Shape::OutAlloc: {
        void* outer = Pointee(a);
        if (outer == nullptr && !NullAllowed(p)) return RPC_X_NULL_REF_POINTER_HR;
        // [in, out]: whether the caller gave a place, not its block; the callee
        // starts from none, and the reply's block replaces the caller's. A
        // block whose count is negative could be neither freed nor replaced:
        // refused before anything goes out. (A count with no place leaves the
        // block with the caller: nothing can come back for it.)
        if ((p.dir & kIn) && outer != nullptr && *static_cast<void**>(outer) != nullptr && p.size.index >= 0) {
          uint64_t count = 0;
          if (!ReadCount(m, args, p.size, &count) && CountHasPlace(m, args, p.size)) return E_INVALIDARG;
        }
        if (p.dir & kIn) w.Put(uint8_t{outer != nullptr});
        break;
      }
    }
    if (FAILED(c.hr)) return c.hr;
  }
  return S_OK;
}

void ClearOutArguments(const MethodDesc& m, void** args) {
  for (uint8_t i = 0; i < m.paramCount; ++i) {
    const ParamDesc& p = m.params[i];
    if (p.dir != kOut) continue;
    void* ptr = Pointee(args[i]);
    if (ptr == nullptr) continue;
    if (p.shape == Shape::Ptr) {
      std::memset(ptr, 0, p.type->size);
    } else if (p.shape == Shape::OutAlloc) {
      *static_cast<void**>(ptr) = nullptr;
    } else if (p.shape == Shape::Array && p.type->kind != Kind::Raw) {
      uint64_t size = 0;
      if (ReadCount(m, args, p.size, &size)) std::memset(ptr, 0, size * p.type->size);
    }
  }
}

namespace {

// Frees what the results of a failed read left in the caller's storage.
void FreeOutArguments(const MethodDesc& m, void** args, const std::vector<uint64_t>& received) {
  for (uint8_t i = 0; i < m.paramCount; ++i) {
    const ParamDesc& p = m.params[i];
    if (!(p.dir & kOut)) continue;
    void* ptr = Pointee(args[i]);
    if (ptr == nullptr) continue;
    if (p.shape == Shape::Ptr) {
      FreeElement(*p.type, ptr);
    } else if (p.shape == Shape::Array) {
      FreeArray(*p.type, ptr, received[i]);
    } else if (p.shape == Shape::OutAlloc) {
      void*& block = *static_cast<void**>(ptr);
      FreeArray(*p.type, block, received[i]);
      CoTaskMemFree(block);
      block = nullptr;
    }
  }
}

}  // namespace

bool GetOutArguments(Codec& c, WireReader& r, const MethodDesc& m, void** args) {
  std::vector<uint64_t> received(m.paramCount, 0);
  // The caller's blocks of [in, out] allocated arrays, taken aside with the
  // counts they had before the reply overwrites them: freed once replaced. A
  // block whose count has no place cannot be replaced (nothing comes back for
  // it), and goes back to the caller.
  struct Prior {
    void* block = nullptr;
    uint64_t count = 0;
    bool replaced = false;
  };
  std::vector<Prior> prior(m.paramCount);
  for (uint8_t i = 0; i < m.paramCount; ++i) {
    const ParamDesc& p = m.params[i];
    if (p.shape != Shape::OutAlloc || !(p.dir & kIn) || Pointee(args[i]) == nullptr) continue;
    void*& block = *static_cast<void**>(Pointee(args[i]));
    if (block == nullptr) continue;
    uint64_t count = 1;
    const bool known = p.size.index < 0 || ReadCount(m, args, p.size, &count);
    prior[i] = {block, known ? count : 0, known};
    block = nullptr;
  }
  bool ok = true;
  for (uint8_t i = 0; ok && i < m.paramCount; ++i) {
    const ParamDesc& p = m.params[i];
    if (!(p.dir & kOut)) continue;
    void* ptr = Pointee(args[i]);
    const IID* iid = IidFor(m, args, p);
    switch (p.shape) {
      case Shape::Ptr:
        if (ptr == nullptr) break;  // an absent [in, out, unique] one: nothing comes back
        if (p.dir & kIn) FreeElement(*p.type, ptr);  // the callee's value replaces the caller's
        ok = c.Get(r, *p.type, ptr, iid);
        break;
      case Shape::Array: {
        uint64_t size = 0, count = 0;
        ok = ReadCount(m, args, p.size, &size) && r.Get(&count) && count <= size;
        if (!ok) break;
        if (p.dir & kIn) FreeArray(*p.type, ptr, count);
        received[i] = count;
        ok = c.GetArray(r, *p.type, ptr, count, iid);
        break;
      }
      case Shape::OutAlloc: {
        uint8_t present = 0;
        uint64_t count = 1;
        // An absent [in, out, unique] place gets nothing back.
        ok = r.Get(&present) && present <= 1 && (present == 0 || ptr != nullptr);
        if (!ok || present == 0) break;
        if (p.size.index >= 0) ok = r.Get(&count);
        received[i] = ok ? count : 0;
        ok = ok && c.GetAllocatedArray(r, *p.type, count, iid, static_cast<void**>(ptr));
        break;
      }
      default:
        break;
    }
  }
  // An allocated array must hold exactly as many elements as its count says.
  for (uint8_t i = 0; ok && i < m.paramCount; ++i) {
    const ParamDesc& p = m.params[i];
    if (p.shape != Shape::OutAlloc || p.size.index < 0 || Pointee(args[i]) == nullptr) continue;
    uint64_t count = 0;
    void* block = *static_cast<void**>(Pointee(args[i]));
    // Without a place for the count ([in, out, unique]) nothing can come back.
    const bool known = ReadCount(m, args, p.size, &count);
    ok = block ? known && count == received[i] : !known || count == 0;
  }
  // So must an array the count of elements it carried and the length it
  // states (*fetched): a caller trusts that length to read the elements.
  for (uint8_t i = 0; ok && i < m.paramCount; ++i) {
    const ParamDesc& p = m.params[i];
    if (p.shape != Shape::Array || !(p.dir & kOut) || p.length.index < 0) continue;
    uint64_t length = 0;
    if (ReadCount(m, args, p.length, &length)) ok = length == received[i];  // else the caller gave no place for it
  }
  const bool read = ok && r.ok();
  if (!read) FreeOutArguments(m, args, received);
  for (uint8_t i = 0; i < m.paramCount; ++i) {
    const Prior& was = prior[i];
    if (was.block == nullptr) continue;
    if (was.replaced) {
      FreeArray(*m.params[i].type, was.block, was.count);
      CoTaskMemFree(was.block);
    } else {
      *static_cast<void**>(Pointee(args[i])) = was.block;
    }
  }
  return read;
}

// ---- Stub ------------------------------------------------------------------

StubFrame::StubFrame(const MethodDesc& m)
    : m_(m), args_(m.paramCount, nullptr), elems_(m.paramCount, nullptr), rooms_(m.paramCount) {}

// Zeroed and aligned for any value. calloc leaves large blocks untouched until
// used, so room a caller asks for costs little unless the method fills it.
void* StubFrame::Cell(size_t bytes) {
  void* p = std::calloc(1, bytes ? bytes : 1);
  if (p == nullptr) throw std::bad_alloc();
  blocks_.emplace_back(p);
  return p;
}

bool StubFrame::GetInArguments(Codec& c, WireReader& r) {
  for (uint8_t i = 0; i < m_.paramCount; ++i) {
    const ParamDesc& p = m_.params[i];
    switch (p.shape) {
      case Shape::Value:
        args_[i] = Cell(p.type->size);
        elems_[i] = args_[i];
        if ((p.dir & kIn) && !c.Get(r, *p.type, args_[i], IidFor(m_, args_.data(), p))) return false;
        break;
      case Shape::RefGuid:
        args_[i] = Cell(sizeof(GUID));
        if (!r.GetBytes(args_[i], sizeof(GUID))) return false;
        break;
      case Shape::Ptr: {
        args_[i] = Cell(sizeof(void*));
        elems_[i] = Cell(p.type->size);
        bool present = true;
        if (p.dir & kIn) {
          uint8_t flag = 0;
          if (!r.Get(&flag) || flag > 1 || (flag == 0 && !NullAllowed(p))) return r.Fail();
          present = flag == 1;
        }
        if (!present) break;
        *static_cast<void**>(args_[i]) = elems_[i];
        if ((p.dir & kIn) && !c.Get(r, *p.type, elems_[i], IidFor(m_, args_.data(), p))) return false;
        break;
      }
      case Shape::Array: {
        uint64_t size = 0;
        if (!r.Get(&size)) return false;
        // Room the caller asks for must fit a reply frame, and is paid for
        // from this frame's allowance like what the frame carries.
        if (size > ipc::kDefaultFrameLimit || size * p.type->size > ipc::kDefaultFrameLimit) return r.Fail();
        const uint64_t bytes = size * p.type->size;
        if (!r.Charge(bytes)) return false;
        // Without length_is an [in] array comes whole, as callers send it;
        // either way its elements must be there before room is made.
        uint64_t length = 0;
        if (p.dir & kIn) {
          if (!r.Get(&length) || length > size || (p.length.index < 0 && length != size)) return r.Fail();
          if (!r.CanHold(length, MinWireSize(*p.type))) return false;
        }
        args_[i] = Cell(sizeof(void*));
        elems_[i] = Cell(bytes);
        rooms_[i] = {size, length};
        *static_cast<void**>(args_[i]) = size ? elems_[i] : nullptr;
        if (length && !c.GetArray(r, *p.type, elems_[i], length, IidFor(m_, args_.data(), p))) return false;
        break;
      }
      case Shape::OutAlloc:
        args_[i] = Cell(sizeof(void*));
        if (p.dir & kIn) {  // whether the caller gave a place; the block starts empty
          uint8_t flag = 0;
          if (!r.Get(&flag) || flag > 1 || (flag == 0 && !NullAllowed(p))) return r.Fail();
          if (flag == 0) break;
        }
        elems_[i] = Cell(sizeof(void*));
        *static_cast<void**>(args_[i]) = elems_[i];
        break;
    }
  }
  // The sizes the caller sent must be the ones its arguments state, or the
  // method would write past the room made for it.
  for (uint8_t i = 0; i < m_.paramCount; ++i) {
    const ParamDesc& p = m_.params[i];
    if (p.shape != Shape::Array) continue;
    uint64_t size = 0;
    if (!ReadCount(m_, args_.data(), p.size, &size) || size != rooms_[i].size) return r.Fail();
  }
  read_ = r.ok();
  return read_;
}

void StubFrame::PutOutArguments(Codec& c, WireWriter& w) {
  for (uint8_t i = 0; i < m_.paramCount; ++i) {
    const ParamDesc& p = m_.params[i];
    if (!(p.dir & kOut)) continue;
    const IID* iid = IidFor(m_, args_.data(), p);
    switch (p.shape) {
      case Shape::Ptr:
        if (Pointee(args_[i]) == nullptr) break;  // absent both ways
        c.Put(w, *p.type, elems_[i], iid);
        break;
      case Shape::Array: {
        uint64_t length = rooms_[i].size;
        if (p.length.index >= 0 && (!ReadCount(m_, args_.data(), p.length, &length) || length > rooms_[i].size)) {
          if (SUCCEEDED(c.hr)) c.hr = RPC_X_BAD_STUB_DATA_HR;  // the method stated more than there is room for
          length = 0;
        }
        w.Put(length);
        c.PutArray(w, *p.type, elems_[i], length, iid);
        break;
      }
      case Shape::OutAlloc: {
        void* block = elems_[i] ? *static_cast<void**>(elems_[i]) : nullptr;  // null: the caller gave no place
        uint64_t count = 1;
        if (p.size.index >= 0 && !ReadCount(m_, args_.data(), p.size, &count)) count = 0;
        if (block == nullptr || count == 0) {
          w.Put(uint8_t{0});
          break;
        }
        w.Put(uint8_t{1});
        if (p.size.index >= 0) w.Put(count);
        c.PutArray(w, *p.type, block, count, iid);
        break;
      }
      default:
        break;
    }
  }
}

StubFrame::~StubFrame() {
  for (uint8_t i = 0; i < m_.paramCount; ++i) {
    const ParamDesc& p = m_.params[i];
    if (elems_[i] == nullptr) continue;
    switch (p.shape) {
      case Shape::Value:
      case Shape::Ptr:
        FreeElement(*p.type, elems_[i]);
        break;
      case Shape::Array: {
        // What came in, and what the method may have put into its [out] room
        // (a frame refused before the call filled nothing).
        const Room& room = rooms_[i];
        FreeArray(*p.type, elems_[i], read_ && (p.dir & kOut) ? room.size : room.received);
        break;
      }
      case Shape::OutAlloc: {
        void*& block = *static_cast<void**>(elems_[i]);
        if (block == nullptr) break;
        uint64_t count = 1;
        if (p.size.index >= 0 && !ReadCount(m_, args_.data(), p.size, &count)) count = 0;
        FreeArray(*p.type, block, count);
        CoTaskMemFree(block);
        block = nullptr;
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace zek::remote
