// Arbitrary bytes as a configuration group file. What the reader takes, the
// writer must write back as the reader reads it: a file loaded as the parser
// reads its text; each variable set again (with the values it read) reads back
// with those values, and setting one variable keeps every other one as it was.
#include <cfstore/cfstore.h>

#include <win32/file.h>

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

const std::string& Folder() {
  static const std::string folder = [] {
    // A memory file system where there is one: every input is written and synced.
    std::string made;
    for (std::string tmpl : {"/dev/shm/cfstore-fuzz-XXXXXX", "/tmp/cfstore-fuzz-XXXXXX"})
      if (::mkdtemp(tmpl.data()) != nullptr) {
        made = tmpl;
        break;
      }
    if (made.empty()) std::abort();
    return made;
  }();
  return folder;
}

void ExpectSame(const zek::cfstore::Group& a, const zek::cfstore::Group& b) {
  if (a.vars.size() != b.vars.size()) std::abort();
  for (const auto& v : a.vars) {
    const auto* w = b.Find(v.name);
    if (w == nullptr || w->values != v.values) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string path = Folder() + "/group.txt";
  if (zek::AtomicWriteFile(path, text) != 0) std::abort();
  zek::cfstore::ResetCacheForTesting();
  const auto loaded = zek::cfstore::Load(path);
  if (!loaded) std::abort();
  const zek::cfstore::Group parsed = zek::cfstore::Parse(text);
  ExpectSame(parsed, *loaded);

  // Another variable set beside them leaves them as they were.
  if (zek::cfstore::Set(path, "ZZ_FUZZ_OTHER", {"x"}) == 0) {
    const auto after = zek::cfstore::Load(path);
    if (!after) std::abort();
    for (const auto& v : parsed.vars) {
      if (v.name == "ZZ_FUZZ_OTHER") continue;
      const auto* w = after->Find(v.name);
      if (w == nullptr || w->values != v.values) std::abort();
    }
  }
  // Each variable written alone into a fresh file reads back with its values,
  // or is refused by the writer.
  const std::string one = Folder() + "/one.txt";
  for (const auto& v : parsed.vars) {
    ::unlink(one.c_str());
    const int e = zek::cfstore::Set(one, v.name, v.values);
    if (e == EINVAL || e == EFBIG) continue;
    if (e != 0) std::abort();
    const auto back = zek::cfstore::Load(one);
    if (!back) std::abort();
    const auto* w = back->Find(v.name);
    if (w == nullptr || w->values != v.values || back->vars.size() != 1) std::abort();
  }
  return 0;
}
