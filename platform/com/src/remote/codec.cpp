// The one engine that carries every interface's arguments: elements (numbers,
// BSTRs, VARIANTs, SAFEARRAYs, text, records, interface pointers) and the
// parameter shapes of a method, on both sides of a call. Every count read from
// the wire is checked against the bytes left before anything is allocated.
#include <cstring>

#include "remote_internal.h"

namespace zek::remote {

namespace {

// Turns typed values into wire bytes and back by walking their TypeDesc. PutArray, GetArray and
// FreeArray switch on the same kinds and call themselves for what variants, safe arrays and
// records contain, so writer and reader must agree byte for byte, and whatever a reader allocates
// must have its matching release in FreeArray. Writing returns nothing and keeps the first failure
// in hr, while reading stops at the first failure with false. What was read up to then stays in
// the caller's storage, which the caller then frees.
constexpr uint32_t kNullLength = 0xFFFFFFFFu;
// Also the size of the fixed bounds array in GetArray, so a dimension count from the wire must be
// tested against it before the bounds are read.
constexpr uint16_t kMaxDims = 32;

// Bytes of one value of a VARIANT or SAFEARRAY element type carried as bytes;
// 0 for the types carried otherwise or not at all.
size_t RawVtSize(VARTYPE vt) {
  // The result doubles as the test for a plain type: nonzero both selects the byte copy and gives
  // its length. A type added here is therefore carried in VARIANTs and in SAFEARRAYs alike.
  switch (vt) {
    case VT_I1: case VT_UI1: return 1;
    case VT_I2: case VT_UI2: case VT_BOOL: return 2;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_R4: case VT_ERROR: return 4;
    case VT_I8: case VT_UI8: case VT_R8: case VT_DATE: case VT_CY: return 8;
    default: return 0;
  }
}

bool IsInterfaceVt(VARTYPE vt) { return vt == VT_UNKNOWN || vt == VT_DISPATCH; }
// Returns a reference to the global IID, because ArrayElementType stores its address in the
// descriptor it hands back.
const IID& VtIid(VARTYPE vt) { return vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown; }

// How a SAFEARRAY's elements of a carried type travel.
TypeDesc ArrayElementType(VARTYPE vt) {
  if (size_t size = RawVtSize(vt)) return {Kind::Raw, 0, static_cast<uint32_t>(size), nullptr, nullptr};
  if (vt == VT_BSTR) return {Kind::Bstr, 0, sizeof(BSTR), nullptr, nullptr};
  if (vt == VT_VARIANT) return {Kind::Variant, 0, sizeof(VARIANT), nullptr, nullptr};
  // Whatever was not matched above is taken for an interface pointer, so callers test the type
  // with CarriedArrayVt first.
  return {Kind::Interface, 0, sizeof(IUnknown*), nullptr, &VtIid(vt)};
}

// The element types a SAFEARRAY may carry across.
bool CarriedArrayVt(VARTYPE vt) { return RawVtSize(vt) || vt == VT_BSTR || vt == VT_VARIANT || IsInterfaceVt(vt); }

// Dividing first detects overflow without causing it: for 2^32 times 2^32, UINT64_MAX / 2^32 is
// 2^32 - 1, less than b, so the answer is false and out is left alone. A zero a skips the division
// and gives 0.
bool CheckedProduct(uint64_t a, uint64_t b, uint64_t* out) {
  if (a != 0 && b > UINT64_MAX / a) return false;
  *out = a * b;
  return true;
}

// The value of a record's count field, sign-extended; a negative count is 0.
uint64_t FieldCount(const FieldDesc& cf, const std::byte* rec) {
  return ReadInteger(rec + cf.offset, *cf.type);
}

}  // namespace

// The field order and widths here are the ones GetHeader reads back; the two change together.
void PutHeader(WireWriter& w, const MsgHeader& h) {
  w.Put(static_cast<uint8_t>(h.kind));
  w.Put(h.callId);
  w.Put(h.causality);
}

// The kind is range-checked while still a plain byte, before it becomes a Msg. A message kind
// numbered outside Call to AddRef is refused until this test covers it. On failure h may already
// hold the call id and causality.
bool GetHeader(WireReader& r, MsgHeader* h) {
  uint8_t kind = 0;
  if (!r.Get(&kind) || !r.Get(&h->callId) || !r.Get(&h->causality)) return false;
  if (kind < uint8_t(Msg::Call) || kind > uint8_t(Msg::AddRef)) return r.Fail();
  h->kind = static_cast<Msg>(kind);
  return true;
}

// Used for the counts in records. Unlike ReadCount, which refuses a negative count, this turns it
// into 0: a signed 2-byte 0xFFFE has bit 15 set and gives 0, while the same bytes unsigned give
// 65534.
uint64_t ReadInteger(const void* p, const TypeDesc& t) {
  uint64_t v = 0;
  std::memcpy(&v, p, t.size < 8 ? t.size : 8);  // little-endian: the low bytes
  if (t.size < 8 && (t.flags & kSigned) && ((v >> (t.size * 8 - 1)) & 1)) return 0;  // negative
  if (t.size == 8 && (t.flags & kSigned) && static_cast<int64_t>(v) < 0) return 0;
  return v;
}

// A lower bound on the wire bytes of one element, used to refuse impossible counts before
// allocating: a million BSTRs need at least 4,000,000 bytes left. It must not exceed what PutArray
// can write for the kind, or valid messages would be refused. Strings have at least their 4-byte
// length, a VARIANT its 2-byte type.
size_t MinWireSize(const TypeDesc& t) {
  switch (t.kind) {
    case Kind::Raw: return t.size;
    case Kind::Bstr:
    case Kind::WStr: return 4;
    case Kind::Variant: return 2;
    default: return 1;
  }
}

// ---- Writing ---------------------------------------------------------------

namespace {

void PutBstr(WireWriter& w, BSTR s) {
  // Null and empty stay distinct: null travels as kNullLength, an empty string as length 0.
  if (s == nullptr) {
    w.Put(kNullLength);
    return;
  }
  // The length is in bytes and comes from the BSTR's own prefix, so embedded nulls and odd byte
  // lengths survive.
  uint32_t n = SysStringByteLen(s);
  w.Put(n);
  w.PutBytes(s, n);
}

void PutWStr(WireWriter& w, const WCHAR* s) {
  if (s == nullptr) {
    w.Put(kNullLength);
    return;
  }
  // Here the length counts characters, not bytes, and the terminator is not sent: "abc" goes out
  // as 3 followed by 6 bytes. GetWStr adds the terminator again.
  size_t n = std::char_traits<char16_t>::length(s);
  w.Put(static_cast<uint32_t>(n));
  w.PutBytes(s, n * sizeof(WCHAR));
}

}  // namespace

void Codec::Put(WireWriter& w, const TypeDesc& t, const void* elem, const IID* iid) {
  PutArray(w, t, elem, 1, iid);
}

// A failure does not stop the writing; it is noted in hr, where a later one does not replace it,
// so callers must look at hr before using what was written, as PutInArguments does after each
// parameter. A given iid takes precedence over the one in the type.
void Codec::PutArray(WireWriter& w, const TypeDesc& t, const void* elems, uint64_t n, const IID* iid) {
  auto* p = static_cast<const std::byte*>(elems);
  switch (t.kind) {
    case Kind::Raw:
      w.PutLarge(p, n * t.size);
      return;
    case Kind::Bstr:
      for (uint64_t i = 0; i < n; ++i) PutBstr(w, reinterpret_cast<const BSTR*>(p)[i]);
      return;
    case Kind::WStr:
      for (uint64_t i = 0; i < n; ++i) PutWStr(w, reinterpret_cast<WCHAR* const*>(p)[i]);
      return;
    case Kind::Interface:
      for (uint64_t i = 0; i < n; ++i) {
        IUnknown* unk = reinterpret_cast<IUnknown* const*>(p)[i];
        HRESULT h = conn ? conn->MarshalInterface(w, unk, iid ? *iid : *t.iid) : E_NOINTERFACE;
        if (FAILED(h) && SUCCEEDED(hr)) hr = h;
      }
      return;
    case Kind::Variant:
      for (uint64_t i = 0; i < n; ++i) {
        const VARIANT& v = reinterpret_cast<const VARIANT*>(p)[i];
        VARTYPE vt = V_VT(&v);
        w.Put(vt);
        // These two have no value; the type alone is the whole encoding.
        if (vt == VT_EMPTY || vt == VT_NULL) continue;
        if (size_t size = RawVtSize(vt)) {
          // The members of the VARIANT's union start at the same address, so copying from llVal
          // serves each plain type, whatever its size.
          w.PutBytes(&v.llVal, size);
        } else if (vt == VT_BSTR) {
          PutBstr(w, V_BSTR(&v));
        } else if (IsInterfaceVt(vt)) {
          // V_UNKNOWN reads the pointer for VT_DISPATCH too, since both share the union; VtIid
          // supplies the interface it travels as.
          HRESULT h = conn ? conn->MarshalInterface(w, V_UNKNOWN(&v), VtIid(vt)) : E_NOINTERFACE;
          if (FAILED(h) && SUCCEEDED(hr)) hr = h;
        } else if ((vt & VT_ARRAY) && CarriedArrayVt(vt & ~VT_ARRAY)) {
          // Only VT_ARRAY is masked off, so a by-reference array still has VT_BYREF set, matches
          // no carried type and ends in DISP_E_BADVARTYPE.
          static constexpr TypeDesc kArray{Kind::SafeArray, 0, sizeof(SAFEARRAY*), nullptr, nullptr};
          Put(w, kArray, &v.parray, nullptr);
        } else if (SUCCEEDED(hr)) {
          hr = DISP_E_BADVARTYPE;
        }
      }
      return;
    case Kind::SafeArray: {
      // Nothing deeper goes out than a peer's reader takes in.
      Nesting nest(*this);
      // Values can nest without end only through safe arrays and records, for example a VARIANT
      // holding an array of VARIANTs, so those two kinds are where depth is guarded, here and in
      // GetArray.
      if (!nest) return;
      for (uint64_t i = 0; i < n; ++i) {
        SAFEARRAY* psa = reinterpret_cast<SAFEARRAY* const*>(p)[i];
        VARTYPE vt = VT_EMPTY;
        // A null array is a legal value and goes out as absent; an array of a type that is not
        // carried also writes the absent flag, but sets hr.
        if (psa == nullptr || FAILED(SafeArrayGetVartype(psa, &vt)) || !CarriedArrayVt(vt)) {
          if (psa != nullptr && SUCCEEDED(hr)) hr = DISP_E_BADVARTYPE;
          w.Put(uint8_t{0});
          continue;
        }
        w.Put(uint8_t{1});
        w.Put(vt);
        w.Put(psa->cDims);
        uint64_t count = 1;
        for (USHORT d = 0; d < psa->cDims; ++d) {
          // rgsabound holds the dimensions in reverse of the order SafeArrayCreate takes. A 2 by 3
          // array stores {3, 2}; walking it backwards sends 2, then 3, which the reader can pass
          // on as it stands.
          const SAFEARRAYBOUND& b = psa->rgsabound[psa->cDims - 1 - d];
          w.Put(b.cElements);
          w.Put(b.lLbound);
          count *= b.cElements;
        }
        PutArray(w, ArrayElementType(vt), psa->pvData, count, nullptr);
      }
      return;
    }
    case Kind::Record: {
      Nesting nest(*this);
      if (!nest) return;
      for (uint64_t i = 0; i < n; ++i) {
        const std::byte* rec = p + i * t.size;
        const RecordDesc& rd = *t.record;
        for (uint16_t f = 0; f < rd.fieldCount; ++f) {
          const FieldDesc& fd = rd.fields[f];
          const std::byte* at = rec + fd.offset;
          if (fd.shape == FieldShape::Inline) {
            // An inline field lies within the record itself, and its element count is fixed by the
            // descriptor.
            PutArray(w, *fd.type, at, fd.count, nullptr);
            continue;
          }
          const void* target = *reinterpret_cast<const void* const*>(at);
          uint64_t count = 1;
          if (fd.shape == FieldShape::SizeIs) count = FieldCount(rd.fields[fd.sizeField], rec);
          // A pointer whose count is 0 is sent as absent, so it arrives as null.
          if (target == nullptr || count == 0) {
            w.Put(uint8_t{0});
            continue;
          }
          w.Put(uint8_t{1});
          // The count already went out as a field of its own; it is repeated so that the reader
          // can compare the two before allocating.
          if (fd.shape == FieldShape::SizeIs) w.Put(count);
          PutArray(w, *fd.type, target, count, nullptr);
        }
      }
      return;
    }
  }
}

// ---- Reading ---------------------------------------------------------------

namespace {

// Each reader writes its slot on every road (a null when nothing came): the
// slot may hold what a value of another kind left there.
bool GetBstr(WireReader& r, BSTR* out) {
  *out = nullptr;
  uint32_t n = 0;
  if (!r.Get(&n)) return false;
  if (n == kNullLength) return true;
  const std::byte* bytes = r.Take(n);
  if (bytes == nullptr || !r.Charge(n)) return false;
  *out = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(bytes), n);
  return *out != nullptr || r.Fail();
}

bool GetWStr(WireReader& r, WCHAR** out) {
  *out = nullptr;
  uint32_t n = 0;
  if (!r.Get(&n)) return false;
  if (n == kNullLength) return true;
  // The wire must hold n characters, but the charge covers the memory, terminator included: 5
  // characters need 10 bytes on the wire and are charged 12. Widening n before adding keeps the
  // sum from wrapping.
  if (!r.CanHold(n, sizeof(WCHAR)) || !r.Charge((uint64_t(n) + 1) * sizeof(WCHAR))) return false;
  auto* s = static_cast<WCHAR*>(CoTaskMemAlloc((size_t(n) + 1) * sizeof(WCHAR)));
  if (s == nullptr) return r.Fail();
  r.GetBytes(s, size_t(n) * sizeof(WCHAR));
  s[n] = 0;
  *out = s;
  return true;
}

}  // namespace

