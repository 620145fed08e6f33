// The CSTP CONNECT exchange: send the request, read and apply the gateway's answer.
#include <openssl/rand.h>

#include <chrono>

#include "host/ssl/cstp/cstp_request.h"
#include "host/ssl/cstp/cstp_response.h"
#include "host/debug_log.h"
#include "host/log_text.h"
#include "host/ssl/ssl_tunnel.h"
#include "platform/net/socket.h"
#include "platform/crypto/wipe.h"

namespace {

// The whole answer must arrive within the same limit as the TLS handshake, however the
// gateway spreads it over reads.
constexpr int kHeaderLimitMs = 40000;
// Limits passes of the read loop, not bytes: a pass that ends without data counts as well.
constexpr int kHeaderReads = 64;

}  // namespace

// Sends the CONNECT request over the established TLS session. It refuses values that would break a
// header line, creates the DTLS master secret, logs a summary without the cookie or the secret,
// and writes the request only if CheckCstpRequest finds nothing wrong. ReadCstpHeaders reads the
// answer afterwards.
bool SslTunnel::SendCstpConnect(std::string* err) {
  if (HasLineBreak(host_) || HasLineBreak(session_cookie_)) {
    SetError(err, "CSTP request refused: CR or LF in cookie or host");
    return false;
  }
  CstpRequestInputs in;
  in.host = host_;
  in.port = port_;
  in.cookie = session_cookie_;
  in.clientName = LocalHostName();
  // A bad host or cookie stops the connect, but the machine's name can be replaced without losing
  // the session.
  if (HasLineBreak(in.clientName)) in.clientName = "Linux";
  {
    std::lock_guard<std::recursive_mutex> lock(route_mutex_);
    in.mtu = mtu_;
  }
  // The 48 random bytes are new for each request. If RAND_bytes fails, in.masterSecret stays null
  // and the request goes out without that header.
  dtls_master_secret_valid_ = RAND_bytes(dtls_master_secret_.data(), 48) == 1;
  if (dtls_master_secret_valid_) in.masterSecret = &dtls_master_secret_;
  std::string request = BuildCstpConnectRequest(in);
  size_t cookieLen;
  {
    // Builds the header value again just to log its length, and wipes this extra copy at once.
    std::string value = CookieHeaderValue(session_cookie_);
    cookieLen = value.size();
    platform::crypto::WipeSecret(value);
  }

  DebugLog(std::string("CSTP CONNECT DTLS offer=") + "CipherSuite=" + kCstpDtlsCipherSuite +
           " DTLS12=" + kCstpDtls12CipherSuite +
           " masterSecret=" + (dtls_master_secret_valid_ ? "yes(48B)" : "no"));
  size_t cr = request.find('\r');
  std::string first = cr == std::string::npos ? request.substr(0, 64) : request.substr(0, cr);
  DebugLog("CSTP CONNECT firstLine=[" + first + "] bytes=" + std::to_string(request.size()) +
           " cookieLen=" + std::to_string(cookieLen) +
           " host=" + LogText(CstpHostValue(host_, port_)));

  std::string bad = CheckCstpRequest(request);
  bool ok = bad.empty();
  if (!ok) {
    SetError(err, bad);
  } else {
    ok = TlsWrite(request.data(), request.size(), err) == TlsIo::kDone;
  }
  // The request held the cookie and the hex master secret.
  platform::crypto::WipeSecret(request);
  // This is the local copy; session_cookie_ keeps its value.
  platform::crypto::WipeSecret(in.cookie);
  return ok;
}

