#pragma once
// Reads a text as tokens (words of letters, digits and "_.[]", quoted strings,
// single punctuation characters; '#' starts a comment to the line's end) and
// writes such a text token by token, counting lines and columns.
#include <Fendral/Fendral.h>
#include <pdo/object.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class FENDRAL_API ZEKTokenStream : public zek::pdo::Object {
 public:
  static constexpr size_t kMaxTokenLength = 4096;

  // Nil when the file cannot be read (its text is UTF-8).
  static std::shared_ptr<ZEKTokenStream> tokenStreamWithContentsOfFile(const std::string& path);
  static std::shared_ptr<ZEKTokenStream> tokenStreamForWriting();
  static std::shared_ptr<ZEKTokenStream> withString(std::u16string text);

  void setString(std::u16string text, bool readOnly = true);
  // Nil when the stream has no text.
  const std::optional<std::u16string>& string() const { return myString; }
  const zek::pdo::StringPtr& token() const { return myToken; }
  bool readOnly() const { return myReadOnly; }
  int32_t currentLine() const { return myCurrentLine; }
  int32_t positionInLine() const { return myPositionInLine; }

  // The next token, or nil at the end (and on a writing stream).
  zek::pdo::StringPtr nextToken();
  bool tokenIs(std::u16string_view text) const { return myToken && myToken->text() == text; }
  bool nextTokenIs(std::u16string_view text) {
    nextToken();
    return tokenIs(text);
  }
  // Reading: the first token of the next line. Writing: ends the line.
  bool nextLine();
  bool atEnd() const { return !myString || myLocation >= myString->size(); }

  // Appends a token (nil: an empty quoted one). NO on a reading stream, and for
  // a token holding a double quote, which no quoting can carry.
  bool writeToken(const zek::pdo::StringPtr& token);
  bool writeToken(std::u16string_view token);
  // Atomically, as UTF-8; NO (nothing written) for text holding a lone
  // surrogate, which UTF-8 cannot carry.
  bool saveToFile(const std::string& path) const;

  std::string className() const override { return "ZEKTokenStream"; }

 private:
  static bool tokenRequiresQuotes(std::u16string_view token);
  bool appendToken(const std::u16string_view* token);
  void setToken(std::u16string&& text);
  std::optional<std::u16string> myString;
  zek::pdo::StringPtr myToken;
  uint32_t myLocation = 0;
  bool myReadOnly = true;
  int32_t myCurrentLine = 0;
  int32_t myPositionInLine = 0;
};
