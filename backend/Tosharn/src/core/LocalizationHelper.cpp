#include <Tosharn/LocalizationHelper.h>

#include <Tosharn/Report.h>
#include <win32/mediafile.h>
#include <win32/path.h>
#include <win32/text.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <string_view>

namespace {

template <class... Args>
void Trace(const char16_t* format, Args... args) {
  tosharn::TraceLine(eCatService, format, args...);
}

// A text file of the medium as whole lines (the platform's medium text reader:
// line ends, byte-order mark, cap), with the one decoding the whole file takes
// (UTF-8 when all of it is, else Windows-1252).
struct TextFile {
  zek::MediumTextLines text;
  bool utf8 = false;

  std::u16string Decode(std::string_view bytes) const {
    // Plain ASCII reads the same either way (most of a locale file).
    if (std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
      return std::u16string(bytes.begin(), bytes.end());
    return utf8 ? zek::Utf8ToUtf16(bytes) : zek::DecodeWindows1252(bytes);
  }
};

// The path as the data folder setting gives it (prefix and name, no separator added) and the file it
// names on the medium, matched whatever its case.
struct MediumPath {
  std::u16string shown;
  std::optional<std::string> found;
  bool lookUpFailed = false;  // the folder could not be read whole: the file may be there
};

// The value of ZEK_HOOK_DATA_PATH, read as its length first and then exactly
// that much, so a value of any length is whole; empty when unset.
std::u16string DataPathPrefix() {
  std::u16string value;
  const DWORD needed = GetEnvironmentVariableW(u"ZEK_HOOK_DATA_PATH", nullptr, 0);
  if (needed > 0) {
    value.resize(needed);
    const DWORD got = GetEnvironmentVariableW(u"ZEK_HOOK_DATA_PATH", value.data(), needed);
    value.resize(got > 0 && got < needed ? got : 0);
  }
  return value;
}

MediumPath LocateOnMedium(const std::u16string& prefix, const char16_t* fileName) {
  MediumPath path;
  path.shown = prefix + fileName;
  if (const std::optional<std::string> native = zek::ToNativePath(path.shown)) {
    int error = 0;
    path.found = zek::ResolveExistingNoCase(*native, &error);
    path.lookUpFailed = !path.found && error != 0 && error != ENOENT && error != ENOTDIR && error != EINVAL;
  }
  return path;
}

// Far beyond any settings file. A longer file is read up to the last line that
// ends within the cap; the line the cap cuts is dropped, never read as a value.
constexpr size_t kMaxFileBytes = 1 << 20;

// What the language records of one locale.txt may keep: a multiple of the
// file's bytes (a record's text is at most twice its bytes once wide, and a
// record costs its fixed part once per code), past a floor that any real list
// fits in, and never more than the cap whatever the file's size. A list that
// needs more is not kept: English is used instead, with a trace.
constexpr size_t kLanguageBytesPerFileByte = 16;
constexpr size_t kLanguageFloorBytes = 64 << 10;
constexpr size_t kLanguageCapBytes = 2 << 20;

size_t LanguageBudget(size_t fileBytes) {
  return std::min(kLanguageCapBytes, kLanguageFloorBytes + kLanguageBytesPerFileByte * fileBytes);
}

bool ReadTextFile(const std::string& native, TextFile* file) {
  // Only a regular file is read: a medium may carry a FIFO or a device by that name.
  if (!zek::ReadMediumTextLines(native, kMaxFileBytes, &file->text)) return false;
  file->utf8 = zek::IsValidUtf8(file->text.bytes);
  return true;
}

// Whether a file that could not be read is explained away: gone since, or not
// a regular file (a FIFO or a folder by that name is never read). A look at it
// that fails too (EIO) explains nothing.
bool NotAFileThere(const std::string& native) {
  struct stat st {};
  if (::lstat(native.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
  return !S_ISREG(st.st_mode);
}

// Whether a file that was not read is no verdict on the disc: its look-up or
// its read failed while it may be there.
bool ReadFailed(const MediumPath& path) {
  return path.found ? !NotAFileThere(*path.found) : path.lookUpFailed;
}

// Blank, tab, vertical tab, form feed, line feed, carriage return.
bool IsSeparator(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The blank-separated words of a line, in order, into `words`.
void Words(std::string_view line, std::vector<std::string_view>* words) {
  words->clear();
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsSeparator(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !IsSeparator(line[i])) ++i;
    if (i > start) words->push_back(line.substr(start, i - start));
  }
}

// The C library's decimal conversion: optional sign, leading digits, 0 without
// any; values past 32 bits saturate as the 32-bit conversion does.
LONG ToNumber(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > static_cast<long long>(INT_MAX) + 1) break;
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<LONG>(value);
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

void FreeLangs(tagSLangType* langs, size_t count) {
  if (!langs) return;
  for (size_t i = 0; i < count; ++i) {
    SysFreeString(langs[i].bsCfgExt);
    SysFreeString(langs[i].bsLangDesc);
    SysFreeString(langs[i].bsLangLocale);
  }
  CoTaskMemFree(langs);
}

BSTR NewBstr(const std::u16string& text) {
  BSTR b = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  if (!b) throw std::bad_alloc();
  return b;
}

}  // namespace

const CVandorLocalizationHelper::Language CVandorLocalizationHelper::kEnglish{1033, u"ENU", u"English", u"en-ca", 1};

CVandorLocalizationHelper::CVandorLocalizationHelper() = default;
CVandorLocalizationHelper::~CVandorLocalizationHelper() = default;

CVandorLocalizationHelper& LocalizationHelper() {
  static CVandorLocalizationHelper helper;
  return helper;
}

namespace {
// A failed parse quicker than this is made again at the next question, unless
// the quick ones together take long (see m_failureDebt).
constexpr std::chrono::milliseconds kSlowFailure{250};
constexpr std::chrono::seconds kLongestBackOff{30};
// What quick failed parses may owe at most: once they stop, what they owe
// falls under the mark within a second.
constexpr std::chrono::milliseconds kMostOwed{2 * kSlowFailure};
}  // namespace

void CVandorLocalizationHelper::EnsureParsed() {
  if (m_settled) return;
  const auto began = std::chrono::steady_clock::now();
  if (began < m_retryAfter) return;  // the last parse's fall-back answers meanwhile
  // What an earlier parse that met a failed read left: the defaults again.
  m_codes.clear();
  m_languages.clear();
  m_nCurrent = 0;
  m_nDateNumber = 1;
  m_nTimeNumber = 0;
  m_separator = u"-";  // within the string itself: no memory asked
  m_settled = Parse();
  const auto now = std::chrono::steady_clock::now();
  const std::chrono::steady_clock::duration took = now - began;
  if (m_settled) {
    m_retryWait = {};
    m_retryAfter = {};
    return;
  }
  // A quick failure's time is owed, and what is owed falls by a third of the
  // time since it was last worked out: parses that each fail a little quicker
  // than the mark, asked back to back, back off once they take more than a
  // third of the time.
  if (took < kSlowFailure) {
    const std::chrono::steady_clock::duration paid = (now - m_debtAt) / 3;
    m_failureDebt = std::min<std::chrono::steady_clock::duration>(
        kMostOwed,
        (m_failureDebt > paid ? m_failureDebt - paid : std::chrono::steady_clock::duration::zero()) + took);
    m_debtAt = now;
    if (m_failureDebt < kSlowFailure) {
      m_retryWait = {};
      m_retryAfter = {};
      return;
    }
  }
  // The cap bounds the doubling only: a parse that took longer than half the
  // cap still waits twice its time, or it would hold the questions most of
  // the time.
  m_retryWait = std::max<std::chrono::steady_clock::duration>(
      2 * took, std::min<std::chrono::steady_clock::duration>(kLongestBackOff, 2 * m_retryWait));
  m_retryAfter = now + m_retryWait;
}

bool CVandorLocalizationHelper::Parse() {
  m_readFailed = false;
  // The data folder is read once for both files; without memory for it each
  // file falls back to its defaults.
  std::optional<std::u16string> prefix;
  try {
    prefix = DataPathPrefix();
  } catch (const std::bad_alloc&) {
    m_readFailed = true;
  }
  try {
    ReadAndParseLocale(prefix);
    if (!ReadAndParseInterface(prefix) && Current().cfgExt == u"FRC") m_nDateNumber = 13;
    Trace(u"User language: %s. Date: %d. Separator: %s. Time: %d", Current().cfgExt.c_str(),
          m_nDateNumber, m_separator.c_str(), m_nTimeNumber);
  } catch (...) {
    // Only memory can fail here. English is kept when there is memory for its
    // record; when there is not, the list stays empty and the getters answer
    // from the built-in English record. Either way the next question reads again.
    m_readFailed = true;
    if (m_languages.empty()) {
      m_nCurrent = 0;
      try {
        SetEnglishOnly();
      } catch (...) {
        m_languages.clear();
      }
    }
  }
  return !m_readFailed;
}

bool CVandorLocalizationHelper::ReadAndParseInterface(const std::optional<std::u16string>& prefix) {
  Trace(u"JQSAL: CVandorLocalizationHelper::ReadAndParseInterface() called. It will read <interface.txt> file.");
  if (!prefix) {
    Trace(u"Failed to allocate memory for ZEK_HOOK_DATA_PATH env.var. We'll use default formats.");
    return false;
  }
  const MediumPath path = LocateOnMedium(*prefix, u"interface.txt");
  TextFile file;
  if (!path.found || !ReadTextFile(*path.found, &file)) {
    if (ReadFailed(path)) m_readFailed = true;  // there, or maybe there, but not read
    Trace(u"The file %s failed to open. => We'll use default formats for time and date", path.shown.c_str());
    return false;
  }
  Trace(u"Successfully opened file %s ", path.shown.c_str());
  try {
    std::vector<std::string_view> words;
    for (std::string_view line : file.text.lines) {
      Words(line, &words);
      if (words.size() < 2) continue;
      if (words[0] == "DATE_NUMBER")
        m_nDateNumber = ToNumber(words[1]);
      else if (words[0] == "TIME_NUMBER")
        m_nTimeNumber = ToNumber(words[1]);
      else if (words[0] == "SEPARATOR")
        m_separator = file.Decode(words[1]);
    }
  } catch (...) {
    Trace(u"ERROR: Caught an exception in the CVandorLocalizationHelper::ReadAndParseInterface()  => Use default "
          u"date and time formats.");
    return false;
  }
  return true;
}

bool CVandorLocalizationHelper::ReadAndParseLocale(const std::optional<std::u16string>& prefix) {
  Trace(u"JQSAL: CVandorLocalizationHelper::ReadAndParseLocale() called. It will read <locale.txt> file.");
  if (!prefix) {
    SetEnglishOnly();
    Trace(u"Failed to allocate memory for ZEK_HOOK_DATA_PATH env.var. We'll use English.");
    return false;
  }
  const MediumPath path = LocateOnMedium(*prefix, u"locale.txt");
  TextFile file;
  if (!path.found || !ReadTextFile(*path.found, &file)) {
    if (ReadFailed(path)) m_readFailed = true;  // there, or maybe there, but not read
    Trace(u"The file %s failed to open. => Set English as the only available language.", path.shown.c_str());
    SetEnglishOnly();
    return false;
  }
  Trace(u"Successfully opened file %s ", path.shown.c_str());
  bool matched = false;
  try {
    const size_t budget = LanguageBudget(file.text.bytes.size());
    size_t kept = 0;
    bool overBudget = false;
    std::map<std::string_view, std::string_view> table;
    // A code named twice, on one LANG_SUPPORTED line or on several, is one
    // language, kept where it was first named.
    std::set<std::string_view> named;
    std::vector<std::string_view> codes;
    std::vector<std::string_view> words;
    for (std::string_view line : file.text.lines) {
      Words(line, &words);
      if (words.size() < 2) continue;
      table[words[0]] = words[1];
      if (!EqualsNoCase(words[0], "LANG_SUPPORTED")) continue;
      for (size_t i = 1; i < words.size() && !overBudget; ++i) {
        if (!named.insert(words[i]).second) continue;
        kept += sizeof(Language) + sizeof(std::string) + 3 * words[i].size();
        overBudget = kept > budget;
        codes.push_back(words[i]);
      }
    }
    std::string key;
    auto value = [&table, &key](std::string_view code, const char* suffix) -> std::string_view {
      key.assign(code).append(suffix);
      auto it = table.find(key);
      return it == table.end() ? std::string_view() : it->second;
    };
    // What the records' texts will keep is charged before any is made.
    for (size_t i = 0; i < codes.size() && !overBudget; ++i) {
      kept += 2 * (value(codes[i], ".LANG_DESCR").size() + value(codes[i], ".LANG_LOCALE").size());
      overBudget = kept > budget;
    }
    if (overBudget) {
      Trace(u"The languages of %s need more than the %u bytes kept for them. => Set English as the only available "
            u"language.",
            path.shown.c_str(), static_cast<unsigned>(budget));
      codes.clear();
    }
    m_codes.assign(codes.begin(), codes.end());
    m_languages.reserve(m_codes.size());
    const LONG current = ToNumber(value("LANG_CRT", ""));
    for (const std::string& code : m_codes) {
      Language language;
      language.dwLcid = static_cast<ULONG>(ToNumber(value(code, ".LANG_LCID")));
      language.cfgExt = file.Decode(code);
      language.desc = file.Decode(value(code, ".LANG_DESCR"));
      language.locale = file.Decode(value(code, ".LANG_LOCALE"));
      language.vykLangId = ToNumber(value(code, ".LANG_ID"));
      m_languages.push_back(std::move(language));
      if (m_languages.back().vykLangId == current) {
        // A later match moves the index again: the last matching code wins.
        m_nCurrent = static_cast<ULONG>(m_languages.size() - 1);
        Trace(u"Found user language: %s ", m_languages.back().cfgExt.c_str());
        matched = true;
      }
    }
  } catch (...) {
    Trace(u"ERROR: Caught an exception in the CVandorLocalizationHelper::ReadAndParseLocale()  => Set English as "
          u"the only available language.");
    matched = false;
  }
  if (m_languages.empty() || !matched) {
    m_nCurrent = 0;
    SetEnglishOnly();
  }
  return matched;
}

void CVandorLocalizationHelper::SetEnglishOnly() {
  m_nCurrent = 0;
  m_languages.clear();
  m_codes.assign(1, "ENU");
  m_languages.push_back(kEnglish);
}

HRESULT CVandorLocalizationHelper::GetUserPreferredLanguage(LONG /*nUserId*/, ULONG* opdwLcid) {
  return GetSystemPrimaryLanguage(opdwLcid);
}

HRESULT CVandorLocalizationHelper::GetUnilingualDefaultLanguage(ULONG* opdwLcid) {
  return GetSystemPrimaryLanguage(opdwLcid);
}

HRESULT CVandorLocalizationHelper::GetSystemPrimaryLanguage(ULONG* opdwLcid) {
  if (opdwLcid == nullptr) return E_INVALIDARG;
  std::lock_guard lock(m_mu);
  EnsureParsed();
  *opdwLcid = Current().dwLcid;
  return S_OK;
}

HRESULT CVandorLocalizationHelper::GetAllSupportedLanguages(LONG* opnCount, tagSLangType** oppLangs) {
  if (opnCount == nullptr || oppLangs == nullptr) return E_INVALIDARG;
  std::lock_guard lock(m_mu);
  EnsureParsed();
  return Unsettled(CopyOut(0, LanguageCount(), opnCount, oppLangs));
}

HRESULT CVandorLocalizationHelper::GetAllAvailableLanguages(LONG* opnCount, tagSLangType** oppLangs) {
  if (opnCount == nullptr || oppLangs == nullptr) return E_INVALIDARG;
  std::lock_guard lock(m_mu);
  EnsureParsed();
  return Unsettled(CopyOut(m_nCurrent, 1, opnCount, oppLangs));
}

HRESULT CVandorLocalizationHelper::GetUseExamDateForLang(LONG /*nLanguageId*/, LONG* opnDateNumber,
                                                         BSTR* opbstrSeparator) {
  if (opnDateNumber == nullptr || opbstrSeparator == nullptr) return E_INVALIDARG;
  std::lock_guard lock(m_mu);
  EnsureParsed();
  BSTR separator = SysAllocStringLen(m_separator.data(), static_cast<UINT>(m_separator.size()));
  if (!separator) return E_OUTOFMEMORY;
  *opnDateNumber = m_nDateNumber;
  *opbstrSeparator = separator;
  return Unsettled(S_OK);
}

HRESULT CVandorLocalizationHelper::GetUseExamTimeForLang(LONG /*nLanguageId*/, LONG* opnTimeNumber) {
  if (opnTimeNumber == nullptr) return E_INVALIDARG;
  std::lock_guard lock(m_mu);
  EnsureParsed();
  *opnTimeNumber = m_nTimeNumber;
  return Unsettled(S_OK);
}

HRESULT CVandorLocalizationHelper::CopyOut(size_t first, size_t count, LONG* opnCount,
                                           tagSLangType** oppLangs) const {
  *opnCount = 0;
  *oppLangs = nullptr;
  if (count == 0) return S_FALSE;
  auto* langs = static_cast<tagSLangType*>(CoTaskMemAlloc(count * sizeof(tagSLangType)));
  if (!langs) return E_OUTOFMEMORY;
  std::memset(langs, 0, count * sizeof(tagSLangType));
  try {
    for (size_t i = 0; i < count; ++i) {
      const Language& from = LanguageAt(first + i);
      langs[i].dwLcid = from.dwLcid;
      langs[i].lVyKLangId = from.vykLangId;
      langs[i].bsCfgExt = NewBstr(from.cfgExt);
      langs[i].bsLangDesc = NewBstr(from.desc);
      langs[i].bsLangLocale = NewBstr(from.locale);
    }
  } catch (...) {
    FreeLangs(langs, count);
    return E_FAIL;
  }
  *oppLangs = langs;
  *opnCount = static_cast<LONG>(count);
  return S_OK;
}
