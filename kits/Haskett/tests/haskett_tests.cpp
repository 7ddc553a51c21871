/*
 * Runs the Report Distributor client calls against throwaway server processes on the loopback and
 * checks three things: the returned code, the captured error lines and the server's own log of
 * requests. A typical test starts a server, writes its port into a scratch config folder, calls
 * init, submits a filled-in record and compares the results. The fixture ties these steps together
 * and, once a test is over, also requires that the process holds no more and no fewer descriptors
 * than before it. One separate test leaves the client out and exercises the wire framing directly
 * over a socket pair.
 */
#include <Haskett/Haskett.h>

#include <Pennock/Pennock.h>
#include <cfstore/cfstore.h>
#include <druvelle/testing.h>
#include <failing_calls.h>
#include <rptdistributor/wire.h>
#include <windows.h>

#include <gtest/gtest.h>

#include "server/test_server_process.h"

#include <dirent.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The count includes the "." and ".." entries and the descriptor opendir itself holds, so it is
// too high by a constant amount. That does no harm as long as two results are compared with each
// other and neither is read as an absolute number. If the directory cannot be opened the result is
// 0.
int OpenFds() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

// Builds a record that passes the argument checks, so a test can spoil a single field and know
// what caused the refusal. Value-initialization leaves the fields not set here empty, which is why
// the logged requests show "[] []" between the destination and opt3.
RptDistributorMetadata Record() {
  RptDistributorMetadata r{};
  std::strcpy(r.ProcessName, "proc");
  std::strcpy(r.UserName, "user");
  r.UserID = 1;
  r.StudyID = 2;
  r.PatientID = 3;
  // Chosen above the signed 32-bit maximum of 2147483647. The server logs it as 4000000000 -
  // 4294967296 = -294967296, which shows that all 32 bits crossed the wire.
  r.ReportID = 4000000000u;
  std::strcpy(r.ClientName, "ws1");
  std::strcpy(r.Destination, "dest");
  std::strcpy(r.Option3, "opt3");
  return r;
}

// Gives each test its own config folder, server list and request log. The client library keeps its
// state in the process and not in this object, so both SetUp and TearDown reset it; otherwise one
// test's connection or settings would reach the next.
class Haskett : public ::testing::Test {
 protected:
  void SetUp() override {
    // Activation reads the registry store, which keeps its lock file open for
    // the rest of the process: open it before counting descriptors.
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, u"CLSID", 0, KEY_READ, &key) == ERROR_SUCCESS) RegCloseKey(key);
    fds_ = OpenFds();
    pcf_reset_for_testing();
    log_ = folder_.path() + "/requests.log";
  }
  // The order matters. The client is shut down first, then the servers are destroyed, which ends
  // connect attempts still hanging on a silent one. Only after those threads are gone are
  // descriptors counted, since a live attempt may still hold its socket.
  void TearDown() override {
    rptdistributorserver_term();
    pcf_reset_for_testing();
    servers_.clear();
    // Abandoned connect threads wind down on their own; a hang here is a failure.
    while (rptdistributorserver_live_connect_threads_for_testing() != 0) ::usleep(10000);
    EXPECT_EQ(OpenFds(), fds_) << "sockets or handles left behind";
  }
  // Configures the hosts (in order) on one port, and starts capturing.
  void Configure(const std::vector<std::string>& hosts, int port, const std::string& extra = "") {
    std::string text = "DOMAIN_LIST=D\n";
    for (auto& h : hosts) text += "D.HOST_LIST=" + h + "\nREPORT_DISTRIBUTOR_SERVER=" + h + ":RPTD\n";
    text += "REPORT_DISTRIBUTOR_PORT=" + std::to_string(port) + "\n" + extra;
    folder_.Write("servers", 1, text);
    zek::druvelle::StartCapture();
  }
  // The vector holds pointers, so the returned reference survives later calls that make the vector
  // grow. It dies when servers_ is cleared.
  TestServer& Start(std::vector<std::string> args) {
    servers_.emplace_back(std::make_unique<TestServer>(std::move(args)));
    return *servers_.back();
  }
  // Taking the capture also empties it, so each call reports only what was logged since the last
  // one. Lines of other kinds are dropped along the way. Tests call it and ignore the result to
  // discard errors they expect before checking the next step.
  std::vector<std::string> Errors() {
    std::vector<std::string> out;
    for (auto& l : zek::druvelle::TakeCapture())
      if (l.kind == 'E') out.push_back("[" + l.tag + "] " + l.text);
    return out;
  }
  // Reads the file from the start each time, so the result is the whole history and not just what
  // is new. A server started without --log writes nothing here, and the list is then empty.
  std::vector<std::string> Requests() {
    std::vector<std::string> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  zek::druvelle::ScopedConfigFolder folder_;
  std::vector<std::unique_ptr<TestServer>> servers_;
  std::string log_;
  int fds_ = 0;
};