bool Codec::Get(WireReader& r, const TypeDesc& t, void* elem, const IID* iid) { return GetArray(r, t, elem, 1, iid); }

bool Codec::GetAllocatedArray(WireReader& r, const TypeDesc& t, uint64_t n, const IID* iid, void** block) {
  *block = nullptr;
  // Zero elements succeed with a null block, so a null result alone does not mean failure.
  if (n == 0) return true;
  uint64_t bytes = 0;
  if (!r.CanHold(n, MinWireSize(t)) || !CheckedProduct(n, t.size, &bytes)) return r.Fail();
  // Memory is charged apart from the wire check because elements can be far larger in memory: an
  // empty VARIANT takes 2 bytes on the wire but a whole VARIANT here.
  if (!r.Charge(bytes)) return false;
  void* p = CoTaskMemAlloc(bytes);
  if (p == nullptr) return r.Fail();
  // Plain bytes own nothing and are overwritten whole; every other kind
  // starts zeroed, so what a failure leaves half-read is freed cleanly.
  if (t.kind != Kind::Raw) std::memset(p, 0, bytes);
  *block = p;  // owned by the caller's storage from here, so a failure frees it
  return GetArray(r, t, p, n, iid);
}

// Slots are overwritten without being freed, so a caller whose storage holds live values releases
// them first, as GetOutArguments does for [in, out] parameters. On false, elements before the
// failure may be filled and remain for the caller to free.
bool Codec::GetArray(WireReader& r, const TypeDesc& t, void* elems, uint64_t n, const IID* iid) {
  auto* p = static_cast<std::byte*>(elems);
  if (!r.CanHold(n, MinWireSize(t))) return false;
  switch (t.kind) {
    case Kind::Raw:
      return r.GetBytes(p, n * t.size);
    case Kind::Bstr:
      for (uint64_t i = 0; i < n; ++i)
        if (!GetBstr(r, &reinterpret_cast<BSTR*>(p)[i])) return false;
      return true;
    case Kind::WStr:
      for (uint64_t i = 0; i < n; ++i)
        if (!GetWStr(r, &reinterpret_cast<WCHAR**>(p)[i])) return false;
      return true;
    case Kind::Interface:
      for (uint64_t i = 0; i < n; ++i) {
        auto* slot = &reinterpret_cast<void**>(p)[i];
        if (conn == nullptr || !conn->UnmarshalInterface(r, iid ? *iid : *t.iid, slot)) return r.Fail();
      }
      return true;
    case Kind::Variant:
      for (uint64_t i = 0; i < n; ++i) {
        VARIANT& v = reinterpret_cast<VARIANT*>(p)[i];
        // What the slot held is gone (freed, or never there), but its bytes
        // stay: a reply may name another kind than the caller's value had
        // (VT_I8 in, VT_BSTR back), and a value that is absent or cut short
        // must not leave those bytes to be freed as that kind.
        std::memset(&v, 0, sizeof v);
        VARTYPE vt = 0;
        if (!r.Get(&vt)) return false;
        if (vt == VT_EMPTY || vt == VT_NULL) {
          V_VT(&v) = vt;
        } else if (size_t size = RawVtSize(vt)) {
          if (!r.GetBytes(&v.llVal, size)) return false;
          // For plain values the type is set only once the bytes are in, so a short read leaves
          // VT_EMPTY. The owning kinds below set it first, which is harmless because their pointer
          // is still null and lets FreeArray release whatever arrives.
          V_VT(&v) = vt;
        } else if (vt == VT_BSTR) {
          V_VT(&v) = VT_BSTR;
          if (!GetBstr(r, &V_BSTR(&v))) return false;
        } else if (IsInterfaceVt(vt)) {
          V_VT(&v) = vt;
          if (conn == nullptr || !conn->UnmarshalInterface(r, VtIid(vt), reinterpret_cast<void**>(&v.punkVal)))
            return r.Fail();
        } else if ((vt & VT_ARRAY) && CarriedArrayVt(vt & ~VT_ARRAY)) {
          static constexpr TypeDesc kArray{Kind::SafeArray, 0, sizeof(SAFEARRAY*), nullptr, nullptr};
          V_VT(&v) = vt;
          if (!Get(r, kArray, &v.parray, nullptr)) return false;
          VARTYPE got = VT_EMPTY;
          // The array states its own element type on the wire, and it must match the VARIANT's:
          // VT_ARRAY | VT_I4 around an array of BSTRs is refused, since users of the value would
          // misread its elements.
          if (v.parray && (FAILED(SafeArrayGetVartype(v.parray, &got)) || got != (vt & ~VT_ARRAY))) return r.Fail();
        } else {
          return r.Fail();
        }
      }
      return true;
    case Kind::SafeArray: {
      WireReader::Nested nest(r);
      if (!nest) return false;
      for (uint64_t i = 0; i < n; ++i) {
        auto* slot = &reinterpret_cast<SAFEARRAY**>(p)[i];
        *slot = nullptr;
        uint8_t present = 0;
        if (!r.Get(&present)) return false;
        if (present == 0) continue;
        VARTYPE vt = 0;
        USHORT dims = 0;
        if (present != 1 || !r.Get(&vt) || !r.Get(&dims) || !CarriedArrayVt(vt) || dims == 0 || dims > kMaxDims)
          return r.Fail();
        SAFEARRAYBOUND bounds[kMaxDims];
        uint64_t count = 1;
        for (USHORT d = 0; d < dims; ++d) {
          if (!r.Get(&bounds[d].cElements) || !r.Get(&bounds[d].lLbound)) return false;
          // A zero bound makes the product 0 and keeps it there, so an empty array passes with no
          // elements to read.
          if (!CheckedProduct(count, bounds[d].cElements, &count)) return r.Fail();
        }
        TypeDesc et = ArrayElementType(vt);
        // Both checks come before SafeArrayCreate, which allocates room for every element at once.
        if (!r.CanHold(count, MinWireSize(et)) || !r.Charge(count * et.size)) return false;
        SAFEARRAY* psa = SafeArrayCreate(vt, dims, bounds);
        // The elements are read below with et.size as their stride, so an array laid out with
        // another element size would be overrun or misfilled.
        if (psa == nullptr || psa->cbElements != et.size) {
          SafeArrayDestroy(psa);
          return r.Fail();
        }
        *slot = psa;  // elements start zeroed; a failure below is freed with the array
        if (!GetArray(r, et, psa->pvData, count, nullptr)) return false;
      }
      return true;
    }
    case Kind::Record: {
      WireReader::Nested nest(r);
      if (!nest) return false;
      for (uint64_t i = 0; i < n; ++i) {
        std::byte* rec = p + i * t.size;
        const RecordDesc& rd = *t.record;
        for (uint16_t f = 0; f < rd.fieldCount; ++f) {
          const FieldDesc& fd = rd.fields[f];
          std::byte* at = rec + fd.offset;
          if (fd.shape == FieldShape::Inline) {
            if (!GetArray(r, *fd.type, at, fd.count, nullptr)) return false;
            continue;
          }
          uint8_t present = 0;
          if (!r.Get(&present)) return false;
          // The pointer is not written here, so it must already be null. StubFrame::Cell and
          // GetAllocatedArray provide zeroed storage, and FreeArray nulls the pointers it
          // releases.
          if (present == 0) continue;
          uint64_t count = 1;
          if (present != 1 || (fd.shape == FieldShape::SizeIs && !r.Get(&count))) return r.Fail();
          if (fd.shape == FieldShape::SizeIs) {
            // The count field was read before (fields are carried in order) and must agree.
            if (FieldCount(rd.fields[fd.sizeField], rec) != count) return r.Fail();
          }
          if (!GetAllocatedArray(r, *fd.type, count, nullptr, reinterpret_cast<void**>(at))) return false;
        }
      }
      return true;
    }
  }
  // Reached only by a kind that no case above handles, which counts as a failed read.
  return r.Fail();
}

