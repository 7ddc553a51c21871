// The one walker behind every field list. A read checks every count and length
// against the bytes the stream still holds before it allocates anything, so a
// damaged or hostile file is refused instead of driving huge allocations.
#include <algorithm>
#include <bit>
#include <cstring>
#include <ios>
#include <limits>

#include <objbase.h>
#include <oleauto.h>
#include <win32/field.h>
#include <win32/mediafile.h>

#include <Brennick/SifFieldList.h>
#include <Brennick/SifMemory.h>

namespace sif_detail {
namespace {

constexpr bool kLittle = std::endian::native == std::endian::little;

// What a block costs beyond the bytes asked for: the allocator's own words, and
// a BSTR's length word and terminator. Many small strings cost mostly this.
constexpr uint64_t kBlockOverheadBytes = 32;

template <class T>
T& At(void* base, uint32_t offset) {
  return *reinterpret_cast<T*>(static_cast<char*>(base) + offset);
}
template <class T>
const T& At(const void* base, uint32_t offset) {
  return *reinterpret_cast<const T*>(static_cast<const char*>(base) + offset);
}

uint32_t LoadLE32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void StoreLE32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

void SwapUnits(char16_t* text, size_t n) {
  if constexpr (!kLittle) {
    for (size_t i = 0; i < n; ++i) text[i] = static_cast<char16_t>((text[i] >> 8) | (text[i] << 8));
  } else {
    (void)text;
    (void)n;
  }
}

// ---- reading ----

// Adds `bytes` to what one read builds (or one write will make its reader
// build); false past kSifMaxBuiltBytes (lowered on a thread by the file cap
// test seam), so that the writer refuses what the reader would refuse.
bool Charge(uint64_t& built, uint64_t bytes) {
  if (bytes > zek::FileCap(kSifMaxBuiltBytes) - built) return false;
  built += bytes;
  return true;
}

// Fields are a few bytes each: they are taken from a small staging buffer rather
// than one virtual stream call apiece. Bytes staged but not taken are given back
// (the stream is seekable), so a read leaves the stream right after its last field.
struct Input {
  std::streambuf* sb;
  uint64_t left;        // bytes still to be taken: staged ones and the stream's
  uint64_t streamLeft;  // bytes the stream holds beyond the staged ones
  uint64_t built = 0;   // memory the read has allocated so far
  uint64_t cap;         // the most it may allocate
  bool overCap = false;
  size_t pos = 0;
  size_t end = 0;
  char staged[8192];

  Input(std::streambuf* source, uint64_t size, uint64_t buildCap)
      : sb(source), left(size), streamLeft(size), cap(buildCap) {}

  bool Take(void* dst, uint64_t n) {
    if (n > left) return false;
    char* out = static_cast<char*>(dst);
    size_t have = end - pos;
    if (n <= have) {
      std::memcpy(out, staged + pos, static_cast<size_t>(n));
      pos += static_cast<size_t>(n);
      left -= n;
      return true;
    }
    std::memcpy(out, staged + pos, have);
    pos = end;
    out += have;
    uint64_t rest = n - have;
    if (rest >= sizeof staged / 2) {  // large texts go straight into their field
      if (sb->sgetn(out, static_cast<std::streamsize>(rest)) != static_cast<std::streamsize>(rest)) return false;
      streamLeft -= rest;
    } else {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof staged, streamLeft));
      if (want < rest || sb->sgetn(staged, static_cast<std::streamsize>(want)) != static_cast<std::streamsize>(want))
        return false;
      streamLeft -= want;
      pos = 0;
      end = want;
      std::memcpy(out, staged, static_cast<size_t>(rest));
      pos = static_cast<size_t>(rest);
    }
    left -= n;
    return true;
  }
  // Counts memory about to be allocated; false past the cap.
  bool Build(uint64_t bytes) {
    if (bytes > cap - built) {
      overCap = true;
      return false;
    }
    built += bytes;
    return true;
  }
  bool TakeU32(uint32_t& v) {
    unsigned char b[4];
    if (!Take(b, 4)) return false;
    v = LoadLE32(b);
    return true;
  }
  // Gives back what was staged and not taken.
  void Finish() {
    if (end > pos) sb->pubseekoff(-static_cast<std::streamoff>(end - pos), std::ios_base::cur, std::ios_base::in);
    pos = end = 0;
  }
};

