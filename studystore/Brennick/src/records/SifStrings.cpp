#include <Brennick/SifStrings.h>

#include <win32/text.h>

// The platform's Latin-1 conversions, ended where the text is: at a NUL, and when
// narrowing at the first character without a one-byte form (which narrows to 0).
std::u16string WidenString(const std::string& text) {
  return zek::WidenLatin1(std::string_view(text).substr(0, text.find('\0')));
}

std::string NarrowString(const std::u16string& text) {
  size_t end = 0;
  while (end < text.size() && text[end] != 0 && text[end] <= 0xFF) ++end;
  return zek::NarrowLatin1(std::u16string_view(text).substr(0, end));
}

std::ostream& operator<<(std::ostream& stream, const std::u16string& text) {
  const std::string narrow = NarrowString(text);
  return stream.write(narrow.data(), static_cast<std::streamsize>(narrow.size()));
}

std::basic_ostream<char16_t>& operator<<(std::basic_ostream<char16_t>& stream, const std::string& text) {
  const std::u16string wide = WidenString(text);
  return stream.write(wide.data(), static_cast<std::streamsize>(wide.size()));
}
