// CSTP frames on the TLS stream: "STF", 0x01, a 16-bit big-endian payload length, the type,
// 0x00, then the payload. A pure builder and a resynchronising parser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

inline constexpr uint8_t kCstpData = 0x00;
inline constexpr uint8_t kCstpDpdRequest = 0x03;
inline constexpr uint8_t kCstpDpdResponse = 0x04;
inline constexpr uint8_t kCstpDisconnect = 0x05;
inline constexpr size_t kCstpHeaderLen = 8;

// len must fit the 16-bit length field.
std::string BuildCstpFrame(uint8_t type, const uint8_t* payload, size_t len);
// The same into out, reusing its storage.
void BuildCstpFrameInto(std::string* out, uint8_t type, const uint8_t* payload, size_t len);
// The kCstpHeaderLen bytes of a frame's header at `at`, for a payload that follows in place.
void WriteCstpHeader(uint8_t* at, uint8_t type, size_t len);
// The same frame as one DTLS record: the type byte, then the payload.
std::string CstpFrameAsRecord(const std::string& frame);

struct CstpFrameView {
  uint8_t type;
  const uint8_t* payload;
  size_t len;
};

// What the receiver does with one frame from the gateway.
enum class CstpAction {
  kDeliver,     // a data frame with a packet for the adapter
  kReply,       // a DPD request: send `reply`, a DPD response with the same payload
  kDisconnect,  // the gateway ends the session
  kIgnore,      // anything else, an empty data frame included
};
struct CstpReaction {
  CstpAction action;
  std::string reply;
};
CstpReaction ReactToCstpFrame(const CstpFrameView& frame);

// Hands every complete frame at the front of buf to fn and removes it; bytes that do not
// start with "STF" are dropped one at a time. A partial frame stays for the next read.
// Returns the number of bytes dropped while resynchronising.
size_t ConsumeCstpFrames(std::string& buf, const std::function<void(const CstpFrameView&)>& fn);