// How many bytes the stream holds from its current position; -1 when it cannot tell.
int64_t BytesLeft(std::streambuf* sb) {
  const auto here = sb->pubseekoff(0, std::ios_base::cur, std::ios_base::in);
  if (here == std::streampos(-1)) return -1;
  const auto end = sb->pubseekoff(0, std::ios_base::end, std::ios_base::in);
  if (end == std::streampos(-1)) return -1;
  if (sb->pubseekpos(here, std::ios_base::in) != here) return -1;
  return end >= here ? static_cast<int64_t>(end - here) : 0;
}

bool ReadKind(const SifField& f, void* base, Input& in);

bool ReadRecord(const SifRecordDesc& d, void* record, Input& in) {
  for (uint32_t i = 0; i < d.count; ++i)
    if (!ReadKind(d.fields[i], record, in)) return false;
  return true;
}

bool ReadGuid(GUID& g, Input& in) {
  unsigned char b[16];
  if (!in.Take(b, 16)) return false;
  g.Data1 = LoadLE32(b);
  g.Data2 = static_cast<uint16_t>(b[4] | b[5] << 8);
  g.Data3 = static_cast<uint16_t>(b[6] | b[7] << 8);
  std::memcpy(g.Data4, b + 8, 8);
  return true;
}

bool ReadBstr(BSTR& s, Input& in) {
  uint32_t len;
  if (!in.TakeU32(len)) return false;
  if (len == 0) return true;  // a null string
  if (len > in.left || !in.Build(len + kBlockOverheadBytes)) return false;
  BSTR made = SysAllocStringByteLen(nullptr, len);
  if (!made) return false;
  if (!in.Take(made, len)) {
    SysFreeString(made);
    return false;
  }
  SwapUnits(made, len / 2);
  s = made;
  return true;
}

template <class C>
bool ReadText(C* text, uint32_t extent, Input& in) {
  uint32_t raw;
  if (!in.TakeU32(raw)) return false;
  const int32_t c = static_cast<int32_t>(raw);
  if (c <= 0) {
    text[0] = 0;
    return true;
  }
  if (static_cast<uint32_t>(c) >= extent) return false;
  if (!in.Take(text, uint64_t(c) * sizeof(C))) return false;
  if constexpr (sizeof(C) == 2) SwapUnits(text, static_cast<size_t>(c));
  text[c] = 0;
  return true;
}

bool ReadElement(const SifField& f, void* element, Input& in) {
  switch (f.elemKind) {
    case SifKind::Int32: {
      uint32_t v;
      if (!in.TakeU32(v)) return false;
      std::memcpy(element, &v, 4);
      return true;
    }
    case SifKind::Guid: return ReadGuid(*static_cast<GUID*>(element), in);
    case SifKind::Bstr: return ReadBstr(*static_cast<BSTR*>(element), in);
    case SifKind::Record: return ReadRecord(*f.record, element, in);
    default: return false;
  }
}

void FreeElements(const SifField& f, char* elements, uint64_t count);

bool ReadArray(const SifField& f, void* base, Input& in) {
  void*& ptr = At<void*>(base, f.offset);
  uint32_t& countField = At<uint32_t>(base, f.countOffset);
  ptr = nullptr;
  uint32_t count;
  if (!in.TakeU32(count)) return false;
  if (f.sharedCount) {
    if (count != countField) return false;
  } else {
    countField = count;
  }
  if (count == 0) return true;
  if (f.signedCount && static_cast<int32_t>(count) < 0) return false;
  // Every element takes at least its smallest encoding: a count the stream cannot
  // back is refused before the block is allocated.
  if (uint64_t(count) * MinEncodedOfKind(f.elemKind, f.record) > in.left) return false;
  if (!in.Build(uint64_t(count) * f.extent + kBlockOverheadBytes)) return false;
  char* block = static_cast<char*>(TryAllocBlock(uint64_t(count) * f.extent, false));
  if (!block) return false;
  if (f.elemKind == SifKind::Int32 && kLittle) {
    if (!in.Take(block, uint64_t(count) * 4)) {
      CoTaskMemFree(block);
      return false;
    }
    ptr = block;
    return true;
  }
  for (uint32_t i = 0; i < count; ++i) {
    char* element = block + uint64_t(i) * f.extent;
    // Each element is zeroed just before it is read, so a failure leaves
    // elements 0..i releasable and the rest untouched.
    std::memset(element, 0, f.extent);
    if (!ReadElement(f, element, in)) {
      FreeElements(f, block, uint64_t(i) + 1);
      CoTaskMemFree(block);
      return false;
    }
  }
  ptr = block;
  return true;
}