TEST_F(Haskett, SubmitsEveryCallAndListsPrinters) {
  int port = Start({"--printers", "3", "--log", log_}).port();
  ASSERT_GT(port, 0);
  Configure({"127.0.0.1"}, port);
  ASSERT_EQ(rptdistributorserver_init(5000, "client"), 0);
  EXPECT_EQ(rptdistributorserver_is_initialized(), 1);
  EXPECT_EQ(rptdistributorserver_is_server_alive(), 1);
  RptDistributorMetadata r = Record();
  std::vector<char> report(100 * 1024, 'x');
  EXPECT_EQ(rptdistributorserver_export_report(&r, static_cast<unsigned>(report.size()), report.data()), 0);
  EXPECT_EQ(rptdistributorserver_print_report(&r, 3, "abc"), 0);
  EXPECT_EQ(rptdistributorserver_email_report(&r, 3, "abc"), 0);
  int count = 0;
  void* buffer = nullptr;
  ASSERT_EQ(rptdistributorserver_get_enterprise_printers(&count, &buffer), 0);
  ASSERT_EQ(count, 3);
  const char* entries = static_cast<const char*>(buffer);
  // Each entry takes 512 bytes, with the name at the start and the second string 256 bytes in.
  // Entry 2 therefore begins at 1024 and its second string at 1280.
  EXPECT_STREQ(entries + 2 * 512, "Printer2");
  EXPECT_STREQ(entries + 2 * 512 + 256, "Room 2");
  EXPECT_EQ(rptdistributorserver_free_enterprise_printers_buffer(count, &buffer), 0);
  EXPECT_EQ(Errors(), std::vector<std::string>{});
  // Method 1 comes from the alive check, not from init, and freeing the printer buffer sends
  // nothing. The 102400 is the 100 * 1024 byte report, so the large payload arrived whole.
  EXPECT_EQ(Requests(), (std::vector<std::string>{
                            "method 1",
                            "method 2 [client] [proc] [user] 1 2 3 -294967296 [ws1] [dest] [] [] [opt3] data 102400",
                            "method 3 [client] [proc] [user] 1 2 3 -294967296 [ws1] [dest] [] [] [opt3] data 3",
                            "method 4 [client] [proc] [user] 1 2 3 -294967296 [ws1] [dest] [] [] [opt3] data 3",
                            "method 5"}));
  // A count of 0 is an argument error, -997, while a null buffer with a valid count gives -1.
  EXPECT_EQ(rptdistributorserver_free_enterprise_printers_buffer(0, &buffer), -997);
  buffer = nullptr;
  EXPECT_EQ(rptdistributorserver_free_enterprise_printers_buffer(1, &buffer), -1);
}

