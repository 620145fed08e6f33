/*
 * Checks the text protocol spoken with a WireGuard socket in both directions. Configs built from
 * the small helpers go through BuildSetRequest and are compared with the exact request text, line
 * order included, or must be refused with a reason. In the other direction, literal answers go
 * through ParseGetAnswer and ParseErrno, which must read the counters and the error code and
 * reject text that is malformed or cut short.
 */
#include "platform/wireguard/uapi.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace platform::wireguard {
namespace {

Key Filled(uint8_t b) {
  Key k;
  k.fill(b);
  return k;
}

sockaddr_in Endpoint(const char* ip, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, ip, &sa.sin_addr);
  return sa;
}

// The prefix length is stored unchecked, which lets a test build one that is out of range.
AllowedIp Allowed(const char* ip, uint8_t cidr) {
  AllowedIp a;
  inet_pton(AF_INET, ip, &a.address);
  a.cidr = cidr;
  return a;
}

TEST(BuildSetRequest, WritesEachConfigAsTheSocketExpects) {
  // Keys are written in hex, so 32 bytes of 0x11 become 64 times the digit 1.
  const std::string priv(64, '1'), pub(64, 'a');
  InterfaceConfig tunnel;
  tunnel.private_key = Filled(0x11);
  tunnel.replace_peers = true;
  PeerConfig peer;
  peer.public_key = Filled(0xaa);
  peer.persistent_keepalive = 25;
  peer.endpoint = Endpoint("198.18.0.1", 51820);
  peer.replace_allowed_ips = true;
  peer.allowed_ips = {Allowed("10.1.0.0", 16), Allowed("0.0.0.0", 0)};
  tunnel.peers = {peer};

  // With no addresses left, replace_allowed_ips=true must still be written, since it is what
  // empties the peer's list.
  InterfaceConfig no_ips = tunnel;
  no_ips.peers[0].allowed_ips.clear();

  // Fields left unset write no line: there is no replace_peers here, and the empty config in the
  // table is just the set line and the blank line that ends a request.
  InterfaceConfig listener;
  listener.listen_port = 51821;
  listener.private_key = Filled(0x11);

  const std::pair<InterfaceConfig, std::string> table[] = {
      {tunnel, "set=1\nprivate_key=" + priv + "\nreplace_peers=true\npublic_key=" + pub +
                   "\nendpoint=198.18.0.1:51820\npersistent_keepalive_interval=25\n"
                   "replace_allowed_ips=true\nallowed_ip=10.1.0.0/16\nallowed_ip=0.0.0.0/0\n\n"},
      {no_ips, "set=1\nprivate_key=" + priv + "\nreplace_peers=true\npublic_key=" + pub +
                   "\nendpoint=198.18.0.1:51820\npersistent_keepalive_interval=25\n"
                   "replace_allowed_ips=true\n\n"},
      {listener, "set=1\nprivate_key=" + priv + "\nlisten_port=51821\n\n"},
      {InterfaceConfig{}, "set=1\n\n"},
  };
  for (const auto& [config, expected] : table) {
    std::string request, reason;
    ASSERT_TRUE(BuildSetRequest(config, &request, &reason));
    EXPECT_EQ(request, expected);
  }
}

TEST(BuildSetRequest, ReplacingPeersKeepsThePeerThatStays) {
  InterfaceConfig c;
  c.replace_peers = true;
  c.peers.emplace_back();
  c.peers[0].public_key = Filled(0xaa);
  // Given the current keys, the request removes 0xcc by name and leaves out replace_peers=true,
  // which would drop 0xaa as well.
  const std::vector<Key> current = {Filled(0xcc), Filled(0xaa)};
  std::string request, reason;
  ASSERT_TRUE(BuildSetRequest(c, &request, &reason, &current));
  EXPECT_EQ(request, "set=1\npublic_key=" + std::string(64, 'c') + "\nremove=true\npublic_key=" +
                         std::string(64, 'a') + "\npersistent_keepalive_interval=0\n\n");
}

