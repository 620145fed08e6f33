/*
 * Takes an idle tunnel through two disconnects and its destruction on a recording DNS double: the
 * redirect is cleared once, the adapter's DNS three times, and nothing is set.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/ssl/ssl_tunnel.h"
#include "platform/testing/fake_system_dns.h"

namespace {

TEST(SslTunnelDns, OrphanClearIsDebouncedButTheAdaptersDnsIsAlwaysGivenBack) {
  platform::dns::FakeSystemDns dns;
  SslTunnel::Deps platform;
  platform.dns = &dns;
  {
    SslTunnel idle(platform);
    // Each disconnect of an idle tunnel clears split DNS once; the destructor once more.
    idle.Disconnect(nullptr);
    idle.Disconnect(nullptr);
  }
  // Read after the scope has closed, so the destructor's clear is counted too.
  const std::vector<std::string> calls = dns.Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "clear-redirect"), 1) << "one orphan clear";
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "clear DravikSSL"), 3);
  EXPECT_TRUE(std::none_of(calls.begin(), calls.end(),
                           [](const std::string& c) { return c.rfind("set", 0) == 0; }));
}

}  // namespace
