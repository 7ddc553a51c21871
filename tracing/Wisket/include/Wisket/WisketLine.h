#pragma once
// The line the imaging trace adapter fires for one report.
#include <cstddef>
#include <string_view>

namespace wisket {

constexpr size_t kTextCapacity = 1024;  // location and message: at most 1023 characters each
constexpr size_t kLineCapacity = 2048;  // the line: at most 2047 characters

// Builds the line for `level` into `line` (kLineCapacity characters, always
// terminated): 0 "Error: <message> Source: <location>\n", 1 the same with
// "Warning: ", 2 "Info: Source: <location> \n<message>", any other level an
// empty line. Location and message are first cut to 1023 characters, and the
// whole line is cut at 2047.
void BuildLine(int level, std::u16string_view location, std::u16string_view message, char16_t* line);

}  // namespace wisket
