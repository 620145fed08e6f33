// CSTP answer headers and the frame stream from an untrusted gateway.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "host/ssl/cstp/cstp_frames.h"
#include "host/ssl/cstp/cstp_response.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);

  std::string block, leftover;
  if (!SplitCstpHeaderBlock(in, &block, &leftover)) block = in;
  CstpResponse r = ParseCstpHeaderBlock(block);
  if (r.prefixLen > 32) std::abort();
  (void)CstpStatusAccepted(CstpStatusLine(block));

  // Fed in two reads, the frame parser must see the same frames as in one.
  size_t whole = 0, split = 0;
  std::string a = in;
  ConsumeCstpFrames(a, [&](const CstpFrameView& f) { whole += f.len + 1; });
  std::string b = in.substr(0, size / 2);
  ConsumeCstpFrames(b, [&](const CstpFrameView& f) { split += f.len + 1; });
  b += in.substr(size / 2);
  ConsumeCstpFrames(b, [&](const CstpFrameView& f) { split += f.len + 1; });
  if (whole != split || a != b) std::abort();
  return 0;
}
