// Writes seeds for the kits' fuzzers: object archives (PlatformPdoArchiveFuzz),
// property lists (PlatformPdoPlistFuzz) and string tally files (FendralTallyFuzz),
// each into a folder of its own under the one given.
#include <Fendral/ZEKStringTally.h>
#include <pdo/calendar.h>
#include <pdo/coder.h>
#include <pdo/object.h>
#include <pdo/plist.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace zek::pdo;

namespace {

// Files are named by number, so reusing a number in the same folder replaces the earlier seed;
// callers keep `n` distinct within each folder.
void Put(const fs::path& folder, int n, std::string_view bytes) {
  fs::create_directories(folder);
  std::ofstream(folder / ("seed" + std::to_string(n)), std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const fs::path root = argv[1];

  auto info = Dictionary::make();
  info->setObject(Str("/data/in"), "DIRECTORY_NAME");
  info->setObject(Number::make(-3), "STUDYID");
  info->setObject(Number::makeDouble(NAN), "nan");
  info->setObject(Number::makeBool(true), "yes");
  info->setObject(Data::make({0, 1, 0xfe, 0xff}), "bytes");
  // A high surrogate with no low half after it: text that is not well-formed UTF-16.
  info->setObject(String::make(u"x\xD800"), "lone");
  info->setObject(Array::make({Str("a"), Number::make(1), Array::make({Str("nested")})}), "list");
  // `info` is used twice, as a value of its own and inside the notification.
  const std::vector<Id> values = {
      Str("text"),
      Number::make(INT64_MIN),
      Array::make({Number::makeBool(false), Number::makeBool(true), Number::make(7)}),
      info,
      Notification::make(Str("FILESRETRIEVED"), Str("sender"), info),
      Dictionary::make(),
  };
  int n = 0;
  for (const Id& v : values) {
    const auto bytes = Archive(v);
    Put(root / "archive", n++, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }

  n = 0;
  // Notifications are left out, and `n` advances only on a write, so the five others become seed0
  // to seed4 and the handwritten texts below seed5 and seed6.
  for (const Id& v : values)
    if (!As<Notification>(v)) Put(root / "plist", n++, PropertyListText(*v));
  Put(root / "plist", n++, "// a comment\n\"key\" = \"value\";\nother = (a, <0fa1>, {x = \"\\U00e9\\n\";});\n");
  Put(root / "plist", n++, "{ a = \"\\UD800\"; /* lone */ b = ( ); }");

  n = 0;
  Put(root / "tally", n++, "BeginStringTally\t1\n5\tfive\n2\ttwo words\n1\t\xc3\xa9\nEndStringTally\n");
  // Padded text, the same word with and without leading blanks, and a negative number.
  Put(root / "tally", n++, "BeginStringTally\t1\n4\t  padded\n7\tfive\n5\t  five\n-2\tbig\nEndStringTally\n");
  Put(root / "tally", n++, "BeginStringTally\t2\nEndStringTally\n");
  // The bytes ed a0 80 and ed b0 80 are the surrogates D800 and DC00 each encoded alone, which
  // strict UTF-8 forbids; one line ends in CR LF and the last has no line end.
  Put(root / "tally", n++, "BeginStringTally\t1\n3\tx\xed\xa0\x80\n4\tx\xed\xb0\x80\r\nEndStringTally");
  return 0;
}