bool ReadKind(const SifField& f, void* base, Input& in) {
  switch (f.kind) {
    case SifKind::Int32: {
      uint32_t v;
      if (!in.TakeU32(v)) return false;
      std::memcpy(static_cast<char*>(base) + f.offset, &v, 4);
      return true;
    }
    case SifKind::Date: {
      unsigned char b[8];
      if (!in.Take(b, 8)) return false;
      const uint64_t bits = uint64_t(LoadLE32(b)) | uint64_t(LoadLE32(b + 4)) << 32;
      At<DATE>(base, f.offset) = std::bit_cast<DATE>(bits);
      return true;
    }
    case SifKind::Guid: return ReadGuid(At<GUID>(base, f.offset), in);
    case SifKind::WideText: return ReadText(&At<char16_t>(base, f.offset), f.extent, in);
    case SifKind::NarrowText:
    case SifKind::NarrowRaw: return ReadText(&At<char>(base, f.offset), f.extent, in);
    case SifKind::Bstr: return ReadBstr(At<BSTR>(base, f.offset), in);
    case SifKind::Record: return ReadRecord(*f.record, static_cast<char*>(base) + f.offset, in);
    case SifKind::Array: return ReadArray(f, base, in);
  }
  return false;
}

// ---- writing ----

// Fields are staged and handed to the stream in blocks; a refusal is seen at the
// next hand-over, and the bytes staged before it are given all the same.
struct Output {
  std::streambuf* sb;
  size_t used = 0;
  uint64_t built = 0;  // what reading it back will build, charged as the reader does
  char staged[8192];

  explicit Output(std::streambuf* target) : sb(target) {}

  bool Put(const void* src, uint64_t n) {
    if (n == 0) return true;
    if (n <= sizeof staged - used) {
      std::memcpy(staged + used, src, static_cast<size_t>(n));
      used += static_cast<size_t>(n);
      return true;
    }
    if (!Flush()) return false;
    if (n >= sizeof staged / 2)
      return sb->sputn(static_cast<const char*>(src), static_cast<std::streamsize>(n)) ==
             static_cast<std::streamsize>(n);
    std::memcpy(staged, src, static_cast<size_t>(n));
    used = static_cast<size_t>(n);
    return true;
  }
  bool PutU32(uint32_t v) {
    unsigned char b[4];
    StoreLE32(b, v);
    return Put(b, 4);
  }
  bool Flush() {
    const auto n = static_cast<std::streamsize>(used);
    used = 0;
    return n == 0 || sb->sputn(staged, n) == n;
  }
};

bool WriteKind(const SifField& f, const void* base, Output& out);

bool WriteRecord(const SifRecordDesc& d, const void* record, Output& out) {
  for (uint32_t i = 0; i < d.count; ++i)
    if (!WriteKind(d.fields[i], record, out)) return false;
  return true;
}

bool WriteGuid(const GUID& g, Output& out) {
  unsigned char b[16];
  StoreLE32(b, g.Data1);
  b[4] = static_cast<unsigned char>(g.Data2);
  b[5] = static_cast<unsigned char>(g.Data2 >> 8);
  b[6] = static_cast<unsigned char>(g.Data3);
  b[7] = static_cast<unsigned char>(g.Data3 >> 8);
  std::memcpy(b + 8, g.Data4, 8);
  return out.Put(b, 16);
}

bool WriteUnits(const char16_t* text, size_t n, Output& out) {
  if constexpr (kLittle) {
    return out.Put(text, uint64_t(n) * 2);
  } else {
    for (size_t i = 0; i < n; ++i) {
      const unsigned char b[2] = {static_cast<unsigned char>(text[i]), static_cast<unsigned char>(text[i] >> 8)};
      if (!out.Put(b, 2)) return false;
    }
    return true;
  }
}

bool WriteBstr(BSTR s, Output& out) {
  const uint32_t len = s ? SysStringByteLen(s) : 0;
  if (len != 0 && !Charge(out.built, len + kBlockOverheadBytes)) return false;
  if (!out.PutU32(len)) return false;
  if (len == 0) return true;
  if constexpr (kLittle) {
    return out.Put(s, len);
  } else {
    if (!WriteUnits(s, len / 2, out)) return false;
    return len % 2 == 0 || out.Put(reinterpret_cast<const char*>(s) + len - 1, 1);
  }
}

