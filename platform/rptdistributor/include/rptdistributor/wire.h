#pragma once
// The report distributor wire: how the client object reaches a report
// distributor server over TCP. Written down in WIRE.md beside this folder's
// build file for whoever writes the real server; both sides here use this one
// encoder and decoder.
#include <cstdint>
#include <string>
#include <string_view>

namespace zek::rptwire {

constexpr uint32_t kMagic = 0x5744525A;  // bytes "ZRDW"
// Version 2: a request carries its number and its reply the same number, so a
// reply sent twice or late is never taken for a later request's answer.
constexpr uint16_t kVersion = 2;
constexpr size_t kHeaderSize = 12;
constexpr uint16_t kDefaultPort = 7734;

enum FrameType : uint16_t { kHello = 1, kHelloReply = 2, kRequest = 3, kReply = 4 };
enum Method : uint32_t {
  kAreYouAlive = 1,
  kExportReport = 2,
  kPrintReport = 3,
  kEmailReport = 4,
  kGetEnterprisePrinters = 5,
};

// Limits, checked against the header before anything is allocated.
constexpr uint32_t kMaxRequestPayload = 1u << 30;  // a report of up to 1 GiB
constexpr uint32_t kMaxReplyPayload = 64u << 20;
constexpr int32_t kMaxPrinters = 100000;

// Little-endian encoding of a frame's payload.
class Writer {
 public:
  void U32(uint32_t v);
  void I32(int32_t v) { U32(static_cast<uint32_t>(v)); }
  void Text(std::string_view utf8);  // u32 byte count, bytes
  void Bytes(const void* data, uint32_t size);
  void BytesCount(uint32_t size) { U32(size); }  // the bytes follow as a frame's tail
  std::string& payload() { return buf_; }

 private:
  std::string buf_;
};

class Reader {
 public:
  explicit Reader(std::string_view payload) : rest_(payload) {}
  bool U32(uint32_t& v);
  bool I32(int32_t& v);
  bool Text(std::string& utf8);
  bool Bytes(std::string_view& bytes);
  bool AtEnd() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// Socket I/O with a time limit in milliseconds (0 or less: none); a socket that
// blocks must carry the same limit as its time-outs. Results: 0, or
// an errno value (ETIMEDOUT when the limit passed, EPROTO for a frame that breaks
// the format, EMSGSIZE for a payload over `maxPayload`, ECONNRESET at the end of
// the stream).
int SendFrame(int fd, FrameType type, std::string_view payload, int timeoutMs);
// The payload in two pieces (a large trailing data block goes out uncopied).
int SendFrame(int fd, FrameType type, std::string_view head, std::string_view tail, int timeoutMs);
int RecvFrame(int fd, FrameType* type, std::string* payload, uint32_t maxPayload, int timeoutMs);
// A connected TCP socket to host:port, or -errno. The socket blocks, with send
// and receive time-outs of timeoutMs (none for 0 or less); RecvFrame's first
// read relies on them, so a caller that changes its time limit calls SetTimeouts.
int Connect(const std::string& host, uint16_t port, int timeoutMs);
void SetTimeouts(int fd, int timeoutMs);

}  // namespace zek::rptwire