// Reads until the blank line that ends the headers, then stores what the gateway granted in the
// tunnel's members. It must follow a successful SendCstpConnect. Members are filled before the
// address is checked, so after a false return some of them may already hold values from this
// answer.
bool SslTunnel::ReadCstpHeaders(std::string* err) {
  const int64_t deadline = NowMs() + kHeaderLimitMs;
  std::string buf;
  bool complete = false;
  for (int i = 0; i < kHeaderReads && !complete; ++i) {
    int64_t left = deadline - NowMs();
    if (left <= 0) {
      SetError(err, "CSTP header read timeout");
      return false;
    }
    bool waiting;
    {
      std::lock_guard<std::mutex> tls(tls_mutex_);
      // Bytes that were already taken off the socket do not make it readable again. Without
      // looking at these buffers first, the wait below could run to the deadline with the answer
      // already here.
      waiting = !recv_clear_.empty() || (ssl_ && SSL_pending(ssl_) > 0) ||
                (tls_io_ && tls_io_->Buffered() > 0);
    }
    if (!waiting && !platform::net::WaitReadable(sock_, static_cast<int>(left))) {
      // Nothing within the deadline; the loop's next pass reports it.
      if (cancel_requested_) {
        SetError(err, "cancelled");
        return false;
      }
      continue;
    }
    std::string chunk, rerr;
    const TlsIo io = TlsReadSome(&chunk, &rerr);
    if (io == TlsIo::kDone) {
      buf += chunk;
      // The whole buffer is searched, not just the new chunk, because the separator may be split
      // between two reads.
      complete = buf.size() >= 4 && buf.find("\r\n\r\n") != std::string::npos;
      continue;
    }
    if (io == TlsIo::kWouldBlock) continue;
    if (err) *err = rerr;
    return false;
  }
  std::string block, leftover;
  if (!SplitCstpHeaderBlock(buf, &block, &leftover)) {
    // Reached when the passes ran out before a blank line came; the clock decides which of the two
    // errors is reported.
    SetError(err, NowMs() >= deadline ? "CSTP header read timeout" : "CSTP_HEADER_TOO_LARGE");
    return false;
  }
  if (!leftover.empty()) {
    std::lock_guard<std::mutex> tls(tls_mutex_);
    // Frames may follow the headers in the same read. They go to the front because they precede in
    // the stream whatever is read later.
    recv_clear_.insert(0, leftover);
  }
  DebugLog("CSTP leftover cleartext bytes=" + std::to_string(leftover.size()) +
           " (fed to WorkerLoop via recv_clear_)");
  std::string status = CstpStatusLine(block);
  DebugLog("CSTP response status=[" + LogText(status) +
           "] headerBytes=" + std::to_string(block.size()));
  if (!CstpStatusAccepted(status)) {
    SetError(err, "SSL_CSTP_CONNECT_REJECTED: " + status);
    return false;
  }

  CstpResponse r = ParseCstpHeaderBlock(block);
  {
    // With 1399 requested, an answer of 1300 lowers mtu_ to 1300, while 1500 or 0 leaves it at
    // 1399.
    std::lock_guard<std::recursive_mutex> lock(route_mutex_);
    dns_servers_ = r.dnsServers;
    // The gateway's MTU caps the adapter's; it never raises what was asked for.
    if (r.mtu > 0 && r.mtu < mtu_) mtu_ = r.mtu;
    // Read by the DNS set-up, which an apply thread may run meanwhile.
    if (!r.clientAddress.empty()) client_address_ = r.clientAddress;
  }
  dtls_port_ = r.dtlsPort;
  dtls_dpd_ = r.dtlsDpd;
  cstp_dpd_ = r.cstpDpd;
  dtls_cipher_suite_ = r.dtlsCipherSuite;
  dtls_cipher_is_dtls12_ = r.dtlsCipherIsDtls12;
  dtls_app_id_ = r.dtlsAppId;
  dtls_session_id_ = r.dtlsSessionId;
  DebugLog("CSTP CONNECT response headers (redacted):" + LogText(r.headerLog) +
           " count=" + std::to_string(r.headerCount));
  // Uses the port, suite and session ID stored just above, so it has to come after them.
  dtls_path_hint_ = ClassifyDtlsPath(dtls_port_, dtls_cipher_suite_, !dtls_session_id_.empty());
  DebugLog("CSTP DTLS path_hint=" + dtls_path_hint_ + " dtlsPort=" + std::to_string(dtls_port_) +
           " cipher=[" + LogText(dtls_cipher_suite_) + "]" + " appIdLen=" +
           std::to_string(dtls_app_id_.size()) +
           " sessionIdLen=" + std::to_string(dtls_session_id_.size()));
  prefix_len_ = r.prefixLen;
  // Without an address from this answer the connect fails, even if client_address_ still holds an
  // earlier one; that is why r is tested and not the member.
  if (r.clientAddress.empty()) {
    SetError(err, "CSTP OK but missing X-CSTP-Address");
    return false;
  }
  {
    // Data starts on the TLS stream; DTLS is not active at this point, whatever the gateway
    // offered.
    std::lock_guard<std::mutex> lock(state_mutex_);
    transport_ = 1;
    dtls_active_ = false;
  }
  DebugLog("CSTP OK ip=" + LogText(MaskLastOctet(client_address_)) +
           " dtlsPort=" + std::to_string(dtls_port_) + " cipher=" + LogText(dtls_cipher_suite_) +
           " appIdLen=" + std::to_string(dtls_app_id_.size()) + " path_hint=" + dtls_path_hint_);
  DebugLog("data plane transport=tcp (udp=DTLS pending; tcp=CSTP)");
  return true;
}
