/*
 * Checks that the HRESULT and Win32 error name tables hold no unwanted repeats, and that
 * constants, composing macros and name lookup give the expected numbers and names.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <map>
#include <set>
#include <string>

TEST(HResultTable, NamesUniqueAndValuesUniqueOutsideInterfaceFacility) {
  using TableFn = const ZekCodeEntry* (*)(size_t*);
  for (TableFn table : {TableFn{ZekHResultTable}, TableFn{ZekWin32ErrorTable}}) {
    size_t count = 0;
    const ZekCodeEntry* e = table(&count);
    std::set<std::string> names;
    std::map<uint32_t, std::string> values;
    for (size_t i = 0; i < count; ++i) {
      EXPECT_TRUE(names.insert(e[i].name).second) << "duplicate name " << e[i].name;
      // On a repeat, emplace keeps the earlier entry, so `it->second` names the first holder of
      // the value.
      auto [it, fresh] = values.emplace(e[i].value, e[i].name);
      if (!fresh) {
        // Each interface defines its own FACILITY_ITF codes, so one number may carry several names
        // there.
        EXPECT_EQ(HRESULT_FACILITY(static_cast<HRESULT>(e[i].value)), FACILITY_ITF)
            << e[i].name << " repeats the value of " << it->second;
      }
    }
  }
}

TEST(HResultTable, ValuesAsWindowsDefinesThem) {
  struct Case {
    HRESULT hr;
    uint32_t expected;
  } cases[] = {
      {E_FAIL, 0x80004005}, {E_INVALIDARG, 0x80070057}, {E_OUTOFMEMORY, 0x8007000E},
      {REGDB_E_CLASSNOTREG, 0x80040154}, {DISP_E_EXCEPTION, 0x80020009},
      {HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), 0x80070002},
      {HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE), 0x800706BA},
      {HRESULT_FROM_WIN32(RPC_S_CALL_FAILED), 0x800706BE}, {HRESULT_FROM_WIN32(ERROR_SUCCESS), 0},
      {MAKE_HRESULT(SEVERITY_ERROR, FACILITY_ITF, 0x200), 0x80040200},
  };
  // An HRESULT is signed and failures are negative; the cast makes them comparable with the hex
  // literals.
  for (const auto& c : cases) EXPECT_EQ(static_cast<uint32_t>(c.hr), c.expected);
  EXPECT_STREQ(ZekHResultName(E_NOINTERFACE), "E_NOINTERFACE");
  EXPECT_EQ(ZekHResultName(static_cast<HRESULT>(0x8BADF00Du)), nullptr);
  EXPECT_TRUE(FAILED(E_FAIL));
  EXPECT_TRUE(SUCCEEDED(S_FALSE));
  // The code is the low 16 bits: 0x80070005 gives 5.
  EXPECT_EQ(HRESULT_CODE(E_ACCESSDENIED), 5);
}
