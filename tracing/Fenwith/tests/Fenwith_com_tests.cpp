/*
 * Drives the Fenwith COM service through its class factory and checks what a client can observe:
 * one shared instance, its error texts, the first Initialize winning, and how long a redirect sink
 * is held. Lines go in through SendTraceMessageW and come out in a log under a temporary folder or
 * in a TestSink. The instance is shared by the process, so a test drops its last pointer at the
 * end of an inner block before it reads the final result. The next test or round relies on that
 * release too, as it needs a service not yet initialized.
 */
#include <atlbase.h>
#include <atlcom.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <Fenwith.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern "C" HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv);

namespace {

namespace fs = std::filesystem;

// GetErrorInfo hands over the calling thread's error object and clears it, so this must run on the
// thread of the failed call, before another COM call, and a second call in a row gives an empty
// string.
std::u16string ErrorDescription() {
  CComPtr<IErrorInfo> info;
  if (GetErrorInfo(0, &info) != S_OK || !info) return u"";
  BSTR text = nullptr;
  info->GetDescription(&text);
  std::u16string result = text ? std::u16string(text, SysStringLen(text)) : u"";
  SysFreeString(text);
  return result;
}

TEST(FenwithComTest, OneServicePerProcessWithItsErrors) {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char pattern[] = "/tmp/fenwith-com-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  // CLumsey reads ZEK_LOG_PATH when it builds a log's path, refuses a relative folder and does not
  // create a missing one, so an existing absolute folder is set before Initialize.
  fs::path root = pattern;
  ::setenv("ZEK_LOG_PATH", root.c_str(), 1);
  {
    CComPtr<IClassFactory> factory;
    ASSERT_EQ(DllGetClassObject(CLSID_ZekFenwith, __uuidof(IClassFactory), reinterpret_cast<void**>(&factory)), S_OK);
    CComPtr<IZekFenwith> first, second;
    ASSERT_EQ(factory->CreateInstance(nullptr, __uuidof(IZekFenwith), reinterpret_cast<void**>(&first)), S_OK);
    ASSERT_EQ(factory->CreateInstance(nullptr, __uuidof(IZekFenwith), reinterpret_cast<void**>(&second)), S_OK);
    EXPECT_EQ(first.p, second.p);

    EXPECT_EQ(first->SetFenwithConfiguration(nullptr), HRESULT(0x80040200));
    EXPECT_EQ(ErrorDescription(), u"Call to CZekFenwith::SetFenwithConfiguration failed, Fenwith was not initialized.");
    EXPECT_EQ(first->SendTraceMessageW(eCatError, const_cast<LPWSTR>(u"early")), HRESULT(0x80040200));

    CComBSTR name(u"ComFirst"), other(u"ComSecond");
    ASSERT_EQ(first->Initialize(name, nullptr, nullptr), S_OK);
    // A later Initialize succeeds but changes nothing: the source name read back below is still
    // ComFirst, and no ComSecond.log appears.
    ASSERT_EQ(second->Initialize(other, nullptr, nullptr), S_OK);
    char empty[] = "";
    EXPECT_EQ(first->SendTraceMessageA(eCatError, empty), E_INVALIDARG);
    EXPECT_EQ(ErrorDescription(), u"Call to CZekFenwith::SendTraceMessageA Failed. Invalid Parameter.  No Message Passed in.");
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(first->SendTraceMessageW(eCatEvent, const_cast<LPWSTR>(u"line")), S_OK);
    BSTR source = nullptr;
    FENWITH_CONFIG config{};
    ASSERT_EQ(second->GetFenwithConfiguration(&source, &config), S_OK);
    EXPECT_EQ(std::u16string(source), u"ComFirst");
    SysFreeString(source);
  }  // the last release returns once every line is in the file
  std::ifstream in(root / "ComFirst.log", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  size_t lines = 0;
  // The separator before the text and the line end after it keep the "***" header lines out of the
  // count; a written line ends in "Event   | line\r\n".
  for (size_t at = text.find("| line\r\n"); at != std::string::npos; at = text.find("| line\r\n", at + 1)) ++lines;
  EXPECT_EQ(lines, 1000u);
  EXPECT_FALSE(fs::exists(root / "ComSecond.log"));
  ::unsetenv("ZEK_LOG_PATH");
  fs::remove_all(root);
}

// A client's redirect sink that counts its references and keeps what it got.
class TestSink final : public IVyKTraceRedirect {
 public:
  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == __uuidof(IUnknown) || riid == __uuidof(IVyKTraceRedirect)) {
      *ppv = static_cast<IVyKTraceRedirect*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs; }
  STDMETHOD_(ULONG, Release)() override { return --refs; }  // lives on the test's stack
  STDMETHOD(SendTraceMessageW)(EZekFenwithTrCat, LPWSTR text, SYSTEMTIME*, ULONG, ULONG,
                               GUID*) override {
    // Lines may arrive on a thread other than the one that calls Texts, so both take the lock.
    std::lock_guard<std::mutex> hold(lock);
    texts.emplace_back(text);
    return S_OK;
  }
  STDMETHOD(SendTraceMessageA)(EZekFenwithTrCat, LPSTR, SYSTEMTIME*, ULONG, ULONG, GUID*) override {
    return S_OK;
  }
  std::vector<std::u16string> Texts() {
    std::lock_guard<std::mutex> hold(lock);
    return texts;
  }

  // Starts at 1 for the test's own reference: a count back at 1 means the service holds none.
  std::atomic<ULONG> refs{1};

 private:
  std::mutex lock;
  std::vector<std::u16string> texts;
};

// Gives a null pointer when either step fails, so callers assert on it before use.
CComPtr<IZekFenwith> CreateFenwith() {
  CComPtr<IClassFactory> factory;
  CComPtr<IZekFenwith> fenwith;
  if (DllGetClassObject(CLSID_ZekFenwith, __uuidof(IClassFactory), reinterpret_cast<void**>(&factory)) == S_OK)
    factory->CreateInstance(nullptr, __uuidof(IZekFenwith), reinterpret_cast<void**>(&fenwith));
  return fenwith;
}

FENWITH_CONFIG Destination(int destination) {
  FENWITH_CONFIG config{};
  config.m_nTraceMsgTo = destination;
  config.m_nTraceCatMask = 15;
  config.m_bUseDefaultTraceFileConfig = 1;
  return config;
}

// Modules of one process racing to Initialize with their own sinks: the first
// one's sink gets every line, the others' are never held.
TEST(FenwithComTest, ConcurrentInitializeKeepsOnlyTheFirstSink) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  for (int round = 0; round < kRounds; ++round) {
    // Declared outside the block so the sinks outlive the service that calls them. A TestSink
    // cannot be copied or moved, so the vector is built at its full size.
    std::vector<TestSink> sinks(kThreads);
    std::u16string winner;
    {
      CComPtr<IZekFenwith> fenwith = CreateFenwith();
      ASSERT_TRUE(fenwith);
      std::latch start(kThreads);
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        // The loop changes t, so it is captured by value; the rest is by reference and stays alive
        // until the joins.
        threads.emplace_back([&, t] {
          FENWITH_CONFIG config = Destination(eTraceRedirect);
          CComBSTR name((u"Module" + std::u16string(1, char16_t(u'0' + t))).c_str());
          // Names and configurations are ready by now, so the threads reach Initialize as close
          // together as possible.
          start.arrive_and_wait();
          EXPECT_EQ(fenwith->Initialize(name, &config, &sinks[t]), S_OK);
          EXPECT_EQ(fenwith->SendTraceMessageW(eCatEvent, const_cast<LPWSTR>(u"line")), S_OK);
        });
      }
      for (std::thread& thread : threads) thread.join();
      BSTR source = nullptr;
      FENWITH_CONFIG config{};
      ASSERT_EQ(fenwith->GetFenwithConfiguration(&source, &config), S_OK);
      winner = source;
      SysFreeString(source);
    }  // the last release drains the queue and lets the sink go
    for (int t = 0; t < kThreads; ++t) {
      bool first = winner == u"Module" + std::u16string(1, char16_t(u'0' + t));
      EXPECT_EQ(sinks[t].refs.load(), 1u) << "round " << round << " sink " << t;
      // Each thread sends one line after its own Initialize, so with 8 threads the winner's sink
      // holds 8 texts and the other seven hold none.
      EXPECT_EQ(sinks[t].Texts().size(), first ? size_t(kThreads) : 0u) << "round " << round << " sink " << t;
    }
  }
}

