// Interface and scripts configuration through COM: the session and script
// loaders over the fixture medium, the localization files of the medium, and
// fixed answers.
#include <functional>

#include "ComTestSupport.h"

using namespace tosharn_test;

namespace {

// The base fixture clears the traces and the thread's error object before each test, so both show
// only what that test caused.
class Configuration : public BackendServer {};

// The caller owns the strings and the array that holds them; the strings go first, because the
// array has to be readable while they are freed.
void FreeBstrs(BSTR* list, ULONG n) {
  for (ULONG i = 0; i < n; ++i) SysFreeString(list[i]);
  CoTaskMemFree(list);
}

}  // namespace

TEST_F(Configuration, InterfaceForwardsToTheSessionLoaderAndTheLocalizationFiles) {
  auto cfg = Create<IVyKSalBackendInterface>(u"VyKSalBackend.VyKSalBackendInterface");
  ASSERT_TRUE(cfg);
  ULONG n = 0;
  BSTR* list = nullptr;
  ASSERT_EQ(cfg->GetActiveModalities(&n, &list), S_OK);
  ASSERT_EQ(n, 2u);
  // The session's own list is CT and US; the script file's list has MR instead.
  EXPECT_EQ(std::u16string(list[1]), u"US");
  FreeBstrs(list, n);
  ASSERT_EQ(cfg->GetAllMappedFacilities(&n, &list), S_OK);
  ASSERT_EQ(n, 1u);
  FreeBstrs(list, n);
  BSTR text = nullptr;
  ASSERT_EQ(cfg->GetInstitutionName(&text), S_OK);
  EXPECT_EQ(std::u16string(text), u"General");
  SysFreeString(text);
  ULONG minAge = 9, maxAge = 9;
  EXPECT_EQ(cfg->GetNormalAgeRange(&minAge, &maxAge), S_OK);
  EXPECT_EQ(maxAge, 120u);

  // The session file and interface.txt each give their own date settings.
  LONG date = 0;
  ASSERT_EQ(cfg->GetUseExamDate(&date, &text), S_OK);
  EXPECT_EQ(date, 7);
  EXPECT_EQ(std::u16string(text), u"/");
  SysFreeString(text);
  // No language 99 exists in locale.txt, and the answer still comes from interface.txt:
  // DATE_NUMBER 4 and a full stop as separator.
  ASSERT_EQ(cfg->GetUseExamDateForLang(99, &date, &text), S_OK);
  EXPECT_EQ(date, 4);
  EXPECT_EQ(std::u16string(text), u".");
  SysFreeString(text);
  LONG time = 0;
  EXPECT_EQ(cfg->GetUseExamTimeForLang(1, &time), S_OK);
  EXPECT_EQ(time, 2);

  ULONG lcid = 0;
  EXPECT_EQ(cfg->GetUnilingualDefaultLanguage(&lcid), S_OK);
  // LANG_CRT is 2, which is FRC's LANG_ID, and FRC's LANG_LCID is 3084.
  EXPECT_EQ(lcid, 3084u);
  EXPECT_EQ(cfg->GetSystemPrimaryLanguage(&lcid), S_OK);
  EXPECT_EQ(lcid, 3084u);
  LONG size = 0;
  tagSLangType* langs = nullptr;
  ASSERT_EQ(cfg->GetAllSupportedLanguages(&size, &langs), S_OK);
  ASSERT_EQ(size, 2);
  EXPECT_EQ(std::u16string(langs[0].bsCfgExt), u"ENU");
  EXPECT_EQ(std::u16string(langs[1].bsLangDesc), u"Francais");
  // SysStringLen gives 0 for a null BSTR as well, so only the next check tells an empty text from
  // NULL.
  EXPECT_EQ(SysStringLen(langs[0].bsLangLocale), 0u);
  EXPECT_NE(langs[0].bsLangLocale, nullptr);  // a missing key is an empty text, not NULL
  // Each entry owns three strings, which have to be freed before the array.
  for (LONG i = 0; i < size; ++i) {
    SysFreeString(langs[i].bsCfgExt);
    SysFreeString(langs[i].bsLangDesc);
    SysFreeString(langs[i].bsLangLocale);
  }
  CoTaskMemFree(langs);
  ASSERT_EQ(cfg->GetAllAvailableLanguages(&size, &langs), S_OK);
  // Available means just the current language here, 2 for French, while the supported list held
  // both.
  ASSERT_EQ(size, 1);
  EXPECT_EQ(langs[0].lVyKLangId, 2);
  SysFreeString(langs[0].bsCfgExt);
  SysFreeString(langs[0].bsLangDesc);
  SysFreeString(langs[0].bsLangLocale);
  CoTaskMemFree(langs);
  // The comparison is exact: each call writes one entering and one return line, in that order, and
  // nothing else that contains the searched text.
  const std::vector<std::string> expected = {
      "JQSAL: CVyKSalBackendInterface::GetAllSupportedLanguages:Entering",
      "JQSAL: CVyKSalBackendInterface::GetAllSupportedLanguages:Return.",
      "JQSAL: CVyKSalBackendInterface::GetAllAvailableLanguages:Entering",
      "JQSAL: CVyKSalBackendInterface::GetAllAvailableLanguages:Return.",
  };
  EXPECT_EQ(TraceLinesWith("CVyKSalBackendInterface::GetAll"), expected);
}

