// The report adapters: a recordset copied through a memory stream (save, seek,
// load into a new object) against two memcpy of the same bytes; an export of
// 1 MB through the distributor adapter against the library call alone (library
// initialised), and a lone export with its bracket (initialise, connect, send,
// terminate) against a raw loopback connect, send and close of the same bytes.
#include <benchmark/benchmark.h>

#include <Haskett/Haskett.h>
#include <Kalvorn/ReportDbAdapter.h>
#include <Kalvorn/ReportDistributorAdapter.h>
#include <Pennock/Pennock.h>
#include <druvelle/testing.h>
#include <harnwick/standin.h>
#include <server/test_server_process.h>

#include "fake_directory.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

void BM_StreamCopy(benchmark::State& state) {
  zek::harnwick::RegisterRecordsetClass();
  ATL::CComPtr<IHarnwickRecordset> rs;
  rs.Attach(zek::harnwick::NewRecordset(std::vector<BYTE>(static_cast<size_t>(state.range(0)), 0x42)));
  ATL::CComQIPtr<IPersistStream> persist(rs);
  for (auto _ : state) {
    IUnknown* copy = nullptr;
    if (CVyKHarnReportDb::CopyThroughStream(persist, IID_IUnknown, &copy) != S_OK) {
      state.SkipWithError("copy failed");
      break;
    }
    copy->Release();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  zek::harnwick::UnregisterRecordsetClass();
}
BENCHMARK(BM_StreamCopy)->Arg(64 * 1024)->Arg(16 * 1024 * 1024);

// The peer: the bytes copied into a buffer and out again into another, both
// made once before the loop (fresh 16 MB buffers per copy measured the page
// faults of their first touch, far above the copies themselves).
void BM_TwoMemcpy(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  std::vector<BYTE> source(size, 0x42), stream(size, 0), copy(size, 0);
  for (auto _ : state) {
    std::memcpy(stream.data(), source.data(), size);
    benchmark::ClobberMemory();
    std::memcpy(copy.data(), stream.data(), size);
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TwoMemcpy)->Arg(64 * 1024)->Arg(16 * 1024 * 1024);

// The adapter sends the user of a session the server made (its user
// directory's), never one a caller's own session claims: the bench's session is
// the directory's, as a viewer's is the server's.
struct Distributor {
  Distributor() {
    previous = PublishSalUserDirectory(&directory);
    ownSession = directory.AddUserWithSession(u"bench");
    session = reinterpret_cast<IVyKSalSession*>(ownSession.p);
    folder.Write("servers", 1,
                 "DOMAIN_LIST=D\nD.HOST_LIST=127.0.0.1\nREPORT_DISTRIBUTOR_SERVER=127.0.0.1:RPTD\n"
                 "REPORT_DISTRIBUTOR_PORT=" + std::to_string(server.port()) + "\n");
    pcf_reset_for_testing();
    ATL::CComObject<CVyKHarnReportDistributor>* object = nullptr;
    ATL::CComObject<CVyKHarnReportDistributor>::CreateInstance(&object);
    adapter = object;
  }
  ~Distributor() {
    adapter.Release();
    if (rptdistributorserver_is_initialized()) rptdistributorserver_term();  // the lone export ends its own
    PublishSalUserDirectory(previous);
  }
  TestServer server{std::vector<std::string>{}};
  zek::druvelle::ScopedConfigFolder folder;
  FakeDirectory directory;
  ISalUserDirectory* previous = nullptr;
  CComPtr<IUnknown> ownSession;
  IVyKSalSession* session = nullptr;
  ATL::CComPtr<IVyKHarnReportDistributor> adapter;
};

std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

constexpr size_t kReport = 1024 * 1024;

void BM_AdapterExport(benchmark::State& state) {
  Distributor d;
  bool lone = state.range(0) != 0;
  if (!lone && rptdistributorserver_init(5000, "bench") != 0) return state.SkipWithError("no distributor");
  std::vector<BYTE> data(kReport, 'r');
  ATL::CComBSTR process(u"bench"), dest(u"dest");
  for (auto _ : state)
    if (HRESULT hr = d.adapter->ExportReport(d.session, process, 1, 1, 1, dest, kReport, data.data()); hr != S_OK)
      return state.SkipWithError(("export failed with " + Hex(hr)).c_str());
  state.SetBytesProcessed(state.iterations() * kReport);
}
BENCHMARK(BM_AdapterExport)->Arg(0)->Arg(1)->ArgName("lone")->UseRealTime();

void BM_LibraryExport(benchmark::State& state) {
  Distributor d;
  if (rptdistributorserver_init(5000, "bench") != 0) return state.SkipWithError("no distributor");
  RptDistributorMetadata r{};
  std::strcpy(r.ProcessName, "bench");
  std::strcpy(r.UserName, "bench");
  r.UserID = r.StudyID = r.PatientID = 1;
  r.ReportID = 1;
  std::strcpy(r.ClientName, "ws");
  std::strcpy(r.Destination, "dest");
  std::vector<char> data(kReport, 'r');
  for (auto _ : state)
    if (rptdistributorserver_export_report(&r, kReport, data.data()) != 0)
      return state.SkipWithError("export failed");
  state.SetBytesProcessed(state.iterations() * kReport);
}
BENCHMARK(BM_LibraryExport)->UseRealTime();

// The lone call's peer: connect, send the bytes, read a 4-byte answer, close.
void BM_RawConnectSendClose(benchmark::State& state) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener, 16);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  pid_t server = ::fork();
  if (server == 0) {
    std::vector<char> buf(kReport);
    for (;;) {
      int c = ::accept(listener, nullptr, nullptr);
      if (c < 0) ::_exit(0);
      size_t got = 0;
      while (got < kReport) {
        ssize_t r = ::read(c, buf.data(), kReport - got);
        if (r <= 0) break;
        got += static_cast<size_t>(r);
      }
      uint32_t answer = 0;
      (void)::write(c, &answer, 4);
      ::close(c);
    }
  }
  std::vector<char> data(kReport, 'r');
  for (auto _ : state) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      state.SkipWithError("connect failed");
      break;
    }
    size_t sent = 0;
    while (sent < kReport) {
      ssize_t w = ::send(fd, data.data() + sent, kReport - sent, MSG_NOSIGNAL);
      if (w <= 0) break;
      sent += static_cast<size_t>(w);
    }
    uint32_t answer = 0;
    benchmark::DoNotOptimize(::read(fd, &answer, 4));
    ::close(fd);
  }
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  ::close(listener);
}
BENCHMARK(BM_RawConnectSendClose)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
