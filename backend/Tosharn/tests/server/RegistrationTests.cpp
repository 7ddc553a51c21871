// Tosharn's registration: the AppID, seven classes with their ProgIDs (the
// scripts configuration's cut at 39 characters), threading models, type library;
// unregistration; DllCanUnloadNow.
#include <dlfcn.h>

#include "ComTestSupport.h"

using namespace tosharn_test;

namespace {

// Checks the server's registry entries and its unload count against one table of classes.
// ExpectRegistered walks the table and reads back what registration wrote. It relies on the
// fixture having registered the server, since the first test calls it straight away. The second
// test unregisters, looks for the gaps, then registers again and repeats the same walk. The last
// one creates an object of each class and watches the module's own count rise and fall.
class Registration : public BackendServer {};

constexpr const char16_t* kAppId = u"{92738733-354F-4f76-AFB0-C64CAA9F5C3F}";

struct Entry {
  const char16_t* progId;  // version-independent
  const char16_t* versioned;
  CLSID clsid;
  const char16_t* description;
  const char16_t* threading;
};

// Both ProgID forms are held to 39 characters. "VyKSalBackend.VyKSalBackendScriptsConfig" would be
// 40, so one letter goes; its versioned form loses three, because ".1" takes two of the 39. The
// next longest, the Interface and DiagramDb versioned names, have 38 and stay whole. The strings
// are written out rather than built, so a change in the cut shows up as a failure.
const Entry kClasses[] = {
    {u"VyKSalBackend.VyKSalBackendPacs", u"VyKSalBackend.VyKSalBackendPacs.1", __uuidof(VyKSalBackendPacs),
     u"VyKSalBackendPacs Class", u"Apartment"},
    {u"VyKSalBackend.VyKSalBackendDb", u"VyKSalBackend.VyKSalBackendDb.1", __uuidof(VyKSalBackendDb),
     u"VyKSalBackendDb Class", u"Apartment"},
    {u"VyKSalBackend.VyKSalBackendEv", u"VyKSalBackend.VyKSalBackendEv.1", __uuidof(VyKSalBackendEv),
     u"VyKSalBackendEv Class", u"Apartment"},
    {u"VyKSalBackend.VyKSalBackendAuth", u"VyKSalBackend.VyKSalBackendAuth.1", __uuidof(VyKSalBackendAuth),
     u"VyKSalBackendAuth Class", u"Free"},
    {u"VyKSalBackend.VyKSalBackendInterface", u"VyKSalBackend.VyKSalBackendInterface.1",
     __uuidof(VyKSalBackendInterface), u"VyKSalBackendInterface Class", u"Apartment"},
    {u"VyKSalBackend.VyKSalBackendScriptsConfi", u"VyKSalBackend.VyKSalBackendScriptsCon.1",
     __uuidof(VyKSalBackendScriptsConfig), u"VyKSalBackendScriptsConfig Class", u"Apartment"},
    {u"VyKSalBackend.VyKSalBackendDiagramDb", u"VyKSalBackend.VyKSalBackendDiagramDb.1",
     __uuidof(VyKSalBackendDiagramDb), u"VyKSalBackendDiagramDb Class", u"Apartment"},
};

void ExpectRegistered() {
  for (const Entry& c : kClasses) {
    const std::string name = zek::Utf16ToUtf8(c.progId);
    // Starting from GUID_NULL means a lookup that writes nothing compares unequal instead of
    // reading an uninitialised value.
    CLSID clsid = GUID_NULL;
    EXPECT_EQ(CLSIDFromProgID(c.progId, &clsid), S_OK) << name;
    EXPECT_EQ(clsid, c.clsid) << name;
    EXPECT_EQ(CLSIDFromProgID(c.versioned, &clsid), S_OK) << name;
    const std::u16string key = u"CLSID\\" + zek::GuidToString(c.clsid);
    // A null value name reads the key's default value.
    EXPECT_EQ(ReadValue(key, nullptr), c.description);
    EXPECT_EQ(ReadValue(key + u"\\ProgID", nullptr), c.versioned);
    EXPECT_EQ(ReadValue(key + u"\\VersionIndependentProgID", nullptr), c.progId);
    EXPECT_EQ(ReadValue(key + u"\\InprocServer32", u"ThreadingModel"), c.threading) << name;
    EXPECT_EQ(ReadValue(key + u"\\InprocServer32", nullptr), W(ZEK_TOSHARN_PATH));
    EXPECT_EQ(ReadValue(key, u"AppID"), kAppId);
    EXPECT_EQ(ReadValue(key + u"\\TypeLib", nullptr), u"{426E45A1-5FE7-408F-B623-743530610F2E}");
    // CurVer leads from the version-independent name to the current versioned one, so the two must
    // agree in the table.
    EXPECT_EQ(ReadValue(std::u16string(c.progId) + u"\\CurVer", nullptr), c.versioned);
    EXPECT_EQ(ReadValue(c.versioned, nullptr), c.description);
  }
  EXPECT_EQ(ReadValue(std::u16string(u"AppID\\") + kAppId, nullptr), u"VyKSalBackend");
  EXPECT_EQ(ReadValue(u"AppID\\VyKSalBackend.DLL", u"AppID"), kAppId);
}

}  // namespace

