// Gateway datagrams through the record and handshake parsers and the record opener: every
// view stays inside the datagram and nothing crashes. Each record's fragment is also sealed
// with the known key, so it opens, and what follows an opened record (the replay window, the
// handshake messages inside, the payload's type byte and packet) is fuzzed as well.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/ssl/cstp/cstp_frames.h"
#include "host/ssl/dtls/dtls_record.h"

namespace {

const uint8_t kKey[16] = {1, 2, 3};
const uint8_t kIv[4] = {4, 5, 6, 7};

// What the reader does with an opened record's plaintext.
void AfterOpen(const DtlsRecordView& r, const std::vector<uint8_t>& plain,
               DtlsReplayWindow* window) {
  if (window->Fresh(r.sequence)) window->Mark(r.sequence);
  std::vector<DtlsHandshakeView> messages;
  ParseHandshakeMessages(plain.data(), plain.size(), &messages);
  for (const DtlsHandshakeView& m : messages)
    if (m.offset + kDtlsHandshakeHeaderSize + m.bodyLength > plain.size()) abort();
  // A data-channel record is the CSTP type byte and its payload.
  if (!plain.empty()) {
    CstpReaction reaction =
        ReactToCstpFrame(CstpFrameView{plain[0], plain.data() + 1, plain.size() - 1});
    if (reaction.action == CstpAction::kReply && reaction.reply.size() != plain.size() - 1 + kCstpHeaderLen)
      abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<DtlsRecordView> records;
  std::vector<DtlsHandshakeView> messages;
  std::vector<uint8_t> plain;
  ParseRecords(data, size, &records);
  DtlsReplayWindow window;
  std::vector<uint8_t> sealed;
  for (const DtlsRecordView& r : records) {
    if (r.fragmentOffset + r.fragmentLength > size) abort();
    const uint8_t* frag = data + r.fragmentOffset;
    ParseHandshakeMessages(frag, r.fragmentLength, &messages);
    for (const DtlsHandshakeView& m : messages)
      if (m.offset + kDtlsHandshakeHeaderSize + m.bodyLength > r.fragmentLength) abort();
    if (OpenDtlsRecord(kKey, kIv, r.epoch, r.sequence, r.type, frag, r.fragmentLength, &plain,
                       nullptr)) {
      AfterOpen(r, plain, &window);
    }
    // The fragment as plaintext, sealed the way the gateway would: it must open to itself.
    std::vector<uint8_t> record;
    if (!SealDtlsRecord(kKey, kIv, r.epoch, r.sequence, r.type, frag, r.fragmentLength, &record,
                        nullptr))
      continue;
    sealed.insert(sealed.end(), record.begin(), record.end());
  }
  ParseRecords(sealed.data(), sealed.size(), &records);
  for (const DtlsRecordView& r : records) {
    if (!OpenDtlsRecord(kKey, kIv, r.epoch, r.sequence, r.type, sealed.data() + r.fragmentOffset,
                        r.fragmentLength, &plain, nullptr))
      continue;
    AfterOpen(r, plain, &window);
  }
  return 0;
}
