// Brennick as its clients meet it: registered into a private registry store,
// its loaders created by ProgID and answering from a fixture medium.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atlbase.h>
#include <atlcom.h>
#include <oaidl.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <filesystem>
#include <functional>
#include <string>

#include <Brennick.h>
#include <Brennick/MediaBuilder.h>
#include <Brennick/SifMemory.h>
#include <framework/testing/com_checks.h>
#include <win32/text.h>

namespace {

// The saver has a class id but is not among the classes this module serves;
// ClassObjectsAndUnloading uses the id to check that it is refused.
constexpr CLSID CLSID_VyKStudySaver = MakeGuid("{40B95BFA-9CDD-4FE3-BB4F-4054A8ADCF73}");

std::u16string W(const std::string& s) { return zek::Utf8ToUtf16(s); }

std::u16string ReadValue(const std::u16string& key, const char16_t* name) { return ReadClassesRootValue(key, name); }

// The leading :: is needed: inside this namespace the plain name finds this one-argument function
// first and hides the two-argument helper.
HRESULT CallExport(const char* name) { return ::CallExport(ZEK_BRENNICK_PATH, name); }

// One medium, one registry store and one registration are built for the whole suite, so a test
// must not change them for the next. The expected values in the tests come from the numbers and
// texts written in SetUpTestSuite.
class BrennickServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp overwrites the six X's in place, so the string must be writable and afterwards holds
    // the real folder name.
    std::string pattern = (std::filesystem::current_path() / "brennick-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = new std::string(pattern);
    // Set before DllRegisterServer runs at the end of the setup, so that the classes are written
    // to the private store and not to a shared one.
    setenv("ZEK_REGISTRY_PATH", (*root_ + "/registry").c_str(), 1);
    zek::RegistryResetForTesting();
    const std::string data = *root_ + "/data/";
    media::Medium m;
    media::Study s;
    s.id = 12;
    s.status = 3;
    s.patient.id = 40;
    s.patient.lastName = u"Roe";
    s.procedureTypes = {{5, u"CT", u"CT head"}};
    // The file name is relative to the study's folder and has a backslash; the loader answers it
    // as <root>/data/12/IMG1/I1.
    s.images = {{u"1.2.3", u"IMG1\\I1", u"u1"}};
    // GetSourceContexts is asked for this source by its code CT1, and the 7 comes back as the
    // query context.
    s.source = {2, u"CT1", u"CT one", u"AE1", 1, 7, 8};
    media::Script script;
    script.dictFileName = u"site\\data\\Seq\\dict.txt";
    script.modalities = {u"CT", u"MR"};
    s.script = script;
    m.studies = {s};
    media::Session session;
    // The percent sign shows whether the name is ever used as a format string: it has to come back
    // unchanged.
    session.institutionName = u"General 100%s";
    session.activeModalities = {u"CT"};
    m.session = session;
    media::WriteMedium(data, m);
    // GetPath is expected to answer this folder. No matching folder is made under site, and
    // GetSitePath then answers S_OK with a null path.
    std::filesystem::create_directories(*root_ + "/sys/Sequence");
    setenv("ZEK_HOOK_DATA_PATH", data.c_str(), 1);
    setenv("ZEK_SYS_DATA_PATH", (*root_ + "/sys").c_str(), 1);
    setenv("ZEK_SITE_DATA_PATH", (*root_ + "/site").c_str(), 1);
    ASSERT_EQ(CallExport("DllRegisterServer"), S_OK);
  }
  // Idle COM libraries are let go first, while the environment, registry and files they were
  // loaded with still exist; root_ is needed up to remove_all and is deleted last.
  static void TearDownTestSuite() {
    CoFreeUnusedLibraries();
    for (const char* v : {"ZEK_HOOK_DATA_PATH", "ZEK_SYS_DATA_PATH", "ZEK_SITE_DATA_PATH", "ZEK_REGISTRY_PATH"})
      unsetenv(v);
    zek::RegistryResetForTesting();
    std::filesystem::remove_all(*root_);
    delete root_;
  }
  // A plain pointer, because a static string object would have a destructor run at process exit,
  // while the exit handler of a death test still reads the path.
  static std::string* root_;
};
std::string* BrennickServer::root_ = nullptr;

