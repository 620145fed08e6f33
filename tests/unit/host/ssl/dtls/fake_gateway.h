// A scripted DTLS PSK gateway behind the client's socket seam: it answers the ClientHello and
// the second flight from the same key schedule, with faults a test switches on.
#pragma once

#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "host/ssl/dtls/dtls_psk_client.h"
#include "host/ssl/dtls/dtls_record.h"
#include "platform/sys_error.h"

// It has no thread of its own: the client's Send runs OnSend, which queues the replies that a
// later Recv takes out. The mutex guards only toClient; the sending thread writes the other fields
// without it.
struct FakeGateway {
  // Faults.
  bool helloVerifyOnly = false;
  bool splitFirstFlight = false;
  bool duplicateServerHello = false;  // a first ServerHello with another random, then the real one
  bool shortServerHello = false;
  bool wrongVerifyData = false;
  bool junkBeforeFinished = false;
  bool sendWouldBlock = false;

  // The client under test must use the same key, or its Finished will not decrypt and the gateway
  // stays silent.
  std::vector<uint8_t> psk = std::vector<uint8_t>(32, 0x42);
  uint8_t serverRandom[32];
  std::vector<std::vector<uint8_t>> clientHellos;
  std::vector<std::vector<uint8_t>> sent;  // every datagram the client sent
  // Filled by OnSecondFlight, so Seal and OpenFromClient are of use only after the client's second
  // flight has arrived.
  DtlsPskKeys keys;
  bool established = false;

  std::mutex mutex;
  std::deque<std::vector<uint8_t>> toClient;

  FakeGateway() {
    for (int i = 0; i < 32; ++i) serverRandom[i] = static_cast<uint8_t>(0xC0 + i);
  }

  void Push(std::vector<uint8_t> d) {
    std::lock_guard<std::mutex> lock(mutex);
    toClient.push_back(std::move(d));
  }

  // An application-data record from the gateway.
  std::vector<uint8_t> Seal(uint64_t seq, const std::vector<uint8_t>& payload) {
    // Epoch 1 number 0 was used for the gateway's Finished under the same key, so application data
    // should be numbered from 1.
    std::vector<uint8_t> rec;
    SealDtlsRecord(keys.serverWriteKey, keys.serverWriteIv, 1, seq, kDtlsApplicationData,
                   payload.data(), payload.size(), &rec, nullptr);
    return rec;
  }

  // Opens the first record of the datagram only and takes epoch and number from its header; the
  // result is empty if the datagram does not parse.
  std::vector<uint8_t> OpenFromClient(const std::vector<uint8_t>& datagram) {
    std::vector<DtlsRecordView> recs;
    std::vector<uint8_t> plain;
    if (ParseRecords(datagram.data(), datagram.size(), &recs))
      OpenDtlsRecord(keys.clientWriteKey, keys.clientWriteIv, recs[0].epoch, recs[0].sequence,
                     recs[0].type, datagram.data() + recs[0].fragmentOffset,
                     recs[0].fragmentLength, &plain, nullptr);
    return plain;
  }

  // The full body is 38 bytes: version 2, random 32, empty session id 1, cipher suite 2,
  // compression 1. A bodyLen of 34 cuts it right after the random, leaving no cipher suite.
  std::vector<uint8_t> ServerHello(const uint8_t* random, size_t bodyLen) {
    std::vector<uint8_t> body{0xFE, 0xFD};
    body.insert(body.end(), random, random + 32);
    body.push_back(0);
    body.insert(body.end(), {0x00, 0xA8, 0x00});
    body.resize(bodyLen);
    return BuildHandshakeMessage(kDtlsServerHello, 0, body);
  }

  // Wraps a handshake message in an unencrypted record of epoch 0.
  std::vector<uint8_t> Record(uint64_t seq, const std::vector<uint8_t>& msg) {
    std::vector<uint8_t> r;
    BuildRecord(r, kDtlsHandshake, 0, seq, msg.data(), msg.size());
    return r;
  }

