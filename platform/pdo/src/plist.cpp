// ASCII property lists: writer and reader.
#include <pdo/plist.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <win32/file.h>
#include <win32/mediafile.h>
#include <win32/text.h>

namespace zek::pdo {

namespace {

// Texts made up of these alone go out without quotes. The reader's set takes in this one, so a
// bare text reads back whole; '/' is left to the reader, since a text such as `//x` written bare
// would be skipped as a comment.
bool IsBareChar(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' ||
         c == u'$' || c == u'.';
}

void Indent(std::string& out, int depth) { out.append(static_cast<size_t>(depth) * 4, ' '); }

// `level` counts containers as the reader does, so that nothing is written
// that it would refuse for its nesting (and a list holding itself ends).
// `forFile`: keys must also be what the reader takes as keys.
void Write(std::string& out, const Object& o, int depth, int level, bool forFile) {
  // Tested before the kind of object is known, so a text counts as a level just as a container
  // does: the root is level 0, and a text inside as many containers as the limit is refused.
  // ParseValue counts the same way.
  if (level >= kMaxPlistNesting)
    throw Exception("NSInvalidArgumentException",
                    "Property list nested deeper than " + std::to_string(kMaxPlistNesting) + " levels");
  if (auto* s = dynamic_cast<const String*>(&o)) {
    AppendQuotedIfNeeded(out, s->text());
  } else if (auto* d = dynamic_cast<const Dictionary*>(&o)) {
    out += "{\n";
    // Entries in key order, each value as it is held.
    const auto entries = d->sortedEntries();
    for (const auto& [k, v] : entries) {
      // ParseEntries refuses a key that opens with '{', '(' or '<', which is how these three kinds
      // are written. Other keys, a number for one, go out as text and pass.
      if (forFile && (dynamic_cast<const Data*>(k) || dynamic_cast<const Array*>(k) || dynamic_cast<const Dictionary*>(k)))
        throw Exception("NSInvalidArgumentException", "A property list file takes only texts as keys");
      Indent(out, depth + 1);
      Write(out, *k, depth + 1, level + 1, forFile);
      out += " = ";
      Write(out, *v, depth + 1, level + 1, forFile);
      out += ";\n";
    }
    Indent(out, depth);
    out += "}";
  } else if (auto* a = dynamic_cast<const Array*>(&o)) {
    out += "(";
    for (size_t i = 0; i < a->count(); ++i) {
      out += i ? ", " : "";
      // An array adds a level but no indent, because its items stay on the array's own line; a
      // dictionary among them indents from that line.
      Write(out, *a->at(i), depth, level + 1, forFile);
    }
    out += ")";
  } else if (auto* b = dynamic_cast<const Data*>(&o)) {
    static const char kHex[] = "0123456789abcdef";
    out += "<";
    for (size_t i = 0; i < b->size(); ++i) {
      // Five bytes 1 to 5 come out as `<01020304 05>`; ParseData skips the space between groups.
      if (i && i % 4 == 0) out += ' ';
      out += kHex[b->data()[i] >> 4];
      out += kHex[b->data()[i] & 15];
    }
    out += ">";
  } else {
    // Whatever has no notation of its own is written as its description, so its kind is lost: the
    // number 2 goes out as `2` and reads back as a text. -2 is quoted, '-' not being a bare
    // character.
    AppendQuotedIfNeeded(out, o.description());
  }
}

// Recursive descent over UTF-16 code units. The methods share the position and the line: each
// starts at its first character and leaves p_ just past what it took. ParseValue skips space
// itself, while ParseString and ParseData expect that done. Any failure throws, so no half-read
// list is returned.
class Parser {
 public:
  explicit Parser(std::u16string text) : s_(std::move(text)) {}

  Id ParseTop() {
    SkipSpace();
    if (p_ >= s_.size()) return Dictionary::make();  // an empty file is an empty table
    // The .strings form: `key = value;` entries without braces.
    size_t save = p_;
    int saveLine = line_;
    if (s_[p_] != u'{' && s_[p_] != u'(' && s_[p_] != u'<') {
      // Reads one text on trial to see what follows it: `a = 1;` shows '=' and is taken as
      // entries, `abc` alone is a root text. The line is put back with the position, since a
      // quoted text can span lines and would be counted twice.
      ParseString();
      SkipSpace();
      bool strings = p_ < s_.size() && (s_[p_] == u'=' || s_[p_] == u';');
      p_ = save;
      line_ = saveLine;
      if (strings) return ParseEntries(u'\0', 0);
    }
    Id root = ParseValue(0);
    SkipSpace();
    if (p_ < s_.size()) Fail("unexpected text after the property list");
    return root;
  }

