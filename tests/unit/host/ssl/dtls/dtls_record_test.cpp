/*
 * Checks the DTLS 1.2 record layer at byte level: building the client's flights, sealing and
 * opening AES-128-GCM records, splitting datagrams into records and handshake messages, and the
 * replay window. Expected bytes are written out as hex and the nonce and additional data are built
 * by hand, so an error made alike in sealing and opening still shows. Parsers and opener are then
 * fed cut, altered or misnumbered input to pin where they stop.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/ssl/dtls/dtls_record.h"
#include "platform/crypto/aes_gcm.h"

namespace {

// Spaces only group the fields and are dropped. Each pair of digits gives a byte, and an odd last
// digit would be ignored.
std::vector<uint8_t> Hex(const std::string& text) {
  std::string hex;
  for (char c : text)
    if (c != ' ') hex += c;
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoi(hex.substr(i, 2), 0, 16));
  return out;
}

// Each direction has its own key and IV pattern, so using the wrong side's material changes the
// output.
DtlsPskKeys FixedKeys() {
  DtlsPskKeys k;
  for (int i = 0; i < 16; ++i) {
    k.clientWriteKey[i] = static_cast<uint8_t>(i);
    k.serverWriteKey[i] = static_cast<uint8_t>(0x80 + i);
  }
  for (int i = 0; i < 4; ++i) {
    k.clientWriteIv[i] = static_cast<uint8_t>(0x10 + i);
    k.serverWriteIv[i] = static_cast<uint8_t>(0x20 + i);
  }
  return k;
}

}  // namespace

TEST(DtlsRecordTest, ClientHelloByteForByte) {
  uint8_t random[32];
  for (int i = 0; i < 32; ++i) random[i] = static_cast<uint8_t>(i);
  const uint8_t appId[3] = {0xAA, 0xBB, 0xCC};
  // The lengths nest: the body is 0x2d = 45 bytes, version 2, random 32, session id 1 + 3, cookie
  // length 1, suites 2 + 2 and compression 1 + 1. With the 12-byte handshake header the record
  // holds 57 = 0x39.
  std::vector<uint8_t> expected = Hex(
      "16 fefd 0000 000000000000 0039"
      "01 00002d 0000 000000 00002d"
      "fefd 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
      "03 aabbcc 00 0002 00a8 01 00");
  EXPECT_EQ(BuildClientHello(random, appId, 3), expected);

  // No App-ID: the session id length byte is 0.
  std::vector<uint8_t> bare = BuildClientHello(random, nullptr, 0);
  ASSERT_EQ(bare.size(), expected.size() - 3);
  EXPECT_EQ(bare[13 + 12 + 34], 0);
}

TEST(DtlsRecordTest, SecondFlightByteForByte) {
  DtlsPskKeys keys = FixedKeys();
  std::vector<uint8_t> verify(12, 0x5A);
  // Message numbers count through the handshake: the ClientHello is 0, the ClientKeyExchange 1, so
  // the Finished is 2.
  std::vector<uint8_t> finished = BuildHandshakeMessage(kDtlsFinished, 2, verify);
  std::vector<uint8_t> flight;
  ASSERT_TRUE(BuildSecondFlight(BuildClientKeyExchange(1), finished, keys, &flight, nullptr));

  // ChangeCipherSpec ends epoch 0, so the Finished starts epoch 1 at sequence 0. Its fragment is
  // 0x30 = 48 bytes: 8 of explicit nonce, 24 of plaintext and 16 of tag. Only the nonce is
  // readable and thus part of the comparison.
  std::vector<uint8_t> clear = Hex(
      "16 fefd 0000 000000000001 0011"
      "10 000005 0001 000000 000005 0003 70736b"
      "14 fefd 0000 000000000002 0001 01"
      "16 fefd 0001 000000000000 0030"
      "0001000000000000");
  ASSERT_EQ(flight.size(), clear.size() + 24 + 16);
  EXPECT_EQ(std::vector<uint8_t>(flight.begin(), flight.begin() + clear.size()), clear);

  // The sealed Finished opens with the nonce and additional data built here independently.
  std::vector<uint8_t> nonce = Hex("10111213 0001000000000000");
  // The additional data ends in the plaintext length, 0x18 = 24, not in the 48 of the record
  // header.
  std::vector<uint8_t> aad = Hex("0001000000000000 16 fefd 0018");
  const uint8_t* cipher = flight.data() + clear.size();
  std::vector<uint8_t> plain(24);
  ASSERT_TRUE(platform::crypto::Aes128GcmOpen(keys.clientWriteKey, nonce.data(), aad.data(),
                                              aad.size(), cipher, 24, cipher + 24, plain.data()));
  EXPECT_EQ(plain, Hex("14 00000c 0002 000000 00000c 5a5a5a5a5a5a5a5a5a5a5a5a"));
}

TEST(DtlsRecordTest, SealOpenRoundTripAndRejections) {
  DtlsPskKeys keys = FixedKeys();
  // Seal with the server's key so the client-side open below can read it.
  const std::vector<uint8_t> payload = Hex("00 450000 1c");
  std::vector<uint8_t> rec;
  ASSERT_TRUE(SealDtlsRecord(keys.serverWriteKey, keys.serverWriteIv, 1, 7, kDtlsApplicationData,
                             payload.data(), payload.size(), &rec, nullptr));
  std::vector<DtlsRecordView> views;
  ASSERT_TRUE(ParseRecords(rec.data(), rec.size(), &views));
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].epoch, 1);
  EXPECT_EQ(views[0].sequence, 7u);
  // Sealing adds 8 bytes of explicit nonce and 16 of tag.
  EXPECT_EQ(views[0].fragmentLength, payload.size() + 24);

  // Passes the fragment after the 13-byte header, less cut bytes at the end. Epoch, sequence and
  // type come from the arguments and not from the record, so each can be wrong on its own.
  auto open = [&](std::vector<uint8_t> r, uint16_t epoch, uint64_t seq, uint8_t type,
                  size_t cut, std::vector<uint8_t>* out, std::string* err) {
    return OpenDtlsRecord(keys.serverWriteKey, keys.serverWriteIv, epoch, seq, type,
                          r.data() + 13, r.size() - 13 - cut, out, err);
  };
  std::vector<uint8_t> out;
  std::string err;
  ASSERT_TRUE(open(rec, 1, 7, kDtlsApplicationData, 0, &out, &err));
  EXPECT_EQ(out, payload);

  struct Case {
    const char* name;
    // Offsets add up as 13 of header, 8 of nonce and 5 of ciphertext: 22 is the second ciphertext
    // byte and 29 the fourth tag byte.
    size_t flip;  // byte of the record to change, 0 for none
    uint16_t epoch;
    uint64_t seq;
    uint8_t type;
    const char* err;
  } cases[] = {
      {"ciphertext byte", 13 + 8 + 1, 1, 7, kDtlsApplicationData, "AES-GCM decrypt failed"},
      {"tag byte", 13 + 8 + 5 + 3, 1, 7, kDtlsApplicationData, "AES-GCM decrypt failed"},
      {"explicit nonce", 13 + 2, 1, 7, kDtlsApplicationData, "AES-GCM decrypt failed"},
      {"wrong epoch", 0, 2, 7, kDtlsApplicationData, "AES-GCM decrypt failed"},
      {"wrong sequence", 0, 1, 8, kDtlsApplicationData, "AES-GCM decrypt failed"},
      {"wrong type", 0, 1, 7, kDtlsHandshake, "AES-GCM decrypt failed"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> r = rec;
    if (c.flip) r[c.flip] ^= 0x01;
    // Filled beforehand to show that a failed open clears the output and leaves no old bytes for
    // the caller.
    out = {1, 2, 3};
    err.clear();
    EXPECT_FALSE(open(r, c.epoch, c.seq, c.type, 0, &out, &err)) << c.name;
    EXPECT_EQ(err, c.err) << c.name;
    EXPECT_TRUE(out.empty()) << c.name;
  }

  // 23 bytes cannot hold the explicit nonce and the tag; 24 bytes are an empty plaintext.
  std::vector<uint8_t> empty;
  ASSERT_TRUE(SealDtlsRecord(keys.serverWriteKey, keys.serverWriteIv, 1, 1, kDtlsApplicationData,
                             nullptr, 0, &empty, nullptr));
  ASSERT_EQ(empty.size(), 13u + 24u);
  out = {9};
  EXPECT_TRUE(open(empty, 1, 1, kDtlsApplicationData, 0, &out, &err));
  EXPECT_TRUE(out.empty());
  // Cutting one byte leaves 23, so the length check refuses the fragment before any decryption.
  EXPECT_FALSE(open(empty, 1, 1, kDtlsApplicationData, 1, &out, &err));
  EXPECT_EQ(err, "short GCM fragment");
}

TEST(DtlsRecordTest, SequenceNumbersGiveDifferentNonceAndCiphertext) {
  DtlsPskKeys keys = FixedKeys();
  const std::vector<uint8_t> payload(20, 0x33);
  std::vector<uint8_t> a, b;
  ASSERT_TRUE(SealDtlsRecord(keys.clientWriteKey, keys.clientWriteIv, 1, 1, kDtlsApplicationData,
                             payload.data(), payload.size(), &a, nullptr));
  ASSERT_TRUE(SealDtlsRecord(keys.clientWriteKey, keys.clientWriteIv, 1, 2, kDtlsApplicationData,
                             payload.data(), payload.size(), &b, nullptr));
  // Bytes 13 to 20 are the explicit nonce, and ciphertext and tag follow from 21. Repeating a
  // nonce under one key would break GCM, so equal payloads must still differ here.
  EXPECT_NE(std::vector<uint8_t>(a.begin() + 13, a.begin() + 21),
            std::vector<uint8_t>(b.begin() + 13, b.begin() + 21));
  EXPECT_NE(std::vector<uint8_t>(a.begin() + 21, a.end()),
            std::vector<uint8_t>(b.begin() + 21, b.end()));
}

TEST(DtlsRecordTest, ParseRecordsKeepsCompleteRecordsOnly) {
  std::vector<uint8_t> two;
  const uint8_t f1[2] = {1, 2}, f2[3] = {3, 4, 5};
  // The first record takes 13 + 2 = 15 bytes and the second 13 + 3 = 16; the lengths in the cases
  // are cut around these borders.
  BuildRecord(two, kDtlsHandshake, 0, 5, f1, 2);
  BuildRecord(two, kDtlsApplicationData, 1, 0x0000A1B2C3D4E5F6ull & 0xFFFFFFFFFFFFull, f2, 3);
  struct Case {
    const char* name;
    size_t len;
    size_t records;
  } cases[] = {
      {"empty", 0, 0},
      {"short header", 12, 0},
      {"first fragment cut", 14, 0},
      {"one whole record", 15, 1},
      {"second record cut", two.size() - 1, 1},
      {"second header only", 15 + 13, 1},
      {"both", two.size(), 2},
  };
  for (const Case& c : cases) {
    std::vector<DtlsRecordView> out;
    // The result is true as soon as one whole record was found; a cut record after it is left out
    // without making the call fail.
    EXPECT_EQ(ParseRecords(two.data(), c.len, &out), c.records > 0) << c.name;
    EXPECT_EQ(out.size(), c.records) << c.name;
  }
  std::vector<DtlsRecordView> out;
  ASSERT_TRUE(ParseRecords(two.data(), two.size(), &out));
  EXPECT_EQ(out[1].type, kDtlsApplicationData);
  EXPECT_EQ(out[1].version, 0xFEFD);
  EXPECT_EQ(out[1].epoch, 1);
  EXPECT_EQ(out[1].sequence, 0xA1B2C3D4E5F6ull);
  // The offset counts from the start of the datagram, so the first record's 15 bytes are included.
  EXPECT_EQ(out[1].fragmentOffset, 15u + 13u);
  EXPECT_EQ(out[1].fragmentLength, 3u);
}

TEST(DtlsRecordTest, HandshakeMessagesStopAtFragmentedOrOverlongOnes) {
  std::vector<uint8_t> hello = BuildHandshakeMessage(kDtlsServerHello, 0, std::vector<uint8_t>(38));
  std::vector<uint8_t> done = BuildHandshakeMessage(kDtlsServerHelloDone, 1, {});
  struct Case {
    const char* name;
    // The fields are type, length (3 bytes), message number (2), fragment offset (3) and fragment
    // length (3). A message counts only if its offset is 0, both lengths agree and the whole body
    // is present; otherwise parsing stops and keeps what came before.
    std::vector<uint8_t> tail;  // appended after the ServerHello
    size_t messages;
  } cases[] = {
      {"hello and done", done, 2},
      {"fragment offset set", Hex("0e 000000 0001 000001 000000"), 1},
      {"fragment length differs", Hex("0e 000002 0001 000000 000001 0000"), 1},
      {"body past the end", Hex("0e 000004 0001 000000 000004 00"), 1},
      {"short header", Hex("0e 000000 0001 0000"), 1},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> frag = hello;
    frag.insert(frag.end(), c.tail.begin(), c.tail.end());
    std::vector<DtlsHandshakeView> out;
    ParseHandshakeMessages(frag.data(), frag.size(), &out);
    ASSERT_EQ(out.size(), c.messages) << c.name;
    EXPECT_EQ(out[0].type, kDtlsServerHello);
    EXPECT_EQ(out[0].bodyLength, 38u);
  }
}

TEST(DtlsRecordTest, ReplayWindowDropsCopiesAndRecordsTooOldToTell) {
  // Each record that is fresh is then marked, as the receiver does once it has opened.
  struct Step {
    // The window covers the top number and the 63 before it. After 70, 7 is still judged by its
    // mark while 6 is refused unseen. After 200, 71 is 129 behind and refused, but 199 is new.
    uint64_t seq;
    bool fresh;
  } steps[] = {
      {5, true},   {5, false},  // a copy
      {3, true},   {3, false},  // late but unseen, within the window
      {4, true},   {70, true},  // a jump of 65 leaves nothing behind it marked
      {5, false},               // 65 behind the top: too old to tell
      {7, true},                // 63 behind
      {6, false},               // 64 behind
      {7, false},  {71, true},  {71, false}, {69, true}, {200, true}, {71, false}, {199, true},
  };
  DtlsReplayWindow w;
  for (const Step& s : steps) {
    // Fresh only asks and Mark records, so a record can be tested before decryption and marked
    // once it has opened.
    EXPECT_EQ(w.Fresh(s.seq), s.fresh) << s.seq;
    if (s.fresh) w.Mark(s.seq);
  }
  // After a reset 5 is accepted again, although it was marked before and lies far behind the old
  // top of 200.
  w.Reset();
  EXPECT_TRUE(w.Fresh(5));
}
