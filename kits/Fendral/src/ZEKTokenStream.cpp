// The token stream.
#include <Fendral/ZEKTokenStream.h>

#include <pdo/calendar.h>
#include <win32/file.h>
#include <win32/mediafile.h>
#include <win32/text.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>

using namespace zek::pdo;

namespace {

// Membership of the token and white-space sets, with ASCII from a table.
struct CharClasses {
  std::array<uint8_t, 128> ascii{};
  std::shared_ptr<const CharacterSet> alnum = CharacterSet::alphanumericCharacterSet();
  std::shared_ptr<const CharacterSet> white = CharacterSet::whitespaceAndNewlineCharacterSet();
  CharClasses() {
    for (char32_t c = 0; c < 128; ++c) {
      ascii[c] = (alnum->characterIsMember(c) || c == '_' || c == '.' || c == '[' || c == ']' ? 1 : 0) |
                 (white->characterIsMember(c) ? 2 : 0);
    }
  }
  bool isToken(char16_t c) const { return c < 128 ? (ascii[c] & 1) != 0 : alnum->characterIsMember(c); }
  bool isWhite(char16_t c) const { return c < 128 ? (ascii[c] & 2) != 0 : white->characterIsMember(c); }
};

const CharClasses& Classes() {
  static const CharClasses c;
  return c;
}

// The most a token file may hold; a longer one is neither read nor written.
constexpr size_t kMaxTokenFileBytes = size_t{256} << 20;

}  // namespace

std::shared_ptr<ZEKTokenStream> ZEKTokenStream::tokenStreamWithContentsOfFile(const std::string& path) {
  // A FIFO or a device at the name is not waited on, a link not followed.
  std::optional<std::string> text = zek::ReadWholeMediumFile(path, zek::FileCap(kMaxTokenFileBytes));
  if (!text) return nullptr;
  return withString(zek::Utf8ToUtf16(*text));
}

std::shared_ptr<ZEKTokenStream> ZEKTokenStream::tokenStreamForWriting() {
  auto s = std::make_shared<ZEKTokenStream>();
  s->setString(u"", false);
  return s;
}

std::shared_ptr<ZEKTokenStream> ZEKTokenStream::withString(std::u16string text) {
  auto s = std::make_shared<ZEKTokenStream>();
  s->setString(std::move(text), true);
  return s;
}

void ZEKTokenStream::setString(std::u16string text, bool readOnly) {
  myCurrentLine = text.empty() ? 0 : 1;
  myString = std::move(text);
  myReadOnly = readOnly;
  myLocation = 0;
  myPositionInLine = 0;
}

void ZEKTokenStream::setToken(std::u16string&& text) {
  if (myToken && myToken->text() == text) return;
  myToken = String::make(std::move(text));
}