// All three classes share one AppID and one type library; only the study loader is registered as
// Free, the other two as Both. A null value name reads the key's default value.
TEST_F(BrennickServer, RegistersItsClassesAndAppId) {
  const struct {
    const char16_t* progId;
    CLSID clsid;
    const char16_t* description;
    const char16_t* threading;
  } cases[] = {
      {u"Brennick.VyKStudyLoader", CLSID_VyKStudyLoader, u"VyKStudyLoader Class", u"Free"},
      {u"Brennick.VyKScriptInfoLoader", CLSID_VyKScriptInfoLoader, u"VyKScriptInfoLoader Class", u"Both"},
      {u"Brennick.SessionInfoLoader", CLSID_VyKSessionLoader, u"SessionInfoLoader Class", u"Both"},
  };
  for (const auto& c : cases) {
    CLSID clsid = GUID_NULL;
    EXPECT_EQ(CLSIDFromProgID(c.progId, &clsid), S_OK);
    EXPECT_EQ(clsid, c.clsid);
    const std::u16string key = u"CLSID\\" + zek::GuidToString(c.clsid);
    EXPECT_EQ(ReadValue(key, nullptr), c.description);
    EXPECT_EQ(ReadValue(key + u"\\InprocServer32", u"ThreadingModel"), c.threading);
    EXPECT_EQ(ReadValue(key, u"AppID"), u"{555B2128-35B0-46BB-9B4E-7CAE99969B1C}");
    EXPECT_EQ(ReadValue(key + u"\\TypeLib", nullptr), u"{8758D35B-B947-410E-80B7-941DE865EB3E}");
    // The ProgID without a version points to its current one, for example Brennick.VyKStudyLoader
    // to Brennick.VyKStudyLoader.1.
    EXPECT_EQ(ReadValue(std::u16string(c.progId) + u"\\CurVer", nullptr), std::u16string(c.progId) + u".1");
  }
  // The AppID is registered twice: under its GUID with the name, and under the module's file name
  // with the GUID.
  EXPECT_EQ(ReadValue(u"AppID\\{555B2128-35B0-46BB-9B4E-7CAE99969B1C}", nullptr), u"Brennick");
  EXPECT_EQ(ReadValue(u"AppID\\Brennick.DLL", u"AppID"), u"{555B2128-35B0-46BB-9B4E-7CAE99969B1C}");
}

TEST_F(BrennickServer, StudyLoaderAnswersFromTheMedium) {
  CComPtr<IVyKStudyLoader> loader;
  ASSERT_EQ(loader.CoCreateInstance(u"Brennick.VyKStudyLoader", nullptr, CLSCTX_INPROC_SERVER), S_OK);
  LONG count = 0;
  LONG* ids = nullptr;
  ASSERT_EQ(loader->GetStudyIds(&count, &ids), S_OK);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(ids[0], 12);
  // The id array belongs to the caller and comes from the COM task allocator, so it is freed here
  // and not with delete.
  CoTaskMemFree(ids);
  tagVyKStudy study{};
  ASSERT_EQ(loader->GetStudyWithId(12, &study), S_OK);
  EXPECT_EQ(study.nStudyStatus_, 3);
  // The record itself is on the stack; this frees what the loader allocated for its fields.
  MakeSifValue(&study).Free();
  ULONG n = 0;
  tagVyKBSImageInfo* images = nullptr;
  ASSERT_EQ(loader->GetImageInfoForStudy(12, &n, &images), S_OK);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(std::u16string(images[0].sImageFilePath_), W(*root_ + "/data/12/IMG1/I1"));
  CoTaskMemFree(images);
  StudyStateEnum status = eStudyStateUnknown;
  EXPECT_EQ(loader->GetStudyStatus(12, &status), S_OK);
  // The same stored status 3 read through the other call: as a number in the record, as eReviewed
  // here.
  EXPECT_EQ(status, eReviewed);
  LONG query = 0, accessor = 0;
  // The medium holds the code as CT1; asking in lower case shows that the lookup ignores case.
  CComBSTR code(u"ct1");
  EXPECT_EQ(loader->GetSourceContexts(code, &query, &accessor), S_OK);
  EXPECT_EQ(query, 7);
  BSTR log = nullptr;
  EXPECT_EQ(loader->Log(&log), S_OK);
  // Checked apart from the length, because SysStringLen also gives 0 for a null BSTR: an empty log
  // has to be a real, empty string.
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(SysStringLen(log), 0u);
  SysFreeString(log);

  CComPtr<ISupportErrorInfo> support;
  ASSERT_EQ(loader.QueryInterface(&support), S_OK);
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IVyKStudyLoader), S_OK);
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(__uuidof(IUnknown)), S_FALSE);
}

