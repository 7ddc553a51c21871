/*
 * Turns a registration script into registry keys and values, or takes them out again. Run splits
 * the text into tokens, the parser builds a tree of roots, keys and values with the %name%
 * replacements filled in, and RegisterKeys or UnregisterKeys then walks that tree against the
 * registry. The whole tree is built before the registry is touched, so a malformed script changes
 * nothing. Replacements must be added before running a script that uses them, since an unknown
 * name fails the parse.
 */
#include <com/registrar.h>

#include <optional>
#include <vector>

namespace zek {
namespace {

// Remembers whether the text was quoted, because a quoted brace or keyword is plain text to the
// parser. Bare tokens end only at white space, so a brace must stand apart from its neighbours.
struct Token {
  std::u16string text;
  bool quoted = false;
};

bool IsSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\f' || c == u'\v'; }

bool SameWord(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ToUpperUnit(a[i]) != ToUpperUnit(b[i])) return false;
  return true;
}

// Splits the script at white space; a quoted text ('' for a quote) is one token.
bool Tokenize(std::u16string_view s, std::vector<Token>& out) {
  size_t i = 0;
  while (true) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    if (i >= s.size()) return true;
    Token t;
    if (s[i] == u'\'') {
      t.quoted = true;
      ++i;
      while (true) {
        // The script ended inside a quoted text, which makes all of it malformed.
        if (i >= s.size()) return false;
        if (s[i] == u'\'') {
          // A doubled quote stands for one and the text goes on: 'it''s' yields it's. A single
          // quote closes the token, so '' alone is an empty text.
          if (i + 1 < s.size() && s[i + 1] == u'\'') {
            t.text += u'\'';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        t.text += s[i++];
      }
    } else {
      while (i < s.size() && !IsSpace(s[i])) t.text += s[i++];
    }
    out.push_back(std::move(t));
  }
}

// The data holds the exact bytes handed to RegSetValueExW, including string terminators.
struct ValueDef {
  std::u16string name;  // empty: the default value
  DWORD type = REG_SZ;
  std::vector<BYTE> data;
};

// NoRemove keeps the key when unregistering. ForceRemove deletes the key's whole tree before
// registering and again when unregistering. Delete removes the tree when registering and does
// nothing when unregistering.
enum class Flag { None, NoRemove, ForceRemove, Delete };

struct KeyDef {
  Flag flag = Flag::None;
  std::u16string name;
  std::vector<ValueDef> values;  // the default value first when given
  std::vector<KeyDef> keys;
};

// The classes mark makes Run swap the root for Software\Classes in the user or machine hive.
struct RootDef {
  HKEY root = nullptr;
  bool classes = false;
  std::vector<KeyDef> keys;
};

// A recursive descent over the tokens, with pos_ at the next unread one. A method that fails does
// not rewind, because one failure abandons the whole parse.
class Parser {
 public:
  Parser(std::vector<Token> tokens, const std::map<std::u16string, std::u16string>& repl)
      : t_(std::move(tokens)), repl_(repl) {}

  bool Script(std::vector<RootDef>& out) {
    while (pos_ < t_.size()) {
      RootDef r;
      if (!RootName(r) || !Expect(u"{")) return false;
      if (!Keys(r.keys)) return false;
      out.push_back(std::move(r));
    }
    return true;
  }

 private:
  bool AtWord(std::u16string_view w) const {
    return pos_ < t_.size() && !t_[pos_].quoted && SameWord(t_[pos_].text, w);
  }
  // Moves on only when the word matches, so callers can try several words in turn.
  bool Expect(std::u16string_view w) {
    if (!AtWord(w)) return false;
    ++pos_;
    return true;
  }

  bool RootName(RootDef& r) {
    struct {
      const char16_t* shortName;
      const char16_t* longName;
      HKEY key;
      bool classes;
    } static const roots[] = {
        {u"HKCR", u"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT, true},
        {u"HKCU", u"HKEY_CURRENT_USER", HKEY_CURRENT_USER, false},
        {u"HKLM", u"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE, false},
    };
    for (const auto& candidate : roots) {
      if (AtWord(candidate.shortName) || AtWord(candidate.longName)) {
        ++pos_;
        r.root = candidate.key;
        r.classes = candidate.classes;
        return true;
      }
    }
    return false;
  }

  // The token's text with its replacements made.
  bool Text(std::u16string& out) {
    if (pos_ >= t_.size()) return false;
    const std::u16string& s = t_[pos_++].text;
    out.clear();
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] != u'%') {
        out += s[i];
        continue;
      }
      // Percent signs must pair up, and an empty pair gives a single percent sign: with NAME set
      // to x, a%%b%NAME% becomes a%bx. Inserted text is not scanned again.
      size_t end = s.find(u'%', i + 1);
      if (end == std::u16string::npos) return false;
      if (end == i + 1) {
        out += u'%';
      } else {
        // AddReplacement stores its names in upper case, so this lookup must convert too.
        auto it = repl_.find(ToUpper(s.substr(i + 1, end - i - 1)));
        if (it == repl_.end()) return false;
        out += it->second;
      }
      i = end;
    }
    return true;
  }

  bool Value(ValueDef& v) {
    if (pos_ >= t_.size() || t_[pos_].quoted || t_[pos_].text.size() != 1) return false;
    char16_t type = ToUpperUnit(t_[pos_++].text[0]);
    std::u16string text;
    if (!Text(text)) return false;
    // Appends UTF-16 units low byte first, then a two-byte terminator: A becomes 41 00 00 00.
    auto pushUnits = [&](std::u16string_view u) {
      for (char16_t c : u) {
        v.data.push_back(static_cast<BYTE>(c & 0xFF));
        v.data.push_back(static_cast<BYTE>(c >> 8));
      }
      v.data.push_back(0);
      v.data.push_back(0);
    };
    switch (type) {
      case u'S':
      case u'E':
        v.type = type == u'S' ? REG_SZ : REG_EXPAND_SZ;
        pushUnits(text);
        return true;
      case u'M': {
        v.type = REG_MULTI_SZ;
        std::u16string_view rest(text);
        // The separator is a backslash followed by the digit 0, as written in the script. For a\0b
        // the loop stores a and b, each terminated, and the empty string after the loop ends the
        // list.
        while (!rest.empty()) {
          size_t sep = rest.find(u"\\0");
          pushUnits(rest.substr(0, sep));
          rest = sep == std::u16string_view::npos ? std::u16string_view() : rest.substr(sep + 2);
        }
        pushUnits(u"");
        return true;
      }
      case u'D': {
        v.type = REG_DWORD;
        uint64_t n = 0;
        size_t i = 0;
        int base = 10;
        // The prefix counts only when something follows it: 0x1F is 31, while a bare 0x is read as
        // decimal and fails at the x.
        if (text.size() > 2 && text[0] == u'0' && (text[1] == u'x' || text[1] == u'X')) {
          base = 16;
          i = 2;
        }
        if (i >= text.size()) return false;
        for (; i < text.size(); ++i) {
          char16_t c = ToUpperUnit(text[i]);
          int d = c >= u'0' && c <= u'9' ? c - u'0' : (base == 16 && c >= u'A' && c <= u'F' ? c - u'A' + 10 : -1);
          if (d < 0) return false;
          n = n * base + d;
          // Checked after each digit, so the 64-bit total cannot overflow however many digits
          // follow.
          if (n > 0xFFFFFFFFu) return false;
        }
        // Stored low byte first: 0x12345678 becomes 78 56 34 12.
        for (int k = 0; k < 4; ++k) v.data.push_back(static_cast<BYTE>(n >> (8 * k)));
        return true;
      }
      case u'B': {
        v.type = REG_BINARY;
        // Two hex digits make one byte, so 0AFF gives 0A FF. An empty text gives a value with no
        // data.
        if (text.size() % 2) return false;
        for (size_t i = 0; i < text.size(); i += 2) {
          int b = 0;
          for (size_t k = i; k < i + 2; ++k) {
            char16_t c = ToUpperUnit(text[k]);
            int d = c >= u'0' && c <= u'9' ? c - u'0' : (c >= u'A' && c <= u'F' ? c - u'A' + 10 : -1);
            if (d < 0) return false;
            b = b * 16 + d;
          }
          v.data.push_back(static_cast<BYTE>(b));
        }
        return true;
      }
      default:
        return false;
    }
  }

  // Key definitions up to and including the closing brace.
  bool Keys(std::vector<KeyDef>& keys) {
    while (true) {
      if (pos_ >= t_.size()) return false;
      if (Expect(u"}")) return true;
      KeyDef k;
      if (!Key(k)) return false;
      keys.push_back(std::move(k));
    }
  }

  // Reads an optional flag word, the name, an optional default value and an optional block,
  // calling itself for nested keys. A key whose name is one of the flag words must be quoted.
  bool Key(KeyDef& k) {
    if (Expect(u"NoRemove")) {
      k.flag = Flag::NoRemove;
    } else if (Expect(u"ForceRemove")) {
      k.flag = Flag::ForceRemove;
    } else if (Expect(u"Delete")) {
      k.flag = Flag::Delete;
    }
    if (pos_ >= t_.size() || (!t_[pos_].quoted && (AtWord(u"{") || AtWord(u"}") || AtWord(u"=")))) return false;
    // Tested after replacement, so inserted text cannot leave the name empty or bring in a
    // backslash; each key is a single level.
    if (!Text(k.name) || k.name.empty() || k.name.find(u'\\') != std::u16string::npos) return false;
    if (Expect(u"=")) {
      ValueDef v;
      if (!Value(v)) return false;
      k.values.push_back(std::move(v));
    }
    if (!Expect(u"{")) return true;
    while (true) {
      if (pos_ >= t_.size()) return false;
      if (Expect(u"}")) return true;
      // A bare val starts a named value, so a subkey of that name has to be quoted.
      if (Expect(u"val")) {
        ValueDef v;
        if (!Text(v.name) || !Expect(u"=") || !Value(v)) return false;
        k.values.push_back(std::move(v));
        continue;
      }
      KeyDef sub;
      if (!Key(sub)) return false;
      k.keys.push_back(std::move(sub));
    }
  }

  std::vector<Token> t_;
  const std::map<std::u16string, std::u16string>& repl_;
  size_t pos_ = 0;
};

HRESULT FromStatus(LSTATUS st) { return st == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(st)); }