StringPtr ZEKTokenStream::nextToken() {
  if (!myString || !myReadOnly) return nullptr;
  const CharClasses& cls = Classes();
  const std::u16string& s = *myString;
  const size_t len = s.size();
  // Counters in locals: the token buffer's writes could otherwise alias them.
  size_t loc = myLocation;
  int32_t line = myCurrentLine, pos = myPositionInLine;
  std::u16string buf;
  bool inQuote = false, inComment = false, pushBack = false;
  // The common case first: white space, then a bare word ended by white space,
  // punctuation, a quote, a number sign or the end; the same counting as below.
  while (loc < len && s[loc] != u'\n' && cls.isWhite(s[loc])) {
    ++pos;
    ++loc;
  }
  if (loc < len && cls.isToken(s[loc])) {
    size_t end = loc + 1, limit = std::min(len, loc + kMaxTokenLength);
    while (end < limit && cls.isToken(s[end])) ++end;
    pos += static_cast<int32_t>(end - loc);
    size_t next = end;
    if (end < len && end - loc < kMaxTokenLength) {
      char16_t c = s[end];
      if (c == u'\n') {
        ++line;
        pos = 1;
        ++next;
      } else {
        ++pos;  // read, and read again by the next call unless it is white space
        if (cls.isWhite(c)) ++next;
      }
    }
    myCurrentLine = line;
    myPositionInLine = pos;
    myLocation = static_cast<uint32_t>(next);
    setToken(std::u16string(s, loc, end - loc));
    return myToken;
  }
  while (loc < len) {
    if (inComment) {
      // Every character up to the line feed counts in the position.
      size_t nl = s.find(u'\n', loc);
      if (nl == std::u16string::npos) nl = len;
      pos += static_cast<int32_t>(nl - loc);
      loc = nl;
      if (loc == len) break;
    } else if (!inQuote && cls.isToken(s[loc])) {
      // A run of token characters at once, up to the token's limit.
      size_t end = loc + 1;
      size_t limit = loc + (kMaxTokenLength - buf.size());
      while (end < len && end < limit && cls.isToken(s[end])) ++end;
      buf.append(s, loc, end - loc);
      pos += static_cast<int32_t>(end - loc);
      loc = end;
      if (buf.size() >= kMaxTokenLength) break;
      continue;
    } else if (!inQuote && buf.empty() && cls.isWhite(s[loc])) {
      // White space before a token: a line feed starts the position again at 1.
      do {
        if (s[loc] == u'\n') {
          ++line;
          pos = 0;
        }
        ++pos;
      } while (++loc < len && cls.isWhite(s[loc]));
      continue;
    }
    char16_t c = s[loc++];
    if (c == u'\n') {
      ++line;
      pos = 0;
      if (inComment) {
        inComment = false;
        continue;
      }
    }
    ++pos;
    if (inComment) continue;
    if (!inQuote && c == u'#') {
      if (buf.empty()) {
        inComment = true;
        continue;
      }
      pushBack = true;
      break;
    }
    if (cls.isWhite(c)) {
      if (!inQuote) {
        if (!buf.empty()) break;
        continue;
      }
    } else if (c == u'"') {
      if (inQuote) break;
      if (buf.empty()) {
        inQuote = true;
        continue;
      }
      pushBack = true;
      break;
    } else if (!inQuote && !cls.isToken(c)) {
      if (buf.empty()) {
        buf.push_back(c);
        break;
      }
      pushBack = true;
      break;
    }
    buf.push_back(c);
    if (buf.size() >= kMaxTokenLength) break;
  }
  myCurrentLine = line;
  myPositionInLine = pos;
  if (loc < len || !buf.empty()) {
    if (pushBack) --loc;
    myLocation = static_cast<uint32_t>(loc);
    setToken(std::move(buf));
    return myToken;
  }
  myLocation = static_cast<uint32_t>(loc);
  myToken.reset();
  return nullptr;
}

bool ZEKTokenStream::nextLine() {
  if (!myString) return false;
  if (myReadOnly) {
    size_t nl = myString->find(u'\n', myLocation);
    myLocation = static_cast<uint32_t>(nl == std::u16string::npos ? myString->size() : nl);
    nextToken();
    return true;
  }
  myString->push_back(u'\n');
  ++myCurrentLine;
  myPositionInLine = 0;
  return true;
}

bool ZEKTokenStream::tokenRequiresQuotes(std::u16string_view token) {
  // '#' too: bare, it would turn the rest of the line into a comment.
  return token.find_first_of(u"{} \n\t-:#") != std::u16string_view::npos;
}

bool ZEKTokenStream::appendToken(const std::u16string_view* token) {
  if (!myString || myReadOnly) return false;
  if (token && token->find(u'"') != std::u16string_view::npos) return false;
  std::u16string& out = *myString;
  if (myPositionInLine > 0) {
    out.push_back(u' ');
    ++myPositionInLine;
  }
  if (!token) {
    out += u"\"\"";
    myPositionInLine += 2;
  } else if (tokenRequiresQuotes(*token)) {
    out.push_back(u'"');
    out += *token;
    out.push_back(u'"');
    size_t nl = token->find(u'\n');
    myPositionInLine += 1 + static_cast<int32_t>(nl == std::u16string_view::npos ? token->size() : nl);
    while (nl != std::u16string_view::npos) {
      size_t next = token->find(u'\n', nl + 1);
      ++myCurrentLine;
      myPositionInLine =
          static_cast<int32_t>((next == std::u16string_view::npos ? token->size() : next) - nl - 1);
      nl = next;
    }
    myPositionInLine += 1;
  } else {
    out += *token;
    myPositionInLine += static_cast<int32_t>(token->size());
  }
  return true;
}

bool ZEKTokenStream::writeToken(const StringPtr& token) {
  if (!token) return appendToken(nullptr);
  std::u16string_view v = token->text();
  return appendToken(&v);
}

bool ZEKTokenStream::writeToken(std::u16string_view token) { return appendToken(&token); }

bool ZEKTokenStream::saveToFile(const std::string& path) const {
  if (!myString) return false;
  // A lone surrogate would be written as U+FFFD and read back as another
  // token: the save fails instead.
  // Nor is a file written that its reader would refuse for its size.
  const std::optional<std::string> utf8 = zek::Utf16ToUtf8Exact(*myString);
  return utf8 && utf8->size() <= zek::FileCap(kMaxTokenFileBytes) && zek::AtomicWriteFile(path, *utf8) == 0;
}
