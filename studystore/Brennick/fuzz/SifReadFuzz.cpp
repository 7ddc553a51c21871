// libFuzzer target over the .sif readers of the three containers. Whatever a file
// holds, a read must neither crash nor allocate beyond the file's size, and a
// container that was read must write, read back, copy and free cleanly.
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include <objbase.h>
#include <zek/testing/com_alloc.h>

#include <Brennick/SifFile.h>
#include <Brennick/SifMemory.h>

namespace {

template <class C>
std::string Write(const C& c) {
  std::stringbuf out;
  if (!SifWriteContainer(&out, c)) std::abort();
  return out.str();
}

template <class C>
void Release(C* c) {
  MakeSifValue(c).Free();
  MakeSifValue(c).Free();  // a second Free is harmless
  CoTaskMemFree(c);
}

template <class C>
void Exercise(const std::string& data) {
  const long live = zek::testing::LiveComBlocks();
  C* c = nullptr;
  if (!SifTryAllocRecord(&c)) return;
  std::stringbuf in(data);
  if (SifReadContainer(&in, c) == SifFileResult::Ok) {
    // What was read writes out; reading that back gives the same bytes again.
    const std::string once = Write(*c);
    C* back = nullptr;
    if (!SifTryAllocRecord(&back)) std::abort();
    std::stringbuf again(once);
    if (SifReadContainer(&again, back) != SifFileResult::Ok) std::abort();
    if (Write(*back) != once) std::abort();
    C* copy = nullptr;
    if (!SifTryAllocRecord(&copy)) std::abort();
    if (!MakeSifValue(copy).Duplicate(back)) std::abort();
    Release(copy);
    Release(back);
  }
  Release(c);
  if (zek::testing::LiveComBlocks() != live) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the container; the rest is the file.
  const std::string file(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: Exercise<StudyInfo>(file); break;
    case 1: Exercise<ScriptInfo>(file); break;
    default: Exercise<SessionInfo>(file); break;
  }
  return 0;
}