// Goes depth first and stops at the first failure. Keys already written stay behind for Run to
// undo.
LSTATUS RegisterKeys(HKEY parent, const std::vector<KeyDef>& keys) {
  for (const auto& k : keys) {
    if (k.flag == Flag::Delete || k.flag == Flag::ForceRemove) {
      // Clearing the tree first keeps old content from surviving a ForceRemove registration. A
      // missing tree is fine.
      LSTATUS st = RegDeleteTreeW(parent, k.name.c_str());
      if (st != ERROR_SUCCESS && st != ERROR_FILE_NOT_FOUND) return st;
      if (k.flag == Flag::Delete) continue;
    }
    HKEY key = nullptr;
    LSTATUS st = RegCreateKeyExW(parent, k.name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (st != ERROR_SUCCESS) return st;
    for (const auto& v : k.values) {
      st = RegSetValueExW(key, v.name.c_str(), 0, v.type, v.data.data(), static_cast<DWORD>(v.data.size()));
      // Leaves the loop rather than the function so that the key handle is still closed below.
      if (st != ERROR_SUCCESS) break;
    }
    if (st == ERROR_SUCCESS) st = RegisterKeys(key, k.keys);
    RegCloseKey(key);
    if (st != ERROR_SUCCESS) return st;
  }
  return ERROR_SUCCESS;
}

// Removes what the script wrote; what is missing already is no error.
LSTATUS UnregisterKeys(HKEY parent, const std::vector<KeyDef>& keys) {
  LSTATUS result = ERROR_SUCCESS;
  // Keeps the first real error while the walk goes on, so one stubborn key does not stop the rest
  // from being removed.
  auto note = [&](LSTATUS st) {
    if (st != ERROR_SUCCESS && st != ERROR_FILE_NOT_FOUND && result == ERROR_SUCCESS) result = st;
  };
  for (const auto& k : keys) {
    if (k.flag == Flag::Delete) continue;
    if (k.flag == Flag::ForceRemove) {
      note(RegDeleteTreeW(parent, k.name.c_str()));
      continue;
    }
    HKEY key = nullptr;
    LSTATUS st = RegOpenKeyExW(parent, k.name.c_str(), 0, KEY_ALL_ACCESS, &key);
    if (st != ERROR_SUCCESS) {
      note(st);
      continue;
    }
    // Children go first, so the subkey count taken below covers only those that remain after the
    // script's own removals.
    note(UnregisterKeys(key, k.keys));
    // The key stays, and so does its default value; only the named values are removed.
    if (k.flag == Flag::NoRemove) {
      for (const auto& v : k.values)
        if (!v.name.empty()) note(RegDeleteValueW(key, v.name.c_str()));
    } else {
      DWORD subkeys = 0;
      note(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr));
      if (subkeys == 0) {
        note(RegDeleteTreeW(parent, k.name.c_str()));
      } else {
        // Others' subkeys keep the key; the values this script set still go.
        for (const auto& v : k.values) note(RegDeleteValueW(key, v.name.c_str()));
      }
    }
    RegCloseKey(key);
  }
  return result;
}

}  // namespace