// Each case runs one failing call and compares the result code with the error object left on the
// thread. Study 99 is the one case with valid arguments: it is not on the medium, so it gives
// E_FAIL and a text ending in a newline, while the others give E_INVALIDARG.
TEST_F(BrennickServer, StudyLoaderFailuresCarryTheirTextsAndSources) {
  CComPtr<IVyKStudyLoader> loader;
  ASSERT_EQ(loader.CoCreateInstance(u"Brennick.VyKStudyLoader", nullptr, CLSCTX_INPROC_SERVER), S_OK);
  IVyKStudyLoader* l = loader;
  LONG count = 0;
  tagVyKProcedureType* types = nullptr;
  tagVyKStudy study{};
  GUID* guids = nullptr;
  // The lambdas share the output variables above by reference, so a value written by one call
  // would still be seen by the checks after the loop.
  const struct {
    std::function<HRESULT()> call;
    HRESULT hr;
    const char16_t* method;
    std::u16string text;
  } cases[] = {
      {[&] { return l->GetStudyWithId(0, &study); }, E_INVALIDARG, u"GetStudyWithId",
       u"Invalid Parameter inStudyId. Must be greater than zero."},
      {[&] { return l->GetStudyWithId(99, &study); }, E_FAIL, u"GetStudyWithId",
       u"Could not find the study file for study 99\n"},
      {[&] { return l->GetStudyProcedureTypes(-1, &count, &types); }, E_INVALIDARG, u"GetStudyProcedureTypes",
       u"Invalid Parameter inStudyId. Must be greater than zero."},
      {[&] { return l->GetAllProcedureTypes(nullptr, &types); }, E_INVALIDARG, u"GetAllProcedureTypes",
       u"Invalid Parameter(s). opCnt cannot be 0. oppRecords cannot be NULL."},
      {[&] { return l->GetStudyIds(&count, nullptr); }, E_INVALIDARG, u"GetStudyIds",
       u"Invalid Parameter. oppStudyIds cannot be NULL."},
      {[&] { return l->GetStudyPresentationIds(12, -1, &count, &guids); }, E_INVALIDARG,
       u"GetStudyPresentationIds", u"Invalid argument index and/or count. inFrom should be >= 0."},
      {[&] { return l->GetBookmarkIds(12, 0, nullptr, &guids); }, E_INVALIDARG, u"GetBookmarkIds",
       u"Invalid argument index and/or count. inFrom should be >= 0."},
      {[&] { return l->Log(nullptr); }, E_INVALIDARG, u"Log", u"Invalid Parameter. ostrStream cannot be NULL."},
      {[&] { return l->GetSourceContexts(nullptr, &count, &count); }, E_INVALIDARG, u"GetSourceContexts",
       u"Invalid Parameter ibstrSourceCode. Must not be NULL."},
      {[&] { return l->GetSeqOrderFileLocation(12, nullptr, nullptr); }, E_INVALIDARG, u"GetSeqOrderFileLocation",
       u"Invalid Parameter(s). opFileInfo cannot be NULL. obFileExists cannot be NULL."},
  };
  for (const auto& c : cases) {
    // Clears the thread's error object, so that a call which sets none cannot pass with the text
    // of the case before.
    SetErrorInfo(0, nullptr);
    EXPECT_EQ(c.call(), c.hr) << zek::Utf16ToUtf8(c.method);
    const ErrorSeen seen = TakeErrorInfo();
    EXPECT_EQ(seen.source, u"CVyKStudyLoader::" + std::u16string(c.method));
    EXPECT_EQ(seen.description, c.text);
    EXPECT_EQ(seen.iid, IID_IVyKStudyLoader);
  }
  // Argument failures write nothing.
  EXPECT_EQ(count, 0);
  EXPECT_EQ(guids, nullptr);
}

