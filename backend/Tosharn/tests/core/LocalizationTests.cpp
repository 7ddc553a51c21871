// The localization files reader on fresh objects (the module's own reader parses
// once per process): locale.txt and interface.txt as a disc may carry them.
#include <gtest/gtest.h>

#include <Tosharn/LocalizationHelper.h>
#include <win32/text.h>
#include <zek/testing/com_alloc.h>
#include <zek/testing/folder_read.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <zek/testing/heap.h>

#include "FailingNew.h"
#include <failing_calls.h>
#include "TestModule.h"

namespace {

struct Lang {
  ULONG lcid;
  std::string code, desc, locale;
  LONG id;
  bool operator==(const Lang&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Lang& l) {
  return os << "{" << l.lcid << "," << l.code << "," << l.desc << "," << l.locale << "," << l.id << "}";
}

std::vector<Lang> Copy(tagSLangType* langs, LONG n) {
  std::vector<Lang> out;
  for (LONG i = 0; i < n; ++i) {
    out.push_back({langs[i].dwLcid, zek::Utf16ToUtf8(zek::WideView(langs[i].bsCfgExt)),
                   zek::Utf16ToUtf8(zek::WideView(langs[i].bsLangDesc)),
                   zek::Utf16ToUtf8(zek::WideView(langs[i].bsLangLocale)), langs[i].lVyKLangId});
    EXPECT_NE(langs[i].bsLangDesc, nullptr);  // missing texts are empty, never NULL
    SysFreeString(langs[i].bsCfgExt);
    SysFreeString(langs[i].bsLangDesc);
    SysFreeString(langs[i].bsLangLocale);
  }
  CoTaskMemFree(langs);
  return out;
}

const Lang kEnglish{1033, "ENU", "English", "en-ca", 1};

class Localization : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "tosharn-l10n-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern + "/";
    setenv("ZEK_HOOK_DATA_PATH", dir_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("ZEK_HOOK_DATA_PATH");
    std::filesystem::remove_all(dir_);
  }
  void Write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ + name, std::ios::binary) << bytes;
  }

  struct Result {
    std::vector<Lang> supported;
    Lang current;
    LONG date = 0, time = 0;
    std::string separator;
  };
  static Result Read(CVandorLocalizationHelper& h) {
    Result r;
    LONG n = 0;
    tagSLangType* langs = nullptr;
    EXPECT_EQ(h.GetAllSupportedLanguages(&n, &langs), S_OK);
    r.supported = Copy(langs, n);
    EXPECT_EQ(h.GetAllAvailableLanguages(&n, &langs), S_OK);
    EXPECT_EQ(n, 1);
    r.current = Copy(langs, n).at(0);
    ULONG lcid = 0;
    EXPECT_EQ(h.GetUserPreferredLanguage(77, &lcid), S_OK);
    EXPECT_EQ(lcid, r.current.lcid);
    BSTR sep = nullptr;
    EXPECT_EQ(h.GetUseExamDateForLang(5, &r.date, &sep), S_OK);
    r.separator = zek::Utf16ToUtf8(zek::WideView(sep));
    SysFreeString(sep);
    EXPECT_EQ(h.GetUseExamTimeForLang(5, &r.time), S_OK);
    return r;
  }

  std::string dir_;
};

const std::string kSample =
    "LANG_SUPPORTED ENU FRC\nLANG_CRT 2\nENU.LANG_LCID 1033\nENU.LANG_ID 1\nFRC.LANG_LCID 3084\nFRC.LANG_ID 2\n"
    "FRC.LANG_DESCR Francais\nFRC.LANG_LOCALE fr-ca\n";

}  // namespace

