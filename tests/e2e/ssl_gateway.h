// A real CSTP gateway for end-to-end tests: ocserv in its own namespace with a test CA made
// at run time, a user, a network reachable only through the tunnel, and the XML login that
// gives a session cookie. Header-only so each ssl_*_test binary carries it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "rig/rig.h"

namespace sslgw {

// A temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tbq-ssl-XXXXXX";
    if (!mkdtemp(tmpl)) throw rig::RigError("mkdtemp failed");
    path_ = tmpl;
    chmod(path_.c_str(), 0755);  // ocserv's workers run as nobody
  }
  ~TempDir() { rig::Run({"rm", "-rf", path_}); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
  if (!f) throw rig::RigError("cannot write " + path);
}

// An RSA CA and a server certificate for the given DNS name and IP address.
inline void MakeCertificates(const std::string& dir, const std::string& dns,
                             const std::string& ip) {
  WriteFile(dir + "/san.ext", "subjectAltName=DNS:" + dns + ",IP:" + ip +
                                  "\nextendedKeyUsage=serverAuth\n");
  rig::ShOk("cd " + dir +
            " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=tbq-test-ca"
            " -keyout ca.key -out ca.pem 2>/dev/null"
            " && openssl req -newkey rsa:2048 -nodes -subj /CN=" + dns +
            " -keyout server.key -out server.csr 2>/dev/null"
            " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
            " -days 2 -extfile san.ext -out server.pem 2>/dev/null");
}

struct GatewayOptions {
  std::string dpd = "90";
  std::string extra;  // more config lines
};

// ocserv with user "tbq" / "pw", pool 198.19.200.0/24, and the network 198.19.100.0/24 (host
// 198.19.100.1 on the gateway's lo) pushed as a split route. An nftables rule drops that
// network when it arrives over the physical link, so only the tunnel reaches it. The rig keeps
// veth links in 198.18.0.0/16, clear of these.
class Gateway {
 public:
  static constexpr const char* kUser = "tbq";
  static constexpr const char* kPassword = "pw";
  static constexpr const char* kDnsName = "gw.tbq.test";
  static constexpr const char* kInsideHost = "198.19.100.1";
  static constexpr const char* kInsideNet = "198.19.100.0/24";
  static constexpr const char* kPool = "198.19.200.0";

  Gateway(const rig::Netns& ns, const rig::Veth& link, GatewayOptions opt = {}) : ns_(ns) {
    ip_ = link.addr_b;
    const std::string d = dir_.path();
    MakeCertificates(d, kDnsName, ip_);
    rig::ShOk("printf '" + std::string(kPassword) + "\\n" + kPassword + "\\n' | ocpasswd -c " + d +
              "/passwd " + kUser);
    WriteFile(d + "/ocserv.conf",
              "auth = \"plain[passwd=" + d + "/passwd]\"\n"
              "tcp-port = 443\n"
              "listen-host = " + ip_ + "\n"
              "run-as-user = nobody\n"
              "run-as-group = nogroup\n"
              "socket-file = " + d + "/ocserv.sock\n"
              "occtl-socket-file = " + d + "/occtl.sock\n"
              "use-occtl = true\n"
              "pid-file = " + d + "/ocserv.pid\n"
              "server-cert = " + d + "/server.pem\n"
              "server-key = " + d + "/server.key\n"
              "isolate-workers = true\n"
              "max-ban-score = 0\n"
              "rate-limit-ms = 0\n"
              "max-clients = 16\n"
              "max-same-clients = 0\n"
              "keepalive = 32400\n"
              "dpd = " + opt.dpd + "\n"
              "mobile-dpd = " + opt.dpd + "\n"
              "try-mtu-discovery = false\n"
              "auth-timeout = 240\n"
              "cookie-timeout = 300\n"
              "deny-roaming = false\n"
              "predictable-ips = true\n"
              "device = vpns\n"
              "ipv4-network = " + kPool + "\n"
              "ipv4-netmask = 255.255.255.0\n"
              "route = 198.19.100.0/255.255.255.0\n" + opt.extra);
    ns.AddLoAddress(std::string(kInsideHost) + "/32");
    ns.ShOk("nft add table inet tbqgw && "
            "nft add chain inet tbqgw in '{ type filter hook input priority 0; }' && "
            "nft add rule inet tbqgw in iifname " + link.dev_b + " ip daddr " + kInsideNet +
            " drop");
    peer_.emplace(ns, std::vector<std::string>{"ocserv", "-f", "-d", "2", "-c", d + "/ocserv.conf"});
    if (!rig::WaitTcpPort(ns, 443, rig::Millis(10000)))
      throw rig::RigError("ocserv did not listen: " + peer_->Log());
  }

