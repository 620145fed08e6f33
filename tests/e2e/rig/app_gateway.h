// The road the whole app's end-to-end tests take: a client namespace whose default route goes
// over veth to a gateway namespace, where ocserv (SplitTunnelOptions), the service fixture (on
// the gateway's address, port 8443, a CA of its own) and the network's resolver run. The
// resolver answers every public name (the internet probe's among them) with the gateway's
// address, as one with the internet behind it would; the client has no hosts entry beyond
// localhost, and its trust store holds both CAs. The service offers the gateway as its one SSL
// node, or, with `wireguard`, a wireguard-go node on the same address as its one WireGuard node
// (the client's keys in the user configuration).
//
// Example:
//
//   rig::AppGateway road("appshell", kPassword, "Tobrelquin Service Test CA");
//   // namespaces "appshellc" and "appshellg"; road.gw.AddTunnelOnlyAddress(rig::kInsideHost)
//   // done; sign in at road.api->baseUrl() as road.gw.options().user with kPassword.
//   road.api->queue(...);                                  // answers beyond road.service's
//   rig::Peer app(road.client, {...});
//
// Header only: it needs the service fixture (Qt), which the rig library does not link; the
// app's tests and benchmarks do.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rig/ocserv_gateway.h"
#include "rig/resolver.h"
#include "rig/rig.h"
#include "rig/wireguard_node.h"
#include "tests/fixtures/api_fixture_server.h"
#include "tests/fixtures/api_fixture_service.h"
#include "tests/fixtures/test_pki.h"

namespace rig {

struct AppGatewayOptions {
  bool wireguard = false;                  // the one node is a WireGuard node
  std::vector<std::string> unknown_names;  // names the network's resolver does not know
  // The service fixture's listeners, on ports 8443, 8444, …; the app's API is on the first
  // (api->baseUrl()), so a test may serve pages on another (api->baseUrl(1)) alone.
  int listeners = 1;
};

class AppGateway {
 public:
  // tag: as Netns's, at most 15 characters (the namespaces add "c" and "g"). ocserv's user
  // signs in with password; service_ca_name is the service CA's common name.
  AppGateway(const std::string& tag, const std::string& password,
             const std::string& service_ca_name, const AppGatewayOptions& opt = {})
      : client(tag + "c"),
        gwns(tag + "g"),
        link(client, gwns, "uplink0", "down0"),
        gw(gwns, Options(link.addr_b, password)),
        service_ca(service_ca_name),
        dns(gwns, link.addr_b, link.addr_b, opt.unknown_names) {
    client.SetDefaultRoute(link.addr_b);
    client.WriteEtcFile("resolv.conf", dns.ResolvConf());
    client.WriteEtcFile("hosts", "127.0.0.1 localhost\n::1 localhost\n");
    gw.AddTunnelOnlyAddress(kInsideHost);

    std::thread([&] {
      // The service's sockets live in the gateway namespace.
      const int ns = open(("/var/run/netns/" + gwns.name()).c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
        if (ns >= 0) close(ns);
        return;
      }
      close(ns);
      fixtures::ApiFixtureServer::Options o;
      o.address = link.addr_b;
      o.listeners = opt.listeners;
      for (int i = 0; i < opt.listeners; ++i) o.ports.push_back(static_cast<uint16_t>(8443 + i));
      o.ca = &service_ca;
      api = std::make_unique<fixtures::ApiFixtureServer>(o);
    }).join();
    if (!api) throw RigError("no service fixture in " + gwns.name());
    using Json = fixtures::FixtureService::Json;
    if (opt.wireguard) {
      wg = std::make_unique<WireGuardNode>(gwns);
      Json node = fixtures::FixtureService::node(1, QString::fromStdString(link.addr_b),
                                                 WireGuardNode::kPort, "wireguard");
      node["public_key"] = wg->server_pub();
      service.nodes = Json::array({node});
    } else {
      service.nodes = Json::array({fixtures::FixtureService::node(
          1, QString::fromStdString("https://" + gw.host()), gw.tcp_port(), "ssl")});
    }
    service.serve(*api);
    if (wg) {
      api->always("GET", "/api/v1/user/config",
                  fixtures::FixtureAnswer::envelope(
                      {{"expiry_time", service.expiry.toStdString()},
                       {"wireguard", {{"privatekey", wg->client_priv()},
                                      {"ipaddress", wg->client_address()}}}}));
    }

    client.InstallTrustStore(gw.ca_pem());
    client.WriteEtcFile("ssl/certs/ca-certificates.crt",
                        ReadFile(gw.ca_pem()) + service_ca.certPem());
    client.WriteEtcFile("ssl/certs/" + service_ca.subjectHash() + ".0", service_ca.certPem());
  }
  AppGateway(const AppGateway&) = delete;
  AppGateway& operator=(const AppGateway&) = delete;

  Netns client, gwns;
  Veth link;
  OcservGateway gw;
  fixtures::TestCa service_ca;
  PublicResolver dns;
  std::unique_ptr<fixtures::ApiFixtureServer> api;
  fixtures::FixtureService service;
  std::unique_ptr<WireGuardNode> wg;  // with `wireguard` only

 private:
  static OcservOptions Options(const std::string& address, const std::string& password) {
    OcservOptions o = SplitTunnelOptions(address);
    o.password = password;
    return o;
  }
};

}  // namespace rig
