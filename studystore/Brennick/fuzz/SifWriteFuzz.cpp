// libFuzzer target over the .sif writer, then the reader: a container is built
// from the input through the field lists (any number, date and GUID bits; fixed
// texts of any length, their terminator missing or early; BSTRs of any length
// and bytes, odd ones too; arrays of records, BSTRs and numbers, nested), and
// written as the saver writes it. A container that holds what no reader takes
// (a negative count, elements without an array) must be refused by the writer;
// any other must write, read back whole and equal field by field to what was
// written, and write again to the same bytes, without a leak.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <objbase.h>
#include <oleauto.h>

#include <Brennick/SifFile.h>
#include <Brennick/SifMemory.h>

namespace {

// The most elements an array is given: enough for every path, small enough
// that the largest records (kilobytes each, nested) stay cheap.
constexpr uint32_t kMostElements = 4;
constexpr size_t kLongestBstr = 4096;

SifField ElementField(const SifField& array) {
  SifField e{};
  e.kind = array.elemKind;
  e.record = array.record;
  e.extent = array.extent;
  return e;
}

class Builder {
 public:
  explicit Builder(FuzzedDataProvider& in) : in_(in) {}
  // False once the container holds what the writer must refuse.
  bool writable() const { return writable_; }

  void Fill(const SifField& f, char* base) {
    char* at = base + f.offset;
    switch (f.kind) {
      case SifKind::Int32: Store(at, in_.ConsumeIntegral<uint32_t>()); return;
      case SifKind::Date: Store(at, in_.ConsumeIntegral<uint64_t>()); return;
      case SifKind::Guid: Bytes(at, 16); return;
      case SifKind::WideText: Bytes(at, size_t(in_.ConsumeIntegralInRange<uint32_t>(0, f.extent)) * 2); return;
      case SifKind::NarrowText:
      case SifKind::NarrowRaw: Bytes(at, in_.ConsumeIntegralInRange<uint32_t>(0, f.extent)); return;
      case SifKind::Bstr: FillBstr(reinterpret_cast<BSTR*>(at)); return;
      case SifKind::Record:
        for (uint32_t i = 0; i < f.record->count; ++i) Fill(f.record->fields[i], at);
        return;
      case SifKind::Array: FillArray(f, base); return;
    }
  }

 private:
  template <class V>
  static void Store(char* at, V v) {
    std::memcpy(at, &v, sizeof v);
  }
  // Up to n bytes from the input; the rest stay zero.
  void Bytes(char* at, size_t n) {
    const std::vector<char> b = in_.ConsumeBytes<char>(n);
    std::copy(b.begin(), b.end(), at);
  }

  void FillBstr(BSTR* s) {
    if (!in_.ConsumeBool()) return;  // null
    const std::vector<char> b = in_.ConsumeBytes<char>(in_.ConsumeIntegralInRange<size_t>(0, kLongestBstr));
    *s = SysAllocStringByteLen(b.data(), static_cast<UINT>(b.size()));
    if (!*s) std::abort();
  }

  void FillArray(const SifField& f, char* base) {
    uint32_t& countField = *reinterpret_cast<uint32_t*>(base + f.countOffset);
    void*& ptr = *reinterpret_cast<void**>(base + f.offset);
    enum { kElements, kNoArray, kNegative };
    const int shape = in_.ConsumeIntegralInRange<int>(0, 15);
    const int what = shape == 14 ? kNoArray : shape == 15 && f.signedCount && !f.sharedCount ? kNegative : kElements;
    if (!f.sharedCount) {
      countField = what == kNoArray     ? in_.ConsumeIntegralInRange<uint32_t>(1, UINT32_MAX)
                   : what == kNegative ? 0x80000000u | in_.ConsumeIntegral<uint32_t>()
                                       : in_.ConsumeIntegralInRange<uint32_t>(0, kMostElements);
    }
    const uint32_t count = countField;
    if (what == kNoArray) {
      if (count != 0) writable_ = false;
      return;
    }
    if (count > kMostElements) {  // a negative count, or the first of a shared pair had none
      writable_ = false;
      if (what == kNegative) ptr = sif_detail::TryAllocBlock(f.extent, true);  // holds nothing to free
      return;
    }
    if (count == 0) return;
    char* block = static_cast<char*>(sif_detail::TryAllocBlock(uint64_t(count) * f.extent, true));
    if (!block) std::abort();
    ptr = block;
    const SifField e = ElementField(f);
    for (uint32_t i = 0; i < count; ++i) Fill(e, block + uint64_t(i) * f.extent);
  }

