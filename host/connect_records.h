// The records that carry one connect request from the channel (or the self-test file) to a
// tunnel. Plain values: no field is validated here, the tunnels check what they use.
#pragma once

#include <string>
#include <vector>

struct SslConfig {
  std::string server;
  int port = 443;
  std::string sessionCookie;
  std::string username;
  std::vector<std::string> dnsServers;
  std::vector<std::string> routes;
  bool splitRouting = true;
  int mtu = 1399;
};

struct WgConfig {
  std::string server;
  int port = 51820;
  std::string protocol;
  std::string serverPublicKey;
  std::string clientPrivateKey;
  std::string clientIpAddress;
  std::vector<std::string> dnsServers;
  std::vector<std::string> routes;
  bool splitRouting = true;
  int mtu = 1380;
};