TEST_F(Localization, FilesAsADiscMayCarryThem) {
  const std::string longCodes = [] {
    std::string line = "LANG_SUPPORTED";
    for (int i = 0; i < 60; ++i) line += " L" + std::to_string(10 + i);  // 254 bytes
    return line;
  }();
  const std::string longDesc = "FRC.LANG_DESCR " + std::string(100 - 15, 'x');  // 100 bytes
  const struct Case {
    const char* name;
    std::optional<std::string> locale, interfaceTxt;
    std::vector<Lang> supported;
    size_t current;
    LONG date, time;
    std::string separator;
  } cases[] = {
      {"the sample, no interface.txt: French dates", kSample, std::nullopt,
       {{1033, "ENU", "", "", 1}, {3084, "FRC", "Francais", "fr-ca", 2}}, 1, 13, 0, "-"},
      {"an empty interface.txt counts as read", kSample, "", {{1033, "ENU", "", "", 1}, {3084, "FRC", "Francais",
       "fr-ca", 2}}, 1, 1, 0, "-"},
      {"no locale.txt", std::nullopt, "DATE_NUMBER 5\nTIME_NUMBER 3\nSEPARATOR /", {kEnglish}, 0, 5, 3, "/"},
      {"empty locale.txt", "", std::nullopt, {kEnglish}, 0, 1, 0, "-"},
      {"codes that match nothing", "LANG_SUPPORTED DEU\nLANG_CRT 4\nDEU.LANG_ID 3\n", std::nullopt, {kEnglish}, 0,
       1, 0, "-"},
      {"CRLF and lone CR line ends, no final line end",
       "LANG_SUPPORTED ENU FRC\r\nLANG_CRT 2\rFRC.LANG_ID 2\r\nFRC.LANG_LCID 3084",
       "DATE_NUMBER 7\rSEPARATOR .", {{0, "ENU", "", "", 0}, {3084, "FRC", "", "", 2}}, 1, 7, 0, "."},
      {"case rules", "lang_supported FRC\nlang_crt 2\nLANG_CRT 0\nFRC.LANG_LCID 3084\n",
       "date_number 9\nDATE_NUMBER x12\nTIME_NUMBER -4\n", {{3084, "FRC", "", "", 0}}, 0, 0, -4, "-"},
      {"last duplicate line wins; a code named twice is one language; a blank ends a value",
       "LANG_SUPPORTED FRC FRC\nLANG_CRT 0\nFRC.LANG_DESCR Fran Canada\nFRC.LANG_LCID 3084\nFRC.LANG_LCID 4108\n",
       "SEPARATOR :\nSEPARATOR ,\n", {{4108, "FRC", "Fran", "", 0}}, 0, 1, 0, ","},
      {"codes of several LANG_SUPPORTED lines, repeats kept where first named",
       "LANG_SUPPORTED DEU ENU\nLANG_SUPPORTED ENU FRC DEU\nLANG_CRT 2\nFRC.LANG_ID 2\n", std::nullopt,
       {{0, "DEU", "", "", 0}, {0, "ENU", "", "", 0}, {0, "FRC", "", "", 2}}, 2, 13, 0, "-"},
      {"a 1252 byte and a UTF-8 file", "LANG_SUPPORTED FRC\nFRC.LANG_DESCR Fran\xE7" "ais\n",
       "SEPARATOR \xC2\xB7\n", {{0, "FRC", "Fran\xC3\xA7" "ais", "", 0}}, 0, 1, 0, "\xC2\xB7"},
      {"a BOM is dropped", "\xEF\xBB\xBFLANG_SUPPORTED FRC\nLANG_CRT 7\nFRC.LANG_ID 7\n", std::nullopt,
       {{0, "FRC", "", "", 7}}, 0, 13, 0, "-"},
      {"lines of 99, 100 and 254 bytes are whole lines",
       longCodes + "\nLANG_CRT 1\nL69.LANG_ID 1\n" + longDesc + "\nFRC.LANG_DESCR " + std::string(84, 'y') + "\n",
       std::nullopt, {}, 59, 1, 0, "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_ + "locale.txt");
    std::filesystem::remove(dir_ + "interface.txt");
    if (c.locale) Write("locale.txt", *c.locale);
    if (c.interfaceTxt) Write("interface.txt", *c.interfaceTxt);
    CVandorLocalizationHelper helper;
    const Result r = Read(helper);
    if (!c.supported.empty()) {
      EXPECT_EQ(r.supported, c.supported);
      EXPECT_EQ(r.current, c.supported.at(c.current));
    } else {
      ASSERT_EQ(r.supported.size(), 60u);  // every code past byte 99 is kept
      EXPECT_EQ(r.current.code, "L69");
      EXPECT_EQ(r.supported[c.current].code, "L69");
    }
    EXPECT_EQ(r.date, c.date);
    EXPECT_EQ(r.time, c.time);
    EXPECT_EQ(r.separator, c.separator);
  }
}

TEST_F(Localization, NamesMatchWhateverTheirCaseAndThePrefixIsRaw) {
  Write("LOCALE.TXT", kSample);
  {
    CVandorLocalizationHelper helper;
    EXPECT_EQ(Read(helper).current.code, "FRC");
  }
  // Without a trailing separator the name is appended as it is.
  std::filesystem::remove(dir_ + "LOCALE.TXT");
  std::filesystem::create_directories(dir_ + "data");
  Write("datalocale.txt", kSample);
  setenv("ZEK_HOOK_DATA_PATH", (dir_ + "data").c_str(), 1);
  CVandorLocalizationHelper helper;
  EXPECT_EQ(Read(helper).current.code, "FRC");
}

// A disc that shows the names in upper case is listed to find them: a listing
// that fails (EIO, or EMFILE on a busy server) is no verdict that the file is
// missing. That question falls back, and the next reads the files.
TEST_F(Localization, ALookUpThatFailedIsMadeAgainAtTheNextQuestion) {
  for (const bool localeUpper : {true, false}) {
    SCOPED_TRACE(localeUpper ? "LOCALE.TXT" : "INTERFACE.TXT");
    // Each question answered from the fall-back says so (S_FALSE): the date
    // and time formats as well as the lists.
    const std::function<HRESULT(CVandorLocalizationHelper&)> questions[] = {
        [](CVandorLocalizationHelper& h) {
          LONG n = 0;
          tagSLangType* langs = nullptr;
          const HRESULT hr = h.GetAllSupportedLanguages(&n, &langs);
          Copy(langs, n);
          return hr;
        },
        [](CVandorLocalizationHelper& h) {
          LONG date = 0;
          BSTR separator = nullptr;
          const HRESULT hr = h.GetUseExamDateForLang(1, &date, &separator);
          SysFreeString(separator);
          return hr;
        },
        [](CVandorLocalizationHelper& h) {
          LONG time = 0;
          return h.GetUseExamTimeForLang(1, &time);
        },
    };
    for (size_t asked = 0; asked < std::size(questions); ++asked) {
      const auto& question = questions[asked];
      // A folder of its own: one listed before may be answered from what was read then.
      const std::string folder =
          (localeUpper ? "upper-locale-" : "upper-interface-") + std::to_string(asked) + "/";
      std::filesystem::create_directories(dir_ + folder);
      setenv("ZEK_HOOK_DATA_PATH", (dir_ + folder).c_str(), 1);
      Write(folder + (localeUpper ? "LOCALE.TXT" : "locale.txt"), kSample);
      Write(folder + (localeUpper ? "interface.txt" : "INTERFACE.TXT"), "DATE_NUMBER 5\nSEPARATOR /\n");
      CVandorLocalizationHelper helper;
      zek::testing::FailFolderReadOnce(EIO, 0);
      EXPECT_EQ(question(helper), S_FALSE);  // a fall-back
      const Result r = Read(helper);
      EXPECT_EQ(r.current.code, "FRC");
      EXPECT_EQ(r.date, 5);
      EXPECT_EQ(r.separator, "/");
      EXPECT_EQ(question(helper), S_OK);
    }
  }
  zek::testing::FailFolderReadOnce(0, 0);
}

TEST_F(Localization, TracesTheParseOnceAndChecksOutputsBeforeParsing) {
  Write("locale.txt", kSample);
  TracedScope traced;
  CVandorLocalizationHelper helper;
  ULONG lcid = 0;
  EXPECT_EQ(helper.GetSystemPrimaryLanguage(nullptr), E_INVALIDARG);
  LONG n = 0;
  EXPECT_EQ(helper.GetAllSupportedLanguages(&n, nullptr), E_INVALIDARG);
  EXPECT_EQ(helper.GetUseExamDateForLang(1, &n, nullptr), E_INVALIDARG);
  EXPECT_TRUE(Traces().WideLines().empty());  // no parse yet
  EXPECT_EQ(helper.GetSystemPrimaryLanguage(&lcid), S_OK);
  EXPECT_EQ(helper.GetUnilingualDefaultLanguage(&lcid), S_OK);
  const std::vector<std::string> expected = {
      "JQSAL: CVandorLocalizationHelper::ReadAndParseLocale() called. It will read <locale.txt> file.",
      "Successfully opened file " + dir_ + "locale.txt ",
      "Found user language: FRC ",
      "JQSAL: CVandorLocalizationHelper::ReadAndParseInterface() called. It will read <interface.txt> file.",
      "The file " + dir_ + "interface.txt failed to open. => We'll use default formats for time and date",
      "User language: FRC. Date: 13. Separator: -. Time: 0",
  };
  EXPECT_EQ(Traces().WideLines(), expected);
}

TEST_F(Localization, AMissingLocaleFileFallsBackToEnglishWithItsLine) {
  TracedScope traced;
  CVandorLocalizationHelper helper;
  ULONG lcid = 0;
  EXPECT_EQ(helper.GetSystemPrimaryLanguage(&lcid), S_OK);
  EXPECT_EQ(lcid, 1033u);
  const std::vector<std::string> lines = Traces().WideLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], "The file " + dir_ + "locale.txt failed to open. => Set English as the only available language.");
  EXPECT_EQ(lines.back(), "User language: ENU. Date: 1. Separator: -. Time: 0");
}