// Leaving the redirect destination releases the sink; coming back to it later
// (no sink can be given then) drops the lines instead of reaching the old sink.
TEST(FenwithComTest, LeavingTheRedirectReleasesTheSink) {
  char pattern[] = "/tmp/fenwith-com-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  fs::path root = pattern;
  ::setenv("ZEK_LOG_PATH", root.c_str(), 1);
  TestSink sink;
  {
    CComPtr<IZekFenwith> fenwith = CreateFenwith();
    ASSERT_TRUE(fenwith);
    FENWITH_CONFIG redirect = Destination(eTraceRedirect), file = Destination(eTraceToFile);
    CComBSTR name(u"Switching");
    ASSERT_EQ(fenwith->Initialize(name, &redirect, &sink), S_OK);
    EXPECT_EQ(fenwith->SendTraceMessageW(eCatEvent, const_cast<LPWSTR>(u"before")), S_OK);
    ASSERT_EQ(fenwith->SetFenwithConfiguration(&file), S_OK);
    // Checked while the service is still alive: the switch itself must have released the sink, not
    // the final teardown.
    EXPECT_EQ(sink.refs.load(), 1u);
    ASSERT_EQ(fenwith->SetFenwithConfiguration(&redirect), S_OK);
    EXPECT_EQ(fenwith->SendTraceMessageW(eCatEvent, const_cast<LPWSTR>(u"after")), S_OK);
  }
  EXPECT_EQ(sink.refs.load(), 1u);
  for (const std::u16string& text : sink.Texts()) EXPECT_NE(text, u"after");
  ::unsetenv("ZEK_LOG_PATH");
  fs::remove_all(root);
}

}  // namespace