TEST_F(BrennickServer, ScriptAndSessionLoadersAnswer) {
  CComPtr<IVyKScriptInfoLoader> scripts;
  ASSERT_EQ(scripts.CoCreateInstance(u"Brennick.VyKScriptInfoLoader", nullptr, CLSCTX_INPROC_SERVER), S_OK);
  ULONG n = 0;
  BSTR* modalities = nullptr;
  ASSERT_EQ(scripts->GetModalities(&n, &modalities), S_OK);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(std::u16string(modalities[1]), u"MR");
  // Each string is an allocation of its own and has to be freed before the array that holds the
  // pointers.
  for (ULONG i = 0; i < n; ++i) SysFreeString(modalities[i]);
  CoTaskMemFree(modalities);
  BSTR path = nullptr;
  ASSERT_EQ(scripts->GetPath(&path), S_OK);
  EXPECT_EQ(std::u16string(path), W(*root_ + "/sys/Sequence"));
  SysFreeString(path);
  // An invalid, non-null start value shows that GetSitePath really writes null; it must never
  // reach SysFreeString.
  path = reinterpret_cast<BSTR>(1);
  EXPECT_EQ(scripts->GetSitePath(&path), S_OK);
  EXPECT_EQ(path, nullptr);
  EXPECT_EQ(scripts->GetDictionaryFileName(&path), S_OK);
  EXPECT_EQ(path, nullptr);
  EXPECT_EQ(scripts->GetScriptsInfo(nullptr, nullptr), E_INVALIDARG);
  // Both arguments are null, and the text names only the size.
  EXPECT_EQ(TakeErrorInfo().description, u"Invalid Parameter opSize. Cannot be NULL.");
  // The script on the medium names a dictionary but no index file, so this is a failure of the
  // data, E_FAIL, and its text names the script file read.
  EXPECT_EQ(scripts->GetIndexFileName(&path), E_FAIL);
  const ErrorSeen seen = TakeErrorInfo();
  EXPECT_EQ(seen.source, u"CVyKScriptInfoLoader::GetIndexFileName");
  EXPECT_EQ(seen.description, u"No index file name found in " + W(*root_ + "/data/12/ScriptInf.sif") + u"\n");

  CComPtr<IVyKSessionLoader> session;
  ASSERT_EQ(session.CoCreateInstance(u"Brennick.SessionInfoLoader", nullptr, CLSCTX_INPROC_SERVER), S_OK);
  BSTR name = nullptr;
  ASSERT_EQ(session->GetInstitutionName(&name), S_OK);
  EXPECT_EQ(std::u16string(name), u"General 100%s");
  SysFreeString(name);
  // Both start at 1, so an untouched output could not pass for the 120 that comes back although
  // the session sets no age range.
  ULONG minAge = 1, maxAge = 1;
  ASSERT_EQ(session->GetNormalAgeRange(&minAge, &maxAge), S_OK);
  EXPECT_EQ(maxAge, 120u);
  EXPECT_EQ(session->GetNormalAgeRange(nullptr, nullptr), E_INVALIDARG);
  const ErrorSeen ages = TakeErrorInfo();
  EXPECT_EQ(ages.description, u"Invalid Parameter. opnMinAge cannot be NULL.");
  EXPECT_EQ(ages.source, u"CVyKSessionLoader::GetNormalAgeRange");
  CComPtr<ISupportErrorInfo> support;
  ASSERT_EQ(session.QueryInterface(&support), S_OK);
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IVyKSessionLoader), S_OK);
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IVyKStudyLoader), S_FALSE);
}

// std::atexit takes a plain function without captures, so the handler can reach the loader only
// through a global. The reference is detached into it and never released, which keeps the loader
// alive during exit.
IVyKScriptInfoLoader* g_exitLoader = nullptr;

// The folder calls obtain the repository as every other call does: a first
// GetSysPath creates it, and once the holder has destroyed it at exit GetSitePath
// answers "Dead Reference Detected" (on the first call after, as the holder says)
// instead of answering from nothing.
TEST_F(BrennickServer, SystemAndSiteFoldersGoThroughTheRepository) {
  // In this style the child starts the test program anew and runs the suite setup again, so it has
  // a folder and registry of its own to remove.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit code 1 means the loader was not created, 2 that the first GetSysPath failed. Only the
  // handler gives 3, and its text on stderr must also match.
  EXPECT_EXIT(
      {
        CComPtr<IVyKScriptInfoLoader> scripts;
        if (scripts.CoCreateInstance(u"Brennick.VyKScriptInfoLoader", nullptr, CLSCTX_INPROC_SERVER) != S_OK)
          std::_Exit(1);
        g_exitLoader = scripts.Detach();
        // Registered before the repository exists, so it runs after its destruction.
        std::atexit([] {
          BSTR path = nullptr;
          const HRESULT hr = g_exitLoader->GetSitePath(&path);
          SysFreeString(path);
          std::fputs(hr == E_FAIL ? zek::Utf16ToUtf8(TakeErrorInfo().description).c_str() : "answered", stderr);
          std::fflush(stderr);
          std::filesystem::remove_all(*root_);  // the child's own medium; no teardown runs
          // std::exit must not be called again from an exit handler; _Exit ends the child at once
          // with the code the test expects.
          std::_Exit(3);
        });
        BSTR path = nullptr;
        if (g_exitLoader->GetSysPath(&path) != S_OK) std::_Exit(2);
        SysFreeString(path);
        std::exit(0);
      },
      ::testing::ExitedWithCode(3), "Dead Reference Detected");
}

