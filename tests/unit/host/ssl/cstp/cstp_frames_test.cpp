/*
 * Checks how CSTP frames are built, cut out of a byte stream and answered. Frame builds input
 * through the production builder, whose layout is pinned byte by byte first, so the parsing tests
 * can rely on it. Consume runs the parser over a buffer that the caller keeps between reads,
 * because an incomplete frame stays there until its remaining bytes arrive. The reaction test then
 * takes single frames and checks whether they are answered, delivered, ignored or end the
 * connection.
 */
#include "host/ssl/cstp/cstp_frames.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Seen {
  uint8_t type;
  std::string payload;
  bool operator==(const Seen&) const = default;
};

// Takes buf by reference because parsed bytes are removed from it and the rest must still be there
// on the next call. The payload is copied into Seen since the view holds just a pointer and a
// length.
std::vector<Seen> Consume(std::string& buf, size_t* dropped = nullptr) {
  std::vector<Seen> out;
  size_t d = ConsumeCstpFrames(buf, [&](const CstpFrameView& f) {
    out.push_back({f.type, std::string(reinterpret_cast<const char*>(f.payload), f.len)});
  });
  if (dropped) *dropped = d;
  return out;
}

std::string Frame(uint8_t type, const std::string& payload) {
  return BuildCstpFrame(type, reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
}

// The header is 8 bytes: "STF", 0x01, the payload length high byte first, the type and a zero. The
// length leaves out the header, so 0x1234 payload bytes make a frame of 8 + 0x1234. The explicit 8
// keeps the zero bytes, at which a plain C string would end.
TEST(CstpFrames, BuildLayout) {
  EXPECT_EQ(Frame(kCstpDisconnect, ""), std::string("STF\x01\x00\x00\x05\x00", 8));
  std::string f = Frame(kCstpData, std::string(0x1234, 'x'));
  EXPECT_EQ(f.substr(0, 8), std::string("STF\x01\x12\x34\x00\x00", 8));
  EXPECT_EQ(f.size(), 8u + 0x1234);
}

TEST(CstpFrames, ParseTable) {
  // These are 13 and 14 bytes long, header included. So 9 bytes of the first are a full header
  // plus one payload byte, which has to wait for the other four.
  const std::string dpd = Frame(kCstpDpdRequest, "12345");
  const std::string data = Frame(kCstpData, "packet");
  struct Case {
    const char* name;
    std::string input;
    std::vector<Seen> frames;
    size_t left;     // bytes kept for the next read
    size_t dropped;  // bytes skipped while resynchronising
  } cases[] = {
      {"empty", "", {}, 0, 0},
      {"short header waits", std::string("STF\x01\x00", 5), {}, 5, 0},
      {"truncated payload waits", data.substr(0, 10), {}, 10, 0},
      {"one frame", data, {{0, "packet"}}, 0, 0},
      {"two in one read", dpd + data, {{3, "12345"}, {0, "packet"}}, 0, 0},
      {"junk before frame", "xyzST" + data, {{0, "packet"}}, 0, 5},
      {"zero length data", Frame(kCstpData, "") + data, {{0, ""}, {0, "packet"}}, 0, 0},
      {"disconnect then data", Frame(kCstpDisconnect, "") + data, {{5, ""}, {0, "packet"}}, 0, 0},
      {"unknown type consumed", Frame(0x07, "k") + data, {{7, "k"}, {0, "packet"}}, 0, 0},
      {"frame then partial", data + dpd.substr(0, 9), {{0, "packet"}}, 9, 0},
      {"largest length waits", std::string("STF\x01\xff\xff\x00\x00", 8) + "abc", {}, 11, 0},
  };
  for (const Case& c : cases) {
    std::string buf = c.input;
    size_t dropped = 0;
    EXPECT_EQ(Consume(buf, &dropped), c.frames) << c.name;
    EXPECT_EQ(buf.size(), c.left) << c.name;
    EXPECT_EQ(dropped, c.dropped) << c.name;
  }
}

TEST(CstpFrames, FrameSplitOverReadsIsDeliveredOnce) {
  const std::string all = Frame(kCstpData, std::string(3000, 'p')) + Frame(kCstpDpdRequest, "d");
  std::string buf;
  std::vector<Seen> seen;
  // The frames take 3008 + 9 = 3017 bytes, or 431 reads of 7. The 430th read completes the first
  // frame and brings 2 bytes of the next header, which must survive in buf for the last read.
  for (size_t i = 0; i < all.size(); i += 7) {
    buf += all.substr(i, 7);
    for (auto& s : Consume(buf)) seen.push_back(s);
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].payload.size(), 3000u);
  EXPECT_EQ(seen[1], (Seen{3, "d"}));
  EXPECT_TRUE(buf.empty());
}

TEST(CstpFrames, Reactions) {
  auto react = [](uint8_t type, const std::string& payload) {
    return ReactToCstpFrame(
        {type, reinterpret_cast<const uint8_t*>(payload.data()), payload.size()});
  };
  // A DPD request is echoed as a DPD response with the same payload.
  CstpReaction dpd = react(kCstpDpdRequest, "12345");
  EXPECT_EQ(dpd.action, CstpAction::kReply);
  // The literal is split before 12345 because a hex escape takes in every hex digit that follows
  // it. The size of 13 is the 8 header bytes plus the 5 echoed ones.
  EXPECT_EQ(dpd.reply, std::string("STF\x01\x00\x05\x04\x00" "12345", 13));
  EXPECT_EQ(react(kCstpDpdRequest, "").reply, std::string("STF\x01\x00\x00\x04\x00", 8));
  EXPECT_EQ(react(kCstpDisconnect, "").action, CstpAction::kDisconnect);
  EXPECT_EQ(react(kCstpData, "pkt").action, CstpAction::kDeliver);
  EXPECT_EQ(react(kCstpData, "").action, CstpAction::kIgnore);
  EXPECT_EQ(react(kCstpDpdResponse, "x").action, CstpAction::kIgnore);
  EXPECT_EQ(react(0x07, "").action, CstpAction::kIgnore);
}

}  // namespace