TEST(BuildSetRequest, RefusesBeforeWritingAnything) {
  // The valid prefix comes first, so a builder that wrote while it checked would have changed the
  // request before reaching 33, one more than an IPv4 address has bits.
  InterfaceConfig bad_prefix;
  bad_prefix.peers.emplace_back();
  bad_prefix.peers[0].allowed_ips = {Allowed("10.0.0.0", 8), Allowed("10.0.0.0", 33)};
  InterfaceConfig bad_family;
  bad_family.peers.emplace_back();
  // A zeroed address has family 0, not AF_INET.
  bad_family.peers[0].endpoint = sockaddr_in{};
  for (const InterfaceConfig& c : {bad_prefix, bad_family}) {
    std::string request = "untouched", reason;
    EXPECT_FALSE(BuildSetRequest(c, &request, &reason));
    EXPECT_EQ(request, "untouched");
    EXPECT_FALSE(reason.empty());
  }
}

TEST(ParseGetAnswer, ReadsPeerCountersAndSkipsTheKey) {
  const std::string answer =
      "private_key=" + std::string(64, '1') +
      "\nlisten_port=40000\npublic_key=" + std::string(64, 'a') +
      "\nendpoint=198.18.0.1:51820\nlast_handshake_time_sec=1700000000\n"
      "last_handshake_time_nsec=5\ntx_bytes=1234\nrx_bytes=5678\n"
      "persistent_keepalive_interval=25\nallowed_ip=10.1.0.0/16\nprotocol_version=1\n"
      "public_key=" + std::string(64, 'b') + "\nrx_bytes=1\ntx_bytes=2\nerrno=0\n\n";
  // Each public_key line starts a new peer, and the counters after it belong to that peer in
  // whichever order they come.
  InterfaceStats stats;
  int errnum = -1;
  ASSERT_TRUE(ParseGetAnswer(answer, &stats, &errnum));
  EXPECT_EQ(errnum, 0);
  ASSERT_EQ(stats.peers.size(), 2u);
  EXPECT_EQ(stats.peers[0].public_key, Filled(0xaa));
  EXPECT_EQ(stats.peers[0].rx_bytes, 5678u);
  EXPECT_EQ(stats.peers[0].tx_bytes, 1234u);
  // Seconds and nanoseconds are joined into one number: 1700000000 * 1000000000 + 5.
  EXPECT_EQ(stats.peers[0].last_handshake_ns, 1700000000000000005ull);
  EXPECT_EQ(stats.peers[1].public_key, Filled(0xbb));
  // The second peer has no handshake lines and must read as 0, not take over the first peer's
  // time.
  EXPECT_EQ(stats.peers[1].last_handshake_ns, 0u);

  // The same stats object is passed again, so the two peers from before must be gone.
  ASSERT_TRUE(ParseGetAnswer("errno=0\n\n", &stats, &errnum));
  EXPECT_TRUE(stats.peers.empty());
}

// In turn: no text, no closing blank line, a key that is not hex, a line without a value, a
// negative counter, and no errno line.
TEST(ParseGetAnswer, RefusesMalformedAnswers) {
  InterfaceStats stats;
  int errnum = 0;
  for (const char* bad : {"", "errno=0\n", "public_key=zz\nerrno=0\n\n", "rubbish\n\n",
                          "public_key=" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
                          "\nrx_bytes=-1\nerrno=0\n\n",
                          "listen_port=1\n\n"}) {
    EXPECT_FALSE(ParseGetAnswer(bad, &stats, &errnum)) << bad;
  }
}

TEST(ParseErrno, ReadsTheAnswersCode) {
  int errnum = 0;
  ASSERT_TRUE(ParseErrno("errno=-22\n\n", &errnum));
  EXPECT_EQ(errnum, -22);
  ASSERT_TRUE(ParseErrno("errno=0\n\n", &errnum));
  EXPECT_EQ(errnum, 0);
  // Without the blank line the answer is not complete, even though the code can already be read.
  EXPECT_FALSE(ParseErrno("errno=0\n", &errnum));
  EXPECT_FALSE(ParseErrno("\n", &errnum));
}

}  // namespace
}  // namespace platform::wireguard