TEST_F(Registration, WritesTheAppIdAndSevenClasses) { ExpectRegistered(); }

TEST_F(Registration, UnregistrationRemovesWhatItWroteAndNothingElse) {
  // An ASSERT, because the absence checks below mean nothing if unregistering failed.
  ASSERT_EQ(CallExport(ZEK_TOSHARN_PATH, "DllUnregisterServer"), S_OK);
  for (const Entry& c : kClasses) {
    CLSID clsid = GUID_NULL;
    EXPECT_NE(CLSIDFromProgID(c.progId, &clsid), S_OK);
    EXPECT_EQ(ReadValue(u"CLSID\\" + zek::GuidToString(c.clsid), nullptr), u"<no key>");
  }
  EXPECT_EQ(ReadValue(std::u16string(u"AppID\\") + kAppId, nullptr), u"<no key>");
  // Asks for a named value yet expects the missing-key answer: the whole key has to go, not just
  // its AppID value.
  EXPECT_EQ(ReadValue(u"AppID\\VyKSalBackend.DLL", u"AppID"), u"<no key>");
  // Brennick's classes stay.
  CLSID loader = GUID_NULL;
  EXPECT_EQ(CLSIDFromProgID(u"Brennick.VyKStudyLoader", &loader), S_OK);
  // Registering again shows that unregistration left nothing that blocks a second registration,
  // and the store ends the test registered.
  ASSERT_EQ(CallExport(ZEK_TOSHARN_PATH, "DllRegisterServer"), S_OK);
  ExpectRegistered();
}

TEST_F(Registration, CanUnloadOnlyWhenNoObjectLives) {
  // Opening a path that is already loaded gives the same module, so this handle sees the same
  // object count as the server COM loads from InprocServer32.
  void* lib = dlopen(ZEK_TOSHARN_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr);
  auto canUnload = reinterpret_cast<HRESULT (*)()>(dlsym(lib, "DllCanUnloadNow"));
  ASSERT_NE(canUnload, nullptr);
  for (const Entry& c : kClasses) {
    {
      // The inner braces release the object before the S_OK check below; without them it would
      // still be counted.
      auto object = Create<IUnknown>(c.progId);
      ASSERT_TRUE(object);
      EXPECT_EQ(canUnload(), S_FALSE) << zek::Utf16ToUtf8(c.progId);
    }
    EXPECT_EQ(canUnload(), S_OK) << zek::Utf16ToUtf8(c.progId);
  }
  CComPtr<IClassFactory> factory;
  ASSERT_EQ(CoGetClassObject(__uuidof(VyKSalBackendDb), CLSCTX_INPROC_SERVER, nullptr, __uuidof(IClassFactory),
                             reinterpret_cast<void**>(&factory)),
            S_OK);
  EXPECT_EQ(canUnload(), S_FALSE);  // a class object held by a client counts too
  // Release also clears the smart pointer, so its destructor does not release the factory a second
  // time.
  factory.Release();
  EXPECT_EQ(canUnload(), S_OK);
  IClassFactory* none = reinterpret_cast<IClassFactory*>(8);
  auto getClassObject = reinterpret_cast<HRESULT (*)(REFCLSID, REFIID, void**)>(dlsym(lib, "DllGetClassObject"));
  // Calls the export directly, as CoCreateInstance would follow the registry to the server that
  // does own this class.
  EXPECT_EQ(getClassObject(__uuidof(VyKStudyLoader), __uuidof(IClassFactory), reinterpret_cast<void**>(&none)),
            CLASS_E_CLASSNOTAVAILABLE);
  dlclose(lib);
}
