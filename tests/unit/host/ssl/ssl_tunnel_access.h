// The SSL tunnel's private steps, for the tests of this folder and dtls/ (a friend of SslTunnel,
// defined here only: every test binary sees one definition).
#pragma once

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/ssl/dtls/dtls_transport.h"
#include "host/ssl/ssl_tunnel.h"

struct SslTunnelTestAccess {
  static bool SetupTun(SslTunnel& t, std::string* err) { return t.SetupTun(err); }
  static bool ApplyOsRoutes(SslTunnel& t, bool includeDefault, std::string* err) {
    return t.ApplyOsRoutes(includeDefault, err);
  }
  static bool FailConnect(SslTunnel& t, const std::string& step) {
    std::string err;
    return t.FailConnect(step, &err);
  }
  static void Prepare(SslTunnel& t, const std::string& serverIp, std::vector<std::string> routes,
                      bool split) {
    t.server_ip_ = serverIp;
    t.client_address_ = "198.19.200.2";
    t.prefix_len_ = 24;
    t.routes_ = std::move(routes);
    t.split_routing_ = split;
    t.status_ = TunnelStatus::kConnected;
  }
  static bool EnsureEndpointRoute(SslTunnel& t) {
    t.EnsureEndpointRoute();
    return true;
  }
  // The gateway address a finished connection leaves known.
  static void SetServerIp(SslTunnel& t, const std::string& ip) { t.server_ip_ = ip; }
  static std::vector<RouteEntry> Entries(SslTunnel& t) { return t.route_book_.Entries(); }
  static void CleanupTun(SslTunnel& t) {
    std::lock_guard<std::recursive_mutex> lock(t.route_mutex_);
    t.CleanupTun();
  }
  // The control connection handed over as a finished handshake would leave it.
  static void AdoptTls(SslTunnel& t, SSL_CTX* ctx, SSL* ssl, int fd) {
    t.sock_ = fd;
    std::lock_guard<std::mutex> tls(t.tls_mutex_);
    t.AdoptTlsLocked(ctx, ssl, fd);
  }
  static bool TlsRead(SslTunnel& t, std::string* out, std::string* err) {
    return t.TlsReadSome(out, err) == TlsIo::kDone;
  }
  static bool TlsWrite(SslTunnel& t, const std::string& data, std::string* err) {
    return t.TlsWrite(data.data(), data.size(), err) == TlsIo::kDone;
  }
  static bool SendCstpConnect(SslTunnel& t, std::string* err) { return t.SendCstpConnect(err); }
  static bool ReadCstpHeaders(SslTunnel& t, std::string* err) { return t.ReadCstpHeaders(err); }
  // The packet worker's side of the control connection: records queued, then flushed.
  static TlsIo Queue(SslTunnel& t, const std::string& record) {
    std::string err;
    return t.TlsQueue(record.data(), record.size(), &err);
  }
  static TlsIo Flush(SslTunnel& t) {
    std::string err;
    return t.TlsFlush(&err);
  }
  static size_t Unsent(SslTunnel& t) { return t.TlsUnsent(); }
  static void CloseTls(SslTunnel& t) {
    t.CloseTls();
    t.CloseSocket();
  }

  // The gateway's DTLS offer as a CONNECT answer leaves it, with a master secret to wipe.
  static void Offer(SslTunnel& t, int port, const std::string& cipher,
                    std::vector<uint8_t> sessionId) {
    t.dtls_port_ = port;
    t.dtls_cipher_suite_ = cipher;
    t.dtls_path_hint_ = ClassifyDtlsPath(port, cipher, !sessionId.empty());
    t.dtls_session_id_ = std::move(sessionId);
    t.dtls_master_secret_.fill(0xA5);
    t.dtls_master_secret_valid_ = true;
  }
  // Runs the choice; an upgrade thread it starts fails at once (no host to reach). True when
  // it started one.
  static bool StartDtls(SslTunnel& t) {
    t.StartDtls();
    if (!t.dtls_thread_.joinable()) return false;
    t.dtls_thread_.join();
    return true;
  }
  static bool MasterWiped(SslTunnel& t) {
    return std::all_of(t.dtls_master_secret_.begin(), t.dtls_master_secret_.end(),
                       [](uint8_t b) { return b == 0; });
  }

