/*
 * Seals and opens messages with OpenSSL's AES-256-GCM. Seal lays out nonce, cipher text and tag in
 * one buffer, and Open finds them again by the same offsets. Each call makes its own cipher
 * context, so calls on one key share just the key bytes. When a cipher step fails, the output is
 * wiped before false is returned.
 */
#include <crypto/seal.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>

namespace zek::crypto {

namespace {

struct CipherContext {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

// OpenSSL takes these lengths as int, so a larger size would be mangled by the casts.
bool FitsInt(size_t n) { return n <= static_cast<size_t>(INT_MAX); }

}  // namespace

std::unique_ptr<SealKey> SealKey::Generate() {
  std::unique_ptr<SealKey> key(new SealKey());
  if (RAND_bytes(key->key_, sizeof key->key_) != 1) return nullptr;
  return key;
}

SealKey::~SealKey() { OPENSSL_cleanse(key_, sizeof key_); }

bool SealKey::Seal(std::span<const uint8_t> plain, std::string_view associated, std::vector<uint8_t>& sealed) const {
  // The output is emptied before the input is read, so plain must not point into sealed; Open has
  // the same rule.
  sealed.clear();
  if (!FitsInt(plain.size()) || !FitsInt(associated.size())) return false;
  CipherContext c;
  if (c.ctx == nullptr) return false;
  // Five bytes of text give 33: nonce at 0 to 11, cipher text at 12 to 16, tag at 17 to 32.
  sealed.resize(kSealOverhead + plain.size());
  uint8_t* nonce = sealed.data();
  uint8_t* body = nonce + kNonceBytes;
  uint8_t* tag = body + plain.size();
  int n = 0;
  // The order matters: the nonce length is set before the nonce, associated data (null output)
  // goes in before the text, and the tag exists only after the final step.
  bool ok = RAND_bytes(nonce, kNonceBytes) == 1 &&
            EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
            EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key_, nonce) == 1 &&
            EVP_EncryptUpdate(c.ctx, nullptr, &n, reinterpret_cast<const uint8_t*>(associated.data()),
                              static_cast<int>(associated.size())) == 1 &&
            EVP_EncryptUpdate(c.ctx, body, &n, plain.data(), static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(c.ctx, body + n, &n) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes, tag) == 1;
  if (!ok) Wipe(sealed);
  return ok;
}

bool SealKey::Open(std::span<const uint8_t> sealed, std::string_view associated, std::vector<uint8_t>& plain) const {
  Wipe(plain);
  if (sealed.size() < kSealOverhead || !FitsInt(sealed.size()) || !FitsInt(associated.size())) return false;
  CipherContext c;
  if (c.ctx == nullptr) return false;
  const uint8_t* nonce = sealed.data();
  const uint8_t* body = nonce + kNonceBytes;
  size_t length = sealed.size() - kSealOverhead;
  uint8_t tag[kTagBytes];
  std::copy(body + length, body + length + kTagBytes, tag);
  plain.resize(length);
  int n = 0;
  // The tag is compared in the final step, so until that succeeds the bytes in plain are
  // unverified.
  bool ok = EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
            EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key_, nonce) == 1 &&
            EVP_DecryptUpdate(c.ctx, nullptr, &n, reinterpret_cast<const uint8_t*>(associated.data()),
                              static_cast<int>(associated.size())) == 1 &&
            EVP_DecryptUpdate(c.ctx, plain.data(), &n, body, static_cast<int>(length)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes, tag) == 1 &&
            EVP_DecryptFinal_ex(c.ctx, plain.data() + n, &n) == 1;
  if (!ok) Wipe(plain);
  return ok;
}

void Wipe(void* bytes, size_t size) {
  if (bytes != nullptr && size != 0) OPENSSL_cleanse(bytes, size);
}

void Wipe(std::vector<uint8_t>& bytes) {
  // Must come before clear, which sets the size to 0 and would leave the bytes in the vector's
  // storage.
  Wipe(bytes.data(), bytes.size());
  bytes.clear();
}

}  // namespace zek::crypto
