/*
 * Runs the DTLS handshake message by message over a UDP socket, then seals and opens application
 * records itself. Connect opens one socket and tries Handshake on it up to three times; Handshake
 * exchanges the hellos, derives the keys, sends its own Finished and sets connected_ only after
 * the server's Finished has checked out. From then on Queue seals records into a send area, Flush
 * hands them to the socket in one call, and Read works through a batch of received datagrams.
 * Write, Queue, Flush and Read share the keys, the sequence number and the batches, so each takes
 * the recursive mutex.
 */
#include "host/ssl/dtls/dtls_psk_client.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "host/debug_log.h"
#include "host/log_text.h"
#include "host/ssl/dtls/dtls_record.h"
#include "platform/crypto/random.h"
#include "platform/sys_error.h"

namespace crypto = platform::crypto;

namespace {

// The final error and log texts in Connect spell out this number and have to change with it.
constexpr int kAttempts = 3;
constexpr size_t kHandshakeDatagram = 4096;
// Size of one receive slot; a datagram that does not fit is marked truncated and makes Read fail.
constexpr size_t kDataDatagram = 4096;
// Records one Flush sends at most (a pass of the worker and its replies), datagrams one
// RecvMany takes.
constexpr size_t kSendBatch = 128;
// Also the measure of an emptied socket: a RecvMany that returns fewer than this found no more
// waiting.
constexpr size_t kRecvBatch = 32;
// Room for a sealed record of the largest packet a batch carries.
constexpr size_t kSendSlot = 2048;
// A DTLS session id holds at most 32 bytes.
constexpr size_t kMaxAppId = 32;
// Receive waits in steps of this, so a cancel ends a handshake soon.
constexpr int kReceiveStepMs = 200;

void SetErr(std::string* err, const std::string& text) {
  if (err) *err = text;
}

// These two mean that no datagram came in time; the receive loops carry on after them and stop on
// other errors.
bool Transient(uint32_t win) {
  return win == platform::kWsaEtimedout || win == platform::kWsaEwouldblock;
}

bool SystemRandom(uint8_t* out, size_t len) { return crypto::RandomBytes(out, len); }

// Wipes the master secret however the attempt ends.
struct MasterSecret {
  uint8_t bytes[kDtlsMasterSecretSize] = {};
  // A plain memset on an object about to die may be optimized away, hence SecureZero.
  ~MasterSecret() { crypto::SecureZero(bytes, sizeof(bytes)); }
};

}  // namespace

DtlsPskClient::DtlsPskClient() : DtlsPskClient(Deps{}) {}

DtlsPskClient::DtlsPskClient(Deps deps) : deps_(std::move(deps)), random_(SystemRandom) {}

// Sets the next receive time-out to what is left, held between 1 and 200 ms: 700 ms left gives
// 200, 50 gives 50, and a deadline already passed gives 1 rather than zero or a negative value.
void DtlsPskClient::WaitStep(DtlsUdpSocket* sock, int64_t deadline) {
  const int64_t left = deadline - NowMs();
  sock->SetRecvTimeout(static_cast<int>(std::clamp<int64_t>(left, 1, kReceiveStepMs)));
}

DtlsPskClient::~DtlsPskClient() { DtlsPskClient::Close(); }

void DtlsPskClient::SetTiming(int attemptTimeoutMs, int pauseMs) {
  attemptTimeoutMs_ = attemptTimeoutMs;
  pauseMs_ = pauseMs;
}

// Takes the client back to its state before Connect, which also calls this first. Records still
// queued are dropped, not sent.
void DtlsPskClient::Close() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  connected_ = false;
  socket_.reset();
  keys_.Wipe();
  sealKey_.Clear();
  openKey_.Clear();
  ClearBatches();
  replay_.Reset();
}

// With recvDrained_ false, Drained stays false until a RecvMany has shown the socket to be empty.
void DtlsPskClient::ClearBatches() {
  sendBatch_.clear();
  recvNext_ = recvCount_ = 0;
  recvDrained_ = false;
}