  // A connection whose data runs on the DTLS channel `d`, with the adapter session `s`.
  static void Install(SslTunnel& t, std::shared_ptr<DtlsTransport> d, platform::tun::Session* s) {
    t.session_ = s;
    t.running_ = true;
    t.status_ = TunnelStatus::kConnected;
    t.dtls_ = std::move(d);
    t.dtls_active_ = true;
    t.transport_ = 2;
  }
  // The worker as the tunnel's thread makes it, without its loop.
  static PacketWorker Worker(SslTunnel& t) {
    PacketWorker::Deps deps;
    deps.tun = t.deps_.tun.get();
    deps.session = t.session_;
    deps.rx_bytes = &t.rx_bytes_;
    deps.tx_bytes = &t.tx_bytes_;
    return PacketWorker(t, deps);
  }
  static void Drain(SslTunnel& t) { Worker(t).ReadDtls(); }
  static bool Send(SslTunnel& t, const std::vector<uint8_t>& packet) {
    std::string err;
    return Worker(t).SendPacket(packet.data(), packet.size(), &err) == TlsIo::kDone;
  }
  static bool Running(SslTunnel& t) { return t.running_; }
  static uint64_t Rx(SslTunnel& t) { return t.rx_bytes_; }
  // Leaves nothing for the destructor's teardown to touch.
  static void Detach(SslTunnel& t) {
    t.session_ = nullptr;
    t.running_ = false;
    std::lock_guard<std::mutex> lock(t.state_mutex_);
    t.status_ = TunnelStatus::kDisconnected;
    t.dtls_.reset();
  }
};

// A TLS 1.2 connection on a pre-shared key over a socket pair, its handshake done: the client
// end to hand to a tunnel (AdoptTls, after which the tunnel owns it), the server end for the
// test, freed with the pair.
struct PskTlsPair {
  int fds[2] = {-1, -1};
  SSL_CTX* serverCtx = nullptr;
  SSL_CTX* clientCtx = nullptr;
  SSL* server = nullptr;
  SSL* client = nullptr;

  bool Open() {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
    serverCtx = SSL_CTX_new(TLS_server_method());
    clientCtx = SSL_CTX_new(TLS_client_method());
    for (SSL_CTX* c : {serverCtx, clientCtx}) {
      SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION);
      SSL_CTX_set_cipher_list(c, "PSK-AES128-GCM-SHA256");
    }
    SSL_CTX_set_psk_server_callback(serverCtx, ServerKey);
    SSL_CTX_set_psk_client_callback(clientCtx, ClientKey);
    server = SSL_new(serverCtx);
    client = SSL_new(clientCtx);
    SSL_set_fd(server, fds[1]);
    SSL_set_fd(client, fds[0]);
    std::thread accept([this] { SSL_accept(server); });
    const bool ok = SSL_connect(client) == 1;
    accept.join();
    return ok;
  }
  ~PskTlsPair() {
    SSL_free(server);
    SSL_CTX_free(serverCtx);
    if (fds[1] >= 0) close(fds[1]);
  }

 private:
  static unsigned int ClientKey(SSL*, const char*, char* identity, unsigned int maxIdentity,
                                unsigned char* psk, unsigned int maxPsk) {
    if (maxIdentity < 2 || maxPsk < 16) return 0;
    identity[0] = 'u';
    identity[1] = 0;
    std::memset(psk, 0x5a, 16);
    return 16;
  }
  static unsigned int ServerKey(SSL*, const char*, unsigned char* psk, unsigned int maxPsk) {
    if (maxPsk < 16) return 0;
    std::memset(psk, 0x5a, 16);
    return 16;
  }
};
