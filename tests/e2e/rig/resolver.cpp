#include "rig/resolver.h"

namespace rig {

namespace {

// Names that no resolver with the internet behind it answers.
const char* const kReservedSuffixes[] = {"example", "invalid", "test", "localhost", "local"};

std::vector<std::string> Argv(const std::string& listen, const std::string& answer,
                              const std::vector<std::string>& unknown) {
  std::vector<std::string> argv = {"/usr/sbin/dnsmasq", "-k", "-C", "/dev/null", "--no-resolv",
                                   "--no-hosts", "--bind-interfaces",
                                   "--listen-address=" + listen, "--port=53", "--pid-file=",
                                   "--user=root", "--log-queries", "--log-facility=-",
                                   // Answered here, never forwarded: a type without a record is
                                   // NOERROR with no data, as for a real name.
                                   "--local=/#/", "--address=/#/" + answer};
  // A domain without an address: NXDOMAIN for it and everything under it.
  for (const char* suffix : kReservedSuffixes) argv.push_back("--address=/" + std::string(suffix) + "/");
  for (const std::string& name : unknown) argv.push_back("--address=/" + name + "/");
  return argv;
}

}  // namespace

PublicResolver::PublicResolver(const Netns& ns, const std::string& listen_address,
                               const std::string& answer,
                               const std::vector<std::string>& unknown_names)
    : address_(listen_address), dnsmasq_(ns, Argv(listen_address, answer, unknown_names)) {
  if (!WaitUdpPort(ns, 53)) throw RigError("the resolver did not start: " + dnsmasq_.Log());
}

int PublicResolver::QueriesFor(const std::string& name) const {
  const std::string log = dnsmasq_.Log();
  int n = 0;
  for (size_t at = 0; (at = log.find("] " + name + " from ", at)) != std::string::npos; ++at) ++n;
  return n;
}

}  // namespace rig