TEST_F(Localization, OnlyRegularFilesAreRead) {
  // A FIFO where the file should be would block a plain open for ever.
  ASSERT_EQ(mkfifo((dir_ + "locale.txt").c_str(), 0600), 0);
  std::filesystem::create_directories(dir_ + "interface.txt");
  CVandorLocalizationHelper helper;
  const Result r = Read(helper);
  EXPECT_EQ(r.supported, std::vector<Lang>{kEnglish});
  EXPECT_EQ(r.date, 1);
}

TEST_F(Localization, CopyFailuresLeaveNothingAllocated) {
  Write("locale.txt", kSample);
  CVandorLocalizationHelper helper;
  ULONG lcid = 0;
  ASSERT_EQ(helper.GetSystemPrimaryLanguage(&lcid), S_OK);  // parsed outside the injected failures
  const struct {
    unsigned nth, kinds;
    HRESULT hr;
  } cases[] = {{1, zek::testing::kTaskAlloc, E_OUTOFMEMORY},
               {1, zek::testing::kBstrAlloc, E_FAIL},
               {5, zek::testing::kBstrAlloc, E_FAIL}};
  for (const auto& c : cases) {
    const long live = zek::testing::LiveComBlocks();
    LONG n = 9;
    tagSLangType* langs = reinterpret_cast<tagSLangType*>(8);
    {
      zek::testing::ComAllocFailureScope scope;
      zek::testing::FailNthComAlloc(c.nth, c.kinds);
      EXPECT_EQ(helper.GetAllSupportedLanguages(&n, &langs), c.hr);
    }
    EXPECT_EQ(n, 0);
    EXPECT_EQ(langs, nullptr);
    EXPECT_EQ(zek::testing::LiveComBlocks(), live);
  }
}

