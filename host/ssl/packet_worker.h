// The packet worker: moves IP packets between the adapter and the gateway (CSTP over TLS, or
// DTLS once installed), answers DPD, keeps both channels alive, falls back from DTLS to TLS and
// notices the end of the session. One pass of its loop: pump out, read in, keep-alive, stall
// watch, idle wait. Idle, it sleeps in poll on its descriptors until one is ready or a
// keep-alive is due.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/ssl/cstp/cstp_frames.h"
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
    virtual TlsIo TlsWrite(const void* data, size_t len, std::string* err) = 0;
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
  bool PumpOut();
  bool ReadIn();
  void KeepAlive();
  void WatchStall();
  void WaitIdle();

  // One packet to the gateway: over DTLS while it is up, else over TLS.
  TlsIo SendPacket(const uint8_t* data, size_t len, std::string* err);
  // Every record waiting on DTLS, at most a batch.
  void ReadDtls();

 private:
  enum class From { kTls, kDtls };
  // True when the packet went out as one DTLS record; false (DTLS left when it failed) when
  // it must go over TLS.
  bool SendOverDtls(const uint8_t* data, size_t len);
  void OnFrame(const CstpFrameView& frame, From from, DtlsTransport* dtls);
  void Deliver(const uint8_t* packet, size_t len);
  void TlsLost(const std::string& why);
  int64_t Now() { return deps_.clock->NowMs(); }

  Tunnel& tunnel_;
  Deps deps_;
  std::string inbuf_;
  std::vector<uint8_t> packet_;
  std::vector<uint8_t> dtls_buffer_;
  bool moved_ = false;  // this pass moved something

  // Keep-alive on TLS, heartbeat and the DTLS receive-stall watch.
  int64_t last_tls_send_ = 0;
  uint64_t passes_ = 0;
  int64_t last_beat_ = 0;
  uint64_t last_rx_ = 0;
  uint64_t last_tx_ = 0;
  int64_t stall_start_ = 0;
  bool rx_seen_ = false;
};
