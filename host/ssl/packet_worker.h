// The packet worker: moves IP packets between the adapter and the gateway (CSTP over TLS, or
// DTLS once installed), answers DPD, keeps both channels alive, falls back from DTLS to TLS and
// notices the end of the session. One pass of its loop: read in what the last poll found
// ready, pump out the adapter's packets as one batch, keep-alive, flush what the pass queued
// (one write to the socket), stall watch, and one poll: it returns at once when something is
// ready and sleeps otherwise, until a descriptor is ready or a keep-alive is due. While a
// stream runs the poll first waits out the pacer's interval, so a pass carries more.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/ssl/cstp/cstp_frames.h"
#include "host/ssl/pass_pacer.h"
#include "platform/clock/monotonic.h"
#include "platform/tun/tun.h"

class DtlsTransport;

// The outcome of one read or write on the TLS control connection.
enum class TlsIo {
  kDone,        // bytes moved
  kWouldBlock,  // nothing now; try again later
  kNotReady,    // no connection at the moment
  kLost,        // the connection is gone; the error text says how
};

class PacketWorker {
 public:
  // What the worker needs of its tunnel (SslTunnel).
  class Tunnel {
   public:
    virtual bool Running() = 0;
    virtual bool Cancelling() = 0;
    virtual TlsIo TlsReadSome(std::string* out, std::string* err) = 0;
    // One record, sent at once after everything queued before it.
    virtual TlsIo TlsWrite(const void* data, size_t len, std::string* err) = 0;
    // One record for the next flush.
    virtual TlsIo TlsQueue(const void* data, size_t len, std::string* err) = 0;
    // Sends what is queued as far as the socket takes it now: kDone when nothing is left,
    // kWouldBlock when the rest waits for room (it goes first next time).
    virtual TlsIo TlsFlush(std::string* err) = 0;
    // Bytes queued and not yet sent.
    virtual size_t TlsUnsent() = 0;
    // Cleartext already read off the connection and not yet handed out.
    virtual bool TlsBuffered() = 0;
    // The DTLS channel while the data runs on it, else nullptr.
    virtual std::shared_ptr<DtlsTransport> ActiveDtls() = 0;
    // The data plane goes back to TLS for good.
    virtual void LeaveDtls() = 0;
    virtual void EndSession(const std::string& reason) = 0;

   protected:
    ~Tunnel() = default;
  };

  struct Deps {
    platform::tun::Driver* tun = nullptr;
    platform::tun::Session* session = nullptr;
    int tls_fd = -1;   // the control connection's socket
    int wake_fd = -1;  // readable when the tunnel wants the worker to look again
    int cstp_dpd_seconds = 0;
    std::atomic<uint64_t>* rx_bytes = nullptr;
    std::atomic<uint64_t>* tx_bytes = nullptr;
    platform::clock::Monotonic* clock = &platform::clock::SystemMonotonic();
  };

  PacketWorker(Tunnel& tunnel, Deps deps);

  // Runs until the tunnel stops running or the session ends; `leftover` is what came in with
  // the CONNECT answer.
  void Run(std::string leftover);

  // The steps of one pass. Each returns false when the TLS connection was found lost.
  bool ReadIn();
  bool PumpOut();
  void KeepAlive();
  bool Flush();
  void WatchStall();
  void WaitIdle();

  // One packet to the gateway: over DTLS while it is up, else over TLS, sent at once.
  TlsIo SendPacket(const uint8_t* data, size_t len, std::string* err);
  // Every record waiting on DTLS, at most a batch.
  void ReadDtls();

 private:
  enum class From { kTls, kDtls };
  // Sends the pass's packets over DTLS in one flush; returns how many went (those first).
  // When some did not, DTLS is left and the rest must go over TLS.
  size_t SendPassOverDtls(DtlsTransport& dtls, size_t count);
  TlsIo QueueFrame(uint8_t type, const uint8_t* payload, size_t len, std::string* err);
  void OnFrame(const CstpFrameView& frame, From from, DtlsTransport* dtls);
  void Deliver(const uint8_t* packet, size_t len);
  void TlsLost(const std::string& why);
  int64_t Now() { return deps_.clock->NowMs(); }

  Tunnel& tunnel_;
  Deps deps_;
  std::string inbuf_;
  std::string chunk_;  // one read off the TLS connection; its storage is kept
  std::string frame_;
  // The packets of one pass, one after another, each behind room for a CSTP header, and
  // where each ends.
  std::vector<uint8_t> pass_;
  std::vector<size_t> pass_ends_;
  uint8_t* PassPacket(size_t i) {
    return pass_.data() + (i ? pass_ends_[i - 1] : 0) + kCstpHeaderLen;
  }
  size_t PassLen(size_t i) const {
    return pass_ends_[i] - (i ? pass_ends_[i - 1] : 0) - kCstpHeaderLen;
  }
  std::vector<uint8_t> dtls_buffer_;
  bool moved_ = false;  // this pass moved something
  PassPacer pacer_;
  // What the last poll found ready (a source without a descriptor always is).
  bool tls_ready_ = true;
  bool tun_ready_ = true;
  bool dtls_ready_ = true;

  // Keep-alive on TLS, heartbeat and the DTLS receive-stall watch.
  int64_t last_tls_send_ = 0;
  uint64_t passes_ = 0;
  int64_t last_beat_ = 0;
  uint64_t last_rx_ = 0;
  uint64_t last_tx_ = 0;
  int64_t stall_start_ = 0;
  bool rx_seen_ = false;
};