TEST_F(Localization, EightThreadsOnTheFirstGetterParseOnce) {
  Write("locale.txt", kSample);
  Write("interface.txt", "DATE_NUMBER 3\n");
  TracedScope traced;
  CVandorLocalizationHelper helper;
  std::vector<std::vector<Lang>> seen(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      LONG n = 0;
      tagSLangType* langs = nullptr;
      if (helper.GetAllSupportedLanguages(&n, &langs) == S_OK) seen[t] = Copy(langs, n);
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(seen[0].size(), 2u);
  size_t parses = 0;
  for (const std::string& line : Traces().WideLines()) parses += line.rfind("User language:", 0) == 0;
  EXPECT_EQ(parses, 1u);
}

// No memory at all during the first parse: neither the file's languages nor the
// English fallback can be kept, and the getters still answer English (built in,
// needing no memory) instead of reading a record that is not there. A parse
// that ran out of memory is no verdict on the files: once memory is back, the
// next question reads them.
TEST_F(Localization, WithNoMemoryDuringTheParseTheGettersAnswerEnglish) {
  Write("locale.txt", kSample);
  CVandorLocalizationHelper h;
  ULONG lcid = 0;
  failing_new::FailOnThisThread(true);
  const HRESULT hr = h.GetSystemPrimaryLanguage(&lcid);
  failing_new::FailOnThisThread(false);
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(lcid, 1033u);
  const Result r = Read(h);
  EXPECT_EQ(r.supported.size(), 2u) << "the failed parse was kept as the disc's languages";
  EXPECT_EQ(r.current.code, "FRC");
}

// A read of locale.txt that failed slowly (a drive retrying a bad sector) is
// not made again by every question, each holding the others meanwhile: the
// questions right after answer the fall-back without opening the file, and
// one once its back-off has passed reads it again.
TEST_F(Localization, AReadThatFailedSlowlyIsNotMadeAgainByEveryQuestion) {
  Write("locale.txt", kSample);
  const std::string file = dir_ + "locale.txt";
  const int watcher = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watcher, 0);
  inotify_add_watch(watcher, file.c_str(), IN_OPEN);
  int opens = 0;
  // Opens made while the last one is unread are one event: counted between.
  auto countOpens = [&] {
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = read(watcher, buffer, sizeof buffer)) > 0;)
      for (char* p = buffer; p < buffer + n; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len)
        ++opens;
    return opens;
  };
  CVandorLocalizationHelper h;
  zek::testing::RunAtOpenOf(file, [] { std::this_thread::sleep_for(std::chrono::milliseconds(600)); });
  zek::testing::FailReadsOf(file, EIO);
  for (int question = 0; question < 3; ++question) {
    LONG n = 0;
    tagSLangType* langs = nullptr;
    EXPECT_EQ(h.GetAllSupportedLanguages(&n, &langs), S_FALSE);
    EXPECT_EQ(Copy(langs, n), std::vector<Lang>{kEnglish});
    EXPECT_EQ(countOpens(), 1);
  }
  zek::testing::StopFailingCalls();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  HRESULT hr = S_FALSE;
  while (hr != S_OK && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    LONG n = 0;
    tagSLangType* langs = nullptr;
    hr = h.GetAllSupportedLanguages(&n, &langs);
    Copy(langs, n);
  }
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(Read(h).current.code, "FRC");
  close(watcher);
}

