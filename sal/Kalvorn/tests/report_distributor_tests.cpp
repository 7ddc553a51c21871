// The report distributor adapter against the scripted report distributor,
// which records every request it receives.
#include <Kalvorn/ReportDistributorAdapter.h>

#include <Haskett/Haskett.h>
#include <Pennock/Pennock.h>
#include <druvelle/testing.h>
#include <gtest/gtest.h>

#include "fake_directory.h"
#include "kalvorn_test_util.h"
#include "report_fakes.h"
#include "server/test_server_process.h"

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Gives the local computer name in UTF-8, which the first test needs because the expected log
// lines contain it. The size passed in counts UTF-16 units, not bytes, so it has to match the
// array length of 256.
std::string HostName() {
  char16_t name[256];
  DWORD size = 256;
  GetComputerNameW(name, &size);
  return zek::Utf16ToUtf8(name);
}

// Each test gets its own published directory, adapter and log path from SetUp, then calls Start
// itself because the server arguments differ per test. Adapter calls belong after Start, which
// writes the configuration naming the server's port.
class ReportDistributor : public ::testing::Test {
 protected:
  void SetUp() override {
    // The caller's session is one the server made (the directory's), for jdoe.
    previous_ = PublishSalUserDirectory(&directory_);
    // ownSession_ holds the reference that keeps this session alive. session_ is a plain pointer
    // to the same object, valid only as long as ownSession_ is.
    ownSession_ = directory_.AddUserWithSession(u"jdoe");
    session_ = reinterpret_cast<IVyKSalSession*>(ownSession_.p);
    pcf_reset_for_testing();
    log_ = folder_.path() + "/requests.log";
    // CreateInstance hands back an object with a reference count of zero. Assigning it to the
    // smart pointer below takes the first reference, and releasing that pointer in TearDown
    // destroys the object.
    ATL::CComObject<CVyKHarnReportDistributor>* object = nullptr;
    ASSERT_EQ(ATL::CComObject<CVyKHarnReportDistributor>::CreateInstance(&object), S_OK);
    adapter = object;
  }
  // The order matters: the adapter goes first, then the library it calls, then the server. The
  // wait for connect threads comes before the directory is unpublished, so none of them runs on
  // into the next test.
  void TearDown() override {
    adapter.Release();
    // Ends the library even where a test initialised it itself and left it so, as
    // ALibraryInitialisedElsewhereIsLeftAlone does.
    rptdistributorserver_term();
    pcf_reset_for_testing();
    server_.reset();
    while (rptdistributorserver_live_connect_threads_for_testing() != 0) ::usleep(10000);
    PublishSalUserDirectory(previous_);
  }
  // Starts the scripted server and writes the configuration that leads the adapter to it. A
  // configuredPort of 0 means the server's own port; another value is written instead, so the
  // server runs but the adapter is sent elsewhere.
  void Start(std::vector<std::string> args, int configuredPort = 0) {
    args.push_back("--log");
    args.push_back(log_);
    server_ = std::make_unique<TestServer>(args);
    int port = configuredPort ? configuredPort : server_->port();
    folder_.Write("servers", 1,
                  "DOMAIN_LIST=D\nD.HOST_LIST=127.0.0.1\nREPORT_DISTRIBUTOR_SERVER=127.0.0.1:RPTD\n"
                  "REPORT_DISTRIBUTOR_PORT=" + std::to_string(port) + "\nREPORT_DISTRIBUTOR_CONNECT_TIMEOUT_MS=2000\n");
  }
  // Returns the log as one string per line, in the order written. If the log does not exist the
  // first read fails and the result is empty.
  std::vector<std::string> Requests() {
    std::vector<std::string> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The fixed 2, 3 and 4 reappear in the logged record, so changing them means changing the
  // expected lines in SendsTheRecordInsideOneBracket.
  HRESULT Export(IVyKSalSession* session, ULONG size, BYTE* data) {
    ATL::CComBSTR process(u"Viewer"), dest(u"/exports");
    return adapter->ExportReport(session, process, 2, 3, 4, dest, size, data);
  }

  TraceCapture traces;
  zek::druvelle::ScopedConfigFolder folder_;
  std::unique_ptr<TestServer> server_;
  std::string log_;
  FakeDirectory directory_;
  ISalUserDirectory* previous_ = nullptr;
  CComPtr<IUnknown> ownSession_;
  IVyKSalSession* session_ = nullptr;
  ATL::CComPtr<IVyKHarnReportDistributor> adapter;
};

}  // namespace