TEST_F(Configuration, InterfaceFixedAnswersAndChecks) {
  auto cfg = Create<IVyKSalBackendInterface>(u"VyKSalBackend.VyKSalBackendInterface");
  ASSERT_TRUE(cfg);
  // Start values such as 9 differ from the expected answers, so a method that leaves its output
  // untouched can't pass.
  LONG value = 9;
  EXPECT_EQ(cfg->GetSecurityLevel(&value), S_OK);
  EXPECT_EQ(value, 0);
  value = 9;
  EXPECT_EQ(cfg->GetDiagnosisEntry(&value), S_OK);
  EXPECT_EQ(value, 0);
  double duration = 0;
  EXPECT_EQ(cfg->GetMarkedReportedDialogDuration(&duration), S_OK);
  EXPECT_EQ(duration, 6.0);
  ULONG n = 4;
  // A junk address that is never dereferenced or freed; the check for null proves that the method
  // overwrote it.
  BSTR* list = reinterpret_cast<BSTR*>(8);
  EXPECT_EQ(cfg->GetAllFacilitiesForCSS(nullptr, &n, &list), S_OK);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(cfg->GetAllCSSForFacility(nullptr, &n, &list), S_OK);
  EXPECT_EQ(n, 0u);
  // The table ends with a value outside the named priorities: -1 gives "Unknown" like
  // ePriorityUnknown instead of an error.
  const struct {
    StudyPriorityEnum priority;
    const char16_t* text;
  } priorities[] = {{eRoutinePriority, u"Routine"}, {eLowPriority, u"Low"},   {eMediumPriority, u"Medium"},
                    {eHighPriority, u"High"},       {eStatPriority, u"Stat"}, {ePriorityUnknown, u"Unknown"},
                    {static_cast<StudyPriorityEnum>(-1), u"Unknown"}};
  for (const auto& c : priorities) {
    BSTR text = nullptr;
    EXPECT_EQ(cfg->GetStudyPriorityDescription(c.priority, &text), S_OK);
    EXPECT_EQ(std::u16string(text), c.text);
    SysFreeString(text);
  }
  EXPECT_EQ(cfg->IsEnabledPGPFeature(&value), S_FALSE);
  LONG enabled = 3, hidden = 3;
  BSTR description = reinterpret_cast<BSTR>(8);
  // S_FALSE is still a success code, so a caller may go on to use the outputs: the description
  // comes back null instead of keeping the junk.
  EXPECT_EQ(cfg->GetStudyCustomFieldAttributes(2, &enabled, &hidden, &description), S_FALSE);
  EXPECT_EQ(description, nullptr);
  BSTR web = reinterpret_cast<BSTR>(8), protocol = web;
  EXPECT_EQ(cfg->GetWebServerAttributes(&web, &protocol), S_FALSE);
  EXPECT_EQ(protocol, nullptr);
  // Cleared so that the counts below cover only calls made from here on.
  Traces().Clear();
  EXPECT_EQ(cfg->IsMultilingualSite(&value), S_OK);
  EXPECT_EQ(value, FALSE);
  EXPECT_EQ(TraceLinesWith("JQSAL: CVyKSalBackendInterface::IsMultilingualSite() is called.").size(), 1u);
  EXPECT_EQ(cfg->SetKitCurrentOrsine(1033), E_NOTIMPL);

  // The lambdas use this plain pointer and hold no reference; cfg keeps the object alive through
  // the loop.
  IVyKSalBackendInterface* p = cfg;
  LONG size = 0;
  // Each case leaves out one output pointer and names the error object expected. Sources are
  // compared whole, so the trailing colon that the first three carry and the others lack is part
  // of the test.
  const struct {
    std::function<HRESULT()> call;
    const char16_t* source;
    const char16_t* text;
  } cases[] = {
      {[&] { return p->GetActiveModalities(&n, nullptr); }, u"CVyKSalBackendInterface::GetActiveModalities:",
       u"Invalid Parameter(s)."},
      {[&] { return p->GetUseExamDate(&value, nullptr); }, u"CVyKSalBackendInterface::GetUseExamDate:",
       u"Invalid Parameter."},
      {[&] { return p->GetUseExamTime(nullptr); }, u"CVyKSalBackendInterface::GetUseExamTime:", u"Invalid Parameter."},
      {[&] { return p->GetNormalAgeRange(&n, nullptr); }, u"CVyKSalBackendInterface::GetNormalAgeRange",
       u"Invalid Parameter."},
      {[&] { return p->GetStudyPriorityDescription(eLowPriority, nullptr); },
       u"CVyKSalBackendInterface::GetStudyPriorityDescription", u"Invalid Parameter."},
      {[&] { return p->GetPatientCustomFieldAttributes(1, &enabled, nullptr, &description); },
       u"CVyKSalBackendInterface::GetPatientCustomFieldAttributes", u"Invalid output parameter(s). Null pointer(s)."},
      {[&] { return p->GetWebServerAttributes(nullptr, &protocol); },
       u"CVyKSalBackendInterface::GetWebServerAttributes", u"Invalid output parameter(s). Null pointer(s)."},
      {[&] { return p->IsMultilingualSite(nullptr); }, u"CVyKSalBackendInterface::IsMultilingualSite",
       u"Invalid Parameter."},
      {[&] { return p->GetAllSupportedLanguages(&size, nullptr); },
       u"CVyKSalBackendInterface::GetAllSupportedLanguages", u"Invalid Parameter."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.call(), E_INVALIDARG) << zek::Utf16ToUtf8(c.source);
    // Read straight after the call, so that each case is judged by its own error object.
    const ErrorSeen seen = TakeErrorInfo();
    EXPECT_EQ(seen.source, c.source);
    EXPECT_EQ(seen.description, c.text);
    EXPECT_EQ(seen.iid, __uuidof(IVyKSalBackendInterface));
  }
  // The entering line is written, the return line is not.
  EXPECT_EQ(TraceLinesWith("GetAllSupportedLanguages:Entering").size(), 1u);
  EXPECT_EQ(TraceLinesWith("GetAllSupportedLanguages:Return.").size(), 0u);
  // The reader's own checks raise no error object.
  EXPECT_EQ(p->GetSystemPrimaryLanguage(nullptr), E_INVALIDARG);
  EXPECT_EQ(p->GetUseExamDateForLang(1, &value, nullptr), E_INVALIDARG);
  EXPECT_FALSE(TakeErrorInfo().present);
}