// A fixed text holds at most N-1 characters; one that lost its terminator is
// stored cut there, so that the file stays readable.
template <class C>
uint32_t TextLength(const C* text, uint32_t extent) {
  return extent == 0 ? 0 : static_cast<uint32_t>(zek::BoundedLength(text, extent - 1));
}

bool WriteElement(const SifField& f, const void* element, Output& out) {
  switch (f.elemKind) {
    case SifKind::Int32: return out.PutU32(*static_cast<const uint32_t*>(element));
    case SifKind::Guid: return WriteGuid(*static_cast<const GUID*>(element), out);
    case SifKind::Bstr: return WriteBstr(*static_cast<const BSTR*>(element), out);
    case SifKind::Record: return WriteRecord(*f.record, element, out);
    default: return false;
  }
}

bool WriteArray(const SifField& f, const void* base, Output& out) {
  const uint32_t count = At<uint32_t>(base, f.countOffset);
  const char* ptr = At<const char*>(base, f.offset);
  // A negative monitor count, or elements promised without an array, would make
  // a file no reader accepts.
  if (f.signedCount && static_cast<int32_t>(count) < 0) return false;
  if (count != 0 && !ptr) return false;
  // Nor is one written that its reader would refuse for what it builds.
  if (count != 0 && !Charge(out.built, uint64_t(count) * f.extent + kBlockOverheadBytes)) return false;
  if (!out.PutU32(count)) return false;
  if (f.elemKind == SifKind::Int32 && kLittle) return out.Put(ptr, uint64_t(count) * 4);
  for (uint32_t i = 0; i < count; ++i)
    if (!WriteElement(f, ptr + uint64_t(i) * f.extent, out)) return false;
  return true;
}

bool WriteKind(const SifField& f, const void* base, Output& out) {
  switch (f.kind) {
    case SifKind::Int32: return out.PutU32(At<uint32_t>(base, f.offset));
    case SifKind::Date: {
      const uint64_t bits = std::bit_cast<uint64_t>(At<DATE>(base, f.offset));
      unsigned char b[8];
      StoreLE32(b, static_cast<uint32_t>(bits));
      StoreLE32(b + 4, static_cast<uint32_t>(bits >> 32));
      return out.Put(b, 8);
    }
    case SifKind::Guid: return WriteGuid(At<GUID>(base, f.offset), out);
    case SifKind::WideText: {
      const char16_t* text = &At<char16_t>(base, f.offset);
      const uint32_t n = TextLength(text, f.extent);
      return out.PutU32(n) && WriteUnits(text, n, out);
    }
    case SifKind::NarrowText:
    case SifKind::NarrowRaw: {
      const char* text = &At<char>(base, f.offset);
      const uint32_t n = TextLength(text, f.extent);
      return out.PutU32(n) && out.Put(text, n);
    }
    case SifKind::Bstr: return WriteBstr(At<BSTR>(base, f.offset), out);
    case SifKind::Record: return WriteRecord(*f.record, static_cast<const char*>(base) + f.offset, out);
    case SifKind::Array: return WriteArray(f, base, out);
  }
  return false;
}

// ---- copying ----

bool DuplicateKind(const SifField& f, void* dst, const void* src);

// After a record that owns nothing was copied byte for byte: a fixed text that
// lost its terminator is cut at its last character, as a copy field by field
// does (bytes after a terminator are copied as they stand).
void TerminateTexts(const SifRecordDesc& d, void* record) {
  for (uint32_t i = 0; i < d.count; ++i) {
    const SifField& f = d.fields[i];
    switch (f.kind) {
      case SifKind::WideText: {
        char16_t* text = &At<char16_t>(record, f.offset);
        if (text[f.extent - 1]) text[TextLength(text, f.extent)] = 0;  // else it ends in time
        break;
      }
      case SifKind::NarrowText: {
        char* text = &At<char>(record, f.offset);
        if (text[f.extent - 1]) text[TextLength(text, f.extent)] = 0;
        break;
      }
      case SifKind::Record: TerminateTexts(*f.record, static_cast<char*>(record) + f.offset); break;
      default: break;
    }
  }
}

