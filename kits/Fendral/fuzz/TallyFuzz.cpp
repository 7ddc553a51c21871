// Arbitrary bytes as a string tally file: the reader must take it or refuse
// it without crashing, and a tally it read must save (or refuse to save) and
// read back with every count it holds.
#include <Fendral/ZEKStringTally.h>

#include <druvelle/testing.h>
#include <win32/file.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

const std::string& Folder() {
  static const std::string folder = [] {
    char tmpl[] = "/tmp/tally-fuzz-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    zek::druvelle::StartCapture();  // kit lines are kept off stderr
    return std::string(tmpl);
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in = Folder() + "/in.tally", out = Folder() + "/out.tally";
  if (zek::AtomicWriteFile(in, std::string(reinterpret_cast<const char*>(data), size)) != 0) std::abort();
  ZEKStringTally tally;
  const bool read = tally.readFileNamed(in);
  zek::druvelle::TakeCapture();
  if (!read || !tally.saveToFileNamed(out)) return 0;
  auto back = ZEKStringTally::initFromFileNamed(out);
  if (!back) std::abort();
  auto strings = tally.orderedStrings();
  for (size_t i = 0; strings && i < strings->count(); ++i) {
    auto s = std::static_pointer_cast<zek::pdo::String>(strings->at(i));
    if (back->countForString(s->text()) != tally.countForString(s->text())) std::abort();
  }
  zek::druvelle::TakeCapture();
  return 0;
}
