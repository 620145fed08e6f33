/*
 * Turns handshake messages and payloads into DTLS records and reads received ones back. Outgoing
 * bytes pass from message body to handshake header to record header, and protected ones also
 * through AES-128-GCM. Parsing yields offsets into the caller's buffer, not copies, so that buffer
 * must outlive the views. A receiver asks the replay window whether a sequence number is fresh,
 * opens the record, and marks the number only if that worked. Sequence numbers are supplied by the
 * caller, who must not repeat one under the same key and epoch.
 */
#include "host/ssl/dtls/dtls_record.h"

#include <cstring>

#include "platform/crypto/aes_gcm.h"
#include "platform/crypto/aes_gcm_key.h"

namespace crypto = platform::crypto;

namespace {

constexpr uint8_t kVersionHi = 0xFE;
constexpr uint8_t kVersionLo = 0xFD;

void AppendU16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void AppendU24(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 16));
  AppendU16(out, v);
}

uint32_t ReadU16(const uint8_t* p) { return (uint32_t{p[0]} << 8) | p[1]; }
uint32_t ReadU24(const uint8_t* p) { return (uint32_t{p[0]} << 16) | ReadU16(p + 1); }

// Epoch and sequence (8 bytes), then type, version and length: the AEAD's additional data.
void BuildAad(uint16_t epoch, uint64_t sequence, uint8_t type, size_t len, uint8_t aad[13]) {
  // The first 8 bytes also serve as the explicit nonce when sealing. Epoch 1 with sequence 5 gives
  // 00 01 00 00 00 00 00 05; sequence bits above the low 48 are dropped.
  aad[0] = static_cast<uint8_t>(epoch >> 8);
  aad[1] = static_cast<uint8_t>(epoch);
  for (int i = 0; i < 6; ++i) aad[2 + i] = static_cast<uint8_t>(sequence >> (40 - 8 * i));
  aad[8] = type;
  aad[9] = kVersionHi;
  aad[10] = kVersionLo;
  // This is the plaintext length, not the one in the record header: 100 bytes of plaintext put 100
  // here and 124 in the header. Both ends must agree on it or the tag check fails.
  aad[11] = static_cast<uint8_t>(len >> 8);
  aad[12] = static_cast<uint8_t>(len);
}

void SetErr(std::string* err, const char* text) {
  if (err) *err = text;
}

}  // namespace