// ---- Freeing ---------------------------------------------------------------

// Empty slots are passed over without a write: room a peer asked for and never
// filled stays untouched (and, when large, unmapped) to the end.
void FreeElement(const TypeDesc& t, void* elem) { FreeArray(t, elem, 1); }

// Releases what the elements own, not the block they lie in, which stays with the caller. Slots
// are emptied as they are freed, so a second pass does nothing: GetOutArguments may free an [in,
// out] value, fail to read its replacement, and have FreeOutArguments visit the same slot.
void FreeArray(const TypeDesc& t, void* elems, uint64_t n) {
  auto* p = static_cast<std::byte*>(elems);
  if (p == nullptr) return;
  switch (t.kind) {
    case Kind::Raw:
      return;
    case Kind::Bstr:
      for (uint64_t i = 0; i < n; ++i)
        if (BSTR& s = reinterpret_cast<BSTR*>(p)[i]) {
          SysFreeString(s);
          s = nullptr;
        }
      return;
    case Kind::WStr:
      for (uint64_t i = 0; i < n; ++i)
        if (WCHAR*& s = reinterpret_cast<WCHAR**>(p)[i]) {
          CoTaskMemFree(s);
          s = nullptr;
        }
      return;
    case Kind::Interface:
      for (uint64_t i = 0; i < n; ++i)
        if (IUnknown*& unk = reinterpret_cast<IUnknown**>(p)[i]) {
          unk->Release();
          unk = nullptr;
        }
      return;
    case Kind::Variant:
      for (uint64_t i = 0; i < n; ++i) {
        VARIANT& v = reinterpret_cast<VARIANT*>(p)[i];
        // VariantClear releases a string, array or interface according to the type and leaves
        // VT_EMPTY behind.
        if (V_VT(&v) != VT_EMPTY) VariantClear(&v);
      }
      return;
    case Kind::SafeArray:
      for (uint64_t i = 0; i < n; ++i)
        if (SAFEARRAY*& psa = reinterpret_cast<SAFEARRAY**>(p)[i]) {
          // Destroying the array also releases the strings, VARIANTs or interfaces it holds, so no
          // walk over its elements is needed.
          SafeArrayDestroy(psa);
          psa = nullptr;
        }
      return;
    case Kind::Record:
      for (uint64_t i = 0; i < n; ++i) {
        std::byte* rec = p + i * t.size;
        const RecordDesc& rd = *t.record;
        for (uint16_t f = 0; f < rd.fieldCount; ++f) {
          const FieldDesc& fd = rd.fields[f];
          std::byte* at = rec + fd.offset;
          if (fd.shape == FieldShape::Inline) {
            FreeArray(*fd.type, at, fd.count);
            continue;
          }
          void*& target = *reinterpret_cast<void**>(at);
          if (target == nullptr) continue;
          uint64_t count = 1;
          if (fd.shape == FieldShape::SizeIs) count = FieldCount(rd.fields[fd.sizeField], rec);
          // The elements go before the block that holds them, as their pointers could not be
          // reached afterwards. The count comes from the record itself, so its count field must
          // still be intact at this point.
          FreeArray(*fd.type, target, count);
          CoTaskMemFree(target);
          target = nullptr;
        }
      }
      return;
  }
}

}  // namespace zek::remote