bool DuplicateRecord(const SifRecordDesc& d, void* dst, const void* src) {
  if (!d.owns) {
    std::memcpy(dst, src, d.size);
    TerminateTexts(d, dst);
    return true;
  }
  for (uint32_t i = 0; i < d.count; ++i)
    if (!DuplicateKind(d.fields[i], dst, src)) return false;
  return true;
}

// Records that own nothing: the whole array in one copy.
bool FlatElements(const SifField& f) {
  return f.elemKind == SifKind::Int32 || f.elemKind == SifKind::Guid ||
         (f.elemKind == SifKind::Record && !f.record->owns);
}
void CopyFlatElements(const SifField& f, char* dst, const char* src, uint64_t count) {
  std::memcpy(dst, src, count * f.extent);
  if (f.elemKind == SifKind::Record)
    for (uint64_t i = 0; i < count; ++i) TerminateTexts(*f.record, dst + i * f.extent);
}

bool DuplicateBstr(BSTR& dst, BSTR src) {
  if (!src) {
    dst = nullptr;
    return true;
  }
  dst = SysAllocString(src);
  return dst != nullptr;
}

template <class C>
void CopyText(C* dst, const C* src, uint32_t extent) {
  const uint32_t n = TextLength(src, extent);
  std::memcpy(dst, src, n * sizeof(C));
  dst[n] = 0;
}

bool DuplicateElement(const SifField& f, void* dst, const void* src) {
  switch (f.elemKind) {
    case SifKind::Bstr: return DuplicateBstr(*static_cast<BSTR*>(dst), *static_cast<const BSTR*>(src));
    case SifKind::Record: return DuplicateRecord(*f.record, dst, src);
    default: std::memcpy(dst, src, f.extent); return true;
  }
}

bool DuplicateArray(const SifField& f, void* dst, const void* src) {
  const uint32_t count = At<uint32_t>(src, f.countOffset);
  At<uint32_t>(dst, f.countOffset) = count;
  if (count == 0) return true;
  void*& dptr = At<void*>(dst, f.offset);
  const char* sptr = At<const char*>(src, f.offset);
  // A negative count's byte size does not fit in 32 bits; a missing source array
  // has nothing to copy from.
  if ((f.signedCount && static_cast<int32_t>(count) < 0) || !sptr) {
    dptr = nullptr;
    return false;
  }
  const bool flat = FlatElements(f);
  char* block = static_cast<char*>(TryAllocBlock(uint64_t(count) * f.extent, !flat));
  dptr = block;
  if (!block) return false;
  if (flat) {
    CopyFlatElements(f, block, sptr, count);
    return true;
  }
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t at = uint64_t(i) * f.extent;
    if (!DuplicateElement(f, block + at, sptr + at)) {
      FreeElements(f, block, count);
      CoTaskMemFree(block);
      dptr = nullptr;
      return false;
    }
  }
  return true;
}

bool DuplicateKind(const SifField& f, void* dst, const void* src) {
  switch (f.kind) {
    case SifKind::Int32: std::memcpy(static_cast<char*>(dst) + f.offset, static_cast<const char*>(src) + f.offset, 4); return true;
    case SifKind::Date: At<DATE>(dst, f.offset) = At<DATE>(src, f.offset); return true;
    case SifKind::Guid: At<GUID>(dst, f.offset) = At<GUID>(src, f.offset); return true;
    case SifKind::WideText: CopyText(&At<char16_t>(dst, f.offset), &At<char16_t>(src, f.offset), f.extent); return true;
    case SifKind::NarrowText: CopyText(&At<char>(dst, f.offset), &At<char>(src, f.offset), f.extent); return true;
    case SifKind::NarrowRaw: std::memcpy(&At<char>(dst, f.offset), &At<char>(src, f.offset), f.extent); return true;
    case SifKind::Bstr: return DuplicateBstr(At<BSTR>(dst, f.offset), At<BSTR>(src, f.offset));
    case SifKind::Record:
      return DuplicateRecord(*f.record, static_cast<char*>(dst) + f.offset, static_cast<const char*>(src) + f.offset);
    case SifKind::Array: return DuplicateArray(f, dst, src);
  }
  return false;
}

// ---- releasing ----

void FreeKind(const SifField& f, void* base);

void FreeRecord(const SifRecordDesc& d, void* record) {
  if (!d.owns) return;
  for (uint32_t i = 0; i < d.count; ++i) FreeKind(d.fields[i], record);
}

