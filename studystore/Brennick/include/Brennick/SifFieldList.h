#pragma once
// The record field-list engine. Every record type that reaches a .sif file, or is
// deep-copied or released generically, declares its field list once, as a
// constant table of field descriptors; one engine walks that table for the four
// operations Read, Write, Duplicate and Free. A table of descriptors keeps 60-slot
// lists cheap to compile: no per-slot template instantiation and one copy of the
// walking code for every record type.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <streambuf>
#include <type_traits>

#include <guiddef.h>
#include <win32/types.h>

// A field list has 60 slots; a record uses the first k of them and the spare
// slots do nothing, so only the used slots are stored.
inline constexpr uint32_t kSifSlotCount = 60;

enum class SifKind : uint8_t {
  Int32,       // int32, uint32 and enumeration fields
  Date,        // OLE DATE (double)
  Guid,        // 16 bytes
  WideText,    // char16_t[N], NUL-terminated
  NarrowText,  // char[N], NUL-terminated
  NarrowRaw,   // char[N] that Duplicate copies byte for byte
  Bstr,        // owned BSTR
  Record,      // nested record with its own field list
  Array,       // count field + element pointer, one slot
};

struct SifRecordDesc;

struct SifField {
  SifKind kind;
  SifKind elemKind;              // Array: kind of an element (Int32, Guid, Bstr or Record)
  bool signedCount;              // Array: the count is signed (a negative one holds nothing)
  bool sharedCount;              // Array: second array of a count shared with the slot before
  uint32_t offset;               // the field, or the array's element pointer
  uint32_t countOffset;          // Array: the count field
  uint32_t extent;               // texts: N; Array: size of an element
  const SifRecordDesc* record;   // Record fields and record elements
  const char* name;              // the slot's field name
};

struct SifRecordDesc {
  const SifField* fields;
  uint32_t count;
  uint32_t size;
  uint32_t minEncoded;  // fewest bytes a stored record takes (every text and array empty)
  bool owns;            // holds BSTRs or arrays that Free must release
};

// One specialisation per record type (SIF_FIELD_LIST); undefined for the rest.
template <class T>
struct CSifFieldListT;

// The most memory one read may build (arrays and strings together). Records take
// far more room in memory than in a file (a diagnosis some 8 KB for 24 bytes), so
// the check of counts against the bytes left alone would let a crafted file of a
// few megabytes ask for gigabytes; past this the read fails.
inline constexpr uint64_t kSifMaxBuiltBytes = uint64_t(1) << 30;

// What the metadata of one disc may make a reader keep for the whole disc (the
// study store's budget): a writer refuses a file that would not fit alone.
inline constexpr uint64_t kSifDiscBudgetBytes = uint64_t(256) << 20;

// What several reads may build together (the metadata of a whole disc): a read
// given a budget fails once what it builds would pass what is left of the
// limit, and sets `exceeded`; what a read that succeeded built stays charged.
struct SifBuildBudget {
  uint64_t limit = 0;
  uint64_t used = 0;
  bool exceeded = false;
  uint64_t left() const { return used < limit ? limit - used : 0; }
};

namespace sif_detail {

template <class>
inline constexpr bool kAlwaysFalse = false;

constexpr uint32_t MinEncodedOf(const SifField& f);

constexpr uint32_t MinEncodedOfKind(SifKind kind, const SifRecordDesc* record);

constexpr uint32_t MinEncodedOfRecord(const SifField* fields, uint32_t n) {
  uint32_t total = 0;
  for (uint32_t i = 0; i < n; ++i) total += MinEncodedOf(fields[i]);
  return total;
}

constexpr uint32_t MinEncodedOfKind(SifKind kind, const SifRecordDesc* record) {
  switch (kind) {
    case SifKind::Date: return 8;
    case SifKind::Guid: return 16;
    case SifKind::Record: return record->minEncoded;
    default: return 4;  // integers; the count of a text, a BSTR or an array
  }
}

constexpr uint32_t MinEncodedOf(const SifField& f) { return MinEncodedOfKind(f.kind, f.record); }

constexpr bool OwnsAnything(const SifField* fields, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    const SifField& f = fields[i];
    if (f.kind == SifKind::Bstr || f.kind == SifKind::Array) return true;
    if (f.kind == SifKind::Record && f.record->owns) return true;
  }
  return false;
}

// The kind of a value of type M, as a field or as an array element.
template <class M>
constexpr SifField MakeField(size_t offset, const char* name) {
  SifField f{};
  f.offset = static_cast<uint32_t>(offset);
  f.name = name;
  if constexpr (std::is_same_v<M, BSTR>) {
    f.kind = SifKind::Bstr;
  } else if constexpr (std::is_same_v<M, DATE>) {
    f.kind = SifKind::Date;
  } else if constexpr (std::is_same_v<M, GUID>) {
    f.kind = SifKind::Guid;
  } else if constexpr (std::is_integral_v<M> || std::is_enum_v<M>) {
    static_assert(sizeof(M) == 4, "integer fields are 32-bit");
    f.kind = SifKind::Int32;
  } else if constexpr (std::is_array_v<M> && std::is_same_v<std::remove_extent_t<M>, char16_t>) {
    f.kind = SifKind::WideText;
    f.extent = static_cast<uint32_t>(std::extent_v<M>);
  } else if constexpr (std::is_array_v<M> && std::is_same_v<std::remove_extent_t<M>, char>) {
    f.kind = SifKind::NarrowText;
    f.extent = static_cast<uint32_t>(std::extent_v<M>);
  } else if constexpr (std::is_class_v<M>) {
    f.kind = SifKind::Record;
    f.record = &CSifFieldListT<M>::desc;
  } else {
    static_assert(kAlwaysFalse<M>, "no field kind for this type");
  }
  return f;
}

