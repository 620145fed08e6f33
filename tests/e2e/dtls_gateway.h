// ocserv in a gateway namespace with one DTLS mode, and a bare CSTP session (TLS, XML login,
// CONNECT) that hands the DTLS clients what the CONNECT exchange gave them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rig/rig.h"

namespace dtlstest {

// Runs an ocserv server for a test and drives one client session against it by hand. Constructing
// Gateway writes a certificate, a password file and a configuration, starts the server and returns
// once its TCP port answers; Mode decides which DTLS keys the configuration turns on. CstpSession
// then goes through Open, Login and Connect in that order, as each step uses what the one before
// left: the TLS connection, then the session cookie. After Connect, the reply headers and the
// master secret are there for a DTLS client to use. Both classes share the port, user and password
// constants.
enum class Mode { kPskOnly, kLegacyOnly };

inline constexpr int kPort = 4443;
inline constexpr const char* kUser = "dtlsuser";
inline constexpr const char* kPassword = "dtls-pass-1";
// Pool of the tunnel and the address the gateway answers pings on through it.
inline constexpr const char* kPool = "198.19.150.0/24";
// Lies outside kPool (151 against 150 in the third octet), so the configuration has to push a
// route for it.
inline constexpr const char* kInside = "198.19.151.1";

class Gateway {
 public:
  // `extra` goes verbatim after the generated settings, so its lines need their own newlines. `ns`
  // is kept by reference and must outlive the gateway.
  Gateway(const rig::Netns& ns, const std::string& listen, Mode mode, int dpd = 10,
          const std::string& extra = {})
      : ns_(ns) {
    dir_ = rig::LogDir() + "/ocserv-" + ns.name();
    // The folder is named after the namespace alone, so files of an earlier run are cleared first;
    // two live gateways in one namespace would share it.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    rig::ShOk("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + dir_ + "/key.pem -out " +
              dir_ + "/cert.pem -subj /CN=gw.test -days 2 2>/dev/null");
    // ocpasswd asks for the password twice, hence the two lines. Password and user reach the shell
    // unquoted, so they must stay free of spaces and shell characters.
    rig::ShOk("printf '%s\\n%s\\n' " + std::string(kPassword) + " " + kPassword +
              " | ocpasswd -c " + dir_ + "/passwd " + kUser);
    ns.AddLoAddress(std::string(kInside) + "/32");
    std::ofstream conf(dir_ + "/ocserv.conf");
    conf << "auth = \"plain[passwd=" << dir_ << "/passwd]\"\n"
         << "tcp-port = " << kPort << "\nudp-port = " << kPort << "\n"
         << "listen-host = " << listen << "\n"
         << "server-cert = " << dir_ << "/cert.pem\nserver-key = " << dir_ << "/key.pem\n"
         << "socket-file = " << dir_ << "/ocserv.sock\n"
         << "occtl-socket-file = " << dir_ << "/occtl.sock\nuse-occtl = true\n"
         << "pid-file = " << dir_ << "/ocserv.pid\n"
         << "run-as-user = nobody\nrun-as-group = nogroup\nisolate-workers = true\n"
         << "max-clients = 8\nmax-same-clients = 0\nmax-ban-score = 0\nrate-limit-ms = 0\n"
         << "keepalive = 60\ndpd = " << dpd << "\nmobile-dpd = " << dpd << "\n"
         << "switch-to-tcp-timeout = 25\ntry-mtu-discovery = false\n"
         << "device = vpns\nipv4-network = " << kPool << "\n"
         << "route = " << kInside << "/255.255.255.255\n"
         << "cisco-client-compat = " << (mode == Mode::kLegacyOnly ? "true" : "false") << "\n"
         << "dtls-legacy = " << (mode == Mode::kLegacyOnly ? "true" : "false") << "\n"
         << "dtls-psk = " << (mode == Mode::kPskOnly ? "true" : "false") << "\n"
         << extra;
    // Flushes the settings to disk before ocserv, started next, reads them.
    conf.close();
    peer_ = std::make_unique<rig::Peer>(
        ns, std::vector<std::string>{"ocserv", "-f", "-d", "3", "-c", dir_ + "/ocserv.conf"});
    // The log goes into the exception because peer_ is destroyed along with the half-built object.
    if (!rig::WaitTcpPort(ns, kPort, std::chrono::seconds(15)))
      throw rig::RigError("ocserv did not listen: " + peer_->Log());
  }
  ~Gateway() {
    if (peer_) peer_->Stop();
  }