TEST_F(Haskett, ArgumentChecksComeBeforeAnyConnection) {
  Configure({"127.0.0.1"}, 1);  // nothing listens there
  ASSERT_EQ(rptdistributorserver_init(500, "client"), 0) << "a failed connect does not fail init";
  // Drops the connect errors that init has just logged, so that the count below covers the
  // argument checks alone.
  zek::druvelle::TakeCapture();
  struct Case {
    const char* what;
    void (*edit)(RptDistributorMetadata&);
  } cases[] = {
      {"ReportID 0", [](RptDistributorMetadata& r) { r.ReportID = 0; }},
      {"UserID 0", [](RptDistributorMetadata& r) { r.UserID = 0; }},
      {"empty ClientName", [](RptDistributorMetadata& r) { r.ClientName[0] = 0; }},
      {"empty Destination", [](RptDistributorMetadata& r) { r.Destination[0] = 0; }},
      {"empty ProcessName", [](RptDistributorMetadata& r) { r.ProcessName[0] = 0; }},
  };
  for (auto& c : cases) {
    RptDistributorMetadata r = Record();
    c.edit(r);
    // If the library tried to connect before checking, this would be -998, because nothing listens
    // on the configured port.
    EXPECT_EQ(rptdistributorserver_export_report(&r, 3, "abc"), -997) << c.what;
  }
  RptDistributorMetadata r = Record();
  EXPECT_EQ(rptdistributorserver_print_report(&r, 0, "abc"), -997);
  EXPECT_EQ(rptdistributorserver_email_report(&r, 3, nullptr), -997);
  EXPECT_EQ(rptdistributorserver_email_report(nullptr, 3, "abc"), -997);
  std::vector<std::string> errors = Errors();
  // Five spoiled records plus the three calls above, one line each. Index 0 is thus the first
  // export and index 5 the print call that follows the five exports.
  ASSERT_EQ(errors.size(), 8u);
  EXPECT_EQ(errors[0], "[Sumbit Export Report ERR] (rptdistributorserver_export_report) Invalid NULL parameter passed in.");
  EXPECT_EQ(errors[5], "[Sumbit Print Report ERR] (rptdistributorserver_print_report) Invalid NULL parameter passed in.");
  // The same record with valid arguments passes the checks and gets as far as the connection,
  // hence -998 and not -997.
  EXPECT_EQ(rptdistributorserver_export_report(&r, 3, "abc"), -998);
  errors = Errors();
  ASSERT_FALSE(errors.empty());
  // Only the last line is compared, because the connection attempt may log lines of its own before
  // the calling function reports the failure.
  EXPECT_EQ(errors.back(),
            "[CONNECT ERR] (rptdistributorserver_export_report) Failed to connect to the Report Distributor Server.");
  EXPECT_EQ(rptdistributorserver_is_server_alive(), 0);
}

// Each HRESULT the server is told to return must give both a client code and an exact message.
// Only the invalid-parameter result becomes -997; out of memory and the unspecified error share -1
// and differ only in their text. The messages print the code in lower case, so 8007000E appears as
// 0x8007000e.
TEST_F(Haskett, ServerResultsMapToCodes) {
  struct Case {
    const char* result;
    int code;
    std::string error;
  } cases[] = {
      {"80070057", -997,
       "[Sumbit Export Report ERR] (rptdistributorserver_export_report) recived invalid parameters. Failed "
       "(0x80070057, The parameter is incorrect.) to call ExportReport() method of the Report Distributor Server."},
      {"8007000E", -1,
       "[Sumbit Export Report ERR] (rptdistributorserver_export_report) returns out of memory error. Failed "
       "(0x8007000e, Not enough memory resources are available to complete this operation.) to call ExportReport() "
       "method of the Report Distributor Server. "},
      {"80004005", -1,
       "[Sumbit Export Report ERR] (rptdistributorserver_export_report) Failed (0x80004005, Unspecified error) to "
       "call ExportReport() method of the Report Distributor Server."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.result);
    int port = Start({"--result", c.result}).port();
    Configure({"127.0.0.1"}, port);
    ASSERT_EQ(rptdistributorserver_init(5000, "client"), 0);
    RptDistributorMetadata r = Record();
    EXPECT_EQ(rptdistributorserver_export_report(&r, 3, "abc"), c.code);
    EXPECT_EQ(Errors(), std::vector<std::string>{c.error});
    // The 80070057 case is the telling one: a broken connection would answer -1, so a second -997
    // has to come from the server.
    EXPECT_EQ(rptdistributorserver_export_report(&r, 3, "abc"), c.code) << "a failed call keeps the connection";
    // Both outputs start with values other than zero and null, so the checks below prove that the
    // failed call cleared them.
    int count = 5;
    void* buffer = &count;
    EXPECT_EQ(rptdistributorserver_get_enterprise_printers(&count, &buffer), c.code);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(buffer, nullptr);
    // The next case needs a fresh init, since its server listens on a port of its own and returns
    // another result.
    rptdistributorserver_term();
    servers_.clear();
  }
}