// Called by Handshake with mutex_ held, before connected_ is set. The client key seals and the
// server key opens. The areas get their full size here, 128 * 2048 = 262144 bytes to send and 32 *
// 4096 = 131072 to receive, because queued entries point into them and a later resize would leave
// those pointers dangling.
bool DtlsPskClient::ReadyRecordKeys() {
  if (!sealKey_.Set(keys_.clientWriteKey, true) || !openKey_.Set(keys_.serverWriteKey, false))
    return false;
  sendArea_.assign(kSendBatch * kSendSlot, 0);
  sendBatch_.reserve(kSendBatch);
  recvArea_.assign(kRecvBatch * kDataDatagram, 0);
  recvSlots_.assign(kRecvBatch, DtlsDatagram{});
  ClearBatches();
  return true;
}

bool DtlsPskClient::Connect(const std::string& host, int port, const uint8_t* psk, size_t pskLen,
                            const uint8_t* appId, size_t appIdLen, const std::string& srcAddr,
                            std::string* err) {
  // Comes before the argument checks, so even a call with bad arguments ends an existing
  // connection.
  Close();
  if (!psk || pskLen == 0 || port <= 0) {
    SetErr(err, "bad args");
    return false;
  }
  // The id is optional: length 0 passes, with or without a pointer.
  if (appIdLen > kMaxAppId || (appIdLen && !appId)) {
    SetErr(err, "App-ID longer than 32 bytes");
    return false;
  }
  std::unique_ptr<DtlsUdpSocket> sock = deps_.opener(host, port, srcAddr, err);
  if (!sock) return false;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    socket_ = std::move(sock);
  }
  // Every attempt uses the same socket, so answers to an earlier hello can still arrive during a
  // later one; Handshake discards those already waiting.
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (Cancelled()) {
      Close();
      SetErr(err, "cancelled");
      DebugLog("DTLS: handshake cancelled");
      return false;
    }
    // Holds the lengths of the key and the id, not their bytes. snprintf cuts a very long host
    // name to fit.
    char line[512];
    std::snprintf(line, sizeof(line),
                  "DTLS: ClientHello attempt=%d/%d host=%s port=%d app_id_len=%zu psk_len=%zu "
                  "(same-port)",
                  attempt, kAttempts, LogText(host).c_str(), port, appIdLen, pskLen);
    DebugLog(line);
    std::string attemptErr;
    if (Handshake(psk, pskLen, appId, appIdLen, attemptTimeoutMs_, &attemptErr)) {
      DebugLog("DTLS: handshake OK attempt=" + std::to_string(attempt));
      return true;
    }
    DebugLog("DTLS: attempt=" + std::to_string(attempt) + " FAIL " + LogText(attemptErr));
    // Each failure replaces the text before it, so the caller sees the reason of the last attempt;
    // the general text below serves only when err is still empty.
    SetErr(err, attemptErr);
    // Sleeps in slices of at most 20 ms so that a cancel cuts the pause short: 50 ms becomes 20,
    // 20 and 10. The pause follows the last attempt too.
    for (int waited = 0; waited < pauseMs_ && !Cancelled(); waited += 20)
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(20, pauseMs_ - waited)));
  }
  Close();
  if (err && err->empty()) *err = "DTLS failed after 3 ClientHello attempts";
  DebugLog("DTLS failed after 3 ClientHello attempts");
  return false;
}

