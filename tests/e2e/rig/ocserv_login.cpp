// The test side of the gateway's XML login and a CONNECT probe, on OpenSSL.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "rig/ocserv_gateway.h"

namespace rig {

namespace {

// Drains OpenSSL's error queue for this thread, oldest entry first, so one failure's text carries
// every queued cause and a later call does not report them again.
std::string SslErrors() {
  std::string s;
  unsigned long e;
  char buf[256];
  while ((e = ERR_get_error()) != 0) {
    ERR_error_string_n(e, buf, sizeof buf);
    if (!s.empty()) s += "; ";
    s += buf;
  }
  return s.empty() ? std::string("no OpenSSL detail") : s;
}

// True only for a dotted IPv4 literal. Open uses it to choose between matching the certificate by
// address and by name.
bool IsIpv4(const std::string& host) {
  in_addr a{};
  return inet_pton(AF_INET, host.c_str(), &a) == 1;
}

// Returns a connected, blocking socket that the caller must close, or -1 with *err set. The socket
// starts non-blocking so that the connect can be cut off at limit.
int ConnectTcp(const std::string& host, uint16_t port, Millis limit, std::string* err) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (rc != 0 || !res) {
    *err = "cannot resolve " + host + ": " + gai_strerror(rc);
    return -1;
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    freeaddrinfo(res);
    *err = std::string("socket: ") + strerror(errno);
    return -1;
  }
  rc = connect(fd, res->ai_addr, res->ai_addrlen);
  freeaddrinfo(res);
  // A non-blocking connect normally ends up here. The socket turns writable on failure as well as
  // on success, so SO_ERROR has to be read to learn which one it was.
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    rc = poll(&p, 1, static_cast<int>(limit.count()));
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (rc == 1) getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (rc != 1 || soerr != 0) {
      *err = "connect " + host + ":" + std::to_string(port) + ": " +
             (rc == 1 ? strerror(soerr) : "timed out");
      close(fd);
      return -1;
    }
  } else if (rc != 0) {
    *err = "connect " + host + ": " + strerror(errno);
    close(fd);
    return -1;
  }
  // Blocking again, so the SSL calls need no retry loops. The two timeouts below then bound each
  // single receive and send on the socket.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // Splits milliseconds into seconds and microseconds: 2500 gives 2 and 500000.
  timeval tv{static_cast<time_t>(limit.count() / 1000),
             static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

// A write to a connection the gateway has closed must fail with EPIPE, not kill the test.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE already pending before the block belongs to someone else, so the destructor must
    // then leave it alone.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~SigpipeBlock() {
    if (!was_pending_) {
      timespec zero{};
      // With a zero timeout this takes a pending SIGPIPE without waiting and fails once there is
      // none. It has to run before the old mask returns, or the signal would be delivered at that
      // moment.
      while (sigtimedwait(&set_, nullptr, &zero) > 0) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t set_{}, old_{};
  bool was_pending_ = false;
};

// Headers keep their order of arrival and their duplicates, since a reply may carry several
// Set-Cookie lines. A status of 0 means the status line held no code.
struct HttpReply {
  int status = 0;
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

}  // namespace

// A verified TLS client connection.
struct TlsConn {
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  std::string pending;  // read past the headers

  // Copes with a connection that Open left half built, since each member is tested first.
  // SSL_shutdown may write to the peer, hence the signal block, and it needs fd still open.
  // SSL_set_fd does not hand over the socket, so it is closed separately.
  ~TlsConn() {
    if (ssl) {
      SigpipeBlock no_sigpipe;
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    if (ctx) SSL_CTX_free(ctx);
    if (fd >= 0) close(fd);
  }

  bool Open(const LoginRequest& t, std::string* err) {
    fd = ConnectTcp(t.host, t.port, t.limit, err);
    if (fd < 0) return false;
    ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return Fail("SSL_CTX_new", err);
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // With SSL_VERIFY_PEER a client handshake fails on a chain that does not verify. No callback
    // is installed to override that result.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    int loaded = t.ca_file.empty() ? SSL_CTX_set_default_verify_paths(ctx)
                                   : SSL_CTX_load_verify_locations(ctx, t.ca_file.c_str(), nullptr);
    if (loaded != 1) return Fail("loading the trust store", err);
    ssl = SSL_new(ctx);
    if (!ssl) return Fail("SSL_new", err);
    // The expected identity must be set before SSL_connect, which checks it along with the chain.
    // An address is matched against the certificate's IP entries and sends no server name, because
    // SNI carries only host names.
    if (IsIpv4(t.host)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), t.host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, t.host.c_str());
      SSL_set1_host(ssl, t.host.c_str());
    }
    SSL_set_fd(ssl, fd);
    SigpipeBlock no_sigpipe;
    if (SSL_connect(ssl) != 1) {
      // A rejected certificate has its own result code with a clearer text than the error queue,
      // so that one is preferred.
      long v = SSL_get_verify_result(ssl);
      std::string why = v != X509_V_OK ? std::string("certificate: ") +
                                             X509_verify_cert_error_string(v)
                                       : SslErrors();
      *err = "TLS handshake with " + t.host + ": " + why;
      return false;
    }
    return true;
  }

  bool Fail(const std::string& what, std::string* err) {
    *err = what + ": " + SslErrors();
    return false;
  }

  bool Write(const std::string& data, std::string* err) {
    SigpipeBlock no_sigpipe;
    // Partial writes are not enabled on this context, so SSL_write reports success only for the
    // whole buffer and any other count is a failure.
    if (SSL_write(ssl, data.data(), static_cast<int>(data.size())) != static_cast<int>(data.size())) {
      *err = "TLS write: " + SslErrors();
      return false;
    }
    return true;
  }

  // Appends what arrives; false on close or error.
  bool ReadSome(std::string* into) {
    char buf[16384];
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) return false;
    into->append(buf, static_cast<size_t>(n));
    return true;
  }

