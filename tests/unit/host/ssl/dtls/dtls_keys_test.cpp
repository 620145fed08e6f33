/*
 * Checks the DTLS 1.2 PSK key derivation against OpenSSL's TLS1-PRF with SHA-256. The data takes
 * the path of a handshake: the PSK becomes a premaster, the premaster and both randoms a 48-byte
 * master secret, and the master a 40-byte block that is cut into keys and IVs. Inputs are
 * deterministic patterns, so a mismatch repeats on each run.
 */
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <string>
#include <vector>

#include "host/ssl/dtls/dtls_keys.h"

namespace {

// OpenSSL's own TLS 1.2 PRF, the reference the key schedule must agree with.
std::vector<uint8_t> OpenSslPrf(const std::vector<uint8_t>& secret, const std::string& label,
                                const std::vector<uint8_t>& seed, size_t len) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context holds its own reference to the KDF, so the local one can go before the derivation.
  EVP_KDF_free(kdf);
  // TLS 1.2 feeds the PRF with the label followed by the seed; here both are passed as one joined
  // seed parameter.
  std::vector<uint8_t> labelSeed(label.begin(), label.end());
  labelSeed.insert(labelSeed.end(), seed.begin(), seed.end());
  // The parameters point into secret and labelSeed without copying, so both must stay unchanged
  // until the derive call is done.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET,
                                        const_cast<uint8_t*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, labelSeed.data(), labelSeed.size()),
      OSSL_PARAM_construct_end()};
  std::vector<uint8_t> out(len);
  EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), out.size(), params), 1);
  EVP_KDF_CTX_free(ctx);
  return out;
}

std::vector<uint8_t> Bytes(size_t n, uint8_t start) {
  std::vector<uint8_t> v(n);
  // Values wrap at 256: with start 200, index 8 gives 200 + 56 = 256, stored as 0.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(start + i * 7);
  return v;
}

}  // namespace

TEST(DtlsKeysTest, PrfAgreesWithOpenSslTls1Prf) {
  // SHA-256 yields 32 bytes a round, so outLen decides the rounds: 48 and 40 need two, 100 needs
  // four and uses only 4 bytes of the last.
  struct Case {
    size_t secretLen;
    std::string label;
    size_t seedLen;
    size_t outLen;
  } cases[] = {
      {68, "master secret", 64, 48},    // the PSK premaster
      {48, "key expansion", 64, 40},    // two HMAC blocks
      {48, "client finished", 32, 12},  // verify data
      {1, "x", 0, 32},                  // exactly one block
      {100, "long output", 5, 100},     // several blocks, odd tail
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> secret = Bytes(c.secretLen, 3), seed = Bytes(c.seedLen, 11);
    std::vector<uint8_t> ours(c.outLen);
    ASSERT_TRUE(TlsPrf(secret.data(), secret.size(), c.label.data(), c.label.size(), seed.data(),
                       seed.size(), ours.data(), ours.size()));
    EXPECT_EQ(ours, OpenSslPrf(secret, c.label, seed, c.outLen)) << c.label << " " << c.outLen;
  }
}

TEST(DtlsKeysTest, PremasterOfA32BytePsk) {
  std::vector<uint8_t> psk = Bytes(32, 0x40);
  std::vector<uint8_t> pre = PskPremaster(psk.data(), psk.size());
  ASSERT_EQ(pre.size(), 68u);
  // Layout for a plain PSK: two-byte length, that many zero bytes, the length again, then the key.
  // For 32 bytes that makes 2 + 32 + 2 + 32 = 68.
  std::vector<uint8_t> expected{0x00, 0x20};
  expected.insert(expected.end(), 32, 0);
  expected.insert(expected.end(), {0x00, 0x20});
  expected.insert(expected.end(), psk.begin(), psk.end());
  EXPECT_EQ(pre, expected);
}

TEST(DtlsKeysTest, KeyScheduleUsesRandomsInTheirOrderAndSplitsTheBlock) {
  std::vector<uint8_t> psk = Bytes(32, 1), cr = Bytes(32, 100), sr = Bytes(32, 200);
  std::vector<uint8_t> pre = PskPremaster(psk.data(), psk.size());
  uint8_t master[48];
  ASSERT_TRUE(DeriveMasterSecret(pre, cr.data(), sr.data(), master));
  // The master secret takes the client random first, the key expansion the server random first.
  // The two patterns differ, so a swapped order changes the result.
  std::vector<uint8_t> crSr(cr), srCr(sr);
  crSr.insert(crSr.end(), sr.begin(), sr.end());
  srCr.insert(srCr.end(), cr.begin(), cr.end());
  std::vector<uint8_t> masterV(master, master + 48);
  EXPECT_EQ(masterV, OpenSslPrf(pre, "master secret", crSr, 48));

  DtlsPskKeys keys;
  ASSERT_TRUE(DeriveKeys(master, cr.data(), sr.data(), &keys));
  // 40 bytes are two 16-byte keys and two 4-byte IVs, client before server in each pair. GCM needs
  // no MAC keys, so the block starts with the client key.
  std::vector<uint8_t> block = OpenSslPrf(masterV, "key expansion", srCr, 40);
  EXPECT_EQ(std::vector<uint8_t>(keys.clientWriteKey, keys.clientWriteKey + 16),
            std::vector<uint8_t>(block.begin(), block.begin() + 16));
  EXPECT_EQ(std::vector<uint8_t>(keys.serverWriteKey, keys.serverWriteKey + 16),
            std::vector<uint8_t>(block.begin() + 16, block.begin() + 32));
  EXPECT_EQ(std::vector<uint8_t>(keys.clientWriteIv, keys.clientWriteIv + 4),
            std::vector<uint8_t>(block.begin() + 32, block.begin() + 36));
  EXPECT_EQ(std::vector<uint8_t>(keys.serverWriteIv, keys.serverWriteIv + 4),
            std::vector<uint8_t>(block.begin() + 36, block.begin() + 40));
  keys.Wipe();
  EXPECT_EQ(std::vector<uint8_t>(keys.clientWriteKey, keys.clientWriteKey + 16),
            std::vector<uint8_t>(16, 0));
}