// One full attempt on the open socket. On success the record keys are ready and connected_ is
// true; on failure the keys are wiped and the socket is left for the next attempt.
bool DtlsPskClient::Handshake(const uint8_t* psk, size_t pskLen, const uint8_t* appId,
                              size_t appIdLen, int timeoutMs, std::string* err) {
  DtlsUdpSocket* sock = socket_.get();
  if (!sock) {
    SetErr(err, "no socket");
    return false;
  }
  // Late answers to an earlier attempt are thrown away.
  uint8_t scratch[2048];
  // Non-blocking for the drain only; the waits that follow rely on the receive time-out set by
  // WaitStep.
  sock->SetNonBlocking(true);
  while (sock->Recv(scratch, sizeof(scratch)) > 0) {
  }
  sock->SetNonBlocking(false);

  uint8_t clientRandom[kDtlsRandomSize];
  if (!random_(clientRandom, sizeof(clientRandom))) {
    SetErr(err, "rng failed");
    return false;
  }
  std::vector<uint8_t> hello = BuildClientHello(clientRandom, appId, appIdLen);
  // The Finished hash covers handshake messages with their own headers but without the record
  // header, so that one is skipped.
  std::vector<uint8_t> transcript(hello.begin() + kDtlsRecordHeaderSize, hello.end());
  if (sock->Send(hello.data(), hello.size()) <= 0) {
    SetErr(err, "send ClientHello failed");
    return false;
  }
  // One deadline for both waits: time spent on the ServerHello is missing when waiting for the
  // Finished.
  const int64_t deadline = NowMs() + timeoutMs;

  uint8_t serverRandom[kDtlsRandomSize];
  std::vector<uint8_t> serverHello, helloDone;
  if (!ReceiveServerHello(deadline, serverRandom, &serverHello, &helloDone, err)) return false;

  MasterSecret master;
  DtlsPskKeys keys;
  std::vector<uint8_t> premaster = PskPremaster(psk, pskLen);
  bool ok = DeriveMasterSecret(premaster, clientRandom, serverRandom, master.bytes) &&
            DeriveKeys(master.bytes, clientRandom, serverRandom, &keys);
  // Wiped before ok is looked at, so the premaster does not outlive a failed derivation.
  crypto::SecureZero(premaster.data(), premaster.size());

  // Handshake message number 1, after the ClientHello; the Finished takes 2. ChangeCipherSpec is
  // not a handshake message and uses up no number.
  std::vector<uint8_t> cke = BuildClientKeyExchange(1);
  // The order is that of the protocol, not of arrival. Both sides hash the same bytes, so a
  // swapped or missing message would make the verify data differ.
  transcript.insert(transcript.end(), serverHello.begin(), serverHello.end());
  transcript.insert(transcript.end(), helloDone.begin(), helloDone.end());
  transcript.insert(transcript.end(), cke.begin(), cke.end());
  std::vector<uint8_t> verify(kDtlsVerifyDataSize);
  ok = ok && ComputeVerifyData(master.bytes, "client finished", transcript, verify.data());
  if (!ok) {
    // A hash failure would otherwise go unnoticed and surface as a mismatch.
    keys.Wipe();
    SetErr(err, "key schedule failed");
    return false;
  }
  std::vector<uint8_t> finished = BuildHandshakeMessage(kDtlsFinished, 2, verify);
  std::vector<uint8_t> flight;
  if (!BuildSecondFlight(cke, finished, keys, &flight, err)) {
    keys.Wipe();
    return false;
  }
  if (sock->Send(flight.data(), flight.size()) <= 0) {
    keys.Wipe();
    SetErr(err, "send Finished failed");
    return false;
  }
  // Added only now: our own verify data must not cover our Finished, but the server's does.
  transcript.insert(transcript.end(), finished.begin(), finished.end());

  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // ReceiveServerFinished opens the server's record through keys_, so they must be in place
    // before it runs.
    keys_ = keys;
  }
  keys.Wipe();
  if (!ReceiveServerFinished(deadline, master.bytes, transcript, err)) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    keys_.Wipe();
    return false;
  }
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!ReadyRecordKeys()) {
    keys_.Wipe();
    SetErr(err, "key schedule failed");
    return false;
  }
  // Our Finished was the first record of epoch 1 and used sequence 0. Starting at 0 again would
  // repeat a GCM nonce under the same key.
  writeSequence_ = 1;
  replay_.Reset();
  sock->SetNonBlocking(true);
  // Set last and under the lock, so a Read or Write that sees it true also finds keys, batches and
  // replay window ready.
  connected_ = true;
  return true;
}

