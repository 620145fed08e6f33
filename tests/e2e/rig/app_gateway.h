// The road the whole app's end-to-end tests take: a client namespace whose default route goes
// over veth to a gateway namespace, where ocserv (SplitTunnelOptions) and the service fixture
// (on the gateway's address, port 8443, a CA of its own) run; the service offers the gateway as
// its one SSL node. The client's hosts file names the internet check's host (no resolver answers
// there) and its trust store holds both CAs.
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

#include "app/core/config/build_config.h"
#include "rig/ocserv_gateway.h"
#include "rig/rig.h"
#include "tests/fixtures/api_fixture_server.h"
#include "tests/fixtures/api_fixture_service.h"
#include "tests/fixtures/test_pki.h"

namespace rig {

class AppGateway {
 public:
  // tag: as Netns's, at most 15 characters (the namespaces add "c" and "g"). ocserv's user
  // signs in with password; service_ca_name is the service CA's common name.
  AppGateway(const std::string& tag, const std::string& password,
             const std::string& service_ca_name)
      : client(tag + "c"),
        gwns(tag + "g"),
        link(client, gwns, "uplink0", "down0"),
        gw(gwns, Options(link.addr_b, password)),
        service_ca(service_ca_name) {
    client.SetDefaultRoute(link.addr_b);
    client.WriteEtcFile("resolv.conf", "nameserver 192.0.2.53\n");
    client.WriteEtcFile("hosts", "127.0.0.1 localhost\n" + link.addr_b + " " +
                                     build_config::kProbeHost + "\n");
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
      o.ports = {8443};
      o.ca = &service_ca;
      api = std::make_unique<fixtures::ApiFixtureServer>(o);
    }).join();
    if (!api) throw RigError("no service fixture in " + gwns.name());
    service.nodes = fixtures::FixtureService::Json::array({fixtures::FixtureService::node(
        1, QString::fromStdString("https://" + gw.host()), gw.tcp_port(), "ssl")});
    service.serve(*api);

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
  std::unique_ptr<fixtures::ApiFixtureServer> api;
  fixtures::FixtureService service;

 private:
  static OcservOptions Options(const std::string& address, const std::string& password) {
    OcservOptions o = SplitTunnelOptions(address);
    o.password = password;
    return o;
  }
};

}  // namespace rig
