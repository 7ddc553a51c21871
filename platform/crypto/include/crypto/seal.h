#pragma once
// Sealing short messages: AES-256-GCM with a key drawn from the system's
// random source when the key is made, held only in memory and wiped when it
// goes. Each message gets a fresh random 96-bit nonce; the sealed form is
//   nonce (12 bytes) | cipher text (as long as the plain text) | tag (16 bytes)
// and opens only with the same key and the same associated data, so a key
// used for two kinds of message keeps them apart by giving each kind its own
// associated data.
//
//   auto key = zek::crypto::SealKey::Generate();
//   std::vector<uint8_t> sealed, plain;
//   if (key && key->Seal(text, "ticket", sealed) && key->Open(sealed, "ticket", plain)) ...
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace zek::crypto {

inline constexpr size_t kNonceBytes = 12;
inline constexpr size_t kTagBytes = 16;
inline constexpr size_t kSealOverhead = kNonceBytes + kTagBytes;

class SealKey {
 public:
  // A new random key; null when the random source fails.
  static std::unique_ptr<SealKey> Generate();
  ~SealKey();
  SealKey(const SealKey&) = delete;
  SealKey& operator=(const SealKey&) = delete;

  // Seals `plain` into `sealed` (replaced); false when the cipher fails.
  bool Seal(std::span<const uint8_t> plain, std::string_view associated, std::vector<uint8_t>& sealed) const;
  // Opens what Seal made with this key and the same associated data into
  // `plain` (replaced); false for anything else (short, changed, other key).
  bool Open(std::span<const uint8_t> sealed, std::string_view associated, std::vector<uint8_t>& plain) const;

 private:
  SealKey() = default;
  uint8_t key_[32] = {};
};

// Overwrites the bytes in a way the compiler does not drop, then empties.
void Wipe(std::vector<uint8_t>& bytes);
void Wipe(void* bytes, size_t size);

}  // namespace zek::crypto