void AppendU48(std::vector<uint8_t>& out, uint64_t value) {
  for (int shift = 40; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

void BuildRecord(std::vector<uint8_t>& out, uint8_t type, uint16_t epoch, uint64_t sequence,
                 const uint8_t* fragment, size_t len) {
  out.push_back(type);
  out.push_back(kVersionHi);
  out.push_back(kVersionLo);
  AppendU16(out, epoch);
  AppendU48(out, sequence);
  AppendU16(out, static_cast<uint32_t>(len));
  if (len) out.insert(out.end(), fragment, fragment + len);
}

std::vector<uint8_t> BuildHandshakeMessage(uint8_t type, uint16_t messageSeq,
                                           const std::vector<uint8_t>& body) {
  std::vector<uint8_t> out;
  out.reserve(kDtlsHandshakeHeaderSize + body.size());
  out.push_back(type);
  AppendU24(out, static_cast<uint32_t>(body.size()));
  AppendU16(out, messageSeq);
  // Fragment offset 0 and a fragment length equal to the body length mark the message as
  // unfragmented, the only form ParseHandshakeMessages accepts.
  AppendU24(out, 0);
  AppendU24(out, static_cast<uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::vector<uint8_t> BuildClientHello(const uint8_t random[kDtlsRandomSize], const uint8_t* appId,
                                      size_t appIdLen) {
  std::vector<uint8_t> body{kVersionHi, kVersionLo};
  body.insert(body.end(), random, random + kDtlsRandomSize);
  // The app id travels in the session id field, which has a one-byte length. With a 16-byte id the
  // body is 58 bytes, the message 70 and the record 83.
  body.push_back(static_cast<uint8_t>(appIdLen));
  if (appIdLen) body.insert(body.end(), appId, appId + appIdLen);
  body.push_back(0);  // no cookie
  // Length in bytes of the cipher suite list: a single two-byte suite.
  AppendU16(body, 2);
  AppendU16(body, kDtlsPskCipherSuite);
  body.push_back(1);
  body.push_back(0);  // null compression; no extensions follow
  std::vector<uint8_t> msg = BuildHandshakeMessage(kDtlsClientHello, 0, body);
  std::vector<uint8_t> record;
  BuildRecord(record, kDtlsHandshake, 0, 0, msg.data(), msg.size());
  return record;
}

std::vector<uint8_t> BuildClientKeyExchange(uint16_t messageSeq) {
  // The first two bytes are the identity's length, 3.
  return BuildHandshakeMessage(kDtlsClientKeyExchange, messageSeq, {0x00, 0x03, 'p', 's', 'k'});
}

bool BuildSecondFlight(const std::vector<uint8_t>& clientKeyExchange,
                       const std::vector<uint8_t>& finished, const DtlsPskKeys& keys,
                       std::vector<uint8_t>* out, std::string* err) {
  std::vector<uint8_t> flight;
  // Sequence 0 of epoch 0 was used by the ClientHello, so this flight goes on with 1 and 2.
  BuildRecord(flight, kDtlsHandshake, 0, 1, clientKeyExchange.data(), clientKeyExchange.size());
  const uint8_t ccs = 1;
  BuildRecord(flight, kDtlsChangeCipherSpec, 0, 2, &ccs, 1);
  std::vector<uint8_t> sealed;
  // ChangeCipherSpec starts epoch 1, where numbering begins again at 0. The Finished takes that
  // number, so later records under this key must start at 1 or they would repeat its nonce.
  if (!SealDtlsRecord(keys.clientWriteKey, keys.clientWriteIv, 1, 0, kDtlsHandshake,
                      finished.data(), finished.size(), &sealed, err))
    return false;
  flight.insert(flight.end(), sealed.begin(), sealed.end());
  *out = std::move(flight);
  return true;
}

bool ParseRecords(const uint8_t* data, size_t len, std::vector<DtlsRecordView>* out) {
  out->clear();
  size_t pos = 0;
  // pos never passes len, so the subtraction cannot wrap. In a 30-byte datagram whose first
  // fragment has 10 bytes, pos moves to 23 and the 7 bytes left end the loop.
  while (data && len - pos >= kDtlsRecordHeaderSize) {
    const uint8_t* p = data + pos;
    size_t fragLen = ReadU16(p + 11);
    // Records found before an overlong one are kept, so the result can be true for a partly
    // readable datagram.
    if (fragLen > len - pos - kDtlsRecordHeaderSize) break;
    DtlsRecordView r;
    r.type = p[0];
    // Version, type and epoch are reported as received, without a check here.
    r.version = static_cast<uint16_t>(ReadU16(p + 1));
    r.epoch = static_cast<uint16_t>(ReadU16(p + 3));
    for (int i = 0; i < 6; ++i) r.sequence = (r.sequence << 8) | p[5 + i];
    r.fragmentOffset = pos + kDtlsRecordHeaderSize;
    r.fragmentLength = fragLen;
    out->push_back(r);
    pos += kDtlsRecordHeaderSize + fragLen;
  }
  return !out->empty();
}

void ParseHandshakeMessages(const uint8_t* fragment, size_t len,
                            std::vector<DtlsHandshakeView>* out) {
  out->clear();
  size_t pos = 0;
  while (fragment && len - pos >= kDtlsHandshakeHeaderSize) {
    const uint8_t* p = fragment + pos;
    size_t bodyLen = ReadU24(p + 1);
    // The fragment offset must be 0 and the fragment length must equal the message length.
    // Messages read before a failing one stay in the list, and the caller gets no other sign of
    // the early stop.
    if (ReadU24(p + 6) != 0 || ReadU24(p + 9) != bodyLen) break;
    if (bodyLen > len - pos - kDtlsHandshakeHeaderSize) break;
    DtlsHandshakeView m;
    m.type = p[0];
    m.messageSeq = static_cast<uint16_t>(ReadU16(p + 4));
    m.offset = pos;
    m.bodyLength = bodyLen;
    out->push_back(m);
    pos += kDtlsHandshakeHeaderSize + bodyLen;
  }
}

bool DtlsReplayWindow::Fresh(uint64_t sequence) const {
  if (!any_ || sequence > top_) return true;
  uint64_t age = top_ - sequence;
  // With top_ at 100, sequence 37 has age 63 and is looked up in its bit, while 36 has age 64 and
  // is refused unseen. The age test comes first because shifting by 64 or more is undefined.
  return age < 64 && !((seen_ >> age) & 1);
}

void DtlsReplayWindow::Mark(uint64_t sequence) {
  if (!any_ || sequence > top_) {
    // The first mark uses 64 to start from an empty window. Going from 100 to 103 shifts by 3, so
    // 100 moves to bit 3 and 103 takes bit 0. A jump of 64 or more forgets all older marks.
    uint64_t shift = any_ ? sequence - top_ : 64;
    seen_ = (shift >= 64 ? 0 : seen_ << shift) | 1;
    top_ = sequence;
    any_ = true;
  } else if (top_ - sequence < 64) {
    seen_ |= uint64_t{1} << (top_ - sequence);
  }
}

bool SealDtlsRecord(const uint8_t key[16], const uint8_t iv[4], uint16_t epoch, uint64_t sequence,
                    uint8_t type, const uint8_t* plain, size_t len, std::vector<uint8_t>* out,
                    std::string* err) {
  // The record's length field has 16 bits and must also hold the 24 bytes of overhead, so the
  // plaintext limit is 65511.
  if (len > 0xFFFF - kDtlsGcmOverhead) {
    SetErr(err, "record too long");
    return false;
  }
  uint8_t aad[13];
  BuildAad(epoch, sequence, type, len, aad);
  uint8_t nonce[crypto::kGcmNonceSize];
  // The 12-byte nonce is the 4-byte fixed part followed by epoch and sequence. Sealing two records
  // with the same pair under one key would repeat it, which breaks GCM's secrecy and
  // authentication.
  std::memcpy(nonce, iv, 4);
  std::memcpy(nonce + 4, aad, 8);
  std::vector<uint8_t> rec;
  rec.reserve(kDtlsRecordHeaderSize + len + kDtlsGcmOverhead);
  rec.push_back(type);
  rec.push_back(kVersionHi);
  rec.push_back(kVersionLo);
  rec.insert(rec.end(), aad, aad + 8);
  AppendU16(rec, static_cast<uint32_t>(len + kDtlsGcmOverhead));
  rec.insert(rec.end(), aad, aad + 8);  // explicit nonce = epoch and sequence
  size_t cipherAt = rec.size();
  // Room for the ciphertext, as long as the plaintext, and the tag behind it; both are written in
  // place.
  rec.resize(cipherAt + len + crypto::kGcmTagSize);
  if (!crypto::Aes128GcmSeal(key, nonce, aad, sizeof(aad), plain, len, rec.data() + cipherAt,
                             rec.data() + cipherAt + len)) {
    SetErr(err, "AES-GCM encrypt failed");
    return false;
  }
  *out = std::move(rec);
  return true;
}

bool OpenDtlsRecord(const uint8_t key[16], const uint8_t iv[4], uint16_t epoch, uint64_t sequence,
                    uint8_t type, const uint8_t* fragment, size_t len, std::vector<uint8_t>* out,
                    std::string* err) {
  // Exactly 24 bytes is allowed and opens to an empty plaintext.
  if (!fragment || len < kDtlsGcmOverhead) {
    SetErr(err, "short GCM fragment");
    return false;
  }
  size_t plainLen = len - kDtlsGcmOverhead;
  uint8_t aad[13];
  BuildAad(epoch, sequence, type, plainLen, aad);
  uint8_t nonce[crypto::kGcmNonceSize];
  std::memcpy(nonce, iv, 4);
  // The nonce comes from the fragment because the sender may choose its explicit part freely,
  // while the header's epoch and sequence are still authenticated through the additional data.
  std::memcpy(nonce + 4, fragment, 8);  // explicit nonce as received
  // This overwrites out before decryption, so out must not be the vector that holds the fragment.
  out->assign(plainLen, 0);
  if (!crypto::Aes128GcmOpen(key, nonce, aad, sizeof(aad), fragment + 8, plainLen,
                             fragment + 8 + plainLen, out->data())) {
    // A failed tag check leaves no unauthenticated bytes for the caller.
    out->clear();
    SetErr(err, "AES-GCM decrypt failed");
    return false;
  }
  return true;
}

// Builds the same bytes as SealDtlsRecord without allocating. The plaintext comes in two pieces,
// so a caller can put a prefix before a payload without joining them first.
size_t SealDtlsRecordInto(crypto::Aes128GcmKey& key, const uint8_t iv[4], uint16_t epoch,
                          uint64_t sequence, uint8_t type, const uint8_t* head, size_t headLen,
                          const uint8_t* body, size_t len, uint8_t* out) {
  const size_t plainLen = headLen + len;
  if (plainLen > 0xFFFF - kDtlsGcmOverhead) return 0;
  uint8_t aad[13];
  BuildAad(epoch, sequence, type, plainLen, aad);
  uint8_t nonce[crypto::kGcmNonceSize];
  std::memcpy(nonce, iv, 4);
  std::memcpy(nonce + 4, aad, 8);
  const size_t fragLen = plainLen + kDtlsGcmOverhead;
  out[0] = type;
  out[1] = kVersionHi;
  out[2] = kVersionLo;
  std::memcpy(out + 3, aad, 8);
  out[11] = static_cast<uint8_t>(fragLen >> 8);
  out[12] = static_cast<uint8_t>(fragLen);
  std::memcpy(out + kDtlsRecordHeaderSize, aad, 8);  // explicit nonce = epoch and sequence
  uint8_t* cipher = out + kDtlsRecordHeaderSize + 8;
  // Header and nonce are already in out when sealing fails, so a result of 0 means its contents
  // must not be sent.
  if (!key.Seal(nonce, aad, sizeof(aad), head, headLen, body, len, cipher, cipher + plainLen))
    return 0;
  return kDtlsRecordHeaderSize + fragLen;
}

bool OpenDtlsRecordInto(crypto::Aes128GcmKey& key, const uint8_t iv[4], uint16_t epoch,
                        uint64_t sequence, uint8_t type, const uint8_t* fragment, size_t len,
                        uint8_t* plainOut) {
  if (!fragment || len < kDtlsGcmOverhead) return false;
  const size_t plainLen = len - kDtlsGcmOverhead;
  uint8_t aad[13];
  BuildAad(epoch, sequence, type, plainLen, aad);
  uint8_t nonce[crypto::kGcmNonceSize];
  std::memcpy(nonce, iv, 4);
  std::memcpy(nonce + 4, fragment, 8);  // explicit nonce as received
  // Nothing is cleared here on failure, so plainOut may be read only after true.
  return key.Open(nonce, aad, sizeof(aad), fragment + 8, plainLen, fragment + 8 + plainLen,
                  plainOut);
}