  const std::string& dir() const { return dir_; }
  std::string Log() const { return peer_->Log(); }
  std::string Occtl(const std::string& args) const {
    // Addresses this instance by its own socket; the result is the output alone, without the exit
    // status.
    return ns_.Sh("occtl -s " + dir_ + "/occtl.sock " + args).output;
  }

 private:
  const rig::Netns& ns_;
  std::string dir_;
  std::unique_ptr<rig::Peer> peer_;
};

// A bare CSTP session for driving the DTLS clients directly; runs inside the client namespace.
class CstpSession {
 public:
  // SSL_set_fd leaves the descriptor with the caller, so freeing ssl_ does not close it and the
  // socket needs its own close.
  ~CstpSession() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }

  // Call once per object, with a dotted IPv4 address, as inet_pton resolves no names. After a
  // failure the destructor releases whatever was created.
  bool Open(const std::string& host, std::string* err) {
    host_ = host;
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      *err = "tcp connect";
      return false;
    }
    // No verify mode is set, and OpenSSL clients default to SSL_VERIFY_NONE, so the self-signed
    // certificate does not stop the handshake.
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) {
      *err = "tls handshake";
      return false;
    }
    return true;
  }

  // XML login in three rounds; leaves the session cookie.
  bool Login(std::string* err) {
    std::string ctx;
    std::string r = Post("<config-auth client=\"vpn\" type=\"init\"><version who=\"vpn\">v9"
                         "</version></config-auth>", "", &ctx);
    // `ctx` can be both input and output, since Post builds its request from the old value before
    // storing the new one.
    r = Post("<config-auth client=\"vpn\" type=\"auth-reply\"><auth><username>" +
                 std::string(kUser) + "</username></auth></config-auth>",
             ctx, &ctx);
    r = Post("<config-auth client=\"vpn\" type=\"auth-reply\"><auth><password>" +
                 std::string(kPassword) + "</password></auth></config-auth>",
             ctx, &ctx);
    // Only the last reply is examined, so a failure in an earlier round also surfaces here as a
    // missing cookie.
    cookie_ = CookieValue(r, "webvpn");
    if (cookie_.empty()) *err = "no webvpn cookie: " + r;
    return !cookie_.empty();
  }

  // CONNECT with the client's DTLS offers; fills headers. The master secret is fresh.
  bool Connect(const std::string& cipherOffer, const std::string& dtls12Offer, std::string* err) {
    RAND_bytes(master_, sizeof(master_));
    // 48 bytes at two digits each plus the final NUL make 97. Each snprintf writes two digits and
    // a NUL that the next one overwrites; byte 10 becomes "0A".
    char hex[97] = {};
    for (int i = 0; i < 48; ++i) std::snprintf(hex + 2 * i, 3, "%02X", master_[i]);
    std::string req = "CONNECT /CSCOSSLC/tunnel HTTP/1.1\r\nHost: " + host_ +
                      "\r\nUser-Agent: AnyConnect CiscoVPNAgent for Windows 4.10.05095\r\n"
                      "Cookie: webvpn=" + cookie_ +
                      "\r\nX-CSTP-Version: 1\r\nX-CSTP-Hostname: dtlstest\r\n"
                      "X-CSTP-MTU: 1399\r\nX-CSTP-Address-Type: IPv4\r\nX-CSTP-Base-MTU: 1500\r\n"
                      "X-CSTP-Full-IPv6-Capability: false\r\n";
    // An empty offer leaves its header out altogether.
    if (!cipherOffer.empty()) req += "X-DTLS-CipherSuite: " + cipherOffer + "\r\n";
    if (!dtls12Offer.empty()) req += "X-DTLS12-CipherSuite: " + dtls12Offer + "\r\n";
    req += std::string("X-DTLS-Master-Secret: ") + hex + "\r\n\r\n";
    SSL_write(ssl_, req.data(), static_cast<int>(req.size()));
    std::string head;
    // Reading byte by byte stops right after the blank line, so tunnel data behind it stays unread
    // in ssl_.
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && SSL_read(ssl_, &c, 1) == 1) head += c;
    if (head.rfind("HTTP/1.1 200", 0) != 0) {
      *err = "CONNECT: " + head.substr(0, 200);
      return false;
    }
    // Starts after the status line. "X-DTLS-Port: 4443" splits at colon 11 into "X-DTLS-Port" and
    // "4443"; the closing empty line has no colon and is skipped.
    size_t pos = head.find("\r\n") + 2;
    while (pos < head.size()) {
      size_t end = head.find("\r\n", pos);
      std::string line = head.substr(pos, end - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value[0] == ' ') value.erase(0, 1);
        // Names keep the server's spelling, and a repeated header keeps its last value.
        headers[line.substr(0, colon)] = value;
      }
      pos = end + 2;
    }
    return true;
  }

  // Takes digits in pairs: "0AFF" gives 10 and 255, while the odd last digit of "ABC" is dropped.
  // A pair that does not start as a number makes std::stoi throw.
  static std::vector<uint8_t> HexBytes(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
  }

  // Still owned by the session: callers must not free it or use it after the session is gone.
  SSL* ssl() const { return ssl_; }
  const uint8_t* master() const { return master_; }
  std::map<std::string, std::string> headers;

 private:
  std::string Post(const std::string& xml, const std::string& context, std::string* newContext) {
    const std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + xml;
    std::string req = "POST / HTTP/1.1\r\nHost: " + host_ +
                      "\r\nUser-Agent: AnyConnect CiscoVPNAgent for Windows 4.10.05095\r\n"
                      "X-Transcend-Version: 1\r\nX-Aggregate-Auth: 1\r\n"
                      "Content-Type: text/xml\r\n";
    if (!context.empty()) req += "Cookie: webvpncontext=" + context + "\r\n";
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    SSL_write(ssl_, req.data(), static_cast<int>(req.size()));
    std::string resp;
    char c;
    while (resp.find("\r\n\r\n") == std::string::npos && SSL_read(ssl_, &c, 1) == 1) resp += c;
    size_t cl = resp.find("Content-Length: ");
    // 16 is the length of "Content-Length: ", and stoul stops at the line end. Without that header
    // the body counts as empty.
    size_t len = cl == std::string::npos ? 0 : std::stoul(resp.substr(cl + 16));
    std::string bodyIn(len, '\0');
    size_t got = 0;
    // One SSL_read returns at most one TLS record, so a longer body takes several. Taking exactly
    // `len` bytes leaves the connection at the start of the next reply.
    while (got < len) {
      int n = SSL_read(ssl_, bodyIn.data() + got, static_cast<int>(len - got));
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    std::string ctx = CookieValue(resp, "webvpncontext");
    // A reply that sets no context keeps the caller's previous one.
    if (!ctx.empty()) *newContext = ctx;
    return resp + bodyIn;
  }

  static std::string CookieValue(const std::string& resp, const std::string& name) {
    // The "=" keeps a search for "webvpn" from matching "webvpncontext".
    std::string key = "Set-Cookie: " + name + "=";
    size_t p = resp.find(key);
    while (p != std::string::npos) {
      size_t start = p + key.size();
      size_t end = resp.find_first_of(";\r", start);
      std::string v = resp.substr(start, end - start);
      // Empty values are passed over: with "webvpn=;" followed by a second "webvpn=AB12;" header,
      // the result is "AB12".
      if (!v.empty()) return v;
      p = resp.find(key, end);
    }
    return {};
  }

  std::string host_;
  // -1 means no socket yet, as 0 is a valid descriptor.
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  uint8_t master_[48] = {};
  std::string cookie_;
};

}  // namespace dtlstest