// Walks through the states in order: before init calls give -1000, after an init that finds no
// server configured they give -999, and after term the module counts as uninitialized again. The
// alive check has no such codes and answers 0 in both states.
TEST_F(Haskett, NotConfiguredAndNotInitialized) {
  RptDistributorMetadata r = Record();
  int count = 0;
  void* buffer = nullptr;
  zek::druvelle::StartCapture();
  EXPECT_EQ(rptdistributorserver_export_report(&r, 3, "abc"), -1000);
  EXPECT_EQ(rptdistributorserver_get_enterprise_printers(&count, &buffer), -1000);
  // A null buffer gives -1 once the module is initialized; here the state check comes first and
  // wins.
  EXPECT_EQ(rptdistributorserver_free_enterprise_printers_buffer(1, &buffer), -1000);
  EXPECT_EQ(rptdistributorserver_is_server_alive(), 0);
  EXPECT_EQ(Errors()[0], "[NOT INIT ERR] (rptdistributorserver_export_report) This Report Distributor Server Library "
                         "module is NOT initialized.");
  folder_.Write("servers", 1, "DOMAIN_LIST=D\nD.HOST_LIST=h\nREPORT_DISTRIBUTOR_SERVER=NONE\n");
  EXPECT_EQ(rptdistributorserver_init(100, "client"), -999);
  // Init returned -999 yet the module counts as initialized. That is what lets later calls say
  // "not configured" instead of "not initialized", and it leaves term with something to undo.
  EXPECT_EQ(rptdistributorserver_is_initialized(), 1);
  EXPECT_EQ(rptdistributorserver_print_report(&r, 3, "abc"), -999);
  EXPECT_EQ(rptdistributorserver_get_enterprise_printers(&count, &buffer), -999);
  EXPECT_EQ(rptdistributorserver_is_server_alive(), 0);
  rptdistributorserver_term();
  zek::druvelle::TakeCapture();
  // The second term finds nothing to shut down. It only logs, and the second of its two lines says
  // so.
  rptdistributorserver_term();
  auto lines = zek::druvelle::TakeCapture();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].text, "(rptdistributorserver_term) The Report Distributor Server Library module is Not Initialized.");

  struct {
    int code;
    const char* text;
  } texts[] = {{0, "OK"},
               {-1000, "The Report Distributor Server is not initialized."},
               {-999, "The Report Distributor Server is not configured to run."},
               {-998, "Failed to Connect to or Communicate with the Report Distributor Server."},
               {-997, "Invalid arugment(s) being passed. Failed to submit request to Report Distributor Server."},
               {-1, "Internal Error"},
               {-2, "Unknown Error"}};
  for (auto& t : texts) EXPECT_STREQ(rptdistributorserver_get_error_string(t.code), t.text);
}

TEST_F(Haskett, NullClientNameLeavesItUninitialized) {
  int port = Start({}).port();
  Configure({"127.0.0.1"}, port);
  // Unlike the unconfigured case, which returns an error but still initializes, a null name leaves
  // the module uninitialized. A server is listening, so the refusal can only be due to the name.
  EXPECT_EQ(rptdistributorserver_init(1000, nullptr), -997);
  EXPECT_EQ(rptdistributorserver_is_initialized(), 0);
  EXPECT_EQ(Errors(), std::vector<std::string>{"[INVALID PARAMETER] NULL Client Name cannot be used. "});
}

