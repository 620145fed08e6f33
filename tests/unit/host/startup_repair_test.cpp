/*
 * Runs the startup repair with five recording steps, three of which throw, to show that a failing
 * step does not stop the later ones, and checks on a fake DNS service which calls undo a leftover
 * redirection, and in what order.
 */
#include "host/startup_repair.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/dns/split_dns_relay.h"
#include "platform/testing/fake_system_dns.h"

namespace {

TEST(StartupRepair, EveryStepRunsInOrderEvenWhenOneThrows) {
  std::vector<std::string> ran;
  StartupRepair(StartupRepair::Deps{
      [&] {
        ran.push_back("dns");
        throw std::runtime_error("boom");
      },
      [&] {
        ran.push_back("adapters");
        // An int is not a std::exception, so only a catch-all around the step lets the routes step
        // still run.
        throw 42;
      },
      [&] { ran.push_back("routes"); },
      [&] {
        ran.push_back("gateway");
        throw std::runtime_error("boom");
      },
      [&] { ran.push_back("leftover adapters"); }})
      .Run();
  EXPECT_EQ(ran, (std::vector<std::string>{"dns", "adapters", "routes", "gateway",
                                           "leftover adapters"}));
}

TEST(StartupRepair, OrphanClearGivesBackTheRedirectionAndTheSslAdaptersDns) {
  platform::dns::FakeSystemDns dns;
  SplitDnsRelay::ClearOrphanDnsRedirect(dns);
  EXPECT_EQ(dns.Calls(), (std::vector<std::string>{"clear-redirect", "clear DravikSSL", "flush"}));
}

}  // namespace
