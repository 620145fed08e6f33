/*
 * Derives the secrets of a DTLS 1.2 pre-shared-key handshake with the SHA-256 PRF. PskPremaster
 * wraps the key, DeriveMasterSecret mixes in both randoms, and DeriveKeys expands the master
 * secret into the write keys and IVs. ComputeVerifyData uses the same master secret for the
 * Finished check value. Each step needs the result of the one before it, and a false return means
 * its output must not be used.
 */
#include "host/ssl/dtls/dtls_keys.h"

#include <algorithm>
#include <cstring>

#include "platform/crypto/digest.h"
#include "platform/crypto/random.h"

namespace crypto = platform::crypto;

// Clears the object byte by byte, so DtlsPskKeys must stay a plain struct; memory held through a
// pointer would not be reached.
void DtlsPskKeys::Wipe() { crypto::SecureZero(this, sizeof(*this)); }

// Layout: length, that many zero bytes, length again, then the key. A 16-byte key gives 2 + 16 + 2
// + 16 = 36 bytes. The length has to fit 16 bits.
std::vector<uint8_t> PskPremaster(const uint8_t* psk, size_t len) {
  std::vector<uint8_t> out;
  out.reserve(4 + 2 * len);
  out.push_back(static_cast<uint8_t>(len >> 8));
  out.push_back(static_cast<uint8_t>(len));
  out.insert(out.end(), len, 0);
  out.push_back(static_cast<uint8_t>(len >> 8));
  out.push_back(static_cast<uint8_t>(len));
  if (len) out.insert(out.end(), psk, psk + len);
  return out;
}

bool TlsPrf(const uint8_t* secret, size_t secretLen, const char* label, size_t labelLen,
            const uint8_t* seed, size_t seedLen, uint8_t* out, size_t outLen) {
  const size_t h = crypto::kSha256Size;
  // Buffer holds A(i) followed by label + seed, so each block is one HMAC call.
  std::vector<uint8_t> buf(h + labelLen + seedLen);
  if (labelLen) std::memcpy(buf.data() + h, label, labelLen);
  if (seedLen) std::memcpy(buf.data() + h + labelLen, seed, seedLen);
  // A(1), the HMAC of label and seed, goes to the front of buf.
  bool ok = crypto::HmacSha256(secret, secretLen, buf.data() + h, labelLen + seedLen, buf.data());
  uint8_t block[crypto::kSha256Size];
  size_t done = 0;
  while (ok && done < outLen) {
    ok = crypto::HmacSha256(secret, secretLen, buf.data(), buf.size(), block);
    // The last block may be cut: for 40 bytes the first round copies 32 and the second 8.
    size_t n = std::min(h, outLen - done);
    std::memcpy(out + done, block, n);
    done += n;
    // A(i+1) overwrites A(i) in place, so HmacSha256 must accept an output that overlaps its
    // input.
    if (ok && done < outLen) ok = crypto::HmacSha256(secret, secretLen, buf.data(), h, buf.data());
  }
  crypto::SecureZero(block, sizeof(block));
  crypto::SecureZero(buf.data(), buf.size());
  return ok;
}

bool DeriveMasterSecret(const std::vector<uint8_t>& premaster,
                        const uint8_t clientRandom[kDtlsRandomSize],
                        const uint8_t serverRandom[kDtlsRandomSize],
                        uint8_t master[kDtlsMasterSecretSize]) {
  uint8_t seed[2 * kDtlsRandomSize];
  // Client random first here; DeriveKeys puts the server's first. Both orders are fixed by TLS,
  // and swapping either gives keys the peer does not share.
  std::memcpy(seed, clientRandom, kDtlsRandomSize);
  std::memcpy(seed + kDtlsRandomSize, serverRandom, kDtlsRandomSize);
  return TlsPrf(premaster.data(), premaster.size(), "master secret", 13, seed, sizeof(seed),
                master, kDtlsMasterSecretSize);
}

void SplitKeyBlock(const uint8_t block[kDtlsKeyBlockSize], DtlsPskKeys* keys) {
  // Both keys come first, then both IVs, with the client's before the server's: offsets 0, 16, 32
  // and 36, 40 bytes in all.
  std::memcpy(keys->clientWriteKey, block, 16);
  std::memcpy(keys->serverWriteKey, block + 16, 16);
  std::memcpy(keys->clientWriteIv, block + 32, 4);
  std::memcpy(keys->serverWriteIv, block + 36, 4);
}

bool DeriveKeys(const uint8_t master[kDtlsMasterSecretSize],
                const uint8_t clientRandom[kDtlsRandomSize],
                const uint8_t serverRandom[kDtlsRandomSize], DtlsPskKeys* keys) {
  uint8_t seed[2 * kDtlsRandomSize];
  std::memcpy(seed, serverRandom, kDtlsRandomSize);
  std::memcpy(seed + kDtlsRandomSize, clientRandom, kDtlsRandomSize);
  uint8_t block[kDtlsKeyBlockSize];
  bool ok = TlsPrf(master, kDtlsMasterSecretSize, "key expansion", 13, seed, sizeof(seed), block,
                   sizeof(block));
  // On failure keys is left as it was.
  if (ok) SplitKeyBlock(block, keys);
  crypto::SecureZero(block, sizeof(block));
  return ok;
}

bool ComputeVerifyData(const uint8_t master[kDtlsMasterSecretSize], const std::string& label,
                       const std::vector<uint8_t>& transcript,
                       uint8_t out[kDtlsVerifyDataSize]) {
  uint8_t hash[crypto::kSha256Size];
  // The PRF seed is the hash of the handshake messages, so both sides must have collected the same
  // bytes in the same order.
  if (!crypto::Sha256(transcript.data(), transcript.size(), hash)) return false;
  return TlsPrf(master, kDtlsMasterSecretSize, label.data(), label.size(), hash, sizeof(hash),
                out, kDtlsVerifyDataSize);
}