TEST_F(Haskett, FirstHostSilentSecondRefusingThirdAnswers) {
  int port = Start({"--bind", "127.0.0.3", "--log", log_}).port();
  ASSERT_GT(port, 0);
  Start({"--bind", "127.0.0.1", "--port", std::to_string(port), "--hello", "silent"});
  Configure({"127.0.0.1", "127.0.0.2", "127.0.0.3"}, port);
  // The caller's wait for the silent host ends when this test moves the clock;
  // the abandoned attempt ends when its server goes away.
  zek::ManualClock clock;
  zek::ScopedClock scoped(clock);
  // No call here returns -5, so a final 0 shows that init finished and stored its result.
  int result = -5;
  // Init blocks until the clock moves, so it needs a thread of its own. The test waits until one
  // timed waiter is parked before advancing; moving the clock earlier could leave init waiting for
  // a deadline that nobody would reach.
  std::thread init([&] { result = rptdistributorserver_init(60000, "client"); });
  clock.WaitForTimedWaiters(1);
  clock.Advance(60000);
  init.join();
  ASSERT_EQ(result, 0);
  auto errors = Errors();
  ASSERT_GE(errors.size(), 2u);
  // Only the beginning is compared, since the thread ID that follows differs from run to run.
  EXPECT_EQ(errors[0].rfind("[CONNECT ERR] (connect) Timed out after 60000 ms waiting for the thread (ID: ", 0), 0u)
      << errors[0];
  EXPECT_NE(errors[0].find("on '127.0.0.1'.  Will try connecting to the next host (if any) on the list."),
            std::string::npos)
      << errors[0];
  bool refused = false;
  for (auto& e : errors)
    refused |= e.find("(connect) Failed to Connect to the Report Distributor Server on '127.0.0.2' in the created "
                      "thread") != std::string::npos;
  EXPECT_TRUE(refused);
  EXPECT_EQ(rptdistributorserver_is_server_alive(), 1);
  // Only the third host's server was given the log, so the alive request found there shows which
  // host was chosen.
  EXPECT_EQ(Requests(), std::vector<std::string>{"method 1"}) << "connected to the third";
  EXPECT_GE(rptdistributorserver_live_connect_threads_for_testing(), 1) << "the abandoned attempt is still waiting";
  rptdistributorserver_term();  // does not wait for it
}

// The first export uses up the connection's one answer. The second gets silence and fails after
// the 200 ms limit, and the third fails without waiting. The alive check then reports 0 and gives
// up the broken connection, so the fourth export opens a new one, which has an answer to give.
TEST_F(Haskett, MissedDeadlineBreaksTheConnectionUntilAliveFails) {
  // Each connection gets one answer, then silence.
  int port = Start({"--answer", "1", "--log", log_}).port();
  Configure({"127.0.0.1"}, port, "REPORT_DISTRIBUTOR_REPLY_TIMEOUT_MS=200\n");
  ASSERT_EQ(rptdistributorserver_init(5000, "client"), 0);
  RptDistributorMetadata r = Record();
  EXPECT_EQ(rptdistributorserver_export_report(&r, 3, "abc"), 0);
  EXPECT_EQ(rptdistributorserver_export_report(&r, 3, "abc"), -1);
  EXPECT_EQ(rptdistributorserver_export_report(&r, 3, "abc"), -1) << "broken: fails at once";
  Errors();
  EXPECT_EQ(rptdistributorserver_is_server_alive(), 0);
  EXPECT_EQ(Errors(), std::vector<std::string>{"[AreYouAlive ERR] (rptdistributorserver_is_server_alive) Failed "
                                               "(0x800706be, The remote procedure call failed.) to call AreYouAlive() "
                                               "method of the Report Distributor Server.  Assume the server is NOT "
                                               "alive."});
  EXPECT_EQ(rptdistributorserver_export_report(&r, 3, "abc"), 0) << "connected afresh";
  // Four exports were made, but only the first and the fourth were answered and logged.
  EXPECT_EQ(Requests().size(), 2u) << "the request met with silence is not answered";
}