TEST_F(ReportDistributor, SendsTheRecordInsideOneBracket) {
  Start({});
  ASSERT_GT(server_->port(), 0);
  // The counters run on across tests in the process, so only the difference between two readings
  // says anything about the calls made here.
  auto before = kalvorn::ReportLibraryBracketsForTesting();
  BYTE data[3] = {1, 2, 3};
  EXPECT_EQ(Export(session_, 3, data), S_OK);
  ATL::CComBSTR process(u"Viewer"), printer(u"Printer 1"), mail(u"a@b.example");
  EXPECT_EQ(adapter->PrintReport(session_, process, 2, 3, 4, printer, 3, data), S_OK);
  // 4000000000 does not fit a signed 32-bit number. The log shows it as 4000000000 - 4294967296 =
  // -294967296, which the third expected line below relies on.
  EXPECT_EQ(adapter->EmailReport(session_, process, 2, 3, 4000000000u, mail, 3, data), S_OK);
  auto after = kalvorn::ReportLibraryBracketsForTesting();
  EXPECT_EQ(after.inits - before.inits, 3);
  EXPECT_EQ(after.terms - before.terms, 3);
  EXPECT_FALSE(rptdistributorserver_is_initialized());
  std::string host = HostName();
  std::string common = "[" + host + "] [Viewer] [jdoe] 7 2 3 ";
  auto requests = Requests();
  std::vector<std::string> sends;
  // Lines for method 1 are dropped, leaving just the three sends, whose order must match the order
  // of the calls.
  for (auto& r : requests)
    if (r.rfind("method 1", 0) != 0) sends.push_back(r);
  EXPECT_EQ(sends, (std::vector<std::string>{
                       "method 2 " + common + "4 [" + host + "] [/exports] [127.0.0.1] [jdoe] [n/a] data 3",
                       "method 3 " + common + "4 [" + host + "] [Printer 1] [127.0.0.1] [jdoe] [n/a] data 3",
                       "method 4 " + common + "-294967296 [" + host + "] [a@b.example] [127.0.0.1] [jdoe] [n/a] data 3"}));
  EXPECT_TRUE(HasLineWith(traces.Lines(), "Call CVyKHarnReportDistributor::ExportReport. Content Data [3 bytes] Meta [1808 bytes]"));
}

TEST_F(ReportDistributor, ASessionOfTheCallersOwnNamesNobody) {
  Start({});
  // It claims to be "root" with id 1: it is never asked, and a record without
  // a user is refused as one from a session without a user is.
  CFakeReportUser root(1, u"root");
  CFakeReportSession impostor(&root);
  // The fakes live on the stack, which works because their Release only counts and never deletes.
  BYTE data[1] = {1};
  EXPECT_EQ(Export(&impostor, 1, data), E_FAIL);
  for (auto& r : Requests()) EXPECT_EQ(r.find("root"), std::string::npos) << r;
  // The count is a balance, not a tally of calls: zero here means that no reference to the fake is
  // still held once the call has returned.
  EXPECT_EQ(impostor.refs, 0u);
  EXPECT_EQ(root.refs, 0u);
}

TEST_F(ReportDistributor, ALibraryInitialisedElsewhereIsLeftAlone) {
  Start({});
  // The test opens the library before the adapter is used. The export must then work without
  // adding to either counter and must leave the library open, since the adapter did not open it.
  ASSERT_EQ(rptdistributorserver_init(2000, "other"), 0);
  auto before = kalvorn::ReportLibraryBracketsForTesting();
  BYTE data[1] = {7};
  EXPECT_EQ(Export(session_, 1, data), S_OK);
  auto after = kalvorn::ReportLibraryBracketsForTesting();
  EXPECT_EQ(after.inits, before.inits);
  EXPECT_EQ(after.terms, before.terms);
  EXPECT_TRUE(rptdistributorserver_is_initialized());
}