 private:
  [[noreturn]] void Fail(const std::string& what) {
    throw Exception("NSParseErrorException", "Parse error on line " + std::to_string(line_) + ": " + what);
  }

  void SkipSpace() {
    while (p_ < s_.size()) {
      char16_t c = s_[p_];
      if (c == u'\n') {
        ++line_;
        // Newlines are counted here for the `//` form too, which stops in front of its newline.
        ++p_;
      } else if (c == u' ' || c == u'\t' || c == u'\r' || c == u'\f' || c == u'\v' || c == 0xFEFF) {
        ++p_;
      } else if (c == u'/' && p_ + 1 < s_.size() && s_[p_ + 1] == u'/') {
        while (p_ < s_.size() && s_[p_] != u'\n') ++p_;
      } else if (c == u'/' && p_ + 1 < s_.size() && s_[p_ + 1] == u'*') {
        p_ += 2;
        while (p_ + 1 < s_.size() && !(s_[p_] == u'*' && s_[p_ + 1] == u'/')) {
          if (s_[p_] == u'\n') ++line_;
          ++p_;
        }
        if (p_ + 1 >= s_.size()) Fail("unterminated comment");
        p_ += 2;
      } else {
        break;
      }
    }
  }

  // Wider than what the writer leaves bare, so that a hand-written path such as `/usr/lib` needs
  // no quotes. Comments are looked for between tokens, not inside them: `a//b` is one text, `//b`
  // a comment.
  static bool IsReaderBare(char16_t c) {
    return IsBareChar(c) || c == u'/' || c == u':' || c == u'-' || c == u'+';
  }

  Id ParseValue(int depth) {
    if (depth >= kMaxPlistNesting) Fail("nesting deeper than " + std::to_string(kMaxPlistNesting));
    SkipSpace();
    if (p_ >= s_.size()) Fail("unexpected end of text");
    char16_t c = s_[p_];
    if (c == u'{') {
      ++p_;
      // Passes the depth of the values inside, not that of the dictionary itself.
      return ParseEntries(u'}', depth + 1);
    }
    if (c == u'(') {
      ++p_;
      auto a = Array::make();
      SkipSpace();
      if (p_ < s_.size() && s_[p_] == u')') {
        ++p_;
        return a;
      }
      for (;;) {
        a->add(ParseValue(depth + 1));
        SkipSpace();
        if (p_ >= s_.size()) Fail("unterminated array");
        if (s_[p_] == u',') {
          ++p_;
          SkipSpace();
          // One comma may stand before the ')'. A second one, as in `(a,,b)`, goes on to
          // ParseValue and fails there as an unexpected character.
          if (p_ < s_.size() && s_[p_] == u')') {  // trailing comma
            ++p_;
            return a;
          }
          continue;
        }
        if (s_[p_] == u')') {
          ++p_;
          return a;
        }
        Fail("expected ',' or ')' in array");
      }
    }
    if (c == u'<') return ParseData();
    return ParseString();
  }

  // A `close` of NUL means entries without braces, which end where the text ends; with '}' the end
  // of the text is an error. The ';' is required after the last entry too, so `{a = 1}` fails.
  Id ParseEntries(char16_t close, int depth) {
    auto d = Dictionary::make();
    for (;;) {
      SkipSpace();
      if (p_ >= s_.size()) {
        if (close == u'\0') return d;
        Fail("unterminated dictionary");
      }
      // The first test keeps a NUL character in the text from passing for the closing mark of the
      // brace-less form.
      if (close != u'\0' && s_[p_] == close) {
        ++p_;
        return d;
      }
      if (s_[p_] == u'{' || s_[p_] == u'(' || s_[p_] == u'<') Fail("a dictionary key must be a string");
      Id key = ParseString();
      SkipSpace();
      if (p_ < s_.size() && s_[p_] == u';' && close == u'\0') {  // `"key";` in a .strings file
        ++p_;
        d->setObject(key, key);
        continue;
      }
      if (p_ >= s_.size() || s_[p_] != u'=') Fail("expected '=' after a key");
      ++p_;
      Id value = ParseValue(depth);
      SkipSpace();
      if (p_ >= s_.size() || s_[p_] != u';') Fail("expected ';' after a value");
      ++p_;
      // A repeated key replaces the earlier value: `{a = 1; a = 2;}` holds 2.
      d->setObject(std::move(value), key);
    }
  }