  FuzzedDataProvider& in_;
  bool writable_ = true;
};

// A fixed text as stored: cut at its first NUL, and at extent - 1 at the latest.
template <class C>
std::basic_string_view<C> Stored(const char* at, uint32_t extent) {
  const C* text = reinterpret_cast<const C*>(at);
  return {text, static_cast<size_t>(std::find(text, text + extent - 1, C(0)) - text)};
}

std::string_view BstrBytes(BSTR s) {
  return s ? std::string_view(reinterpret_cast<const char*>(s), SysStringByteLen(s)) : std::string_view();
}

// Equal as the file holds them: texts up to what is stored, a null BSTR and an
// empty one alike, arrays element by element.
bool Same(const SifField& f, const char* a, const char* b) {
  const char* x = a + f.offset;
  const char* y = b + f.offset;
  switch (f.kind) {
    case SifKind::Int32: return std::memcmp(x, y, 4) == 0;
    case SifKind::Date: return std::memcmp(x, y, 8) == 0;
    case SifKind::Guid: return std::memcmp(x, y, 16) == 0;
    case SifKind::WideText: {
      // What was read must end where the stored text ended.
      const auto s = Stored<char16_t>(x, f.extent);
      return s == Stored<char16_t>(y, f.extent) && reinterpret_cast<const char16_t*>(y)[s.size()] == 0;
    }
    case SifKind::NarrowText:
    case SifKind::NarrowRaw: {
      const auto s = Stored<char>(x, f.extent);
      return s == Stored<char>(y, f.extent) && y[s.size()] == 0;
    }
    case SifKind::Bstr:
      return BstrBytes(*reinterpret_cast<const BSTR*>(x)) == BstrBytes(*reinterpret_cast<const BSTR*>(y));
    case SifKind::Record:
      for (uint32_t i = 0; i < f.record->count; ++i)
        if (!Same(f.record->fields[i], x, y)) return false;
      return true;
    case SifKind::Array: {
      const uint32_t count = *reinterpret_cast<const uint32_t*>(a + f.countOffset);
      if (count != *reinterpret_cast<const uint32_t*>(b + f.countOffset)) return false;
      const char* pa = *reinterpret_cast<const char* const*>(x);
      const char* pb = *reinterpret_cast<const char* const*>(y);
      if (count == 0) return true;
      if (!pa || !pb) return false;
      const SifField e = ElementField(f);
      for (uint32_t i = 0; i < count; ++i)
        if (!Same(e, pa + uint64_t(i) * f.extent, pb + uint64_t(i) * f.extent)) return false;
      return true;
    }
  }
  return false;
}

template <class C>
void Release(C* c) {
  MakeSifValue(c).Free();
  CoTaskMemFree(c);
}

template <class C>
void Exercise(FuzzedDataProvider& in) {
  C* c = nullptr;
  if (!SifTryAllocRecord(&c)) std::abort();
  constexpr const SifField& kField = CSifValueT<C>::kField;
  Builder builder(in);
  builder.Fill(kField, reinterpret_cast<char*>(c));
  std::stringbuf out;
  const bool wrote = SifWriteContainer(&out, *c);
  if (wrote != builder.writable()) std::abort();
  if (wrote) {
    const std::string bytes = out.str();
    C* back = nullptr;
    if (!SifTryAllocRecord(&back)) std::abort();
    std::stringbuf file(bytes);
    if (SifReadContainer(&file, back) != SifFileResult::Ok) std::abort();
    if (file.in_avail() != 0) std::abort();  // the reader took every byte written
    if (!Same(kField, reinterpret_cast<const char*>(c), reinterpret_cast<const char*>(back))) std::abort();
    std::stringbuf again;
    if (!SifWriteContainer(&again, *back) || again.str() != bytes) std::abort();
    Release(back);
  }
  Release(c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0: Exercise<StudyInfo>(in); break;
    case 1: Exercise<ScriptInfo>(in); break;
    default: Exercise<SessionInfo>(in); break;
  }
  return 0;
}
