/*
 * Builds and takes down the process-wide surroundings of the COM tests. A static initializer hands
 * the environment to GoogleTest, whose call to SetUp makes a temporary directory, points the
 * registry and data paths at it through environment variables, writes the medium, stops the clock,
 * and only then registers the two libraries. The raw pointers in the unnamed namespace carry the
 * clock and trace objects from SetUp to TearDown, which puts the previous clock back before it
 * deletes the stopped one.
 */
#include "ComTestSupport.h"

namespace tosharn_test {

namespace {
zek::ManualClock* g_clock = nullptr;
zek::Clock* g_previousClock = nullptr;
FakeTraceService* g_trace = nullptr;

// GoogleTest has to know the environment before the tests start; it takes ownership of the object
// and deletes it.
const bool g_registered = [] {
  ::testing::AddGlobalTestEnvironment(new BackendEnvironment());
  return true;
}();
}  // namespace

std::string& BackendEnvironment::Root() {
  static std::string root;
  return root;
}

void BackendEnvironment::SetUp() {
  std::string pattern = (std::filesystem::current_path() / "tosharn-test-XXXXXX").string();
  // mkdtemp replaces the six X's in place, so pattern holds the real directory name from here on.
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  Root() = pattern;
  setenv("ZEK_REGISTRY_PATH", (pattern + "/registry").c_str(), 1);
  zek::RegistryResetForTesting();
  const std::string data = pattern + "/data/";
  media::Medium m;
  media::Study s;
  s.id = 12;
  s.patient.id = 40;
  s.images = {{u"1.2.1", u"IMG1\\I1", u"u1"}, {u"1.2.2", u"IMG1\\I2", u"u2"}, {u"1.2.3", u"IMG1\\I3", u"u3"}};
  s.flags = {{u"1.2.2", u"IMG1\\I2", u"u2", 4}};
  for (uint32_t i = 1; i <= 3; ++i) s.presentations.push_back({media::NumberedGuid(i), u"P", u"P.xml", u"", u""});
  s.bookmarks = {{media::NumberedGuid(11), u"B1", u"B1.bk"}, {media::NumberedGuid(12), u"B2", u"B2.bk"}};
  s.seqOrderFile = u"SEQ\\order.seq";
  s.metadataPath = u"SEQ\\meta.dat";
  media::Script script;
  script.dictFileName = u"site\\data\\Seq\\dict.txt";
  script.scripts = {{"first.scr", false}, {"site.scr", true}};
  script.modalities = {u"CT", u"MR"};
  s.script = script;
  m.studies = {s};
  media::Session session;
  session.institutionName = u"General";
  session.useExamDate = 7;
  session.activeModalities = {u"CT", u"US"};
  session.mappedFacilities = {u"F1"};
  m.session = session;
  // LANG_CRT 2 matches FRC's LANG_ID and so selects French. ENU has no LANG_LOCALE, which gives
  // the tests a missing key.
  m.localeTxt =
      "LANG_SUPPORTED ENU FRC\nLANG_CRT 2\nENU.LANG_LCID 1033\nENU.LANG_ID 1\nENU.LANG_DESCR English\n"
      "FRC.LANG_LCID 3084\nFRC.LANG_ID 2\nFRC.LANG_DESCR Francais\nFRC.LANG_LOCALE fr-ca\n";
  m.interfaceTxt = "DATE_NUMBER 4\nTIME_NUMBER 2\nSEPARATOR .\n";
  media::WriteMedium(data, m);
  std::filesystem::create_directories(pattern + "/sys/Sequence");
  setenv("ZEK_HOOK_DATA_PATH", data.c_str(), 1);
  setenv("ZEK_SYS_DATA_PATH", (pattern + "/sys").c_str(), 1);
  setenv("ZEK_SITE_DATA_PATH", (pattern + "/site").c_str(), 1);
  // Timed lines read "took 0.0000 seconds" under the stopped clock.
  g_clock = new zek::ManualClock();
  g_previousClock = zek::SetClock(g_clock);
  g_trace = new FakeTraceService();
  ASSERT_EQ(CallExport(ZEK_BRENNICK_PATH, "DllRegisterServer"), S_OK);
  ASSERT_EQ(CallExport(ZEK_TOSHARN_PATH, "DllRegisterServer"), S_OK);
}

void BackendEnvironment::TearDown() {
  delete g_trace;
  zek::SetClock(g_previousClock);
  delete g_clock;
  for (const char* v : {"ZEK_HOOK_DATA_PATH", "ZEK_SYS_DATA_PATH", "ZEK_SITE_DATA_PATH", "ZEK_REGISTRY_PATH"})
    unsetenv(v);
  zek::RegistryResetForTesting();
  std::filesystem::remove_all(Root());
}

}  // namespace tosharn_test