HRESULT Registrar::AddReplacement(LPCOLESTR key, LPCOLESTR item) {
  if (!key || !item) return E_INVALIDARG;
  // A later item under the same name, in any case, overwrites the earlier one.
  replacements_[ToUpper(key)] = item;
  return S_OK;
}

HRESULT Registrar::ClearReplacements() {
  replacements_.clear();
  return S_OK;
}

HRESULT Registrar::ResourceRegister(std::string_view script) { return Run(Utf8ToUtf16(script), true); }
HRESULT Registrar::ResourceUnregister(std::string_view script) { return Run(Utf8ToUtf16(script), false); }
HRESULT Registrar::StringRegister(LPCOLESTR script) {
  return script ? Run(script, true) : E_INVALIDARG;
}
HRESULT Registrar::StringUnregister(LPCOLESTR script) {
  return script ? Run(script, false) : E_INVALIDARG;
}

HRESULT Registrar::Run(std::u16string_view script, bool doRegister) {
  std::vector<Token> tokens;
  std::vector<RootDef> roots;
  if (!Tokenize(script, tokens) || !Parser(std::move(tokens), replacements_).Script(roots)) return DISP_E_EXCEPTION;
  RegistryBatch batch;  // one locked write of the store for the whole script
  LSTATUS result = ERROR_SUCCESS;
  for (const auto& r : roots) {
    HKEY root = r.root;
    HKEY classes = nullptr;
    if (r.classes) {
      // Explicit hives: a per-machine registration never lands in the user's
      // classes because a key of the same name happens to be there.
      LSTATUS st = RegCreateKeyExW(perUser_ ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE, u"Software\\Classes", 0,
                                   nullptr, 0, KEY_ALL_ACCESS, nullptr, &classes, nullptr);
      if (st != ERROR_SUCCESS) {
        result = st;
        break;
      }
      root = classes;
    }
    LSTATUS st = doRegister ? RegisterKeys(root, r.keys) : UnregisterKeys(root, r.keys);
    if (classes) RegCloseKey(classes);
    if (st != ERROR_SUCCESS) {
      result = st;
      // Registering stops at the first failing root, while unregistering tries the remaining roots
      // as well.
      if (doRegister) break;
    }
  }
  // The nested call passes false, so it cannot start another undo. Its result is dropped so that
  // the caller sees the error that caused it.
  if (result != ERROR_SUCCESS && doRegister) Run(script, false);  // undo what was written
  LSTATUS committed = batch.Commit();
  // An error from the walk takes precedence over one from the commit.
  return FromStatus(result != ERROR_SUCCESS ? result : committed);
}

}  // namespace zek
