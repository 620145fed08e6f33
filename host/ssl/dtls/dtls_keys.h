// Key schedule of the DTLS 1.2 PSK client (TLS_PSK_WITH_AES_128_GCM_SHA256): premaster,
// the TLS 1.2 PRF with HMAC-SHA-256, master secret, key block and Finished verify data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr size_t kDtlsRandomSize = 32;
inline constexpr size_t kDtlsMasterSecretSize = 48;
inline constexpr size_t kDtlsKeyBlockSize = 40;
inline constexpr size_t kDtlsVerifyDataSize = 12;

// The four fields the record layer uses; everything else is wiped when the handshake ends.
struct DtlsPskKeys {
  uint8_t clientWriteKey[16] = {};
  uint8_t serverWriteKey[16] = {};
  uint8_t clientWriteIv[4] = {};
  uint8_t serverWriteIv[4] = {};
  void Wipe();
};

// uint16 N, N zero bytes, uint16 N, the PSK.
std::vector<uint8_t> PskPremaster(const uint8_t* psk, size_t len);

// P_SHA256(secret, label + seed) into out. False when a hash step failed.
bool TlsPrf(const uint8_t* secret, size_t secretLen, const char* label, size_t labelLen,
            const uint8_t* seed, size_t seedLen, uint8_t* out, size_t outLen);

bool DeriveMasterSecret(const std::vector<uint8_t>& premaster,
                        const uint8_t clientRandom[kDtlsRandomSize],
                        const uint8_t serverRandom[kDtlsRandomSize],
                        uint8_t master[kDtlsMasterSecretSize]);

// Key block from the master secret (server random first), split in wire order.
bool DeriveKeys(const uint8_t master[kDtlsMasterSecretSize],
                const uint8_t clientRandom[kDtlsRandomSize],
                const uint8_t serverRandom[kDtlsRandomSize], DtlsPskKeys* keys);
void SplitKeyBlock(const uint8_t block[kDtlsKeyBlockSize], DtlsPskKeys* keys);

// label is "client finished" or "server finished"; transcript is the handshake messages so far.
bool ComputeVerifyData(const uint8_t master[kDtlsMasterSecretSize], const std::string& label,
                       const std::vector<uint8_t>& transcript,
                       uint8_t out[kDtlsVerifyDataSize]);