// A read of locale.txt that fails a little quicker than the mark of a slow
// one, at every question of clients asking back to back: the failed parses'
// time adds up, and once it takes more than a third of the time they back off
// as a slow one does, rather than being made again by each question.
TEST_F(Localization, AReadFailingJustQuickerThanTheMarkIsNotMadeAgainByEveryQuestion) {
  Write("locale.txt", kSample);
  const std::string file = dir_ + "locale.txt";
  static std::atomic<int> slowOpens{0};
  slowOpens = 0;
  CVandorLocalizationHelper h;
  zek::testing::FailReadsOf(file, EIO);
  constexpr int kQuestions = 10;
  for (int question = 0; question < kQuestions; ++question) {
    // The drive retries for a little less than the mark at each read.
    zek::testing::RunAtOpenOf(file, [] {
      ++slowOpens;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    });
    LONG n = 0;
    tagSLangType* langs = nullptr;
    EXPECT_EQ(h.GetAllSupportedLanguages(&n, &langs), S_FALSE);
    Copy(langs, n);
  }
  EXPECT_LE(slowOpens.load(), 3) << "of " << kQuestions << " questions one after another";
  zek::testing::StopFailingCalls();
}

// The lists a parse that met a failure answers are told from the disc's
// (S_FALSE), so that a caller keeps only the disc's.
TEST_F(Localization, ListsAnsweredAfterAFailedParseAreToldFromTheDiscs) {
  Write("locale.txt", kSample);
  CVandorLocalizationHelper h;
  LONG n = 0;
  tagSLangType* langs = nullptr;
  failing_new::FailOnThisThread(true);
  const HRESULT supported = h.GetAllSupportedLanguages(&n, &langs);
  failing_new::FailOnThisThread(false);
  EXPECT_EQ(supported, S_FALSE);
  EXPECT_EQ(Copy(langs, n), std::vector<Lang>{kEnglish});
  EXPECT_EQ(Read(h).supported.size(), 2u);  // read again: S_OK
}