  Id ParseData() {
    ++p_;
    std::vector<uint8_t> bytes;
    // The high half of a byte waiting for its low half, or -1 when none waits. For `4a` the 4
    // waits, then 4 << 4 | 10 gives 0x4a. Space may fall between the two digits.
    int nibble = -1;
    for (;;) {
      SkipSpace();
      if (p_ >= s_.size()) Fail("unterminated data");
      char16_t c = s_[p_++];
      if (c == u'>') break;
      int v = c >= u'0' && c <= u'9' ? c - u'0' : c >= u'a' && c <= u'f' ? c - u'a' + 10
                                                 : c >= u'A' && c <= u'F' ? c - u'A' + 10 : -1;
      if (v < 0) Fail("bad character in data");
      if (nibble < 0) {
        nibble = v;
      } else {
        bytes.push_back(static_cast<uint8_t>(nibble << 4 | v));
        nibble = -1;
      }
    }
    if (nibble >= 0) Fail("odd number of digits in data");
    return Data::make(std::move(bytes));
  }

  int Hex(char16_t c) {
    return c >= u'0' && c <= u'9' ? c - u'0' : c >= u'a' && c <= u'f' ? c - u'a' + 10
                                          : c >= u'A' && c <= u'F' ? c - u'A' + 10 : -1;
  }

  // A quoted text may be empty, a bare one may not.
  Id ParseString() {
    if (p_ >= s_.size()) Fail("unexpected end of text");
    std::u16string out;
    if (s_[p_] == u'"') {
      ++p_;
      for (;;) {
        if (p_ >= s_.size()) Fail("unterminated string");
        char16_t c = s_[p_++];
        if (c == u'"') break;
        if (c == u'\n') ++line_;
        if (c != u'\\') {
          out += c;
          continue;
        }
        if (p_ >= s_.size()) Fail("unterminated string");
        char16_t e = s_[p_++];
        switch (e) {
          case u'n': out += u'\n'; break;
          case u't': out += u'\t'; break;
          case u'r': out += u'\r'; break;
          case u'a': out += u'\a'; break;
          case u'b': out += u'\b'; break;
          case u'f': out += u'\f'; break;
          case u'v': out += u'\v'; break;
          case u'U': {
            // Exactly four digits make one UTF-16 code unit, so a character past U+FFFF takes two
            // escapes, and a lone surrogate is accepted as it stands.
            int v = 0;
            for (int i = 0; i < 4; ++i) {
              int h = p_ < s_.size() ? Hex(s_[p_]) : -1;
              if (h < 0) Fail("bad \\U escape");
              v = v * 16 + h;
              ++p_;
            }
            out += static_cast<char16_t>(v);
            break;
          }
          default:
            if (e >= u'0' && e <= u'7') {
              int v = e - u'0';
              // Up to three octal digits in all: `\101` is 1 * 64 + 0 * 8 + 1 = 65, 'A', and a
              // fourth digit is ordinary text. The largest, `\777`, is 511 and fits a code unit.
              for (int i = 0; i < 2 && p_ < s_.size() && s_[p_] >= u'0' && s_[p_] <= u'7'; ++i) v = v * 8 + (s_[p_++] - u'0');
              out += static_cast<char16_t>(v);
            } else {
              if (e == u'\n') ++line_;
              // Any other character stands for itself, which is what brings back the writer's `\"`
              // and `\\`.
              out += e;
            }
        }
      }
      return String::make(std::move(out));
    }
    while (p_ < s_.size() && IsReaderBare(s_[p_])) out += s_[p_++];
    // Nothing was taken, so p_ is still the position checked on entry and can be indexed.
    if (out.empty()) Fail(std::string("unexpected character '") + Utf16ToUtf8(std::u16string(1, s_[p_])) + "'");
    return String::make(std::move(out));
  }