TEST_F(ReportDistributor, ConcurrentCallsShareOneInitialisation) {
  // The 50 ms delay keeps requests in progress long enough for the 8 threads to overlap, so one
  // call finishes while others still need the library.
  Start({"--delay-ms", "50"});
  // Threads only count failures, and the check runs after the joins, when all 24 calls (8 threads
  // of 3) are done.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      BYTE data[1] = {1};
      for (int i = 0; i < 3; ++i)
        if (Export(session_, 1, data) != S_OK) ++failures;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0) << "no call may see the library ended under it";
  auto brackets = kalvorn::ReportLibraryBracketsForTesting();
  // How many brackets occur depends on how the calls overlap, so no number is expected, only that
  // each initialisation was matched by a termination.
  EXPECT_EQ(brackets.inits, brackets.terms);
  EXPECT_FALSE(rptdistributorserver_is_initialized());
}

// Each row makes one bad call and states its result, the error source and text, and whether the
// call gets as far as the library. Rows refused for an argument must not initialise it; the others
// must do so exactly once.
TEST_F(ReportDistributor, ArgumentChecksAndLibraryRefusals) {
  Start({});
  ATL::CComBSTR process(u"Viewer"), dest(u"d");
  struct Case {
    const char* what;
    std::function<HRESULT()> call;
    HRESULT result;
    const char* source;
    const char* text;
    bool touchesLibrary;
  };
  // The rows capture these by reference, so they have to be declared before the table and outlive
  // the loop that runs it.
  LONG count = 0;
  EnterprisePrinterEntry* printers = nullptr;
  CFakeReportSession noUser;
  // Null data is not treated alike everywhere. With size 10, export and e-mail refuse it as
  // E_INVALIDARG, while print passes it on and fails in the library with E_FAIL. Export with size
  // 0 also gets past the argument check and fails there.
  Case cases[] = {
      {"export, null session", [&] { return Export(nullptr, 0, nullptr); }, E_INVALIDARG, "ExportReport",
       "Invalid argument ipSession. Null pointer.", false},
      {"export, null data of 10", [&] { return Export(session_, 10, nullptr); }, E_INVALIDARG, "ExportReport",
       "Invalid argument ipExportReportData. Null pointer.", false},
      {"e-mail, null data of 10", [&] { return adapter->EmailReport(session_, process, 2, 3, 4, dest, 10, nullptr); },
       E_INVALIDARG, "EmailReport", "Invalid argument ipEmailReportData. Null pointer.", false},
      {"print, null data of 10", [&] { return adapter->PrintReport(session_, process, 2, 3, 4, dest, 10, nullptr); },
       E_FAIL, "PrintReport", "Failed to print report: rptdistributorserver_print_report threw an exception..", true},
      {"export, null data of 0", [&] { return Export(session_, 0, nullptr); }, E_FAIL, "ExportReport",
       "Failed to export report: rptdistributorserver_export_report threw an exception..", true},
      {"export, session without a user", [&] { BYTE d = 1; return Export(&noUser, 1, &d); }, E_FAIL, "ExportReport",
       "rptdistributorserver_export_report threw an exception.", true},
      {"printers, null session", [&] { return adapter->GetEnterprisePrinters(nullptr, &count, &printers); },
       E_INVALIDARG, "GetEnterprisePrinters", "Invalid argument ipSession. Null pointer.", false},
      {"printers, null count", [&] { return adapter->GetEnterprisePrinters(session_, nullptr, &printers); },
       E_INVALIDARG, "GetEnterprisePrinters", "Invalid argument oplCount. Null pointer.", false},
      {"printers, null array", [&] { return adapter->GetEnterprisePrinters(session_, &count, nullptr); },
       E_INVALIDARG, "GetEnterprisePrinters", "Invalid argument oppPrinters. Null pointer.", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto before = kalvorn::ReportLibraryBracketsForTesting();
    EXPECT_EQ(c.call(), c.result);
    // Taken straight after the call, so that the text checked belongs to this row.
    ErrorText e = TakeErrorText();
    EXPECT_EQ(e.source, std::string("CVyKHarnReportDistributor::") + c.source);
    EXPECT_NE(e.description.find(c.text), std::string::npos) << e.description;
    EXPECT_EQ(kalvorn::ReportLibraryBracketsForTesting().inits - before.inits, c.touchesLibrary ? 1 : 0);
  }
  EXPECT_EQ(adapter->CreateHarnReportDistributorServer(nullptr, nullptr), S_OK);
}

TEST_F(ReportDistributor, PrintersBelongToTheCaller) {
  Start({"--printers", "3"});
  // Starts at -1 so that a count the adapter never wrote cannot pass for a real one.
  LONG count = -1;
  EnterprisePrinterEntry* printers = nullptr;
  ASSERT_EQ(adapter->GetEnterprisePrinters(session_, &count, &printers), S_OK);
  ASSERT_EQ(count, 3);
  for (LONG i = 0; i < count; ++i) {
    EXPECT_EQ(zek::Utf16ToUtf8(printers[i].PrinterName), "Printer" + std::to_string(i));
    EXPECT_EQ(zek::Utf16ToUtf8(printers[i].PrinterDetail), "Room " + std::to_string(i));
    // The caller owns both strings of each entry as well as the array. The strings go first,
    // because the array holds the only pointers to them.
    SysFreeString(printers[i].PrinterName);
    SysFreeString(printers[i].PrinterDetail);
  }
  CoTaskMemFree(printers);
  auto lines = traces.Lines();
  EXPECT_TRUE(HasLineWith(lines, "Alive = True Count = 3"));
  // Trace numbering starts at 0, so number 2 is the last of the three printers.
  EXPECT_TRUE(HasLineWith(lines, "Printer # 2 [Printer2] [Room 2]"));
  EXPECT_FALSE(rptdistributorserver_is_initialized());
}

TEST_F(ReportDistributor, AnUnreachableDistributorGivesNoPrinters) {
  Start({}, 1);  // nothing listens on the configured port
  LONG count = -1;
  // A non-null start value proves that the adapter itself sets the pointer to null when there are
  // no printers.
  EnterprisePrinterEntry* printers = reinterpret_cast<EnterprisePrinterEntry*>(1);
  // S_FALSE counts as success for the SUCCEEDED macro, so callers have to look at the count as
  // well. An export to the same unreachable distributor fails outright with E_FAIL, as checked
  // below.
  EXPECT_EQ(adapter->GetEnterprisePrinters(session_, &count, &printers), S_FALSE);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(printers, nullptr);
  auto lines = traces.Lines();
  EXPECT_TRUE(HasLineWith(lines, "Alive = false Count = 0"));
  EXPECT_TRUE(HasLineWith(lines, "request to get enterprise printers return no printers"));
  BYTE data[1] = {1};
  EXPECT_EQ(Export(session_, 1, data), E_FAIL);
  EXPECT_NE(TakeErrorText().description.find("Failed to export report: rptdistributorserver_export_report threw"),
            std::string::npos);
}

TEST(ReportFieldText, CutsOnACharacterBoundary) {
  // 254 one-byte letters leave one byte of a 255-byte limit. The next character needs two, so it
  // is dropped whole and the result stays at 254 bytes rather than ending in half a character.
  std::u16string text(254, u'a');
  text += u"\u00e9\u00e9";  // two-byte characters across byte 255
  EXPECT_EQ(kalvorn::ReportFieldText(text.data(), text.size()), std::string(254, 'a'));
  EXPECT_EQ(kalvorn::ReportFieldText(nullptr, 0), "");
  std::u16string shortText = u"r\u00e9sum\u00e9";
  // Text below the limit comes through complete: 6 UTF-16 units become 8 bytes, as each accented
  // letter takes two.
  EXPECT_EQ(kalvorn::ReportFieldText(shortText.data(), shortText.size()), "r\xc3\xa9sum\xc3\xa9");
}