// The cap on a language file: a value the cap cuts is never read cut. A
// "FRC.LANG_LCID 3084" line straddling the cap is dropped (FRC keeps LCID 0
// rather than 30), one that ends inside it is read whole; a 10 MiB line with no
// end gives no language at all (English).
TEST_F(Localization, TheCapDropsTheLineItCutsInsteadOfReadingACutValue) {
  const std::string head = "LANG_SUPPORTED FRC\nLANG_CRT 2\nFRC.LANG_ID 2\n";
  const std::string entry = "FRC.LANG_LCID 3084\n";
  const size_t cap = size_t{1} << 20;
  const struct {
    const char* name;
    size_t entryEnd;  // where the entry's line end falls
    ULONG lcid;
  } cases[] = {{"ends at the cap", cap, 3084}, {"straddles the cap", cap + 2, 0}};
  for (const auto& c : cases) {
    const std::string padding = "#" + std::string(c.entryEnd - head.size() - entry.size() - 2, '-') + "\n";
    Write("locale.txt", head + padding + entry + "FRC.LANG_DESCR Francais\n");
    CVandorLocalizationHelper h;
    ULONG lcid = 99;
    EXPECT_EQ(h.GetSystemPrimaryLanguage(&lcid), S_OK) << c.name;
    EXPECT_EQ(lcid, c.lcid) << c.name;
  }
  Write("locale.txt", "LANG_SUPPORTED " + std::string(10 << 20, 'X'));
  CVandorLocalizationHelper h;
  EXPECT_EQ(Read(h).current, kEnglish);
}

// What a locale.txt makes the reader keep is a bounded multiple of the file: a
// long description named by a code repeated thousands of times, long values
// of one code, and thousands of distinct codes. A list that would keep more
// is not kept (English, with a line saying why); a real list is kept whole.
TEST_F(Localization, WhatTheListKeepsIsABoundedMultipleOfTheFile) {
  const std::string longDesc(30000, 'd');
  std::string repeats = "LANG_SUPPORTED";
  for (int i = 0; i < 2000; ++i) repeats += " FRC";
  std::string distinct = "LANG_SUPPORTED";
  for (int i = 0; i < 60000; ++i) distinct += " " + std::to_string(i);
  std::string many = "LANG_CRT 7\nLANG_SUPPORTED";
  std::string manyValues;
  for (int i = 0; i < 300; ++i) {
    many += " L" + std::to_string(i);
    manyValues += "L" + std::to_string(i) + ".LANG_DESCR Language number " + std::to_string(i) + "\nL" +
                  std::to_string(i) + ".LANG_LOCALE xx-" + std::to_string(i) + "\n";
  }
  many += "\nL7.LANG_ID 7\n" + manyValues;
  const struct {
    const char* name;
    std::string file;
    size_t languages;  // 0: English alone, the list refused
  } cases[] = {
      {"one code named 2,000 times with a 30 KB description",
       repeats + "\nLANG_CRT 2\nFRC.LANG_ID 2\nFRC.LANG_DESCR " + longDesc + "\n", 1},
      {"values of 400 KB each", "LANG_SUPPORTED FRC\nLANG_CRT 2\nFRC.LANG_ID 2\nFRC.LANG_DESCR " +
                                     std::string(400000, 'd') + "\nFRC.LANG_LOCALE " + std::string(400000, 'l') + "\n",
       1},
      {"60,000 distinct codes", distinct + "\nLANG_CRT 5\n5.LANG_ID 5\n", 0},
      {"300 real languages", many, 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write("locale.txt", c.file);
    TracedScope traced;
    const size_t before = zek::testing::HeapBytesInUse();
    auto* helper = new CVandorLocalizationHelper;
    ULONG lcid = 0;
    ASSERT_EQ(helper->GetSystemPrimaryLanguage(&lcid), S_OK);
    const size_t kept = zek::testing::HeapBytesInUse() - before;
    EXPECT_LE(kept, 64 * 1024 + 16 * c.file.size());
    EXPECT_LE(kept, size_t{3} << 20);
    LONG n = 0;
    tagSLangType* langs = nullptr;
    ASSERT_EQ(helper->GetAllSupportedLanguages(&n, &langs), S_OK);
    const std::vector<Lang> list = Copy(langs, n);
    if (c.languages == 0) {
      EXPECT_EQ(list, std::vector<Lang>{kEnglish});
      bool said = false;
      for (const std::string& line : Traces().WideLines())
        said |= line.find("need more than the") != std::string::npos;
      EXPECT_TRUE(said);
    } else {
      EXPECT_EQ(list.size(), c.languages);
      EXPECT_NE(lcid, 1033u);
    }
    delete helper;
  }
}
