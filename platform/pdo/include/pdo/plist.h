#pragma once
// ASCII property lists: dictionaries `{ k = v; }`, arrays `( a, b )`, data
// `<0fa1>` and strings, bare when made only of ASCII letters, digits, `_`, `$`
// and `.`, else quoted with \" \\ \n \t \r and \Uxxxx escapes. Files are UTF-8.
// The reader also takes comments, the `.strings` form (entries without the outer
// braces) and bare words with `/ : - +`; it bounds nesting and names the line of
// an error.
#include <pdo/object.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace zek::pdo {

// Levels of nesting the reader takes and the writer writes, at most.
inline constexpr int kMaxPlistNesting = 32;

// Property-list text of strings, numbers (as their description), data, arrays
// and dictionaries; any other object is written as its description, quoted.
// Raises "NSInvalidArgumentException" past kMaxPlistNesting levels.
std::string PropertyListText(const Object& root);
void AppendQuotedIfNeeded(std::string& out, std::u16string_view text);

// Parses property-list text. Raises Exception "NSParseErrorException" with a
// reason naming the line.
Id ParsePropertyList(std::string_view utf8);

// The most a property-list file may hold; a longer one is neither read nor
// written.
inline constexpr size_t kMaxPropertyListFileBytes = size_t{64} << 20;

// Raised when a file could not be read this time (EMFILE, EIO, ENOMEM, ...):
// not a verdict on its content; read it again at the next use.
inline constexpr const char* kFileReadFailedException = "ZEKFileReadFailedException";

// Reads a file and parses it: nil when the file is missing, raises as above
// when it cannot be parsed, "NSFileHandleOperationException" when it is not a
// regular file (a link, a FIFO) or is longer than kMaxPropertyListFileBytes,
// kFileReadFailedException when the read failed.
Id ReadPropertyListFile(const std::string& path);
// Writes the text of `root` through AtomicWriteFile; 0 or an errno value.
// Nothing is written (the old file stays) for a list the reader would refuse:
// EINVAL when nested past kMaxPlistNesting or with data or collections as keys,
// EFBIG when its text is longer than kMaxPropertyListFileBytes.
int WritePropertyListFile(const std::string& path, const Object& root);

}  // namespace zek::pdo