  // A record header takes 13 bytes and a handshake header 12, so byte 13 is the message type and
  // more than 25 bytes means there is some body. Other datagrams are only logged in sent.
  void OnSend(const std::vector<uint8_t>& d) {
    sent.push_back(d);
    if (d.size() > 25 && d[0] == kDtlsHandshake && d[13] == kDtlsClientHello) OnClientHello(d);
    else if (d.size() > 25 && d[0] == kDtlsHandshake && d[13] == kDtlsClientKeyExchange)
      OnSecondFlight(d);
  }

  // Handshake messages in order, with their handshake headers but without record headers; both
  // Finished values are computed over it, so one byte out of place makes the handshake fail.
  std::vector<uint8_t> transcript;
  std::vector<uint8_t> clientRandom;

  void OnClientHello(const std::vector<uint8_t>& d) {
    clientHellos.push_back(d);
    if (helloVerifyOnly) {
      // Message type 3 is HelloVerifyRequest: two version bytes, a cookie length of 1 and the
      // cookie 07. Each further ClientHello gets the same answer, so the handshake never moves on.
      Push(Record(0, BuildHandshakeMessage(3, 0, {0xFE, 0xFF, 0x01, 0x07})));
      return;
    }
    // The random follows the record header, the handshake header and two version bytes: 13 + 12 +
    // 2 = 27, up to 59, which is 32 bytes.
    clientRandom.assign(d.begin() + 13 + 12 + 2, d.begin() + 13 + 12 + 34);
    std::vector<uint8_t> hello = ServerHello(serverRandom, shortServerHello ? 34 : 38);
    std::vector<uint8_t> done = BuildHandshakeMessage(kDtlsServerHelloDone, 1, {});
    // Assigning instead of appending lets a repeated ClientHello start the transcript afresh.
    transcript.assign(d.begin() + 13, d.end());
    transcript.insert(transcript.end(), hello.begin(), hello.end());
    transcript.insert(transcript.end(), done.begin(), done.end());
    // The extra hello stays out of the transcript and the key derivation, so the handshake
    // completes only if the client's keys come from the real one.
    if (duplicateServerHello) {
      uint8_t other[32] = {};
      Push(Record(0, ServerHello(other, 38)));
    }
    if (splitFirstFlight) {
      Push(Record(0, hello));
      Push(Record(1, done));
    } else {
      std::vector<uint8_t> both = Record(0, hello), r2 = Record(1, done);
      both.insert(both.end(), r2.begin(), r2.end());
      Push(both);
    }
  }

