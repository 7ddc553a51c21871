// Arbitrary bytes as what a report distributor answers a call with. A server on
// the loopback answers the hello, reads one request and sends the input as it
// stands (frames or not), then closes. The client object must take it or refuse
// it (RPC_X_BAD_STUB_DATA or RPC_S_CALL_FAILED), hand back only what it
// checked, and free everything. The first byte picks the method.
#include <RptDistributor.h>
#include <druvelle/testing.h>
#include <objbase.h>
#include <oleauto.h>
#include <rptdistributor/client.h>
#include <rptdistributor/wire.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

namespace wire = zek::rptwire;

// One connection at a time: the reply to give is handed over before the call.
class LoopbackServer {
 public:
  LoopbackServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      std::abort();
    port_ = ntohs(a.sin_port);
    std::thread([this] { Serve(); }).detach();
  }
  int port() const { return port_; }
  void SetReply(std::string reply) {
    std::lock_guard lock(mu_);
    reply_ = std::move(reply);
  }

 private:
  void Serve() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      wire::FrameType type{};
      std::string payload;
      if (wire::RecvFrame(c, &type, &payload, 64, 5000) == 0 && type == wire::kHello) {
        wire::Writer hello;
        hello.I32(0);
        if (wire::SendFrame(c, wire::kHelloReply, hello.payload(), 5000) == 0 &&
            wire::RecvFrame(c, &type, &payload, wire::kMaxRequestPayload, 5000) == 0) {
          std::string reply;
          {
            std::lock_guard lock(mu_);
            reply = reply_;
          }
          for (size_t off = 0; off < reply.size();) {
            const ssize_t n = ::send(c, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
          }
        }
      }
      ::close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::string reply_;
};

struct World {
  zek::druvelle::ScopedConfigFolder config;
  LoopbackServer server;
  World() {
    config.Write("servers", 1,
                 "REPORT_DISTRIBUTOR_PORT=" + std::to_string(server.port()) +
                     "\nREPORT_DISTRIBUTOR_REPLY_TIMEOUT_MS=5000\nREPORT_DISTRIBUTOR_CONNECT_TIMEOUT_MS=5000\n");
    zek::druvelle::StartCapture();
    if (FAILED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED))) std::abort();
    zek::rptdistributor::RegisterClientProvider();
  }
};

World& TheWorld() {
  static World* world = new World();  // lives for the process: its thread serves every input
  return *world;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  World& world = TheWorld();
  world.server.SetReply(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  COSERVERINFO info{0, const_cast<LPWSTR>(u"127.0.0.1"), nullptr, 0};
  MULTI_QI qi{&__uuidof(IRptDistributorServer), nullptr, S_OK};
  HRESULT hr = ::CoCreateInstanceEx(__uuidof(RptDistributorServer), nullptr, CLSCTX_REMOTE_SERVER, &info, 1, &qi);
  if (FAILED(hr) || FAILED(qi.hr)) std::abort();  // the hello is the server's, always good
  auto* server = static_cast<IRptDistributorServer*>(qi.pItf);
  switch (data[0] % 3) {
    case 0: {
      LONG count = -1;
      RptDistributorPrinter* printers = nullptr;
      hr = server->GetEnterprisePrinters(&count, &printers);
      if (SUCCEEDED(hr)) {
        if (count < 0 || count > wire::kMaxPrinters || (count > 0 && printers == nullptr)) std::abort();
        for (LONG i = 0; i < count; ++i) {
          ::SysFreeString(printers[i].Text1);
          ::SysFreeString(printers[i].Text2);
        }
        ::CoTaskMemFree(printers);
      } else if (count != 0 || printers != nullptr) {
        std::abort();  // a failure hands back nothing
      }
      break;
    }
    case 1:
      hr = server->AreYouAlive();
      break;
    default: {
      BYTE report[16] = {1, 2, 3};
      BSTR text = ::SysAllocString(u"x");
      hr = server->ExportReport(text, text, text, 1, 2, 3, 4, text, text, text, text, text, sizeof report, report);
      ::SysFreeString(text);
      break;
    }
  }
  server->Release();
  zek::druvelle::TakeCapture();
  return 0;
}
