#pragma once
// The disc's language list and date/time display settings, read from locale.txt
// and interface.txt in the data folder (ZEK_HOOK_DATA_PATH, used as a raw prefix)
// on the first question and never again, unless a file that is there (or may
// be: its folder could not be listed) could not be read (a failing disc, no
// memory): then the defaults answer that question and the next one reads again
// (after a back-off when that read failed slowly).
#include <windows.h>
#include <oleauto.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <Tosharn.h>

class CVandorLocalizationHelper {
 public:
  CVandorLocalizationHelper();
  virtual ~CVandorLocalizationHelper();
  CVandorLocalizationHelper(const CVandorLocalizationHelper&) = delete;
  CVandorLocalizationHelper& operator=(const CVandorLocalizationHelper&) = delete;

  // The LCID of the current language, whoever asks.
  HRESULT GetUserPreferredLanguage(LONG nUserId, ULONG* opdwLcid);
  HRESULT GetUnilingualDefaultLanguage(ULONG* opdwLcid);
  HRESULT GetSystemPrimaryLanguage(ULONG* opdwLcid);
  // Every language of locale.txt (S_FALSE with 0 and NULL when none); the caller
  // frees the three BSTRs of each record and then the block. S_FALSE with the
  // default records when the file is there but could not be read: a fall-back
  // that a caller must not keep (the next call reads again).
  HRESULT GetAllSupportedLanguages(LONG* opnCount, tagSLangType** oppLangs);
  // One record: the current language (S_FALSE as above for a fall-back).
  HRESULT GetAllAvailableLanguages(LONG* opnCount, tagSLangType** oppLangs);
  // The date number and separator of interface.txt, whatever the language.
  HRESULT GetUseExamDateForLang(LONG nLanguageId, LONG* opnDateNumber, BSTR* opbstrSeparator);
  HRESULT GetUseExamTimeForLang(LONG nLanguageId, LONG* opnTimeNumber);

 private:
  // What the files give a language: the text fields stay wide until copied out.
  struct Language {
    ULONG dwLcid = 0;
    std::u16string cfgExt;
    std::u16string desc;
    std::u16string locale;
    LONG vykLangId = 0;
  };

  // What the getters read: the parsed records, or the built-in English record
  // when the parse could not keep even English (memory ran out).
  size_t LanguageCount() const { return m_languages.empty() ? 1 : m_languages.size(); }
  const Language& LanguageAt(size_t i) const { return m_languages.empty() ? kEnglish : m_languages[i]; }
  const Language& Current() const { return LanguageAt(m_nCurrent); }
  // Built when the library loads, so falling back to it needs no memory.
  static const Language kEnglish;

  // With m_mu held.
  void EnsureParsed();
  // False when a file that is there could not be read, or memory ran out.
  bool Parse();
  bool ReadAndParseLocale(const std::optional<std::u16string>& prefix);
  bool ReadAndParseInterface(const std::optional<std::u16string>& prefix);
  void SetEnglishOnly();
  HRESULT CopyOut(size_t first, size_t count, LONG* opnCount, tagSLangType** oppLangs) const;
  // S_FALSE for a list copied out while the last parse met a failed read.
  HRESULT Unsettled(HRESULT copied) const { return copied == S_OK && !m_settled ? S_FALSE : copied; }

  // Held by every question: a parse read again replaces what the others read.
  mutable std::mutex m_mu;
  bool m_settled = false;
  bool m_readFailed = false;  // during the parse under way
  std::vector<std::string> m_codes;
  std::vector<Language> m_languages;
  ULONG m_nCurrent = 0;
  LONG m_nDateNumber = 1;
  LONG m_nTimeNumber = 0;
  std::u16string m_separator = u"-";
  // A parse that met a failed read after taking long (a drive retrying a bad
  // sector) is not made again before m_retryAfter (twice what it took, doubled
  // while it keeps failing, half a minute at most unless twice its own time is
  // more): the questions meanwhile answer its fall-back without reading, and
  // hold each other no longer.
  std::chrono::steady_clock::time_point m_retryAfter{};
  std::chrono::steady_clock::duration m_retryWait{};
  // What failed parses quicker than the mark of a slow one took, not yet
  // paid off (a third of the time that passes pays it), and when it was last
  // worked out: while it reaches the mark, a failed parse backs off too.
  std::chrono::steady_clock::duration m_failureDebt{};
  std::chrono::steady_clock::time_point m_debtAt{};
};

// The module's one reader, built when the library loads.
CVandorLocalizationHelper& LocalizationHelper();
