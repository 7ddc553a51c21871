#pragma once
// Bytes of a frame: a writer that appends values, and a reader that checks
// every read, and every announced count, against the bytes left before anything
// is read or allocated. A failed read leaves the reader failed for good, so a
// decoder may check once at the end.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace zek::ipc {

class WireWriter {
 public:
  WireWriter() = default;
  // Writes into `room` (emptied first), keeping its capacity: a writer that
  // hands its bytes back afterwards reuses memory already mapped.
  explicit WireWriter(std::vector<std::byte>&& room) : buf_(std::move(room)) { buf_.clear(); }
  template <class T>
  void Put(const T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    PutBytes(&value, sizeof value);
  }
  void PutBytes(const void* p, size_t n) {
    if (n == 0) return;
    auto* b = static_cast<const std::byte*>(p);
    buf_.insert(buf_.end(), b, b + n);  // copied once, never zero-filled first
  }
  // Room for n bytes written later in place (a length known only afterwards).
  size_t Reserve(size_t n) {
    size_t at = buf_.size();
    buf_.resize(at + n);
    return at;
  }
  template <class T>
  void PutAt(size_t at, const T& value) {
    std::memcpy(buf_.data() + at, &value, sizeof value);
  }
  std::vector<std::byte>& bytes() { return buf_; }
  const std::vector<std::byte>& bytes() const { return buf_; }
  size_t size() const { return buf_.size(); }

  // Bytes left where they lie and sent from there: `n` bytes at `p` that
  // follow the first `at` bytes of bytes(). Off unless the writer's owner
  // keeps them alive until the frame is sent (FrameChannel::Send).
  struct Borrowed {
    size_t at;
    const std::byte* p;
    size_t n;
  };
  void BorrowFrom(size_t minBytes) { borrowMin_ = minBytes; }
  // PutBytes, or a borrow of large blocks when borrowing is on.
  void PutLarge(const void* p, size_t n) {
    if (borrowMin_ == 0 || n < borrowMin_ || borrowed_.size() >= kMaxBorrowed) return PutBytes(p, n);
    borrowed_.push_back({buf_.size(), static_cast<const std::byte*>(p), n});
  }
  const std::vector<Borrowed>& borrowed() const { return borrowed_; }
  // A point in the frame to cut back to: a borrow adds no byte to bytes(), so
  // the count of borrows tells what came before it.
  struct Mark {
    size_t bytes;
    size_t borrows;
  };
  Mark Here() const { return {buf_.size(), borrowed_.size()}; }
  // Cuts everything put after `m`, borrows included.
  void Truncate(Mark m) {
    buf_.resize(m.bytes);
    borrowed_.resize(std::min(m.borrows, borrowed_.size()));
  }

 private:
  static constexpr size_t kMaxBorrowed = 64;
  std::vector<std::byte> buf_;
  std::vector<Borrowed> borrowed_;
  size_t borrowMin_ = 0;
};

// What a failed read returns: false to a bool, null to a pointer.
struct WireFailure {
  constexpr operator bool() const { return false; }
  template <class T>
  constexpr operator T*() const {
    return nullptr;
  }
};

// How deep values may nest inside one another (arrays of values holding
// arrays ...): decoders recurse once per level, so the peer must not choose.
inline constexpr unsigned kMaxWireNesting = 64;
// What decoding one frame may allocate, as a multiple of the frame's size (an
// empty value is 2 bytes on the wire and 24 in memory), plus a floor so that
// small frames of such values still pass.
inline constexpr uint64_t kMaxDecodeGrowth = 8;
inline constexpr uint64_t kDecodeAllocationFloor = 1u << 20;

// One more level of nesting on a decoder's (or encoder's) depth, held while
// in scope; not entered at kMaxWireNesting.
class NestingLevel {
 public:
  explicit NestingLevel(unsigned& depth) : depth_(depth), entered_(depth < kMaxWireNesting) {
    if (entered_) ++depth_;
  }
  ~NestingLevel() {
    if (entered_) --depth_;
  }
  NestingLevel(const NestingLevel&) = delete;
  NestingLevel& operator=(const NestingLevel&) = delete;
  explicit operator bool() const { return entered_; }

 private:
  unsigned& depth_;
  bool entered_;
};

class WireReader {
 public:
  WireReader() = default;
  explicit WireReader(std::span<const std::byte> bytes, uint64_t growth = kMaxDecodeGrowth)
      : p_(bytes.data()), left_(bytes.size()), budget_(bytes.size() * growth + kDecodeAllocationFloor) {}

  template <class T>
  bool Get(T* value) {
    static_assert(std::is_trivially_copyable_v<T>);
    return GetBytes(value, sizeof *value);
  }
  bool GetBytes(void* out, size_t n) {
    const std::byte* p = Take(n);
    if (p == nullptr) return false;
    if (n) std::memcpy(out, p, n);
    return true;
  }
  // The next n bytes in place, or null (and failed) when fewer are left.
  const std::byte* Take(size_t n) {
    if (failed_ || n > left_) return Fail();
    const std::byte* p = p_;
    p_ += n;
    left_ -= n;
    return p;
  }
  // True when `count` items of at least `minBytesEach` bytes can still follow:
  // the check to make before allocating room for them.
  bool CanHold(uint64_t count, size_t minBytesEach) {
    if (failed_) return false;
    if (minBytesEach == 0) minBytesEach = 1;
    if (count > left_ / minBytesEach) {
      Fail();
      return false;
    }
    return true;
  }
  // Entering one more level of nesting; false (and failed) past
  // kMaxWireNesting. Every recursive decoder goes through a Nested.
  class Nested : public NestingLevel {
   public:
    explicit Nested(WireReader& r) : NestingLevel(r.depth_) {
      if (!*this || r.failed_) r.Fail();
    }
  };
  // Counts `bytes` the decoder is about to allocate against what this frame
  // may cost; false (and failed) past it.
  bool Charge(uint64_t bytes) {
    if (failed_ || bytes > budget_) {
      Fail();
      return false;
    }
    budget_ -= bytes;
    return true;
  }
  size_t left() const { return left_; }
  bool failed() const { return failed_; }
  bool ok() const { return !failed_; }
  WireFailure Fail() {
    failed_ = true;
    left_ = 0;
    return {};
  }

 private:
  const std::byte* p_ = nullptr;
  size_t left_ = 0;
  uint64_t budget_ = 0;
  unsigned depth_ = 0;
  bool failed_ = false;
};

}  // namespace zek::ipc
