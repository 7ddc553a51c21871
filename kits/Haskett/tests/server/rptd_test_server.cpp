// A report distributor that answers as its command line scripts it, for the
// report distribution client's tests and benchmarks. Listens on loopback unless
// told otherwise; prints "PORT <n>" on stdout once it listens.
#include <rptdistributor/wire.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace {

// The command line as parsed, held in one global. main fills it before the first connection thread
// starts and nothing writes it afterwards, so the threads read it without a lock.
struct Script {
  std::string bind = "127.0.0.1";
  int port = 0;
  // Any word other than silent, close or refuse behaves as ok.
  std::string hello = "ok";  // ok, silent, close, refuse (answers a failure)
  // AreYouAlive takes aliveResult instead, and the report answered twice gets 0 whatever is set
  // here.
  uint32_t result = 0;       // every request's result
  uint32_t aliveResult = 0;
  int delayMs = 0;
  int splitMs = 0;  // wait between a reply's header and its payload
  int answer = -1;  // requests answered per connection, then silence (-1: all)
  int printers = 0;
  // Lets the count disagree with the entries: --printers 2 --printer-count 1000 announces 1000 and
  // sends two.
  bool claim = false;  // claim printerCount instead of the number sent
  long printerCount = 0;
  bool oversized = false;
  // 0 also turns this on, with no wait between the two replies.
  int twiceMs = -1;  // answer the server's first report twice (S_OK), the copy this late
  std::string log;
} s;

std::mutex g_logLock;
// One flag for the whole process, so a second connection does not get a repeat of its own.
std::atomic<bool> g_repeated{false};  // the server's first report was answered twice