  // Status line and headers; with_body reads Content-Length bytes after them.
  bool ReadReply(HttpReply* r, bool with_body, std::string* err) {
    std::string& data = pending;
    size_t end;
    // Searches what is already buffered before reading more, so bytes left by an earlier read are
    // used first.
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      if (!ReadSome(&data)) {
        *err = "connection closed before the reply headers";
        return false;
      }
    }
    std::string head = data.substr(0, end);
    // Drops the headers and the blank line. Whatever came after them in the same read stays in
    // pending as the start of the body.
    data.erase(0, end + 4);
    size_t eol = head.find("\r\n");
    r->status_line = head.substr(0, eol);
    size_t sp = r->status_line.find(' ');
    // For "HTTP/1.1 200 OK" atoi starts at "200 OK" and stops at the space, giving 200.
    r->status = sp == std::string::npos ? 0 : atoi(r->status_line.c_str() + sp + 1);
    size_t at = eol == std::string::npos ? head.size() : eol + 2;
    // Stays 0 without a Content-Length header, and the body is then left empty.
    size_t length = 0;
    while (at < head.size()) {
      size_t next = head.find("\r\n", at);
      if (next == std::string::npos) next = head.size();
      std::string line = head.substr(at, next - at);
      at = next + 2;
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon), value = line.substr(colon + 1);
      while (!value.empty() && value[0] == ' ') value.erase(0, 1);
      if (strcasecmp(name.c_str(), "Content-Length") == 0) length = strtoul(value.c_str(), nullptr, 10);
      r->headers.emplace_back(name, value);
    }
    if (!with_body) return true;
    while (data.size() < length) {
      if (!ReadSome(&data)) {
        *err = "connection closed inside the reply body";
        return false;
      }
    }
    r->body = data.substr(0, length);
    data.erase(0, length);
    return true;
  }
};

namespace {

// Inserts auth as raw XML, so callers must escape the values inside it.
std::string AuthXml(const std::string& type, const std::string& auth) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config-auth client=\"vpn\" type=\"" + type +
         "\" aggregate-auth-version=\"2\"><version who=\"vpn\">1.0</version>"
         "<device-id>linux-64</device-id>" +
         auth + "</config-auth>";
}

