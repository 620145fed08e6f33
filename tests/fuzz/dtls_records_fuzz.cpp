// Gateway datagrams through the record and handshake parsers and the record opener: every
// view stays inside the datagram and nothing crashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "host/ssl/dtls_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<DtlsRecordView> records;
  std::vector<DtlsHandshakeView> messages;
  std::vector<uint8_t> plain;
  static const uint8_t kKey[16] = {1, 2, 3};
  static const uint8_t kIv[4] = {4, 5, 6, 7};
  ParseRecords(data, size, &records);
  for (const DtlsRecordView& r : records) {
    if (r.fragmentOffset + r.fragmentLength > size) abort();
    const uint8_t* frag = data + r.fragmentOffset;
    ParseHandshakeMessages(frag, r.fragmentLength, &messages);
    for (const DtlsHandshakeView& m : messages)
      if (m.offset + kDtlsHandshakeHeaderSize + m.bodyLength > r.fragmentLength) abort();
    OpenDtlsRecord(kKey, kIv, r.epoch, r.sequence, r.type, frag, r.fragmentLength, &plain,
                   nullptr);
  }
  return 0;
}