  std::u16string s_;
  size_t p_ = 0;
  // Serves error messages; code that moves p_ past a newline has to count it here.
  int line_ = 1;
};

}  // namespace

namespace {

bool IsPlainAscii(char16_t c) { return c >= 0x20 && c < 0x7F && c != u'"' && c != u'\\'; }

void AppendEscape(std::string& out, char16_t c) {
  // Room for the backslash, the U, four digits and the ending NUL: a 16-bit unit needs no more
  // than four. The padding matters, as the reader wants exactly four.
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\U%04x", static_cast<unsigned>(c));
  out += buf;
}

// Text past ASCII as UTF-8, but a lone surrogate (UTF-8 has none) as an escape
// the reader turns back into the same code unit: the text comes back exactly.
void AppendBeyondAscii(std::string& out, std::u16string_view run) {
  auto isHigh = [](char16_t c) { return c >= 0xD800 && c <= 0xDBFF; };
  auto isLow = [](char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; };
  // Start of the text not yet converted. In é, U+D800, é the surrogate at 1 flushes [0, 1), is
  // escaped and moves this to 2; the last é is converted after the loop.
  size_t from = 0;
  for (size_t k = 0; k < run.size(); ++k) {
    if (isHigh(run[k]) && k + 1 < run.size() && isLow(run[k + 1])) {
      // A proper pair stays in the pending text, to be converted whole.
      ++k;
      continue;
    }
    if (!isHigh(run[k]) && !isLow(run[k])) continue;
    out += Utf16ToUtf8(run.substr(from, k - from));
    AppendEscape(out, run[k]);
    from = k + 1;
  }
  out += Utf16ToUtf8(run.substr(from));
}

// Appends ASCII code units [from, to) of `text` as bytes.
void AppendAscii(std::string& out, std::u16string_view text, size_t from, size_t to) {
  // Grows the string once, then fills it in. The units must be below 0x80, or the cast to char
  // would cut them.
  size_t at = out.size();
  out.resize(at + (to - from));
  for (size_t k = from; k < to; ++k) out[at + (k - from)] = static_cast<char>(text[k]);
}

}  // namespace

void AppendQuotedIfNeeded(std::string& out, std::u16string_view text) {
  // An empty text is written as `""`, since the reader has no bare form for it.
  bool bare = !text.empty();
  for (char16_t c : text)
    if (!IsBareChar(c)) {
      bare = false;
      break;
    }
  if (bare) {
    AppendAscii(out, text, 0, text.size());
    return;
  }
  // Runs of plain ASCII are copied, runs of other text converted a run at a
  // time, and the rest escaped.
  out += '"';
  size_t i = 0, n = text.size();
  while (i < n) {
    char16_t c = text[i];
    size_t j = i + 1;
    if (c >= 0x80) {
      while (j < n && text[j] >= 0x80) ++j;
      // The run is as long as it can be, so a surrogate pair is not split between two calls.
      AppendBeyondAscii(out, text.substr(i, j - i));
    } else if (IsPlainAscii(c)) {
      while (j < n && IsPlainAscii(text[j])) ++j;
      AppendAscii(out, text, i, j);
    } else {
      switch (c) {
        case u'"': out += "\\\""; break;
        case u'\\': out += "\\\\"; break;
        case u'\n': out += "\\n"; break;
        case u'\t': out += "\\t"; break;
        case u'\r': out += "\\r"; break;
        default: AppendEscape(out, c);
      }
    }
    i = j;
  }
  out += '"';
}

// Lenient about keys, as this text serves descriptions as well: a container as a key is written
// out here, though the reader would refuse it. Nesting past the limit still throws.
std::string PropertyListText(const Object& root) {
  std::string out;
  Write(out, root, 0, 0, false);
  return out;
}

Id ParsePropertyList(std::string_view utf8) {
  // ASCII text (the usual case) is widened directly.
  bool ascii = std::all_of(utf8.begin(), utf8.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) return Parser(Utf8ToUtf16(utf8)).ParseTop();
  return Parser(std::u16string(utf8.begin(), utf8.end())).ParseTop();
}

// Null means that nothing is at the name; an empty file gives an empty dictionary. Other failures,
// parse errors included, throw.
Id ReadPropertyListFile(const std::string& path) {
  // A FIFO or a device in the file's place would hold the reader for good, and
  // a link could lead anywhere: only a regular file is read, within the cap.
  std::optional<std::string> text = zek::ReadWholeMediumFile(path, zek::FileCap(kMaxPropertyListFileBytes));
  if (!text) {
    // Kept before lstat, which may overwrite it; the messages report the failed read.
    const int error = errno;
    // Whether the file is refused is decided from what is at the name (a link,
    // not a regular file, past the cap), never from the failed call's errno: a
    // failing open or read can answer ENOENT, EINVAL or EISDIR for a sound file.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      // lstat looks at the link itself, so a link to nothing is refused below rather than reported
      // as an absent file.
      if (errno == ENOENT) return nullptr;
      throw Exception(kFileReadFailedException, "Cannot read " + path + ": " + std::strerror(error));
    }
    const bool refused = !S_ISREG(st.st_mode) || uint64_t(st.st_size) > zek::FileCap(kMaxPropertyListFileBytes);
    throw Exception(refused ? "NSFileHandleOperationException" : kFileReadFailedException,
                    "Cannot read " + path + ": " + std::strerror(error));
  }
  return ParsePropertyList(*text);
}

// Reports failure by an error number where the reader throws. The whole text is built and
// measured, final newline included, before the file is touched, so a refused list leaves what is
// at the path as it was.
int WritePropertyListFile(const std::string& path, const Object& root) {
  std::string text;
  try {
    Write(text, root, 0, 0, true);
  } catch (const Exception&) {
    return EINVAL;  // a file its reader would refuse is not written
  }
  text += '\n';
  if (text.size() > zek::FileCap(kMaxPropertyListFileBytes)) return EFBIG;  // the reader would refuse it
  return AtomicWriteFile(path, text);
}

}  // namespace zek::pdo