// Opens and closes the file for each line, so a line has left the process's buffers when Log
// returns and survives a SIGKILL. The lock keeps lines from different connections apart.
void Log(const std::string& line) {
  if (s.log.empty()) return;
  std::lock_guard lock(g_logLock);
  if (FILE* f = std::fopen(s.log.c_str(), "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

// Keeps the connection open without answering: input is read and dropped until the peer closes or
// the socket fails.
void Silence(int fd) {
  char b[4096];
  while (::recv(fd, b, sizeof b, 0) > 0) {
  }
}

// Handles one connection on its own thread and owns fd, which is closed on each way out. After the
// hello exchange it takes requests strictly one at a time, so a wait for one reply also holds back
// the requests behind it, but not other connections.
void Serve(int fd) {
  using namespace zek::rptwire;
  FrameType type{};
  std::string payload;
  if (RecvFrame(fd, &type, &payload, 64, -1) != 0 || type != kHello) return (void)::close(fd);
  if (s.hello == "silent") {
    Silence(fd);
    return (void)::close(fd);
  }
  if (s.hello == "close") return (void)::close(fd);
  Writer hello;
  // The cast makes 0x80004005 the negative number -2147467259. A refusal does not end the
  // connection here; the loop below still reads until the client leaves.
  hello.I32(s.hello == "refuse" ? static_cast<int32_t>(0x80004005) : 0);
  SendFrame(fd, kHelloReply, hello.payload(), -1);
  for (int answered = 0;; ++answered) {
    if (RecvFrame(fd, &type, &payload, kMaxRequestPayload, -1) != 0) break;
    // With --answer 2, requests 0 and 1 are answered; the third is read but neither logged nor
    // answered.
    if (s.answer >= 0 && answered >= s.answer) {
      Silence(fd);
      break;
    }
    Reader r(payload);
    uint32_t number = 0, method = 0;
    r.U32(number);
    r.U32(method);
    std::string line = "method " + std::to_string(method);
    // Report requests carry three texts, four integers, five texts and a byte block. The reads
    // must keep that order, as each starts where the last one ended.
    if (method >= kExportReport && method <= kEmailReport) {
      std::string text;
      int32_t id = 0;
      std::string_view data;
      for (int i = 0; i < 3; ++i) r.Text(text), line += " [" + text + "]";
      for (int i = 0; i < 4; ++i) r.I32(id), line += " " + std::to_string(id);
      for (int i = 0; i < 5; ++i) r.Text(text), line += " [" + text + "]";
      r.Bytes(data);
      // Only the size of the block is logged, which keeps a request on one line however large its
      // data is.
      line += " data " + std::to_string(data.size());
    }
    // Logged before any wait or reply, so the log shows a request even when its reply is late or
    // never completes.
    Log(line);
    if (s.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(s.delayMs));
    // The exchange comes last so that it runs only for a report request with the option on; other
    // requests do not use up the single repeat. Being atomic, it lets just one connection through.
    if (s.twiceMs >= 0 && method >= kExportReport && method <= kEmailReport && !g_repeated.exchange(true)) {
      Writer ok;
      ok.U32(number);
      ok.I32(0);
      if (SendFrame(fd, kReply, ok.payload(), -1) != 0) break;
      // This thread reads nothing while it waits, so a request sent in the meantime is answered
      // after the copy.
      std::this_thread::sleep_for(std::chrono::milliseconds(s.twiceMs));
      if (SendFrame(fd, kReply, ok.payload(), -1) != 0) break;
      // Written only once both replies have been sent.
      Log("repeated");
      continue;
    }
    Writer reply;
    reply.U32(number);
    reply.I32(static_cast<int32_t>(method == kAreYouAlive ? s.aliveResult : s.result));
    // The printer list follows the result only on success; with a failure the reply ends after the
    // result.
    if (method == kGetEnterprisePrinters && s.result == 0) {
      reply.I32(static_cast<int32_t>(s.claim ? s.printerCount : s.printers));
      for (int i = 0; i < s.printers; ++i) {
        reply.Text("Printer" + std::to_string(i));
        reply.Text("Room " + std::to_string(i));
      }
    }
    // Sends a header in place of the reply. Its length bytes 0, 0, 0, 0x7F, low byte first,
    // announce 0x7F000000 bytes, and none follow, so the client has only the header to go by.
    if (s.oversized) {
      // A header announcing more than any reply may hold.
      char header[kHeaderSize] = {'Z', 'R', 'D', 'W', kVersion, 0, kReply, 0, 0, 0, 0, 0x7F};
      ::send(fd, header, sizeof header, MSG_NOSIGNAL);
      Silence(fd);
      break;
    }
    // The frame is built by hand because SendFrame is given the payload in the same call, leaving
    // no place for a pause.
    if (s.splitMs > 0) {
      std::string frame(kHeaderSize, '\0');
      const std::string& body = reply.payload();
      const char head[] = {'Z', 'R', 'D', 'W', kVersion, 0, kReply, 0};
      std::memcpy(frame.data(), head, sizeof head);
      // The length sits at offset 8, low byte first: a body of 300 bytes gives 0x2C, 0x01, 0, 0.
      for (int i = 0; i < 4; ++i) frame[8 + i] = static_cast<char>(body.size() >> (8 * i));
      // A short send counts as a failure and ends the connection, since the rest of the frame
      // would no longer line up.
      if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(s.splitMs));
      if (::send(fd, body.data(), body.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(body.size())) break;
      continue;
    }
    if (SendFrame(fd, kReply, reply.payload(), -1) != 0) break;
  }
  ::close(fd);
}

void Usage(FILE* out) {
  std::fprintf(out,
               "usage: RptDistributorTestServer [options]\n"
               "  --bind ADDR          address to listen on (127.0.0.1)\n"
               "  --port N             port (0: any free one)\n"
               "  --hello MODE         ok, silent, close or refuse\n"
               "  --result HEX         result of every report and printer request (0)\n"
               "  --alive-result HEX   result of AreYouAlive (0)\n"
               "  --delay-ms N         wait before each reply\n"
               "  --split-ms N         wait N ms between a reply's header and its payload\n"
               "  --answer N           answer N requests per connection, then stay silent\n"
               "  --printers N         printers sent\n"
               "  --printer-count N    printer count claimed\n"
               "  --oversized          announce an oversized reply\n"
               "  --twice-ms N         answer the first report request twice (S_OK), the copy N ms late\n"
               "  --log FILE           append one line per request\n"
               "  --help, --version\n");
}

}  // namespace

// Exits with 2 for a bad command line and 1 when the socket cannot listen or accept.
int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Moves i past the value, so the loop does not take it for an option. The next argument is
    // taken whatever it looks like: "--log --port" logs to a file named --port.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "RptDistributorTestServer: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--help") return Usage(stdout), 0;
    if (a == "--version") return std::puts("RptDistributorTestServer 1.0"), 0;
    if (a == "--bind") s.bind = next();
    else if (a == "--port") s.port = std::atoi(next().c_str());
    else if (a == "--hello") s.hello = next();
    else if (a == "--result") s.result = static_cast<uint32_t>(std::strtoul(next().c_str(), nullptr, 16));
    else if (a == "--alive-result") s.aliveResult = static_cast<uint32_t>(std::strtoul(next().c_str(), nullptr, 16));
    else if (a == "--delay-ms") s.delayMs = std::atoi(next().c_str());
    else if (a == "--split-ms") s.splitMs = std::atoi(next().c_str());
    else if (a == "--answer") s.answer = std::atoi(next().c_str());
    else if (a == "--printers") s.printers = std::atoi(next().c_str());
    else if (a == "--printer-count") s.printerCount = std::atol(next().c_str()), s.claim = true;
    else if (a == "--oversized") s.oversized = true;
    else if (a == "--twice-ms") s.twiceMs = std::atoi(next().c_str());
    else if (a == "--log") s.log = next();
    else {
      std::fprintf(stderr, "RptDistributorTestServer: unknown option %s\n", a.c_str());
      Usage(stderr);
      return 2;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(s.port));
  // The address must be in dotted IPv4 form; inet_pton does not look up host names.
  if (::inet_pton(AF_INET, s.bind.c_str(), &addr.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    std::fprintf(stderr, "RptDistributorTestServer: cannot listen on %s:%d: %s\n", s.bind.c_str(), s.port,
                 std::strerror(errno));
    return 1;
  }
  // Asks for the bound address because with port 0 the system picks the number during bind.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("PORT %d\n", ntohs(addr.sin_port));
  // Stdout is fully buffered when it is a pipe; without the flush a parent waiting for the PORT
  // line would hang.
  std::fflush(stdout);
  for (;;) {
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    // Nothing joins these threads; they use only c and globals, and end when Serve returns or the
    // process exits.
    std::thread(Serve, c).detach();
  }
}
