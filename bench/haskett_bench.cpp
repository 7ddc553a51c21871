// The report distribution client over loopback against the scripted distributor:
// AreYouAlive and exports of 100 KB and 10 MB, beside a raw TCP request/reply of
// the same bytes (4-byte length, the bytes; a 4-byte answer).
#include <benchmark/benchmark.h>

#include <Haskett/Haskett.h>
#include <Pennock/Pennock.h>
#include <druvelle/testing.h>
#include <server/test_server_process.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Loops because a stream socket may deliver fewer bytes than asked for. A closed connection (0)
// and an error (-1) both give false; a length of 0 succeeds without reading.
bool ReadAll(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}
bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a connection closed by the other side into an error return, where SIGPIPE
    // would end the process.
    ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// The scripted distributor, Haskett initialised against it.
struct Distributor {
  Distributor() {
    // The server member is already constructed here, so its port can go into the configuration,
    // which must be written before the client is initialised.
    int port = server.port();
    folder.Write("servers", 1,
                 "DOMAIN_LIST=D\nD.HOST_LIST=127.0.0.1\nREPORT_DISTRIBUTOR_SERVER=127.0.0.1:RPTD\n"
                 "REPORT_DISTRIBUTOR_PORT=" + std::to_string(port) + "\n");
    pcf_reset_for_testing();
    // Evaluated from left to right: no initialisation without a port, and no question to the
    // server unless the initialisation returned 0.
    ok = port > 0 && rptdistributorserver_init(5000, "bench") == 0 && rptdistributorserver_is_server_alive();
  }
  // Runs before the members are destroyed, so the client shuts down while its configuration and
  // the server still exist.
  ~Distributor() { rptdistributorserver_term(); }
  TestServer server{std::vector<std::string>{}};
  zek::druvelle::ScopedConfigFolder folder;
  bool ok = false;
};

void BM_AreYouAlive(benchmark::State& state) {
  Distributor d;
  if (!d.ok) return state.SkipWithError("no distributor");
  for (auto _ : state) benchmark::DoNotOptimize(rptdistributorserver_is_server_alive());
}
BENCHMARK(BM_AreYouAlive)->UseRealTime();

void BM_ExportReport(benchmark::State& state) {
  Distributor d;
  if (!d.ok) return state.SkipWithError("no distributor");
  // The braces zero the whole record, so fields not set below are zero or empty.
  RptDistributorMetadata r{};
  std::strcpy(r.ProcessName, "bench");
  std::strcpy(r.UserName, "user");
  r.UserID = r.StudyID = r.PatientID = 1;
  r.ReportID = 1;
  std::strcpy(r.ClientName, "ws");
  std::strcpy(r.Destination, "dest");
  std::vector<char> data(static_cast<size_t>(state.range(0)), 'r');
  for (auto _ : state)
    if (rptdistributorserver_export_report(&r, static_cast<unsigned>(data.size()), data.data()) != 0)
      return state.SkipWithError("export failed");
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ExportReport)->Arg(100 * 1024)->Arg(10 * 1024 * 1024)->UseRealTime();

// The peer: the same bytes over a plain TCP request/reply, the server in a
// process of its own as the distributor is.
void BM_RawTcpRequestReply(benchmark::State& state) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so bind picks a free one; getsockname then writes it into addr for the
  // client's connect.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener, 1);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  // The socket is already listening, so the parent can connect before the child reaches accept.
  pid_t server = ::fork();
  if (server == 0) {
    // Serves one connection until a read or write fails, then leaves the loop and exits.
    int c = ::accept(listener, nullptr, nullptr);
    std::vector<char> buf;
    for (;;) {
      uint32_t n = 0;
      if (!ReadAll(c, reinterpret_cast<char*>(&n), 4)) break;
      buf.resize(n);
      if (!ReadAll(c, buf.data(), n)) break;
      uint32_t answer = 0;
      if (!WriteAll(c, reinterpret_cast<char*>(&answer), 4)) break;
    }
    ::_exit(0);
  }
  // Opened after the fork, so the child holds no copy: closing it below ends the child's read, and
  // the waitpid after that can return.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // Sends small requests at once; otherwise Nagle's algorithm could hold them back and distort the
  // round trip.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Length and body share one buffer and go out together: 102,404 bytes for the 100 KB case, and 4
  // for the empty one.
  std::vector<char> data(4 + static_cast<size_t>(state.range(0)), 'r');
  uint32_t n = static_cast<uint32_t>(state.range(0));
  std::memcpy(data.data(), &n, 4);
  for (auto _ : state) {
    uint32_t answer = 0;
    if (!WriteAll(fd, data.data(), data.size()) || !ReadAll(fd, reinterpret_cast<char*>(&answer), 4)) {
      state.SkipWithError("peer failed");
      // Leaves the loop but not the function, so that the sockets are still closed and the child
      // reaped.
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  ::close(fd);
  ::waitpid(server, nullptr, 0);
  ::close(listener);
}
// Argument 0 is the bare round trip, the counterpart of the AreYouAlive call.
BENCHMARK(BM_RawTcpRequestReply)->Arg(0)->Arg(100 * 1024)->Arg(10 * 1024 * 1024)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