void FreeElements(const SifField& f, char* elements, uint64_t count) {
  if (f.elemKind == SifKind::Bstr) {
    BSTR* strings = reinterpret_cast<BSTR*>(elements);
    for (uint64_t i = 0; i < count; ++i) {
      SysFreeString(strings[i]);
      strings[i] = nullptr;
    }
  } else if (f.elemKind == SifKind::Record && f.record->owns) {
    for (uint64_t i = 0; i < count; ++i) FreeRecord(*f.record, elements + i * f.extent);
  }
}

void FreeArray(const SifField& f, void* base) {
  void*& ptr = At<void*>(base, f.offset);
  // An array without a block is empty whatever its count says: a read that failed
  // part-way leaves the count it read beside a null pointer, and a second Free
  // finds the pointer it nulled.
  if (!ptr) return;
  const uint32_t raw = At<uint32_t>(base, f.countOffset);
  if (raw == 0) return;
  const uint64_t count = (f.signedCount && static_cast<int32_t>(raw) < 0) ? 0 : raw;
  FreeElements(f, static_cast<char*>(ptr), count);
  CoTaskMemFree(ptr);
  ptr = nullptr;
}

void FreeKind(const SifField& f, void* base) {
  switch (f.kind) {
    case SifKind::Bstr: {
      BSTR& s = At<BSTR>(base, f.offset);
      SysFreeString(s);
      s = nullptr;
      return;
    }
    case SifKind::Record: FreeRecord(*f.record, static_cast<char*>(base) + f.offset); return;
    case SifKind::Array: FreeArray(f, base); return;
    default: return;
  }
}

}  // namespace

void* TryAllocBlock(uint64_t bytes, bool zero) {
  // Blocks are sized in 32 bits, as the records' receivers expect.
  if (bytes > std::numeric_limits<uint32_t>::max()) return nullptr;
  void* block = CoTaskMemAlloc(static_cast<SIZE_T>(bytes));
  if (block && zero) std::memset(block, 0, static_cast<size_t>(bytes));
  return block;
}

bool ReadValue(const SifField& field, void* base, std::streambuf* source, SifBuildBudget* budget) {
  if (!source) return false;
  const int64_t left = BytesLeft(source);
  // The reader must know how much the stream holds to refuse impossible counts.
  if (left < 0) return false;
  const bool charged = budget && budget->left() < kSifMaxBuiltBytes;
  Input in(source, static_cast<uint64_t>(left),
           std::min<uint64_t>(charged ? budget->left() : kSifMaxBuiltBytes, zek::FileCap(kSifMaxBuiltBytes)));
  const bool ok = ReadKind(field, base, in);
  in.Finish();
  if (budget) {
    if (ok) budget->used += in.built;
    if (in.overCap && charged) budget->exceeded = true;
  }
  return ok;
}

bool WriteValue(const SifField& field, const void* base, std::streambuf* target, uint64_t* built) {
  if (!target) return false;
  Output out(target);
  const bool ok = WriteKind(field, base, out);
  const bool given = out.Flush();
  if (built) *built = out.built;
  return ok && given;
}

bool DuplicateValue(const SifField& field, void* destination, const void* source) {
  return DuplicateKind(field, destination, source);
}

void FreeValue(const SifField& field, void* base) { FreeKind(field, base); }

void FreeBlock(void* block) { CoTaskMemFree(block); }

bool DuplicateFlatArray(const SifField& element, void* destination, const void* source, uint32_t count) {
  SifField f{};
  f.kind = SifKind::Array;
  f.elemKind = element.kind;
  f.record = element.record;
  f.extent = element.kind == SifKind::Record ? element.record->size : 0;
  if (!FlatElements(f)) return false;
  CopyFlatElements(f, static_cast<char*>(destination), static_cast<const char*>(source), count);
  return true;
}

void FreeArrayElements(const SifField& element, void* array, uint32_t count) {
  if (!array) return;
  if (element.kind == SifKind::Bstr) {
    BSTR* strings = static_cast<BSTR*>(array);
    for (uint32_t i = 0; i < count; ++i) {
      SysFreeString(strings[i]);
      strings[i] = nullptr;
    }
    return;
  }
  if (element.kind != SifKind::Record || !element.record->owns) return;
  const uint32_t size = element.record->size;
  for (uint32_t i = 0; i < count; ++i) FreeRecord(*element.record, static_cast<char*>(array) + uint64_t(i) * size);
}

}  // namespace sif_detail
