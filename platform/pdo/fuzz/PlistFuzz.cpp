// Arbitrary text as a property list: the reader must refuse what it cannot
// take with its own exception, and what it reads must be written (as a file
// would be, when the writer takes it) and read back equal.
#include <pdo/object.h>
#include <pdo/plist.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zek::pdo;
  Id root;
  try {
    root = ParsePropertyList(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const Exception& e) {
    if (e.name() != "NSParseErrorException") std::abort();
    return 0;
  }
  if (!root) std::abort();
  const std::string text = PropertyListText(*root);  // the reader's nesting is the writer's
  if (!IsEqual(ParsePropertyList(text), root)) std::abort();
  return 0;
}
