/*
 * Checks the digest, AES-GCM and random-byte functions, first against fixed answers and then
 * against one another. The one-shot GCM calls are tied to known ciphertexts and tags, so the later
 * test can use their output as the reference for the reusable key objects. Failure is tested by
 * changing one input of a message that has just opened correctly, which leaves that change as the
 * cause of the refusal.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/crypto/aes_gcm.h"
#include "platform/crypto/aes_gcm_key.h"
#include "platform/crypto/digest.h"
#include "platform/crypto/random.h"

namespace crypto = platform::crypto;

namespace {

// Takes two digits at a time, so "ba78" becomes 0xba, 0x78. An odd last digit is dropped, and
// std::stoi throws if a pair does not start with a hex digit.
std::vector<uint8_t> Hex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoi(hex.substr(i, 2), 0, 16));
  return out;
}

}  // namespace

TEST(CryptoTest, DigestsMatchPublishedVectors) {
  uint8_t out[32];
  ASSERT_TRUE(crypto::Sha256(reinterpret_cast<const uint8_t*>("abc"), 3, out));
  EXPECT_EQ(std::vector<uint8_t>(out, out + 32),
            Hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  // RFC 4231 test case 2.
  const std::string data = "what do ya want for nothing?";
  ASSERT_TRUE(crypto::HmacSha256(reinterpret_cast<const uint8_t*>("Jefe"), 4,
                                 reinterpret_cast<const uint8_t*>(data.data()), data.size(), out));
  EXPECT_EQ(std::vector<uint8_t>(out, out + 32),
            Hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
}

TEST(CryptoTest, AesGcmMatchesNistVectorAndRejectsTampering) {
  // GCM test case 2 of the original GCM paper: zero key, nonce and plaintext.
  uint8_t key[16] = {}, nonce[12] = {}, plain[16] = {}, cipher[16], tag[16];
  ASSERT_TRUE(crypto::Aes128GcmSeal(key, nonce, nullptr, 0, plain, 16, cipher, tag));
  EXPECT_EQ(std::vector<uint8_t>(cipher, cipher + 16), Hex("0388dace60b6a392f328c2b971b2fe78"));
  EXPECT_EQ(std::vector<uint8_t>(tag, tag + 16), Hex("ab6e47d42cec13bdf53a67b21257bddf"));

  const uint8_t aad[3] = {1, 2, 3};
  ASSERT_TRUE(crypto::Aes128GcmSeal(key, nonce, aad, 3, plain, 16, cipher, tag));
  uint8_t back[16];
  EXPECT_TRUE(crypto::Aes128GcmOpen(key, nonce, aad, 3, cipher, 16, tag, back));
  cipher[5] ^= 1;
  EXPECT_FALSE(crypto::Aes128GcmOpen(key, nonce, aad, 3, cipher, 16, tag, back));
  // Flipping the same bit again restores the ciphertext, so the next refusal can come only from
  // the changed associated data.
  cipher[5] ^= 1;
  const uint8_t otherAad[3] = {1, 2, 4};
  EXPECT_FALSE(crypto::Aes128GcmOpen(key, nonce, otherAad, 3, cipher, 16, tag, back));

  // Test case 14: the same with a zero 256-bit key.
  uint8_t key256[32] = {};
  ASSERT_TRUE(crypto::Aes256GcmSeal(key256, nonce, nullptr, 0, plain, 16, cipher, tag));
  EXPECT_EQ(std::vector<uint8_t>(cipher, cipher + 16), Hex("cea7403d4d606b6e074ec5d3baf39d18"));
  EXPECT_EQ(std::vector<uint8_t>(tag, tag + 16), Hex("d0d1c8a799996bf0265b98b5d48ab919"));
  EXPECT_TRUE(crypto::Aes256GcmOpen(key256, nonce, nullptr, 0, cipher, 16, tag, back));
  tag[0] ^= 1;
  EXPECT_FALSE(crypto::Aes256GcmOpen(key256, nonce, nullptr, 0, cipher, 16, tag, back));
}

TEST(CryptoTest, AKeptGcmKeySealsAndOpensLikeTheOneShotForEveryMessage) {
  // One key, many messages with their own nonces, plaintext given as head and body.
  uint8_t key[16], nonce[12];
  for (int i = 0; i < 16; ++i) key[i] = uint8_t(i * 7);
  crypto::Aes128GcmKey seal, open;
  ASSERT_TRUE(seal.Set(key, true));
  ASSERT_TRUE(open.Set(key, false));
  const uint8_t aad[13] = {1, 2, 3};
  // Either part may be empty, and the totals run from 1 to 4003 bytes. {1, 15} is exactly one
  // 16-byte AES block split after its first byte; {1, 1400} ends 9 bytes into a block.
  struct Case {
    size_t head, body;
  } cases[] = {{1, 0}, {0, 1}, {1, 1400}, {0, 1399}, {1, 15}, {3, 4000}};
  for (const Case& c : cases) {
    std::vector<uint8_t> plain(c.head + c.body);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = uint8_t(i * 13 + c.body);
    // GCM must not use a nonce twice under one key. The first byte is c.body modulo 256, here 0,
    // 1, 120, 119, 15 and 160, so the six messages get different nonces.
    for (int i = 0; i < 12; ++i) nonce[i] = uint8_t(c.body + i);
    std::vector<uint8_t> want(plain.size()), got(plain.size()), back(plain.size());
    uint8_t wantTag[16], tag[16];
    ASSERT_TRUE(crypto::Aes128GcmSeal(key, nonce, aad, sizeof aad, plain.data(), plain.size(),
                                      want.data(), wantTag));
    // The one-shot call got the plaintext in one piece. Equal output here shows that the split
    // between head and body leaves no trace in the ciphertext or tag.
    ASSERT_TRUE(seal.Seal(nonce, aad, sizeof aad, plain.data(), c.head, plain.data() + c.head,
                          c.body, got.data(), tag));
    EXPECT_EQ(got, want) << c.head << "+" << c.body;
    EXPECT_EQ(std::vector<uint8_t>(tag, tag + 16), std::vector<uint8_t>(wantTag, wantTag + 16));
    EXPECT_TRUE(open.Open(nonce, aad, sizeof aad, got.data(), got.size(), tag, back.data()));
    EXPECT_EQ(back, plain);
    tag[0] ^= 1;
    EXPECT_FALSE(open.Open(nonce, aad, sizeof aad, got.data(), got.size(), tag, back.data()));
  }
  // A key for one direction does not do the other; a cleared one does nothing.
  uint8_t tag[16], out[4];
  // The arguments are otherwise usable, with aad doubling as four bytes of plaintext, so the
  // refusal comes from the key having been set for opening.
  EXPECT_FALSE(open.Seal(nonce, aad, sizeof aad, nullptr, 0, aad, 4, out, tag));
  seal.Clear();
  EXPECT_FALSE(seal.Seal(nonce, aad, sizeof aad, nullptr, 0, aad, 4, out, tag));
}

TEST(CryptoTest, RandomBytesAreFresh) {
  // Both buffers start as zeros, so a call that reported success without writing would leave them
  // equal and fail the comparison.
  uint8_t a[32] = {}, b[32] = {};
  ASSERT_TRUE(crypto::RandomBytes(a, sizeof(a)));
  ASSERT_TRUE(crypto::RandomBytes(b, sizeof(b)));
  EXPECT_NE(std::vector<uint8_t>(a, a + 32), std::vector<uint8_t>(b, b + 32));
}
