// Reading netlink replies: nothing is read past a message or an attribute.
#include "platform/net/netlink.h"

#include <gtest/gtest.h>
#include <linux/rtnetlink.h>

#include <cstring>
#include <string>

namespace {

namespace net = platform::net;

// A message of type RTM_NEWROUTE whose payload is `payload` bytes of rtmsg (maybe short) and
// then one attribute of type with `data` as its payload.
struct Message {
  alignas(nlmsghdr) char buf[256] = {};
  nlmsghdr* nlh = nullptr;
  Message(size_t payload, uint16_t type, const std::string& data) {
    nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = RTM_NEWROUTE;
    mnl_nlmsg_put_extra_header(nlh, payload);
    if (!data.empty() || type) mnl_attr_put(nlh, type, data.size(), data.data());
  }
};

TEST(Netlink, ReadsOnlyWhatTheMessageHolds) {
  const nlattr* tb[RTA_MAX + 1];
  Message shortHeader(sizeof(rtmsg) - 4, 0, "");
  EXPECT_EQ(nullptr, net::NetlinkAttributes(shortHeader.nlh, sizeof(rtmsg), tb, RTA_MAX));
  for (const nlattr* a : tb) EXPECT_EQ(nullptr, a);

  struct Case {
    std::string data;
    bool u32;
    bool text;
    std::string value;
  };
  const Case cases[] = {
      {std::string("\x01\x02\x03\x04", 4), true, false, ""},
      {std::string("\x01\x02", 2), false, false, ""},  // too short for a u32
      {std::string("\x01\x02\x03\x04\x05", 5), false, false, ""},
      {std::string("eth0\0", 5), false, true, "eth0"},
      {"eth0", true, false, ""},                        // four bytes, no NUL: no name
      {std::string("a\0b\0", 4), true, true, "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    Message m(sizeof(rtmsg), RTA_OIF, c.data);
    ASSERT_NE(nullptr, net::NetlinkAttributes(m.nlh, sizeof(rtmsg), tb, RTA_MAX));
    ASSERT_NE(nullptr, tb[RTA_OIF]);
    uint32_t v = 0;
    EXPECT_EQ(c.u32, net::AttrU32(tb[RTA_OIF], &v));
    std::string s;
    EXPECT_EQ(c.text, net::AttrString(tb[RTA_OIF], &s));
    EXPECT_EQ(c.value, s);
  }
  uint32_t v;
  std::string s;
  EXPECT_FALSE(net::AttrU32(nullptr, &v));
  EXPECT_FALSE(net::AttrString(nullptr, &s));
}

}  // namespace
