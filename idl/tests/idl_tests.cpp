/*
 * Checks the generated interface headers against the binary contract their clients were built on:
 * vtable slots, GUIDs, record layouts, enum values and constants. The slot tests compare the
 * expected names with the generated interface_slots list, and that list with the slots the
 * compiler really assigned, so an error on either side shows. A further test calls through a
 * concrete class to see that the calls arrive at the named methods. Layouts and enum values are
 * static assertions, so a mismatch there stops the build instead of failing a test.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include <objbase.h>
#include <ocidl.h>
#include <oaidl.h>
#include <sample.h>

#include <Brennick.h>
#include <Fenwith.h>
#include <Wisket.h>

namespace {

// The vtable slot a pointer to a virtual member function refers to. In the
// Itanium C++ ABI the pointer holds 1 + the byte offset of the vtable entry.
template <class PM>
size_t SlotOf(PM pm) {
  // The pointer is two words, the function part and an adjustment to this. Only the first is read
  // below.
  static_assert(sizeof(PM) == 2 * sizeof(ptrdiff_t));
  ptrdiff_t raw[2];
  std::memcpy(raw, &pm, sizeof raw);
  // Vtable offsets are multiples of the pointer size, so the added 1 shows in the lowest bit; an
  // ordinary function's aligned address leaves that bit 0.
  EXPECT_EQ(raw[0] & 1, 1) << "not a virtual member function";
  // With 8-byte pointers, slot 3 lies at byte 24 and is stored as 25: (25 - 1) / 8 = 3.
  return static_cast<size_t>(raw[0] - 1) / sizeof(void*);
}

// The generated class must put each method in the slot its declaration gives,
// and the declaration must list the slots we expect.
template <class I>
void ExpectSlots(const std::vector<std::string>& expected) {
  const auto& names = zek::interface_slots<I>::names;
  // Ends the check on a length mismatch, since the loop below uses the same index for both lists.
  ASSERT_EQ(std::size(names), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(names[i], expected[i]) << "slot " << i;
  // Counts the visited methods, so that a list which visits nothing cannot pass unnoticed.
  int own = 0;
  zek::interface_slots<I>::each_own([&](size_t slot, const char* name, auto pm) {
    ++own;
    EXPECT_EQ(SlotOf(pm), slot) << name;
    // Leaves only this call of the lambda, but in time to keep the index below in range.
    ASSERT_LT(slot, expected.size());
    EXPECT_EQ(expected[slot], name);
  });
  EXPECT_GT(own, 0);
}

TEST(IdlSlots, IUnknownSlotsAsTheAbiCountsThem) {
  // Tests SlotOf itself on an interface whose order is fixed by COM. The cast spells out the
  // two-argument signature, so it also works where QueryInterface has overloads.
  EXPECT_EQ(SlotOf(static_cast<HRESULT (IUnknown::*)(REFIID, void**)>(&IUnknown::QueryInterface)), 0u);
  EXPECT_EQ(SlotOf(&IUnknown::AddRef), 1u);
  EXPECT_EQ(SlotOf(&IUnknown::Release), 2u);
}

TEST(IdlSlots, StandardInterfaces) {
  ExpectSlots<IClassFactory>({"QueryInterface", "AddRef", "Release", "CreateInstance", "LockServer"});
  ExpectSlots<IConnectionPointContainer>(
      {"QueryInterface", "AddRef", "Release", "EnumConnectionPoints", "FindConnectionPoint"});
  ExpectSlots<IConnectionPoint>({"QueryInterface", "AddRef", "Release", "GetConnectionInterface",
                                 "GetConnectionPointContainer", "Advise", "Unadvise", "EnumConnections"});
  ExpectSlots<IEnumConnections>({"QueryInterface", "AddRef", "Release", "Next", "Skip", "Reset", "Clone"});
  ExpectSlots<IEnumConnectionPoints>({"QueryInterface", "AddRef", "Release", "Next", "Skip", "Reset", "Clone"});
  ExpectSlots<IDispatch>({"QueryInterface", "AddRef", "Release", "GetTypeInfoCount", "GetTypeInfo",
                          "GetIDsOfNames", "Invoke"});
  ExpectSlots<IErrorInfo>({"QueryInterface", "AddRef", "Release", "GetGUID", "GetSource", "GetDescription",
                           "GetHelpFile", "GetHelpContext"});
  ExpectSlots<ICreateErrorInfo>({"QueryInterface", "AddRef", "Release", "SetGUID", "SetSource", "SetDescription",
                                 "SetHelpFile", "SetHelpContext"});
  ExpectSlots<ISupportErrorInfo>({"QueryInterface", "AddRef", "Release", "InterfaceSupportsErrorInfo"});
  ExpectSlots<IGlobalInterfaceTable>({"QueryInterface", "AddRef", "Release", "RegisterInterfaceInGlobal",
                                      "RevokeInterfaceFromGlobal", "GetInterfaceFromGlobal"});
}

// The system's own interfaces, in the slot orders their clients were built with.
TEST(IdlSlots, SystemInterfaces) {
  // Clients call by slot number. A method inserted before GetStudyIds, now slot 4, would send
  // calls from clients already built to the wrong method, so new ones can only go at the end or
  // into a new interface.
  ExpectSlots<IVyKStudyLoader>(
      {"QueryInterface", "AddRef", "Release", "Log", "GetStudyIds", "GetAllProcedureTypes", "GetAllBodyParts",
       "GetAllContexts", "GetAllDiagnosisWithStatus", "GetDiagnosisWithId", "GetPatientWithId",
       "GetPatientForStudyId", "GetStudyWithId", "GetStudiesForPatientId", "GetStudyStatus", "GetAllFacilities",
       "GetAllSources", "GetSourceContexts", "GetStudyProcedureTypes", "GetStudyPresentationIds",
       "GetStudyPresentationCount", "GetStudyPresentation", "GetImageInfoForStudy", "GetSequencerFileInfoForStudy",
       "GetFlagInfoForStudy", "GetBookmarkIds", "GetBookmarkCount", "GetBookmark", "GetSeqOrderFileLocation"});
  ExpectSlots<IVyKScriptInfoLoader>({"QueryInterface", "AddRef", "Release", "GetDictionaryFileName",
                                     "GetPrivateScriptFileName", "GetScriptsInfo", "GetIndexFileName", "GetPath",
                                     "GetSysPath", "GetSitePath", "GetModalities"});
  ExpectSlots<IVyKSessionLoader>({"QueryInterface", "AddRef", "Release", "GetUseExamDate", "GetUseExamTime",
                                  "GetSecurityLevel", "GetNormalAgeRange", "GetDiagnosisEntry", "GetInstitutionName",
                                  "GetActiveModalitiesList", "GetAllMappedFacilities"});
  ExpectSlots<IZekFenwith>({"QueryInterface", "AddRef", "Release", "Initialize", "SendTraceMessageA",
                            "SendTraceMessageW", "SetFenwithConfiguration", "GetFenwithConfiguration", "AreYouAlive"});
  // Here the wide method comes before the narrow one, in slots 3 and 4, while IZekFenwith has the
  // narrow one first, in 4 and 5. The two orders must not be made alike.
  ExpectSlots<IVyKTraceRedirect>({"QueryInterface", "AddRef", "Release", "SendTraceMessageW", "SendTraceMessageA"});
  ExpectSlots<IWisketAdapter>({"QueryInterface", "AddRef", "Release", "SetMessage", "GetVersionInfo",
                               "SetTraceLevel"});
  // Repeats slots 0 to 5 of IWisketAdapter and adds its own method at 6, so code that knows only
  // the older interface can use the same vtable.
  ExpectSlots<IWisketAdapter2>({"QueryInterface", "AddRef", "Release", "SetMessage", "GetVersionInfo",
                                "SetTraceLevel", "GetVersionInfo2"});
}

TEST(IdlSlots, InheritedInterfaceContinuesItsBase) {
  // The base ends at slot 4, so ISample's first own method, GetRecords, must land in slot 5.
  ExpectSlots<ISampleBase>({"QueryInterface", "AddRef", "Release", "GetName", "SetRecord"});
  ExpectSlots<ISample>({"QueryInterface", "AddRef", "Release", "GetName", "SetRecord", "GetRecords", "Fill",
                        "Query", "Peek", "Connect"});
  // Properties take get_/put_ names and follow the seven IDispatch slots.
  ExpectSlots<ISampleAuto>({"QueryInterface", "AddRef", "Release", "GetTypeInfoCount", "GetTypeInfo",
                            "GetIDsOfNames", "Invoke", "get_Level", "put_Level", "Run"});
}

// A concrete implementation answers each slot with its own method.
struct SampleImpl : ISample {
  // Each method stores its own name here, and the comma operator then yields the return value.
  // None of them touches its arguments, which is why the test below can pass null pointers.
  std::string last;
  STDMETHODIMP QueryInterface(REFIID, void**) override { return last = "QueryInterface", E_NOINTERFACE; }
  STDMETHODIMP_(ULONG) AddRef() override { return last = "AddRef", 2; }
  STDMETHODIMP_(ULONG) Release() override { return last = "Release", 1; }
  STDMETHODIMP GetName(BSTR*) override { return last = "GetName", S_OK; }
  STDMETHODIMP SetRecord(const SSampleRecord*) override { return last = "SetRecord", S_OK; }
  STDMETHODIMP GetRecords(ULONG*, SSampleRecord**) override { return last = "GetRecords", S_OK; }
  STDMETHODIMP Fill(ULONG, BYTE*, ULONG*) override { return last = "Fill", S_OK; }
  STDMETHODIMP Query(REFIID, void**) override { return last = "Query", S_OK; }
  STDMETHODIMP_(ULONG) Peek(LONG, WCHAR*) override { return last = "Peek", 7; }
  STDMETHODIMP Connect(IConnectionPoint*) override { return last = "Connect", S_OK; }
};

TEST(IdlSlots, CallsThroughTheInterfaceReachTheDeclaredMethod) {
  SampleImpl impl;
  ISample* p = &impl;
  // The lambda is compiled once for each member pointer type, and if constexpr keeps only the call
  // whose arguments fit. The final else takes the methods with a single pointer argument, so a
  // method with a new signature needs a branch of its own.
  zek::interface_slots<ISample>::each_own([&](size_t, const char* name, auto pm) {
    // Without this, a call that reached no method could pass on the name left by the one before.
    impl.last.clear();
    using PM = decltype(pm);
    if constexpr (std::is_same_v<PM, HRESULT (ISample::*)(ULONG*, SSampleRecord**)>) (p->*pm)(nullptr, nullptr);
    else if constexpr (std::is_same_v<PM, HRESULT (ISample::*)(ULONG, BYTE*, ULONG*)>) (p->*pm)(0, nullptr, nullptr);
    else if constexpr (std::is_same_v<PM, HRESULT (ISample::*)(REFIID, void**)>) (p->*pm)(IID_NULL, nullptr);
    else if constexpr (std::is_same_v<PM, ULONG (ISample::*)(LONG, WCHAR*)>) (p->*pm)(0, nullptr);
    else (p->*pm)(nullptr);
    EXPECT_EQ(impl.last, name);
  });
}

TEST(IdlGuids, ConstantsMatchTheDeclaredText) {
  // The expected values are given as numbers, not as text, so an error in turning GUID text into
  // fields cannot hide on both sides.
  struct Case {
    const char* what;
    GUID actual;
    GUID expected;
  };
  // The last two groups of the text become eight single bytes in reading order: 9F2E-3B7C1D0E5A02
  // gives 0x9F, 0x2E, 0x3B and so on up to 0x02.
  const Case cases[] = {
      {"IClassFactory", IID_IClassFactory, {0x00000001, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}}},
      {"IConnectionPointContainer", IID_IConnectionPointContainer,
       {0xB196B284, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}}},
      {"IConnectionPoint", IID_IConnectionPoint,
       {0xB196B286, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}}},
      {"IEnumConnections", IID_IEnumConnections,
       {0xB196B287, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}}},
      {"IEnumConnectionPoints", IID_IEnumConnectionPoints,
       {0xB196B285, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}}},
      {"IDispatch", IID_IDispatch, {0x00020400, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}}},
      {"IErrorInfo", IID_IErrorInfo, {0x1CF2B120, 0x547D, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}}},
      {"ICreateErrorInfo", IID_ICreateErrorInfo,
       {0x22F03340, 0x547D, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}}},
      {"ISupportErrorInfo", IID_ISupportErrorInfo,
       {0xDF0B3D60, 0x548F, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}}},
      {"IGlobalInterfaceTable", IID_IGlobalInterfaceTable, {0x00000146, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}}},
      {"StdGlobalInterfaceTable", CLSID_StdGlobalInterfaceTable,
       {0x00000323, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}}},
      // Lower-case text in the declaration gives the same GUID.
      {"ISample", IID_ISample, {0x6D1A6E32, 0x8A55, 0x4C0B, {0x9F, 0x2E, 0x3B, 0x7C, 0x1D, 0x0E, 0x5A, 0x02}}},
      {"SampleLib", LIBID_SampleLib, {0x6D1A6E32, 0x8A55, 0x4C0B, {0x9F, 0x2E, 0x3B, 0x7C, 0x1D, 0x0E, 0x5A, 0x03}}},
      {"_ISampleEvents", DIID__ISampleEvents,
       {0x6D1A6E32, 0x8A55, 0x4C0B, {0x9F, 0x2E, 0x3B, 0x7C, 0x1D, 0x0E, 0x5A, 0x06}}},
      {"Sample", CLSID_Sample, {0x6D1A6E32, 0x8A55, 0x4C0B, {0x9F, 0x2E, 0x3B, 0x7C, 0x1D, 0x0E, 0x5A, 0x04}}},
  };
  for (const auto& c : cases) EXPECT_TRUE(IsEqualGUID(c.actual, c.expected)) << c.what;
  // __uuidof and the named constants are two ways to the same identifier, and code may mix them,
  // so they must agree.
  EXPECT_TRUE(IsEqualGUID(__uuidof(IClassFactory), IID_IClassFactory));
  EXPECT_TRUE(IsEqualGUID(__uuidof(Sample), CLSID_Sample));
  EXPECT_TRUE(IsEqualGUID(__uuidof(_ISampleEvents), DIID__ISampleEvents));
  static_assert(std::is_base_of_v<IDispatch, _ISampleEvents>);
}

// Pointer-free records have the layout their fields give, fixed arrays inline.
static_assert(sizeof(SSampleRecord) == 168);
static_assert(offsetof(SSampleRecord, name) == 0);
// 64 characters of 2 bytes each take 128 bytes, so id follows name directly.
static_assert(offsetof(SSampleRecord, id) == 128);
static_assert(offsetof(SSampleRecord, kind) == 132);
static_assert(offsetof(SSampleRecord, flags) == 136);
static_assert(offsetof(SSampleRecord, when) == 144);
static_assert(offsetof(SSampleRecord, tag) == 152);
// tag takes 2 * 5 = 10 bytes and ends at 162. Two bytes of padding bring count to a multiple of 4,
// and 164 + 4 gives the full size of 168.
static_assert(offsetof(SSampleRecord, count) == 164);
static_assert(std::is_same_v<decltype(SSampleRecord::name), WCHAR[64]>);
static_assert(std::is_same_v<decltype(SSampleRecord::tag), CHAR[2][5]>);
static_assert(std::is_same_v<decltype(SSampleRecord::count), uint32_t>);
static_assert(std::is_same_v<PSSampleRecord, tagSSampleRecord*>);
// This member stays a pointer, so its size follows the platform; only its type is checked here.
static_assert(std::is_same_v<decltype(SSampleList::items), SSampleRecord*>);

// Enumerators carry their declared values; enums are 32 bits wide.
static_assert(eSampleNone == 0 && eSampleFirst == 0x10 && eSampleSecond == 0x11);
static_assert(eSampleMask == 0x110 && eSampleNegative == -2);
static_assert(sizeof(ESampleKind) == 4 && sizeof(ESampleWide) == 4);
// The value has the top bit set and does not fit a signed 32-bit integer, so the cast compares the
// bits whatever the enum's underlying type is.
static_assert(static_cast<uint32_t>(eSampleHigh) == 0x80000000u);
static_assert(SAMPLE_NAME_LEN == 64);

TEST(IdlConstants, StringConstantIsWide) {
  // A u16string can be built only from 16-bit characters, so this line checks the width as well as
  // the text. The inner quotes must arrive as characters of the string.
  EXPECT_EQ(std::u16string(SAMPLE_TEXT), u"Zek \"sample\"");
}

}  // namespace