// The copy comes 50 ms after the first answer, while a refusal takes 200 ms. Once the copy has
// been sent and has had 100 ms to arrive, it sits unread when the print begins. A client that took
// the next reply for its own would report success for a print the server never accepted.
TEST_F(Haskett, AReplySentTwiceIsNotTakenForTheNextCallsAnswer) {
  // The first report is answered twice; every later one is refused, a while
  // after it came (so that the copy is read alone).
  int port = Start({"--twice-ms", "50", "--result", "80070057", "--delay-ms", "200", "--log", log_}).port();
  Configure({"127.0.0.1"}, port);
  ASSERT_EQ(rptdistributorserver_init(5000, "client"), 0);
  RptDistributorMetadata r = Record();
  EXPECT_EQ(rptdistributorserver_export_report(&r, 3, "abc"), 0);
  auto repeated = [&] {
    std::vector<std::string> seen = Requests();
    return std::find(seen.begin(), seen.end(), "repeated") != seen.end();
  };
  while (!repeated()) ::usleep(10000);
  ::usleep(100000);  // the copy crosses the loopback
  EXPECT_NE(rptdistributorserver_print_report(&r, 3, "abc"), 0) << "the refused print was taken as sent";
  EXPECT_NE(rptdistributorserver_email_report(&r, 3, "abc"), 0);
  Errors();
  // The two lines are the export and the "repeated" mark; neither the print nor the email reached
  // the log.
  EXPECT_EQ(Requests().size(), 2u) << "nothing is sent on a connection out of step";
  EXPECT_EQ(rptdistributorserver_is_server_alive(), 0);
  // The server counts reports across connections, so this one is refused although it is the first
  // on its connection. The exact -997 shows that replies and requests match again.
  EXPECT_EQ(rptdistributorserver_print_report(&r, 3, "abc"), -997) << "connected afresh, the server's own answer";
}

TEST_F(Haskett, AReplySentTwiceIsNotTakenForTheNextCallsAnswerAtOnce) {
  // The first report is answered twice, the copy 300 ms late; every later one
  // is refused. The print follows the export at once, as a second client's
  // call does: the copy comes while it waits for its own answer.
  int port = Start({"--twice-ms", "300", "--result", "80070057", "--log", log_}).port();
  Configure({"127.0.0.1"}, port);
  ASSERT_EQ(rptdistributorserver_init(5000, "client"), 0);
  RptDistributorMetadata r = Record();
  EXPECT_EQ(rptdistributorserver_export_report(&r, 3, "abc"), 0);
  EXPECT_NE(rptdistributorserver_print_report(&r, 3, "abc"), 0) << "the refused print was taken as sent";
  Errors();
}

TEST_F(Haskett, AServersGroupThatFailsToReadSendsNothingToTheDefaultPort) {
  // Whatever listens on the default port of the configured host must get
  // nothing when the configured port cannot be read just now.
  auto listenOn = [](uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0)) {
      ::close(fd);
      return -1;
    }
    return fd;
  };
  int other = listenOn(zek::rptwire::kDefaultPort);
  if (other < 0) GTEST_SKIP() << "the default port is taken on this machine";
  // Binding to port 0, reading the number back and closing the socket yields a port that was free
  // a moment ago, so connecting to it should be refused.
  int spare = listenOn(0);  // a port nobody answers on, once closed
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(spare, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(spare);
  Configure({"127.0.0.1"}, ntohs(a.sin_port), "REPORT_DISTRIBUTOR_CONNECT_TIMEOUT_MS=1000\n");
  ASSERT_EQ(rptdistributorserver_init(1000, "client"), 0);  // nobody there: not connected
  // The reset has to come before the failure is set up. With the group from init still in memory,
  // the export could use the configured port and the unreadable file would never matter.
  zek::druvelle::ResetForTesting();  // nothing kept of the group read at init
  cf_init();
  // The path must be that of the file Configure wrote, group "servers" at level 1. The export is
  // not connected, so it has to read the group again and meets EIO.
  zek::testing::FailOpensOf(zek::cfstore::LevelPath("servers", 1), EIO);
  RptDistributorMetadata r = Record();
  EXPECT_EQ(rptdistributorserver_export_report(&r, 3, "abc"), RPTDIST_CONNECT_FAILED);
  zek::testing::StopFailingCalls();
  pollfd p{other, POLLIN, 0};
  // A listening socket polls readable as soon as a connection is pending, even before accept, so a
  // bare connect with no data would show up too. The timeout of 0 suffices because the export has
  // already returned.
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the report went to the default port";
  ::close(other);
}

