// COM initialisation bookkeeping and the recorded security settings.
#include <gtest/gtest.h>

#include <thread>

#include <objbase.h>

namespace {

// One CoInitializeEx call, with the result and the thread's init count expected right after it.
// The count carries over from step to step, so the order within a list matters.
struct InitStep {
  DWORD coinit;
  HRESULT expected;
  ULONG countAfter;
};

// Each run on a fresh thread, whose bookkeeping starts empty.
void RunSteps(std::initializer_list<InitStep> steps) {
  std::thread([&] {
    EXPECT_EQ(zek::CurrentApartment(), zek::Apartment::None);
    for (auto& s : steps) {
      EXPECT_EQ(CoInitializeEx(nullptr, s.coinit), s.expected);
      EXPECT_EQ(zek::CurrentApartmentInitCount(), s.countAfter);
    }
  }).join();
}

TEST(ComInit, RepeatedAndConflictingInitialisation) {
  // The count runs 1, 2, 2: repeating the same kind returns S_FALSE but still counts, while a
  // refused change of kind does not.
  RunSteps({{COINIT_MULTITHREADED, S_OK, 1},
            {COINIT_MULTITHREADED, S_FALSE, 2},
            {COINIT_APARTMENTTHREADED, RPC_E_CHANGED_MODE, 2}});
  // COINIT_DISABLE_OLE1DDE does not make a different kind, so the plain COINIT_APARTMENTTHREADED
  // in the third step still matches and counts.
  RunSteps({{COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE, S_OK, 1},
            {COINIT_MULTITHREADED, RPC_E_CHANGED_MODE, 1},
            {COINIT_APARTMENTTHREADED, S_FALSE, 2}});
}

TEST(ComInit, UninitialiseCountsDownAndAllowsAnotherKind) {
  std::thread([] {
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    EXPECT_EQ(zek::CurrentApartment(), zek::Apartment::Multithreaded);
    // The S_FALSE call counted too, so it takes two calls to leave the apartment.
    CoUninitialize();
    EXPECT_EQ(zek::CurrentApartment(), zek::Apartment::Multithreaded);
    CoUninitialize();
    EXPECT_EQ(zek::CurrentApartment(), zek::Apartment::None);
    CoUninitialize();  // one too many is harmless
    // S_OK rather than RPC_E_CHANGED_MODE shows that nothing of the multithreaded state is left
    // and that the surplus call did not push the count below zero.
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    EXPECT_EQ(zek::CurrentApartment(), zek::Apartment::SingleThreaded);
    CoUninitialize();
  }).join();
}

TEST(ComInit, SecurityIsRecordedOnce) {
  EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_NONE, RPC_C_IMP_LEVEL_IMPERSONATE,
                                 nullptr, EOAC_NONE, nullptr),
            S_OK);
  auto s = zek::GetComSecuritySettings();
  EXPECT_TRUE(s.set);
  EXPECT_EQ(s.cAuthSvc, -1);
  EXPECT_EQ(s.authnLevel, RPC_C_AUTHN_LEVEL_NONE);
  EXPECT_EQ(s.impLevel, RPC_C_IMP_LEVEL_IMPERSONATE);
  EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_CONNECT,
                                 RPC_C_IMP_LEVEL_IDENTIFY, nullptr, EOAC_NONE, nullptr),
            RPC_E_TOO_LATE);
  // The refused call asked for RPC_C_AUTHN_LEVEL_CONNECT, so the old level shows it overwrote
  // nothing.
  EXPECT_EQ(zek::GetComSecuritySettings().authnLevel, RPC_C_AUTHN_LEVEL_NONE);
}

}  // namespace