template <class M>
constexpr SifField MakeRawChars(size_t offset, const char* name) {
  static_assert(std::is_array_v<M> && std::is_same_v<std::remove_extent_t<M>, char>);
  SifField f = MakeField<M>(offset, name);
  f.kind = SifKind::NarrowRaw;
  return f;
}

template <class Count, class Pointer>
constexpr SifField MakeArray(size_t countOffset, size_t offset, const char* name, bool shared) {
  static_assert(std::is_pointer_v<Pointer>);
  using E = std::remove_pointer_t<Pointer>;
  static_assert(std::is_same_v<Count, uint32_t> || std::is_same_v<Count, int32_t>);
  const SifField e = MakeField<E>(0, name);
  SifField f{};
  f.kind = SifKind::Array;
  f.elemKind = e.kind;
  f.record = e.record;
  f.signedCount = std::is_signed_v<Count>;
  f.sharedCount = shared;
  f.offset = static_cast<uint32_t>(offset);
  f.countOffset = static_cast<uint32_t>(countOffset);
  f.extent = static_cast<uint32_t>(sizeof(E));
  f.name = name;
  return f;
}

// The engine; `base` is the address the field offsets are taken from.
bool ReadValue(const SifField& field, void* base, std::streambuf* source, SifBuildBudget* budget);
// `built`, when given, gets what reading the value back would build.
bool WriteValue(const SifField& field, const void* base, std::streambuf* target, uint64_t* built = nullptr);
bool DuplicateValue(const SifField& field, void* destination, const void* source);
void FreeValue(const SifField& field, void* base);

}  // namespace sif_detail

// Declares the field list of record type T; the slots are given in stored order.
#define SIF_FIELD_LIST(T, ...)                                                             \
  template <>                                                                              \
  struct CSifFieldListT<T> {                                                               \
    using Record = T;                                                                      \
    static constexpr SifField fields[] = {__VA_ARGS__};                                    \
    static constexpr uint32_t used = static_cast<uint32_t>(std::size(fields));             \
    static_assert(used <= kSifSlotCount, "a field list has 60 slots");                     \
    static constexpr SifRecordDesc desc{fields, used, static_cast<uint32_t>(sizeof(T)),    \
                                        ::sif_detail::MinEncodedOfRecord(fields, used),    \
                                        ::sif_detail::OwnsAnything(fields, used)};         \
  }

#define SIF_FIELD(m) ::sif_detail::MakeField<decltype(Record::m)>(offsetof(Record, m), #m)
#define SIF_FIELD_NAMED(m, name) ::sif_detail::MakeField<decltype(Record::m)>(offsetof(Record, m), name)
#define SIF_RAW_CHARS(m) ::sif_detail::MakeRawChars<decltype(Record::m)>(offsetof(Record, m), #m)
#define SIF_ARRAY(count, ptr)                                                              \
  ::sif_detail::MakeArray<decltype(Record::count), decltype(Record::ptr)>(                 \
      offsetof(Record, count), offsetof(Record, ptr), #ptr, false)
// The second of two arrays that share one count field: the count is stored
// again before it and must agree with the first copy.
#define SIF_ARRAY_SHARED(count, ptr)                                                       \
  ::sif_detail::MakeArray<decltype(Record::count), decltype(Record::ptr)>(                 \
      offsetof(Record, count), offsetof(Record, ptr), #ptr, true)

// A non-owning reference to one value: a field, an array element or a whole
// record. Read and Write use the .sif encoding; Duplicate copies deeply into an
// empty value; Free releases what the value owns.
template <class T>
class CSifValueT {
 public:
  explicit CSifValueT(T* value) : value_(value) {}

  // Fills the value from the stream. False when the stream runs short, a count
  // or length promises more bytes than the stream still holds, or what the read
  // builds passes kSifMaxBuiltBytes or what is left of `budget`.
  bool Read(std::streambuf* source, SifBuildBudget* budget = nullptr) {
    return sif_detail::ReadValue(kField, value_, source, budget);
  }
  // Puts the value on the stream; false when the stream takes fewer bytes.
  bool Write(std::streambuf* target) const { return sif_detail::WriteValue(kField, value_, target); }
  // Deep copy of *source into the (empty) referred value; false when out of memory.
  bool Duplicate(const T* source) { return sif_detail::DuplicateValue(kField, value_, source); }
  void Free() { sif_detail::FreeValue(kField, value_); }

  // The value seen as a field at offset 0.
  static constexpr SifField kField = sif_detail::MakeField<T>(0, "");

 private:
  T* value_;
};

template <class T>
CSifValueT<T> MakeSifValue(T* value) {
  return CSifValueT<T>(value);
}