// The wire under the client: a reply's declared length is the peer's number,
// and memory follows the bytes that came, not that number.
TEST(RptWire, ReplyBuffersGrowWithWhatArrives) {
  using namespace zek::rptwire;
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // Whole frames of every size around the buffer's steps come back intact.
  for (size_t size : {size_t{0}, size_t{5}, size_t{2000}, size_t{65536}, size_t{65537}, size_t{300000}}) {
    SCOPED_TRACE(size);
    std::string sent(size, '\0');
    // The pattern repeats every 23 bytes, which does not divide 65536: the byte at that offset is
    // 'a' + 9, or 'j', not 'a'. A block written twice or at the wrong offset would therefore break
    // the comparison.
    for (size_t i = 0; i < size; ++i) sent[i] = static_cast<char>('a' + i % 23);
    // Sending needs its own thread because the larger frames may not fit in the socket's buffer,
    // and the send would then wait for a reader.
    std::thread writer([&] { EXPECT_EQ(SendFrame(sv[1], kReply, sent, 5000), 0); });
    FrameType type{};
    std::string got;
    EXPECT_EQ(RecvFrame(sv[0], &type, &got, kMaxReplyPayload, 5000), 0);
    writer.join();
    EXPECT_EQ(type, kReply);
    EXPECT_TRUE(got == sent) << got.size();
  }
  // A header that declares the most a reply may hold, four bytes, then the end.
  const char header[kHeaderSize + 4] = {'Z', 'R', 'D', 'W', kVersion, 0, kReply, 0, 0, 0, 0, 4, 0, 0, 0, 0};
  ASSERT_EQ(::send(sv[1], header, sizeof header, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof header));
  ::shutdown(sv[1], SHUT_WR);
  FrameType type{};
  std::string got;
  // The peer closes in the middle of the payload, which must be reported as an error and not as a
  // short reply. The capacity limit of 1 MiB leaves room for growth in steps but not for the 64
  // MiB declared.
  EXPECT_EQ(RecvFrame(sv[0], &type, &got, kMaxReplyPayload, 5000), ECONNRESET);
  EXPECT_LE(got.capacity(), size_t{1} << 20) << "sized by the declared length";
  ::close(sv[0]);
  ::close(sv[1]);
}

// If a later read took 0 as a deadline already past, the export would fail while the payload was
// still on its way. The second export shows that the first reply was consumed completely.
TEST_F(Haskett, ReplyTimeOutOfZeroIsNoLimitForEveryRead) {
  // The reply's payload comes 300 ms after its header: the first read and the
  // reads after it must take 0 alike.
  int port = Start({"--split-ms", "300", "--log", log_}).port();
  Configure({"127.0.0.1"}, port, "REPORT_DISTRIBUTOR_REPLY_TIMEOUT_MS=0\n");
  ASSERT_EQ(rptdistributorserver_init(5000, "client"), 0);
  RptDistributorMetadata r = Record();
  EXPECT_EQ(rptdistributorserver_export_report(&r, 3, "abc"), 0);
  EXPECT_EQ(rptdistributorserver_export_report(&r, 3, "abc"), 0);
  EXPECT_EQ(Errors(), std::vector<std::string>{});
}

// The server holds two printers but declares -1, 100001, 3 or 1, so the count is negative, very
// large, more than was sent or less than was sent; the last case sends an oversized reply. Each
// must end in a single bad-data error with the outputs cleared, so a caller never gets a partial
// list.
TEST_F(Haskett, BadPrinterRepliesAreRefused) {
  struct Case {
    std::vector<std::string> args;
  } cases[] = {
      {{"--printers", "2", "--printer-count", "-1"}},
      {{"--printers", "2", "--printer-count", "100001"}},
      {{"--printers", "2", "--printer-count", "3"}},
      {{"--printers", "2", "--printer-count", "1"}},
      {{"--oversized"}},
  };
  for (auto& c : cases) {
    // The last argument is what differs between the cases, so it is enough to name the one that
    // failed.
    SCOPED_TRACE(c.args.back());
    int port = Start(c.args).port();
    Configure({"127.0.0.1"}, port);
    ASSERT_EQ(rptdistributorserver_init(5000, "client"), 0);
    int count = 9;
    void* buffer = &count;
    EXPECT_EQ(rptdistributorserver_get_enterprise_printers(&count, &buffer), -1);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(buffer, nullptr);
    auto errors = Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("0x800706f7, The stub received bad data."), std::string::npos) << errors[0];
    rptdistributorserver_term();
    servers_.clear();
  }
}

}  // namespace
