/*
 * Builds CSTP frames and takes them apart again from a byte stream that may cut them anywhere.
 * ConsumeCstpFrames walks the buffer and passes each complete frame to its callback as a view;
 * ReactToCstpFrame turns such a view into an action and, for a DPD request, a ready reply frame.
 * Between calls the only state is what stays in the caller's buf.
 */
#include "host/ssl/cstp/cstp_frames.h"

std::string BuildCstpFrame(uint8_t type, const uint8_t* payload, size_t len) {
  std::string f;
  BuildCstpFrameInto(&f, type, payload, len);
  return f;
}

void WriteCstpHeader(uint8_t* at, uint8_t type, size_t len) {
  at[0] = 'S';
  at[1] = 'T';
  at[2] = 'F';
  at[3] = 0x01;
  at[4] = static_cast<uint8_t>((len >> 8) & 0xFF);
  at[5] = static_cast<uint8_t>(len & 0xFF);
  at[6] = type;
  at[7] = 0;
}

void BuildCstpFrameInto(std::string* out, uint8_t type, const uint8_t* payload, size_t len) {
  out->resize(kCstpHeaderLen);
  WriteCstpHeader(reinterpret_cast<uint8_t*>(out->data()), type, len);
  if (len) out->append(reinterpret_cast<const char*>(payload), len);
}

std::string CstpFrameAsRecord(const std::string& frame) {
  if (frame.size() < kCstpHeaderLen) return {};
  return frame.substr(6, 1) + frame.substr(kCstpHeaderLen);
}

size_t ConsumeCstpFrames(std::string& buf, const std::function<void(const CstpFrameView&)>& fn) {
  size_t dropped = 0;
  size_t pos = 0;
  while (buf.size() - pos >= kCstpHeaderLen) {
    const auto* p = reinterpret_cast<const uint8_t*>(buf.data()) + pos;
    if (p[0] != 'S' || p[1] != 'T' || p[2] != 'F') {
      ++pos;
      ++dropped;
      continue;
    }
    // Big-endian: bytes 0x05 and 0xDC give 5 * 256 + 220 = 1500.
    size_t len = static_cast<size_t>(p[4]) << 8 | p[5];
    if (buf.size() - pos < kCstpHeaderLen + len) break;
    // The view points into buf, so its payload holds only until fn returns, and fn must not change
    // buf.
    fn(CstpFrameView{p[6], p + kCstpHeaderLen, len});
    pos += kCstpHeaderLen + len;
  }
  buf.erase(0, pos);
  return dropped;
}

CstpReaction ReactToCstpFrame(const CstpFrameView& f) {
  switch (f.type) {
    case kCstpData:
      return {f.len ? CstpAction::kDeliver : CstpAction::kIgnore, {}};
    case kCstpDpdRequest:
      return {CstpAction::kReply, BuildCstpFrame(kCstpDpdResponse, f.payload, f.len)};
    case kCstpDisconnect:
      return {CstpAction::kDisconnect, {}};
    default:
      return {CstpAction::kIgnore, {}};
  }
}