// Collects the two messages from one datagram or several, in either order. Each is copied with its
// handshake header, as the transcript needs it.
bool DtlsPskClient::ReceiveServerHello(int64_t deadline, uint8_t serverRandom[kDtlsRandomSize],
                                       std::vector<uint8_t>* serverHello,
                                       std::vector<uint8_t>* helloDone, std::string* err) {
  DtlsUdpSocket* sock = socket_.get();
  std::vector<uint8_t> buf(kHandshakeDatagram);
  std::vector<DtlsRecordView> records;
  std::vector<DtlsHandshakeView> messages;
  for (;;) {
    WaitStep(sock, deadline);
    int n = sock->Recv(buf.data(), buf.size());
    if (n < 0 && !Transient(sock->LastError())) {
      SetErr(err, "recv ServerHello failed");
      return false;
    }
    if (n > 0 && ParseRecords(buf.data(), static_cast<size_t>(n), &records)) {
      for (const DtlsRecordView& r : records) {
        // Only unencrypted handshake records count here; the rest are passed over without ending
        // the wait.
        if (r.type != kDtlsHandshake || r.epoch != 0) continue;
        const uint8_t* frag = buf.data() + r.fragmentOffset;
        ParseHandshakeMessages(frag, r.fragmentLength, &messages);
        for (const DtlsHandshakeView& m : messages) {
          const uint8_t* msg = frag + m.offset;
          size_t msgLen = kDtlsHandshakeHeaderSize + m.bodyLength;
          // A body needs at least 35 bytes: 2 of version, 32 of random and 1 for the session id
          // length. The random therefore starts 2 bytes into the body.
          if (m.type == kDtlsServerHello && m.bodyLength >= 35) {
            std::memcpy(serverRandom, msg + kDtlsHandshakeHeaderSize + 2, kDtlsRandomSize);
            serverHello->assign(msg, msg + msgLen);
          } else if (m.type == kDtlsServerHelloDone) {
            helloDone->assign(msg, msg + msgLen);
          }
        }
      }
    }
    // Tested before cancel and deadline, so an answer that comes with the last receive still
    // counts.
    bool both = !serverHello->empty() && !helloDone->empty();
    if (both) return true;
    if (Cancelled()) {
      SetErr(err, "cancelled");
      return false;
    }
    if (NowMs() >= deadline) {
      SetErr(err, "handshake timeout waiting ServerHello");
      return false;
    }
  }
}

// The transcript must already hold the client's Finished. A record that does not open is skipped
// and the wait goes on, while wrong verify data ends the attempt.
bool DtlsPskClient::ReceiveServerFinished(int64_t deadline,
                                          const uint8_t master[kDtlsMasterSecretSize],
                                          const std::vector<uint8_t>& transcript,
                                          std::string* err) {
  DtlsUdpSocket* sock = socket_.get();
  std::vector<uint8_t> buf(kHandshakeDatagram);
  std::vector<DtlsRecordView> records;
  std::vector<uint8_t> plain;
  bool done = false;
  while (!done) {
    WaitStep(sock, deadline);
    int n = sock->Recv(buf.data(), buf.size());
    if (n < 0 && !Transient(sock->LastError())) break;
    if (n > 0 && ParseRecords(buf.data(), static_cast<size_t>(n), &records)) {
      for (const DtlsRecordView& r : records) {
        // The server's Finished is the handshake record under the new keys, so epoch 0 and other
        // record types are ignored.
        if (r.type != kDtlsHandshake || r.epoch != 1) continue;
        std::string openErr;
        if (!OpenRecord(r.epoch, r.sequence, r.type, buf.data() + r.fragmentOffset,
                        r.fragmentLength, &plain, &openErr)) {
          std::string held;
          if (badRecordLog_.Allow(&held))
            DebugLog("DTLS: server Finished decrypt fail " + openErr + held);
          continue;
        }
        // 24 bytes are a 12-byte handshake header and 12 bytes of verify data, which is why the
        // compare below starts at offset 12.
        if (plain.size() < 24 || plain[0] != kDtlsFinished) continue;
        uint8_t expected[kDtlsVerifyDataSize];
        if (!ComputeVerifyData(master, "server finished", transcript, expected)) {
          SetErr(err, "key schedule failed");
          return false;
        }
        // In constant time: how long the compare takes says nothing of where it differs.
        if (CRYPTO_memcmp(expected, plain.data() + 12, kDtlsVerifyDataSize) != 0) {
          SetErr(err, "server Finished verify mismatch");
          return false;
        }
        done = true;
      }
    }
    // Looked at after the datagram has been handled, so at least one receive takes place however
    // short the time left.
    if (!done && (NowMs() >= deadline || Cancelled())) break;
  }
  if (!done) SetErr(err, Cancelled() ? "cancelled" : "timeout waiting server Finished");
  return done;
}