TEST_F(Configuration, ScriptsConfigurationForwardsAndReportsWithItsClassId) {
  // A ProgID may have at most 39 characters; this one has exactly 39 and ends before the final g.
  auto cfg = Create<IVyKSalBackendScriptsConfig>(u"VyKSalBackend.VyKSalBackendScriptsConfi");
  ASSERT_TRUE(cfg);
  ULONG n = 0;
  BSTR* modalities = nullptr;
  ASSERT_EQ(cfg->GetModalities(&n, &modalities), S_OK);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(std::u16string(modalities[0]), u"CT");
  FreeBstrs(modalities, n);
  tagSZekDSScriptCollectionAddParam* scripts = nullptr;
  ASSERT_EQ(cfg->GetScriptsInfo(&n, &scripts), S_OK);
  ASSERT_EQ(n, 2u);
  // site.scr is the second script of the fixture and the one marked as a site script.
  EXPECT_EQ(scripts[1].m_bIsSiteScript, 1);
  CoTaskMemFree(scripts);
  EXPECT_EQ(TraceLinesWith("CVyKSalBackendScriptsConfig::GetScriptsInfo: getting the scripts info...").size(), 1u);
  BSTR path = nullptr;
  ASSERT_EQ(cfg->GetSysPath(&path), S_OK);
  // ZEK_SYS_DATA_PATH points at sys under the root, and Sequence is added to it.
  EXPECT_EQ(std::u16string(path), W(root() + "/sys/Sequence"));
  SysFreeString(path);
  path = reinterpret_cast<BSTR>(8);
  EXPECT_EQ(cfg->GetDictionaryFileName(&path), S_OK);  // named nowhere: the loader's NULL
  EXPECT_EQ(path, nullptr);
  // Null outputs are no error for these two; S_FALSE comes back and no error object is raised.
  EXPECT_EQ(cfg->GetMetadataTags(nullptr, nullptr, nullptr, nullptr), S_FALSE);
  EXPECT_EQ(cfg->GetMetadataCompatibilityMode(nullptr), S_FALSE);
  EXPECT_FALSE(TakeErrorInfo().present);

  // A loader failure becomes this class's own E_FAIL; a null output E_POINTER.
  path = reinterpret_cast<BSTR>(8);
  EXPECT_EQ(cfg->GetIndexFileName(&path), E_FAIL);
  EXPECT_EQ(path, nullptr);
  ErrorSeen seen = TakeErrorInfo();
  // The identifier is the class's, where the interface configuration above reports that of its
  // interface.
  EXPECT_EQ(seen.iid, __uuidof(VyKSalBackendScriptsConfig));
  EXPECT_EQ(seen.source, u"CVyKSalBackendScriptsConfig::GetIndexFileName");
  EXPECT_NE(seen.description.find(u"The call to pScriptInfoLoader_->GetIndexFileName failed"), std::u16string::npos);
  // The same failure is traced once as well, with source and message joined in a single line.
  EXPECT_EQ(TraceLinesWith("Source: CVyKSalBackendScriptsConfig::GetIndexFileName  Message: The call to "
                           "pScriptInfoLoader_->GetIndexFileName failed")
                .size(),
            1u);
  n = 5;
  EXPECT_EQ(cfg->GetModalities(&n, nullptr), E_POINTER);
  // n keeps its 5: the pointers are checked before any output is written.
  EXPECT_EQ(n, 5u);
  seen = TakeErrorInfo();
  EXPECT_EQ(seen.iid, __uuidof(VyKSalBackendScriptsConfig));
  EXPECT_EQ(seen.source, u"CVyKSalBackendScriptsConfig::GetModalities");
  EXPECT_NE(seen.description.find(u"Invalid argument(E_POINTER)"), std::u16string::npos);
}