  const std::string& ip() const { return ip_; }
  // The host and network only the tunnel reaches.
  std::string inside_host() const { return kInsideHost; }
  std::string inside_net() const { return kInsideNet; }
  std::string ca_pem() const { return dir_.path() + "/ca.pem"; }
  std::string server_cert() const { return dir_.path() + "/server.pem"; }
  std::string server_key() const { return dir_.path() + "/server.key"; }
  std::string occtl_socket() const { return dir_.path() + "/occtl.sock"; }
  std::string Log() const { return peer_ ? peer_->Log() : ""; }
  // occtl inside the gateway's namespace, from any namespace.
  std::string OcctlCommand(const std::string& args) const {
    return "ip netns exec " + ns_.name() + " occtl -s " + occtl_socket() + " " + args;
  }

 private:
  const rig::Netns& ns_;
  TempDir dir_;
  std::string ip_;
  std::optional<rig::Peer> peer_;
};

// One HTTPS request/answer over a fresh TLS connection (the test's own client: it does not
// verify the gateway, which the product under test does).
inline std::string HttpsExchange(const std::string& ip, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(443);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw rig::RigError("login connect failed");
  }
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  std::string answer;
  if (SSL_connect(ssl) == 1 && SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
    char buf[8192];
    for (;;) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      answer.append(buf, static_cast<size_t>(n));
      size_t end = answer.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      size_t cl = answer.find("Content-Length:");
      if (cl == std::string::npos || cl > end) continue;
      size_t len = std::strtoul(answer.c_str() + cl + 15, nullptr, 10);
      if (answer.size() >= end + 4 + len) break;
    }
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return answer;
}

// Value of the first Set-Cookie for name, or empty.
inline std::string SetCookieValue(const std::string& answer, const std::string& name) {
  size_t at = 0;
  while ((at = answer.find("Set-Cookie:", at)) != std::string::npos) {
    at += 11;
    size_t v = answer.find_first_not_of(' ', at);
    if (answer.compare(v, name.size() + 1, name + "=") == 0) {
      size_t start = v + name.size() + 1;
      size_t end = answer.find_first_of(";\r\n", start);
      std::string value = answer.substr(start, end - start);
      if (!value.empty()) return value;
    }
  }
  return "";
}

inline std::string XmlPost(const std::string& ip, const std::string& body,
                           const std::string& cookie) {
  std::string req = "POST / HTTP/1.1\r\nHost: " + ip +
                    "\r\nUser-Agent: AnyConnect Linux 4.10\r\nX-Transcend-Version: 1\r\n"
                    "X-Aggregate-Auth: 1\r\nContent-Type: application/xml\r\n";
  if (!cookie.empty()) req += "Cookie: " + cookie + "\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return HttpsExchange(ip, req);
}

// The XML login: init, user name, password; returns the webvpn session cookie value.
inline std::string Login(const std::string& ip, const std::string& user = Gateway::kUser,
                         const std::string& password = Gateway::kPassword) {
  const std::string head =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config-auth client=\"vpn\" type=\"";
  const std::string dev =
      "\" aggregate-auth-version=\"2\"><version who=\"vpn\">v4.10</version>"
      "<device-id>linux-64</device-id>";
  std::string a = XmlPost(ip, head + "init" + dev + "</config-auth>", "");
  std::string cookie;
  auto follow = [&] {
    std::string ctx = SetCookieValue(a, "webvpncontext");
    if (!ctx.empty()) cookie = "webvpncontext=" + ctx;
  };
  follow();
  a = XmlPost(ip, head + "auth-reply" + dev + "<auth><username>" + user +
                      "</username></auth></config-auth>",
              cookie);
  follow();
  a = XmlPost(ip, head + "auth-reply" + dev + "<auth><password>" + password +
                      "</password></auth></config-auth>",
              cookie);
  if (std::getenv("TBQ_LOGIN_TRACE")) rig::Note("login answer: " + a);
  std::string webvpn = SetCookieValue(a, "webvpn");
  if (webvpn.empty()) throw rig::RigError("login: no webvpn cookie in: " + a);
  return webvpn;
}

}  // namespace sslgw
