/*
 * Checks that a sealed message opens only with its own key, associated data and unchanged bytes,
 * and that sealing never repeats itself for equal texts.
 */
#include <gtest/gtest.h>

#include <crypto/seal.h>

#include <string>

using zek::crypto::SealKey;

namespace {

std::vector<uint8_t> Bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

}  // namespace

TEST(Seal, RoundTripAndWhatRefusesToOpen) {
  auto key = SealKey::Generate();
  auto other = SealKey::Generate();
  ASSERT_TRUE(key && other);
  std::vector<uint8_t> text = Bytes("{0F4A...} a ticket's text"), sealed, plain;
  ASSERT_TRUE(key->Seal(text, "ticket", sealed));
  EXPECT_EQ(sealed.size(), text.size() + zek::crypto::kSealOverhead);
  ASSERT_TRUE(key->Open(sealed, "ticket", plain));
  EXPECT_EQ(plain, text);

  EXPECT_FALSE(other->Open(sealed, "ticket", plain));  // another key
  // The successful open above left the text in plain, so this shows that a refusal empties it.
  EXPECT_TRUE(plain.empty());
  EXPECT_FALSE(key->Open(sealed, "handle", plain));  // another kind of message
  for (size_t i : {size_t{0}, zek::crypto::kNonceBytes, sealed.size() - 1}) {  // nonce, body, tag
    std::vector<uint8_t> changed = sealed;
    // Each round flips one bit in a fresh copy, so no change hides behind an earlier one.
    changed[i] ^= 1;
    EXPECT_FALSE(key->Open(changed, "ticket", plain)) << "byte " << i;
  }
  // 27 bytes, one short of nonce plus tag, so the length check refuses it before any decryption.
  std::vector<uint8_t> cut(sealed.begin(), sealed.begin() + zek::crypto::kSealOverhead - 1);
  EXPECT_FALSE(key->Open(cut, "ticket", plain));
}

TEST(Seal, OneTextSealedTwiceDiffers) {
  auto key = SealKey::Generate();
  ASSERT_TRUE(key);
  std::vector<uint8_t> text = Bytes("same text"), a, b, plain;
  ASSERT_TRUE(key->Seal(text, "x", a));
  ASSERT_TRUE(key->Seal(text, "x", b));
  // Key, text and associated data are equal, so the difference comes from the random nonce.
  EXPECT_NE(a, b);
  ASSERT_TRUE(key->Open(b, "x", plain));
  EXPECT_EQ(plain, text);
  // An empty text seals to nonce and tag alone and opens again.
  ASSERT_TRUE(key->Seal({}, "x", a));
  EXPECT_EQ(a.size(), zek::crypto::kSealOverhead);
  EXPECT_TRUE(key->Open(a, "x", plain));
  EXPECT_TRUE(plain.empty());
}
