#pragma once
// Additions to the runtime's strings: making them from C texts, trimming and
// normalising white space, quoting, case tests, case-blind comparisons and
// rounding a numeric text. Operations that may answer "the receiver itself"
// take and answer string objects; the rest work on UTF-16 texts.
#include <Fendral/Fendral.h>
#include <pdo/calendar.h>
#include <pdo/object.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zek::fendral {

// Text encodings of data.
enum class StringEncoding { ASCII = 1, UTF8 = 4, ISOLatin1 = 5, Unicode = 10 };

// Nil when the bytes are not text of the encoding.
FENDRAL_API pdo::StringPtr stringWithData(const pdo::Data& data, StringEncoding encoding);
// From a UTF-8 C text; the empty string for null. (Memory zones play no part.)
FENDRAL_API pdo::StringPtr c(const char* text);
inline pdo::StringPtr coreC(const char* text) { return c(text); }
// The text as UTF-8 bytes, the C-text encoding.
FENDRAL_API std::shared_ptr<pdo::Data> dataUsingDefaultCStringEncoding(const pdo::String& s);

// Without leading and trailing white space, line ends and control characters;
// nil when nothing is left.
FENDRAL_API pdo::StringPtr trimmedString(const pdo::String& s);
// Punctuation replaced by blanks; the receiver itself when there is none.
FENDRAL_API pdo::StringPtr unpunctuatedString(const pdo::StringPtr& s);
// The words (runs between blanks and tabs) joined by single blanks; the
// receiver itself when unchanged; nil when there is no word.
FENDRAL_API pdo::StringPtr monoSpacedString(const pdo::StringPtr& s);
FENDRAL_API pdo::StringPtr quoteString(const pdo::String& s);
FENDRAL_API pdo::StringPtr unquoteString(const pdo::String& s);
// `escape` inserted before every `ch`; every character is kept whole.
FENDRAL_API pdo::StringPtr stringWithCharEscapedWithChar(const pdo::String& s, char16_t ch, char16_t escape);

FENDRAL_API int compareCString(const pdo::String& s, const char* text);  // -1, 0, 1
FENDRAL_API bool isEqualToCString(const pdo::String& s, const char* text);
FENDRAL_API bool hasCaseInsensitivePrefix(const pdo::String& s, const pdo::String& prefix);
FENDRAL_API bool hasCaseInsensitiveSuffix(const pdo::String& s, const pdo::String& suffix);
FENDRAL_API bool isCaseInsensitiveEqualTo(const pdo::String& s, const pdo::String& other);
FENDRAL_API bool isMonocase(const pdo::String& s);
FENDRAL_API bool isUppercase(const pdo::String& s);
FENDRAL_API bool isLowercase(const pdo::String& s);
FENDRAL_API bool isQuoted(const pdo::String& s);
// The leading floating value rounded half away from zero.
FENDRAL_API int32_t roundedIntValue(const pdo::String& s);

// In place: every character of the set replaced by `with` (the inserted text is
// not searched again).
FENDRAL_API void replaceCharactersFromSet(std::u16string& text, const pdo::CharacterSet& set,
                                          std::u16string_view with);

}  // namespace zek::fendral
