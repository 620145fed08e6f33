// The guard on the in-memory route layer, with its snapshot file in a temporary folder and
// its log lines collected.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/route_guard/physical_default.h"
#include "host/routing/gateway_route_record.h"
#include "platform/testing/fake_net.h"
#include "platform/net/ipv4.h"

// Runs the physical-default guard and the gateway route record on one in-memory network, so that a
// test can lay out routes, make calls fail and read the outcome. SetUp makes a fresh folder,
// passes net_ as routes, links and addresses alike, and lets Use build both objects. Their files
// land beside the path that debug_log_path returns, so they stay in dir_ until TearDown removes
// it. Log lines gather in logs_ in the order written.
class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it has to be a writable array, and dir_
    // is copied from it afterwards.
    char tmpl[] = "/tmp/tbq_guard_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
    PhysicalDefault::Deps deps;
    deps.routes = &net_;
    deps.links = &net_;
    deps.addresses = &net_;
    deps.debug_log_path = [this] { return dir_ + "/vpn_debug.log"; };
    deps.log = [this](const std::string& s) { logs_.push_back(s); };
    Use(deps);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The guard and the gateway route record on `deps`.
  void Use(const PhysicalDefault::Deps& deps) {
    // A second call replaces both objects but keeps the routes, files and log lines so far, so a
    // test can change one dependency halfway.
    guard_ = std::make_unique<PhysicalDefault>(deps);
    record_ = std::make_unique<GatewayRouteRecord>(deps);
  }

  std::string SnapPath() const { return dir_ + "/physical_default_route.snap"; }
  bool SnapExists() const { return std::filesystem::exists(SnapPath()); }
  std::string ReadSnap() const {
    // A missing file reads as empty text; SnapExists tells the two apart.
    std::ifstream f(SnapPath(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  void WriteSnap(const std::string& content) const {
    std::ofstream(SnapPath(), std::ios::binary | std::ios::trunc) << content;
  }
  static std::string ReadSnapLike(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  bool Logged(const std::string& line) const {
    for (const auto& l : logs_) {
      if (l == line) return true;
    }
    return false;
  }
  static uint32_t Ip(const std::string& s) {
    uint32_t a = 0;
    EXPECT_TRUE(platform::net::ParseIpv4(s, &a)) << s;
    return a;
  }
  // eth0 with 192.168.1.20/24 and its default route via 192.168.1.1 metric 25.
  uint32_t Uplink() {
    // As the first link added it gets index 1, which some expected log lines spell out.
    uint32_t eth = net_.AddLink("eth0");
    net_.PutAddress(eth, "192.168.1.20/24");
    net_.PutRoute(eth, "0.0.0.0/0", "192.168.1.1", 25);
    return eth;
  }

  platform::net::FakeNet net_;
  std::string dir_;
  std::vector<std::string> logs_;
  std::unique_ptr<PhysicalDefault> guard_;
  std::unique_ptr<GatewayRouteRecord> record_;
};