  void OnSecondFlight(const std::vector<uint8_t>& d) {
    std::vector<DtlsRecordView> recs;
    ParseRecords(d.data(), d.size(), &recs);
    // Expects ClientKeyExchange, ChangeCipherSpec and the encrypted Finished together in one
    // datagram, in that order; the code below uses records 0 and 2.
    if (recs.size() != 3) return;
    std::vector<uint8_t> pre = PskPremaster(psk.data(), psk.size());
    uint8_t master[48];
    DeriveMasterSecret(pre, clientRandom.data(), serverRandom, master);
    DeriveKeys(master, clientRandom.data(), serverRandom, &keys);
    transcript.insert(transcript.end(), d.begin() + recs[0].fragmentOffset,
                      d.begin() + recs[0].fragmentOffset + recs[0].fragmentLength);
    std::vector<uint8_t> clientFinished;
    // The client's Finished must be number 0 of epoch 1. If it does not open, nothing is sent, and
    // the client sees only silence.
    if (!OpenDtlsRecord(keys.clientWriteKey, keys.clientWriteIv, 1, 0, kDtlsHandshake,
                        d.data() + recs[2].fragmentOffset, recs[2].fragmentLength,
                        &clientFinished, nullptr))
      return;
    uint8_t expected[12];
    // Computed before the client's Finished joins the transcript, since that message cannot cover
    // itself; the + 12 below skips its handshake header.
    ComputeVerifyData(master, "client finished", transcript, expected);
    if (std::memcmp(expected, clientFinished.data() + 12, 12) != 0) return;
    // The server's value also covers the client's Finished, so this has to come before the next
    // computation.
    transcript.insert(transcript.end(), clientFinished.begin(), clientFinished.end());
    std::vector<uint8_t> verify(12);
    ComputeVerifyData(master, "server finished", transcript, verify.data());
    // Changed before sealing, so the record still decrypts and only the comparison of the verify
    // data can reject it.
    if (wrongVerifyData) verify[0] ^= 1;
    std::vector<uint8_t> fin = BuildHandshakeMessage(kDtlsFinished, 2, verify);
    std::vector<uint8_t> out;
    const uint8_t ccs = 1;
    // Number 2 of epoch 0, because the first flight used 0 and 1.
    BuildRecord(out, kDtlsChangeCipherSpec, 0, 2, &ccs, 1);
    // The junk carries the same epoch and number as the real Finished behind it. A client that
    // marks a number as seen before the record has decrypted would then drop the real one.
    if (junkBeforeFinished) {
      std::vector<uint8_t> junk(40, 0x77);
      BuildRecord(out, kDtlsHandshake, 1, 0, junk.data(), junk.size());
    }
    std::vector<uint8_t> sealed;
    SealDtlsRecord(keys.serverWriteKey, keys.serverWriteIv, 1, 0, kDtlsHandshake, fin.data(),
                   fin.size(), &sealed, nullptr);
    out.insert(out.end(), sealed.begin(), sealed.end());
    Push(out);
    // Means that the reply is queued, not that the client accepted it; it is set with
    // wrongVerifyData too.
    established = true;
  }
};

class FakeGatewaySocket : public DtlsUdpSocket {
 public:
  explicit FakeGatewaySocket(std::shared_ptr<FakeGateway> gw) : gw_(std::move(gw)) {}
  int Send(const uint8_t* data, size_t len) override {
    // The datagram never reaches the gateway, so sent does not grow.
    if (gw_->sendWouldBlock) {
      last_ = platform::kWsaEwouldblock;
      return -1;
    }
    // The gateway reacts within this call, so its reply is already queued when Send returns.
    gw_->OnSend(std::vector<uint8_t>(data, data + len));
    return static_cast<int>(len);
  }
  int Recv(uint8_t* buffer, size_t capacity) override {
    std::vector<uint8_t> d;
    {
      std::lock_guard<std::mutex> lock(gw_->mutex);
      if (!gw_->toClient.empty()) {
        d = std::move(gw_->toClient.front());
        gw_->toClient.pop_front();
        // The datagram has already left the queue, so one too large for the buffer is lost, as on
        // a real UDP socket.
        if (d.size() > capacity) {
          last_ = platform::kWsaEmsgsize;
          return -1;
        }
        if (!d.empty()) std::memcpy(buffer, d.data(), d.size());
        return static_cast<int>(d.size());
      }
    }
    // An empty queue in blocking mode costs 1 ms and then counts as a timeout, whatever
    // SetRecvTimeout was given, which keeps retransmission tests short. The lock is released
    // before the sleep so that Push can run.
    if (!nonBlocking_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    last_ = nonBlocking_ ? platform::kWsaEwouldblock : platform::kWsaEtimedout;
    return -1;
  }
  bool SetNonBlocking(bool on) override {
    nonBlocking_ = on;
    return true;
  }
  bool SetRecvTimeout(int) override { return true; }
  uint32_t LastError() const override { return last_; }

 private:
  std::shared_ptr<FakeGateway> gw_;
  bool nonBlocking_ = false;
  uint32_t last_ = 0;
};

// Every open returns a new socket on the same gateway, so its state and queue carry over between
// attempts. The counter is held by plain pointer and must outlive the opener.
inline DtlsUdpOpener FakeOpener(std::shared_ptr<FakeGateway> gw, int* opened = nullptr) {
  return [gw, opened](const std::string&, int, const std::string&, std::string*) {
    if (opened) ++*opened;
    return std::unique_ptr<DtlsUdpSocket>(new FakeGatewaySocket(gw));
  };
}