// With the trace service registered, the first Brennick loader of a process
// names the process's trace "Brennick", and the loaders' errors are written there.
TEST_F(BrennickServer, TheFirstLoaderNamesTheTraceBrennick) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child's codes tell the steps apart: 1 the trace service was not registered, 2 no loader, 3
  // study 99 did not fail as expected, 4 the text is missing from Brennick.log, 0 success. The
  // empty pattern accepts any stderr output.
  EXPECT_EXIT(
      {
        const std::string logs = *root_ + "/logs";
        std::filesystem::create_directories(logs);
        setenv("ZEK_LOG_PATH", logs.c_str(), 1);
        void* fenwith = dlopen(ZEK_FENWITH_PATH, RTLD_NOW | RTLD_LOCAL);
        auto registerServer = fenwith ? reinterpret_cast<HRESULT (*)()>(dlsym(fenwith, "DllRegisterServer")) : nullptr;
        if (!registerServer || registerServer() != S_OK) std::_Exit(1);
        {
          CComPtr<IVyKStudyLoader> loader;
          if (loader.CoCreateInstance(u"Brennick.VyKStudyLoader", nullptr, CLSCTX_INPROC_SERVER) != S_OK) std::_Exit(2);
          tagVyKStudy study{};
          if (loader->GetStudyWithId(99, &study) != E_FAIL) std::_Exit(3);
        }  // the module's last unlock releases the trace service, which writes every line
        std::ifstream in(logs + "/Brennick.log");
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        std::filesystem::remove_all(*root_);  // the child's own medium; no teardown runs
        std::_Exit(text.find("Could not find the study file for study 99") != std::string::npos ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(BrennickServer, ClassObjectsAndUnloading) {
  // Opened directly to call the exports without COM in between; loading the same file again gives
  // the module already in the process, so its object count is the one COM's loaders change.
  void* lib = dlopen(ZEK_BRENNICK_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr);
  auto getClassObject = reinterpret_cast<HRESULT (*)(REFCLSID, REFIID, void**)>(dlsym(lib, "DllGetClassObject"));
  auto canUnload = reinterpret_cast<HRESULT (*)()>(dlsym(lib, "DllCanUnloadNow"));
  ASSERT_TRUE(getClassObject && canUnload);
  void* factory = nullptr;
  EXPECT_EQ(getClassObject(CLSID_VyKStudySaver, __uuidof(IClassFactory), &factory), CLASS_E_CLASSNOTAVAILABLE);
  {
    CComPtr<IVyKSessionLoader> loader;
    ASSERT_EQ(loader.CoCreateInstance(CLSID_VyKSessionLoader, nullptr, CLSCTX_INPROC_SERVER), S_OK);
    // A live loader keeps the module in use; once the block has released it, the answer has to
    // change to S_OK.
    EXPECT_EQ(canUnload(), S_FALSE);
  }
  EXPECT_EQ(canUnload(), S_OK);
  // Aggregation is refused.
  CComPtr<IUnknown> outer;
  ASSERT_EQ(outer.CoCreateInstance(CLSID_VyKScriptInfoLoader, nullptr, CLSCTX_INPROC_SERVER), S_OK);
  IUnknown* inner = nullptr;
  // Aggregation requires asking for IUnknown, so the request is well formed and the refusal comes
  // from the outer object alone.
  EXPECT_EQ(CoCreateInstance(CLSID_VyKStudyLoader, outer, CLSCTX_INPROC_SERVER, __uuidof(IUnknown),
                             reinterpret_cast<void**>(&inner)),
            CLASS_E_NOAGGREGATION);
  // Gives back only this test's handle: outer is released after this line, so the module has to
  // stay loaded through COM's own handle.
  dlclose(lib);
}

}  // namespace