bool DtlsPskClient::SealRecord(uint16_t epoch, uint64_t sequence, uint8_t type,
                               const uint8_t* plain, size_t len, std::vector<uint8_t>* out,
                               std::string* err) {
  return SealDtlsRecord(keys_.clientWriteKey, keys_.clientWriteIv, epoch, sequence, type, plain,
                        len, out, err);
}

// Works from the raw key bytes: during the handshake openKey_ is not set yet, as ReadyRecordKeys
// runs only after the server's Finished.
bool DtlsPskClient::OpenRecord(uint16_t epoch, uint64_t sequence, uint8_t type,
                               const uint8_t* fragment, size_t len, std::vector<uint8_t>* out,
                               std::string* err) {
  return OpenDtlsRecord(keys_.serverWriteKey, keys_.serverWriteIv, epoch, sequence, type,
                        fragment, len, out, err);
}

// Sends one packet at once. The first byte of data is the type that Queue takes separately, so
// 1400 bytes become a type and a payload of 1399, and the result is 1400 again. 0 means the packet
// was not sent.
int32_t DtlsPskClient::Write(const uint8_t* data, size_t len) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!connected_ || !socket_ || !data || len == 0) return -1;
  // Whatever is queued goes first, so records keep their order.
  if (Flush() > 0) return 0;
  const int32_t n = Queue(data[0], data + 1, len - 1);
  if (n <= 0) return n;
  return Flush() == 0 ? static_cast<int32_t>(len) : 0;
}

// Seals one record into the next free slot without sending it. Returns the payload length plus the
// type byte, 0 when the batch is full and needs a Flush, or -1 for bad input or a record too large
// for a slot.
int32_t DtlsPskClient::Queue(uint8_t type, const uint8_t* payload, size_t len) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!connected_ || !socket_ || (len && !payload)) return -1;
  if (kDtlsRecordHeaderSize + kDtlsGcmOverhead + 1 + len > kSendSlot) return -1;
  if (sendBatch_.size() == kSendBatch) return 0;
  // Slots are taken in order: with three records queued, the next one starts at byte 3 * 2048 =
  // 6144.
  uint8_t* slot = sendArea_.data() + sendBatch_.size() * kSendSlot;
  const size_t n = SealDtlsRecordInto(sealKey_, keys_.clientWriteIv, 1, writeSequence_,
                                      kDtlsApplicationData, &type, 1, payload, len, slot);
  if (n == 0) {
    DebugLog("DTLS write seal fail");
    return -1;
  }
  // Moves on only after a successful seal, so a failed one leaves no gap in the numbers.
  ++writeSequence_;
  sendBatch_.push_back(DtlsDatagram{slot, n, false});
  return static_cast<int32_t>(len + 1);
}

