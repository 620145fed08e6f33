// DTLS 1.2 record and handshake formats of the PSK client: builders for what it sends, pure
// parsers for what it receives, and AES-128-GCM record protection. Integers are big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/ssl/dtls/dtls_keys.h"
#include "platform/crypto/aes_gcm_key.h"

inline constexpr uint8_t kDtlsChangeCipherSpec = 20;
inline constexpr uint8_t kDtlsHandshake = 22;
inline constexpr uint8_t kDtlsApplicationData = 23;

inline constexpr uint8_t kDtlsClientHello = 1;
inline constexpr uint8_t kDtlsServerHello = 2;
inline constexpr uint8_t kDtlsServerHelloDone = 14;
inline constexpr uint8_t kDtlsClientKeyExchange = 16;
inline constexpr uint8_t kDtlsFinished = 20;

inline constexpr size_t kDtlsRecordHeaderSize = 13;
inline constexpr size_t kDtlsHandshakeHeaderSize = 12;
inline constexpr size_t kDtlsGcmOverhead = 24;  // explicit nonce and tag
inline constexpr uint16_t kDtlsPskCipherSuite = 0x00A8;

// One record of a datagram; the fragment is data[fragmentOffset, +fragmentLength).
struct DtlsRecordView {
  uint8_t type = 0;
  uint16_t version = 0;
  uint16_t epoch = 0;
  uint64_t sequence = 0;
  size_t fragmentOffset = 0;
  size_t fragmentLength = 0;
};

// One handshake message inside a fragment; the whole message (header and body) is
// fragment[offset, +kDtlsHandshakeHeaderSize + bodyLength).
struct DtlsHandshakeView {
  uint8_t type = 0;
  uint16_t messageSeq = 0;
  size_t offset = 0;
  size_t bodyLength = 0;
};

void AppendU48(std::vector<uint8_t>& out, uint64_t value);
void BuildRecord(std::vector<uint8_t>& out, uint8_t type, uint16_t epoch, uint64_t sequence,
                 const uint8_t* fragment, size_t len);
std::vector<uint8_t> BuildHandshakeMessage(uint8_t type, uint16_t messageSeq,
                                           const std::vector<uint8_t>& body);
// The whole ClientHello record (epoch 0, sequence 0). appIdLen must be at most 255.
std::vector<uint8_t> BuildClientHello(const uint8_t random[kDtlsRandomSize], const uint8_t* appId,
                                      size_t appIdLen);
// The ClientKeyExchange message with the identity "psk".
std::vector<uint8_t> BuildClientKeyExchange(uint16_t messageSeq);
// One datagram: ClientKeyExchange (epoch 0 seq 1), ChangeCipherSpec (epoch 0 seq 2) and the
// sealed Finished (epoch 1 seq 0). False with err when sealing fails.
bool BuildSecondFlight(const std::vector<uint8_t>& clientKeyExchange,
                       const std::vector<uint8_t>& finished, const DtlsPskKeys& keys,
                       std::vector<uint8_t>* out, std::string* err);

// Records one after another while 13 bytes remain; stops at the first one that runs past the end.
bool ParseRecords(const uint8_t* data, size_t len, std::vector<DtlsRecordView>* out);
// Messages of one handshake fragment; a fragmented or overlong message ends the reading.
void ParseHandshakeMessages(const uint8_t* fragment, size_t len,
                            std::vector<DtlsHandshakeView>* out);

// Records already received, as the receiver's sliding window of the last 64 sequence numbers
// (RFC 6347 section 4.1.2.6): a replayed or very old record is dropped. Only records that
// opened may be marked, so a forged one cannot move the window.
class DtlsReplayWindow {
 public:
  bool Fresh(uint64_t sequence) const;
  void Mark(uint64_t sequence);
  void Reset() { *this = DtlsReplayWindow{}; }

 private:
  bool any_ = false;
  uint64_t top_ = 0;   // highest sequence number marked
  uint64_t seen_ = 0;  // bit i: top_ - i was marked
};

// AES-128-GCM record protection: the whole record (header included) into out.
bool SealDtlsRecord(const uint8_t key[16], const uint8_t iv[4], uint16_t epoch, uint64_t sequence,
                    uint8_t type, const uint8_t* plain, size_t len, std::vector<uint8_t>* out,
                    std::string* err);
// Opens a fragment with the header's epoch, sequence and type; out holds exactly the plaintext.
bool OpenDtlsRecord(const uint8_t key[16], const uint8_t iv[4], uint16_t epoch, uint64_t sequence,
                    uint8_t type, const uint8_t* fragment, size_t len, std::vector<uint8_t>* out,
                    std::string* err);

// The same two with a key kept ready (its direction set), the record written straight to `out`
// (room for kDtlsRecordHeaderSize + kDtlsGcmOverhead + the plaintext, which is head then
// body): the record's length, 0 on failure. Opening writes len - kDtlsGcmOverhead bytes.
size_t SealDtlsRecordInto(platform::crypto::Aes128GcmKey& key, const uint8_t iv[4],
                          uint16_t epoch, uint64_t sequence, uint8_t type, const uint8_t* head,
                          size_t headLen, const uint8_t* body, size_t len, uint8_t* out);
bool OpenDtlsRecordInto(platform::crypto::Aes128GcmKey& key, const uint8_t iv[4],
                        uint16_t epoch, uint64_t sequence, uint8_t type,
                        const uint8_t* fragment, size_t len, uint8_t* plainOut);