// Works character by character on the input, so the ampersands it adds are not escaped again:
// "a&b" becomes "a&amp;b".
std::string XmlEscape(const std::string& s) {
  std::string o;
  for (char c : s) {
    switch (c) {
      case '&': o += "&amp;"; break;
      case '<': o += "&lt;"; break;
      case '>': o += "&gt;"; break;
      case '"': o += "&quot;"; break;
      case '\'': o += "&apos;"; break;
      default: o += c;
    }
  }
  return o;
}

// Plain text search, not XML parsing: the text from the first open to the next close, with
// entities left encoded. A missing tag and an empty element both give an empty string.
std::string Between(const std::string& s, const std::string& open, const std::string& close) {
  size_t a = s.find(open);
  if (a == std::string::npos) return {};
  a += open.size();
  size_t b = s.find(close, a);
  return b == std::string::npos ? std::string() : s.substr(a, b - a);
}

// One POST on a fresh connection; state travels in the cookies.
bool Post(const LoginRequest& req, const std::string& path, const std::string& body,
          std::map<std::string, std::string>* cookies, HttpReply* reply, std::string* err) {
  TlsConn conn;
  if (!conn.Open(req, err)) return false;
  std::string cookie_header;
  for (const auto& [k, v] : *cookies) {
    cookie_header += (cookie_header.empty() ? "" : "; ") + k + "=" + v;
  }
  std::string r = "POST " + path + " HTTP/1.1\r\nHost: " + req.host +
                  "\r\nUser-Agent: Tobrelquin e2e\r\nAccept: */*\r\nX-Transcend-Version: 1\r\n"
                  "X-Aggregate-Auth: 1\r\nContent-Type: application/xml\r\nConnection: close\r\n";
  if (!cookie_header.empty()) r += "Cookie: " + cookie_header + "\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  if (!conn.Write(r, err) || !conn.ReadReply(reply, true, err)) return false;
  for (const auto& [name, value] : reply->headers) {
    if (strcasecmp(name.c_str(), "Set-Cookie") != 0) continue;
    // For "webvpn=abc; Secure" this keeps "webvpn=abc". The split at the first '=' leaves any
    // further '=' in the value.
    std::string pair = value.substr(0, value.find(';'));
    size_t eq = pair.find('=');
    if (eq == std::string::npos) continue;
    std::string k = pair.substr(0, eq), v = pair.substr(eq + 1);
    if (v.empty()) cookies->erase(k);  // a deletion
    else (*cookies)[k] = v;
  }
  return true;
}

}  // namespace

// Posts the init document, then answers one form per round until the cookie map holds webvpn. Each
// round judges the reply in hand before sending the next. Failures return with res.error set, and
// messages gathered so far are kept.
LoginResult OcservLogin(const LoginRequest& req) {
  LoginResult res;
  std::map<std::string, std::string> cookies;
  HttpReply reply;
  std::string err;
  const std::string init =
      AuthXml("init", "<group-access>https://" + XmlEscape(req.host) + ":" +
                          std::to_string(req.port) + "/</group-access>");
  if (!Post(req, req.path, init, &cookies, &reply, &err)) {
    res.error = err;
    return res;
  }
  bool password_sent = false;
  for (int round = 0; round < 6; ++round) {
    if (reply.status != 200) {
      res.error = "gateway answered " + reply.status_line;
      return res;
    }
    std::string message = Between(reply.body, "<message>", "</message>");
    if (!message.empty()) res.messages.push_back(message);
    // Checked before the form fields, so a reply that brings the session cookie ends the login
    // whatever its body says.
    auto it = cookies.find("webvpn");
    if (it != cookies.end()) {
      res.cookie = it->second;
      return res;
    }
    std::string auth;
    if (reply.body.find("name=\"password\"") != std::string::npos) {
      // Being asked for the password again after answering a password form means it was refused.
      // Stopping here avoids sending it round after round.
      if (password_sent) {
        res.error = "login failed: " + message;
        return res;
      }
      auth = "<password>" + XmlEscape(req.password) + "</password>";
      password_sent = true;
    } else if (reply.body.find("name=\"username\"") != std::string::npos) {
      if (password_sent) {
        res.error = "login failed, asked for the user name again: " + message;
        return res;
      }
      auth = "<username>" + XmlEscape(req.user) + "</username>";
      // This does not set password_sent, so a password form that follows is still answered once.
      if (req.send_password_with_user) auth += "<password>" + XmlEscape(req.password) + "</password>";
    } else {
      res.error = "unexpected login reply: " + reply.body.substr(0, 300);
      return res;
    }
    // ReadReply appends to headers, so without a fresh reply the old Set-Cookie lines would be
    // applied again after the next request.
    reply = HttpReply();
    ++res.rounds;
    if (!Post(req, "/auth", AuthXml("auth-reply", "<auth>" + auth + "</auth>"), &cookies, &reply,
              &err)) {
      res.error = err;
      return res;
    }
  }
  res.error = "no session cookie after six rounds";
  return res;
}

