/*
 * Feeds hand-built DNS messages to the parser that reads questions, names and A records.
 * Well-formed messages come from the shared builders; the damaged ones are made by overwriting or
 * cutting single bytes at fixed offsets, which rely on the 12-byte header with the question name
 * starting at offset 12. The cases pin both the return value and what happens to the output
 * arguments, since callers see both.
 */
#include "host/dns/dns_message.h"

#include <gtest/gtest.h>

#include "dns_test_messages.h"

namespace {

using dnstest::Answer;
using dnstest::Bytes;
using dnstest::Ip;
using dnstest::Query;

TEST(DnsMessage, ReadsTheQuestionOfStandardQueriesOnly) {
  Bytes compressed = Query(7, "x");  // question name "x" then a second name by pointer
  struct Case {
    const char* what;
    Bytes msg;
    bool ok;
    std::string qname;
    uint16_t qtype;
  } cases[] = {
      {"plain", Query(1, "WWW.Example.COM", 1), true, "www.example.com", 1},
      {"AAAA", Query(1, "a.b", 28), true, "a.b", 28},
      {"root name", Query(1, "", 1), true, "", 1},
      {"response", [] { Bytes b = Query(1, "a"); b[2] |= 0x80; return b; }(), false, "", 0},
      {"opcode 2", [] { Bytes b = Query(1, "a"); b[2] |= 0x10; return b; }(), false, "", 0},
      {"no question", [] { Bytes b = Query(1, "a"); b[5] = 0; return b; }(), false, "", 0},
      {"cut before qtype", [] { Bytes b = Query(1, "abc"); b.resize(b.size() - 3); return b; }(),
       false, "", 0},
      {"label runs off the end", [] { Bytes b = Query(1, "abc"); b[12] = 60; return b; }(), false,
       "", 0},
      {"header only", Bytes(12, 0), false, "", 0},
      {"short", Bytes(5, 0), false, "", 0},
      {"pointer to itself",
       [] {
         // Offset 12 holds a pointer to offset 12, so following it makes no progress and the
         // parser has to give up by itself.
         Bytes b(12, 0);
         b[5] = 1;
         b.insert(b.end(), {0xC0, 0x0C, 0, 1, 0, 1});
         return b;
       }(),
       false, "", 0},
      {"pointer forward to a name",
       [] {
         // The name sits at offset 18, behind the pointer (2 bytes), type and class (4 bytes). The
         // type must be read after the pointer at offset 14, not after the name it leads to.
         Bytes b(12, 0);
         b[5] = 1;
         b.insert(b.end(), {0xC0, 18, 0, 1, 0, 1, 1, 'q', 0});
         return b;
       }(),
       true, "q", 1},
      {"pointer's second byte missing",
       [] {
         Bytes b(12, 0);
         b[5] = 1;
         b.push_back(0xC0);
         return b;
       }(),
       false, "", 0},
  };
  for (const Case& c : cases) {
    DnsQuestion q;
    EXPECT_EQ(ParseStandardQuery(c.msg.data(), c.msg.size(), &q), c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(q.qname, c.qname) << c.what;
      EXPECT_EQ(q.qtype, c.qtype) << c.what;
    }
  }
}

TEST(DnsMessage, NameLoopsEndAfter128Steps) {
  // Two pointers that point at each other.
  Bytes b(12, 0);
  // Offset 12 points to 14 and offset 14 back to 12.
  b.insert(b.end(), {0xC0, 14, 0xC0, 12});
  std::string name;
  EXPECT_FALSE(ReadQName(b.data(), b.size(), 12, &name));
  // 127 one-byte labels and the root still read; 128 labels do not.
  Bytes ok(12, 0), tooLong(12, 0);
  // With the root, 127 labels make 128 steps and 127 * 2 + 1 = 255 bytes, the longest name DNS
  // permits; one more label goes past it.
  for (int i = 0; i < 127; ++i) ok.insert(ok.end(), {1, 'a'});
  ok.push_back(0);
  for (int i = 0; i < 128; ++i) tooLong.insert(tooLong.end(), {1, 'a'});
  tooLong.push_back(0);
  EXPECT_TRUE(ReadQName(ok.data(), ok.size(), 12, &name));
  EXPECT_FALSE(ReadQName(tooLong.data(), tooLong.size(), 12, &name));
}

TEST(DnsMessage, ExtractsARecordsAndStopsQuietlyAtTheFirstThatDoesNotFit) {
  const Bytes q = Query(9, "host.example");
  Bytes cname = Answer(q, {});
  // Byte 7 is the low half of the answer count, which must match the record appended by hand.
  cname[7] = 1;  // one CNAME record
  cname.insert(cname.end(), {0xC0, 0x0C, 0, 5, 0, 1, 0, 0, 0, 60, 0, 2, 0xC0, 0x0C});
  Bytes aaaaAndA = Answer(q, {Ip(203, 0, 113, 5)});
  aaaaAndA[7] = 2;
  {
    Bytes aaaa = {0xC0, 0x0C, 0, 28, 0, 1, 0, 0, 0, 60, 0, 16};
    aaaa.resize(aaaa.size() + 16, 0);
    // The AAAA record goes directly after the question, ahead of the A record, so the A record is
    // found only if the parser skips the 16 data bytes.
    aaaaAndA.insert(aaaaAndA.begin() + static_cast<long>(q.size()), aaaa.begin(), aaaa.end());
  }
  Bytes truncated = Answer(q, {Ip(198, 51, 100, 1), Ip(198, 51, 100, 2)});
  // Leaves two of the second address's four bytes.
  truncated.resize(truncated.size() - 2);
  Bytes lying = Answer(q, {Ip(198, 51, 100, 1)});
  lying[7] = 40;  // claims forty records
  Bytes rdlenPastEnd = Answer(q, {Ip(198, 51, 100, 1)});
  // The last four bytes are the address, so the fifth from the end is the low byte of RDLENGTH: 4
  // becomes 255.
  rdlenPastEnd[rdlenPastEnd.size() - 5] = 0xFF;
  Bytes badQuestion = Answer(q, {Ip(198, 51, 100, 1)});
  // The first label now claims 63 bytes, more than the whole message has left.
  badQuestion[12] = 0x3F;

  struct Case {
    const char* what;
    Bytes msg;
    bool ok;
    bool parsed;
    std::vector<uint32_t> addresses;
  } cases[] = {
      {"two A", Answer(q, {Ip(198, 51, 100, 1), Ip(10, 1, 2, 3)}), true, true,
       {Ip(198, 51, 100, 1), Ip(10, 1, 2, 3)}},
      {"CNAME only", cname, true, true, {}},
      {"AAAA skipped", aaaaAndA, true, true, {Ip(203, 0, 113, 5)}},
      {"second record cut", truncated, true, true, {Ip(198, 51, 100, 1)}},
      {"ANCOUNT too large", lying, true, true, {Ip(198, 51, 100, 1)}},
      {"RDLENGTH past the end", rdlenPastEnd, true, true, {}},
      {"NXDOMAIN", Answer(q, {Ip(198, 51, 100, 1)}, 3), false, false, {}},
      {"question does not fit", badQuestion, false, false, {}},
      {"short", Bytes(11, 0), false, false, {}},
  };
  for (const Case& c : cases) {
    // Starting with a stale entry and a true flag shows that the list is emptied and the flag
    // written on failure too.
    std::vector<uint32_t> got = {12345};
    bool parsed = true;
    EXPECT_EQ(ExtractARecords(c.msg.data(), c.msg.size(), &got, &parsed), c.ok) << c.what;
    EXPECT_EQ(parsed, c.parsed) << c.what;
    EXPECT_EQ(got, c.addresses) << c.what;
  }
}

TEST(DnsMessage, AllAnswersDomesticNeedsAtLeastOneARecord) {
  const Bytes q = Query(3, "n.example");
  auto tenIsDomestic = [](uint32_t a) { return (a >> 24) == 10; };
  bool all = true;
  Bytes none = Answer(q, {});
  EXPECT_FALSE(AllAnswersDomestic(none.data(), none.size(), tenIsDomestic, &all));
  EXPECT_TRUE(all) << "left alone";
  // `all` is still true here, so the mixed answer has to write false, and the next one has to
  // write true again.
  Bytes mixed = Answer(q, {Ip(10, 0, 0, 1), Ip(8, 8, 4, 4)});
  EXPECT_TRUE(AllAnswersDomestic(mixed.data(), mixed.size(), tenIsDomestic, &all));
  EXPECT_FALSE(all);
  Bytes home = Answer(q, {Ip(10, 0, 0, 1), Ip(10, 0, 0, 2)});
  EXPECT_TRUE(AllAnswersDomestic(home.data(), home.size(), tenIsDomestic, &all));
  EXPECT_TRUE(all);
}

}  // namespace
