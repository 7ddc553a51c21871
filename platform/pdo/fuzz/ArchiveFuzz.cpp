// Arbitrary bytes as an object archive: the decoder must refuse what it cannot
// take without crashing, hold no more memory than the archive's budget for
// what it decodes, and what it decodes must archive and decode again alike.
#include <pdo/coder.h>
#include <pdo/object.h>

#include <sanitizer/allocator_interface.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

namespace {

using namespace zek::pdo;

// A registered class, so instances travel too.
class FuzzPair final : public Object, public Coding {
 public:
  FuzzPair(int32_t a, Id b) : a_(a), b_(std::move(b)) {}
  std::string className() const override { return "FuzzPair"; }
  void encodeWithCoder(Encoder& c) const override {
    c.encodeInt32(a_);
    c.encodeObject(b_);
  }

 private:
  int32_t a_;
  Id b_;
};

const bool kRegistered = [] {
  RegisterCodingClass("FuzzPair", [](Decoder& c, uint32_t) -> Id {
    int32_t a = c.decodeInt32();
    return std::make_shared<FuzzPair>(a, c.decodeObject());
  });
  return true;
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)kRegistered;
  const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
  const uint64_t budget = size * zek::pdo::kMaxArchiveGrowth + zek::ipc::kDecodeAllocationFloor;
  const size_t before = __sanitizer_get_current_allocated_bytes();
  Id decoded;
  try {
    decoded = Unarchive(bytes);
  } catch (const Exception&) {
    return 0;
  }
  if (__sanitizer_get_current_allocated_bytes() - before > budget) std::abort();
  // What was decoded archives again, to bytes that decode to the same size.
  const auto again = Archive(decoded);
  const auto third = Archive(Unarchive(again));
  if (third.size() != again.size()) std::abort();
  return 0;
}
