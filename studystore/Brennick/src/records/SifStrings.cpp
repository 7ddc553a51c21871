#include <Brennick/SifStrings.h>

std::u16string WidenString(const std::string& text) {
  std::u16string wide;
  wide.reserve(text.size());
  for (const char c : text) {
    if (c == '\0') break;  // the result is a terminated string
    wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
  }
  return wide;
}

std::string NarrowString(const std::u16string& text) {
  std::string narrow;
  narrow.reserve(text.size());
  for (const char16_t c : text) {
    // A character without a one-byte form narrows to 0, which ends the text.
    if (c == 0 || c > 0xFF) break;
    narrow.push_back(static_cast<char>(static_cast<unsigned char>(c)));
  }
  return narrow;
}

std::ostream& operator<<(std::ostream& stream, const std::u16string& text) {
  const std::string narrow = NarrowString(text);
  return stream.write(narrow.data(), static_cast<std::streamsize>(narrow.size()));
}

std::basic_ostream<char16_t>& operator<<(std::basic_ostream<char16_t>& stream, const std::string& text) {
  const std::u16string wide = WidenString(text);
  return stream.write(wide.data(), static_cast<std::streamsize>(wide.size()));
}
