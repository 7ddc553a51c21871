#pragma once
// Conversions between narrow and wide text for messages: every byte widens to the
// character of the same value, and narrowing keeps characters up to U+00FF and
// ends at the first one above. They are lossy on purpose and never used for file
// names: paths are converted losslessly (SifNativePath).
#include <ostream>
#include <string>

std::u16string WidenString(const std::string& text);
std::string NarrowString(const std::u16string& text);

std::ostream& operator<<(std::ostream& stream, const std::u16string& text);
std::basic_ostream<char16_t>& operator<<(std::basic_ostream<char16_t>& stream, const std::string& text);
