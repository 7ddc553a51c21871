#pragma once
// Archiving of objects into bytes and back. Strings, numbers, data, arrays,
// dictionaries and notifications are built in; any other class travels as its
// class name, its version and the fields its encodeWithCoder writes, and is made
// again only when it was registered with RegisterCodingClass. Decoding checks
// every length against the bytes left before allocating and bounds nesting.
#include <pdo/object.h>

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <ipc/wire.h>

namespace zek::pdo {

inline constexpr int kMaxCoderNesting = 32;

class Encoder;
class Decoder;

// A class that archives itself: its fields in order, read back by the factory
// it registered.
class Coding {
 public:
  virtual ~Coding() = default;
  virtual uint32_t classVersion() const { return 0; }
  virtual void encodeWithCoder(Encoder& coder) const = 0;
};

// Makes an instance from its fields; `version` is the archived class version.
// Returning nil decodes as nil.
using DecodeFunction = std::function<Id(Decoder& coder, uint32_t version)>;
// Registers for the life of the process: for code that is never unloaded.
void RegisterCodingClass(const std::string& className, DecodeFunction make);

// A registration that lasts as long as this object. A library keeps its
// registrations in objects at namespace scope, so they are taken back when the
// library is unloaded and the table never holds code that is gone. Taking back
// leaves a later registration of the same name alone.
class CodingClassRegistration {
 public:
  CodingClassRegistration(const std::string& className, DecodeFunction make);
  ~CodingClassRegistration();
  CodingClassRegistration(const CodingClassRegistration&) = delete;
  CodingClassRegistration& operator=(const CodingClassRegistration&) = delete;

 private:
  std::string className_;
  uint64_t token_;
};

class Encoder {
 public:
  void encodeObject(const Id& object);
  void encodeInt32(int32_t v) { w_.Put(v); }
  void encodeInt64(int64_t v) { w_.Put(v); }
  void encodeDouble(double v) { w_.Put(v); }
  void encodeBool(bool v) { w_.Put(static_cast<uint8_t>(v)); }
  std::vector<std::byte>& bytes() { return w_.bytes(); }

 private:
  void encodeText(std::u16string_view text);
  ipc::WireWriter w_;
  int depth_ = 0;
};

// Raises Exception "NSArchiverArchiveInconsistencyException" on bytes it cannot
// take: short, over a limit, nested too deep, or of an unregistered class, or
// making objects that would take more memory than the archive's budget (a
// bounded multiple of its size, kMaxArchiveGrowth).
//
// An archive's smallest objects take more memory per byte than the values of
// the COM wire (an empty collection or notification is 5 to 8 bytes here and
// a shared object of about 150 there), so its multiple is the one that every
// archive the Encoder writes fits: checked against each object's cost in
// coder.cpp. A larger multiple would let a peer's frame cost more; a smaller
// one refuses messages our own programs send.
inline constexpr uint64_t kMaxArchiveGrowth = 32;

class Decoder {
 public:
  explicit Decoder(std::span<const std::byte> bytes) : r_(bytes, kMaxArchiveGrowth) {}
  Id decodeObject();
  int32_t decodeInt32();
  int64_t decodeInt64();
  double decodeDouble();
  bool decodeBool();
  bool atEnd() const { return r_.left() == 0; }
  // Counts `bytes` about to be allocated for what is decoded against the
  // budget; raises past it.
  void charge(uint64_t bytes);

 private:
  [[noreturn]] void Fail(const std::string& why);
  std::u16string decodeText();
  ipc::WireReader r_;
  int depth_ = 0;
};

// What `object` and what it holds cost in memory, by the costs the Decoder
// charges: what its archive, decoded, would hold (a registered class's
// instance counts as its object alone). For budgets over what is kept.
uint64_t MemoryCost(const Id& object);

std::vector<std::byte> Archive(const Id& root);
Id Unarchive(std::span<const std::byte> bytes);

}  // namespace zek::pdo