// --- CstpProbe ------------------------------------------------------------------------------

CstpProbe::CstpProbe(const LoginRequest& target, const std::string& cookie,
                     const std::vector<std::string>& extra)
    : conn_(std::make_unique<TlsConn>()) {
  if (!conn_->Open(target, &error_)) return;
  std::string r = "CONNECT /CSCOSSLC/tunnel HTTP/1.1\r\nHost: " + target.host +
                  "\r\nUser-Agent: Tobrelquin e2e\r\nCookie: webvpn=" + cookie +
                  "\r\nX-CSTP-Version: 1\r\nX-CSTP-Hostname: tbq-e2e\r\nX-CSTP-Base-MTU: 1500\r\n"
                  "X-CSTP-Address-Type: IPv4\r\n";
  // Each extra entry is one complete header line without its line ending.
  for (const auto& h : extra) r += h + "\r\n";
  r += "\r\n";
  HttpReply reply;
  // No body is read, because what follows a CONNECT reply is tunnel data. On failure error_ is set
  // and the reply is not copied into the members.
  if (!conn_->Write(r, &error_) || !conn_->ReadReply(&reply, false, &error_)) return;
  status_ = reply.status;
  status_line_ = reply.status_line;
  headers_ = std::move(reply.headers);
}

// Defined here because destroying conn_ needs the complete TlsConn.
CstpProbe::~CstpProbe() = default;

// The first match wins, ignoring case. An absent header and an empty one look the same.
std::string CstpProbe::Header(const std::string& name) const {
  for (const auto& [k, v] : headers_) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return {};
}

std::vector<std::string> CstpProbe::Headers(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers_) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) out.push_back(v);
  }
  return out;
}

// The probe keeps ownership. Null when Open failed before creating the SSL object.
ssl_st* CstpProbe::ssl() const { return conn_ ? conn_->ssl : nullptr; }

// Reads and discards whatever arrives until the connection ends (true) or limit passes (false). A
// probe that never got an SSL object counts as closed.
bool CstpProbe::WaitClosed(Millis limit) {
  if (!conn_ || !conn_->ssl) return true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Bytes OpenSSL has already decrypted do not show up in poll, so polling is skipped while any
    // are waiting. The 50 ms slices let the loop recheck the deadline on a quiet connection.
    if (SSL_pending(conn_->ssl) == 0) {
      pollfd p{conn_->fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
    }
    char buf[16384];
    int n = SSL_read(conn_->ssl, buf, sizeof buf);
    if (n > 0) continue;
    // No complete record arrived, but the connection is still up. Any other failure, such as the
    // peer's TLS close or a reset, counts as closed.
    if (SSL_get_error(conn_->ssl, n) == SSL_ERROR_WANT_READ) continue;
    return true;
  }
  return false;
}

}  // namespace rig
