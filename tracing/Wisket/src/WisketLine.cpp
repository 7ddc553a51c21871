#include <Wisket/WisketLine.h>

#include <string>

#include <windows.h>

namespace wisket {

void BuildLine(int level, std::u16string_view location, std::u16string_view message, char16_t* line) {
  std::u16string loc(location.substr(0, kTextCapacity - 1));
  std::u16string msg(message.substr(0, kTextCapacity - 1));
  line[0] = u'\0';
  // Two texts of 1023 characters and the words around them exceed the line; the
  // formatter cuts at the capacity instead of running past it.
  switch (level) {
    case 0:
      zek::FormatVarargs(line, kLineCapacity, u"Error: %s Source: %s\n", msg.c_str(), loc.c_str());
      break;
    case 1:
      zek::FormatVarargs(line, kLineCapacity, u"Warning: %s Source: %s\n", msg.c_str(), loc.c_str());
      break;
    case 2:
      zek::FormatVarargs(line, kLineCapacity, u"Info: Source: %s \n%s", loc.c_str(), msg.c_str());
      break;
    default:
      break;
  }
}

}  // namespace wisket