// Returns how many records did not go. Those are dropped, not kept for another try, so the batch
// is empty afterwards either way.
size_t DtlsPskClient::Flush() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (sendBatch_.empty()) return 0;
  const size_t sent = socket_ ? socket_->SendMany(sendBatch_.data(), sendBatch_.size()) : 0;
  // Records that did not go never reached the wire: their sequence numbers are used again.
  const size_t unsent = sendBatch_.size() - sent;
  // Counts on SendMany sending from the front, so that the unsent records are the last ones. If 10
  // to 14 were queued and three went, the next number falls from 15 to 13.
  writeSequence_ -= unsent;
  sendBatch_.clear();
  return unsent;
}

// True while datagrams of the last batch still wait, which Read can take without asking the
// socket.
bool DtlsPskClient::Buffered() const { return recvNext_ < recvCount_; }

// True once the last batch is used up and was smaller than 32. A full batch leaves it false, as
// more may be waiting in the socket.
bool DtlsPskClient::Drained() const { return recvNext_ == recvCount_ && recvDrained_; }

// Returns the plaintext of one record, 0 when nothing is there, or -1. Records that are not
// application data, are repeated or do not open are passed over, and the loop goes on to the next
// datagram.
int32_t DtlsPskClient::Read(uint8_t* buffer, size_t capacity) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!connected_ || !socket_ || !buffer) return -1;
  std::vector<DtlsRecordView> records;
  for (;;) {
    if (recvNext_ == recvCount_) {
      // Each slot is set up afresh, since the entries still carry the lengths and flags of the
      // batch before.
      for (size_t i = 0; i < kRecvBatch; ++i)
        recvSlots_[i] = DtlsDatagram{recvArea_.data() + i * kDataDatagram, kDataDatagram, false};
      const int got = socket_->RecvMany(recvSlots_.data(), kRecvBatch);
      if (got < 0) return Transient(socket_->LastError()) ? 0 : -1;
      if (got == 0) return 0;
      recvNext_ = 0;
      recvCount_ = static_cast<size_t>(got);
      recvDrained_ = recvCount_ < kRecvBatch;
    }
    DtlsDatagram& d = recvSlots_[recvNext_++];
    // An empty or oversized datagram is an error of the channel.
    if (d.len == 0 || d.truncated) return -1;
    ParseRecords(d.data, d.len, &records);
    for (const DtlsRecordView& r : records) {
      if (r.type != kDtlsApplicationData || r.epoch != 1) continue;
      // A copy of a record already delivered, or one too old to tell, is dropped unread.
      if (!replay_.Fresh(r.sequence)) continue;
      // The first test has to come first: on a shorter fragment the subtraction would wrap to a
      // huge size. The second keeps the plaintext within plain_.
      if (r.fragmentLength < kDtlsGcmOverhead ||
          r.fragmentLength - kDtlsGcmOverhead > sizeof(plain_)) continue;
      if (!OpenDtlsRecordInto(openKey_, keys_.serverWriteIv, r.epoch, r.sequence, r.type,
                              d.data + r.fragmentOffset, r.fragmentLength, plain_)) {
        // Anyone can send datagrams to this port: one line per period, not one per datagram.
        std::string held;
        if (badRecordLog_.Allow(&held)) DebugLog("DTLS read decrypt fail AES-GCM decrypt failed" + held);
        continue;
      }
      // Marked only after the record has opened. Otherwise a forged record with a high number
      // could push the window forward and make genuine ones look too old.
      replay_.Mark(r.sequence);
      const size_t plainLen = r.fragmentLength - kDtlsGcmOverhead;
      // A record longer than the caller's buffer is cut and the rest is lost: 1400 bytes into a
      // capacity of 1000 give 1000.
      const size_t copy = plainLen < capacity ? plainLen : capacity;
      if (copy) std::memcpy(buffer, plain_, copy);
      return static_cast<int32_t>(copy);
    }
  }
}
