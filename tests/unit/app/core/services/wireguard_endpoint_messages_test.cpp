// The endpoint lookup's pure parts: literals, the DNS A query and answer, DoH addresses and JSON.
#include <gtest/gtest.h>

#include "app/core/services/wireguard_endpoint_messages.h"

namespace {

namespace R = wireguard_endpoint_messages;

// Every int is cut to one byte, so values from 0x80 up are allowed and zero bytes are kept, which
// a plain C string would end at.
QByteArray Bytes(std::initializer_list<int> b) {
  QByteArray out;
  for (int v : b) out += static_cast<char>(v);
  return out;
}

// A response to the query for "a.b" with ID 0x1234 and the given answer records.
QByteArray Answer(int id, int answers, const QByteArray& records) {
  // The ID goes out high byte first, as do all DNS numbers: 0x1234 becomes 0x12, 0x34. The answer
  // count is written as given and not taken from the records, so a case can announce more answers
  // than it carries. It fills one byte and must stay below 256.
  QByteArray m = Bytes({id >> 8, id & 0xff, 0x81, 0x80, 0, 1, 0, answers, 0, 0, 0, 0});
  // The question's name starts right after the 12-byte header, which is why a record's default
  // name can point to offset 12. The question takes 9 bytes, so the records begin at offset 21.
  m += Bytes({1, 'a', 1, 'b', 0, 0, 1, 0, 1});
  return m + records;
}

// name = pointer to offset 12, then type, class, TTL, length and data.
QByteArray Record(int type, int klass, const QByteArray& data, const QByteArray& name = Bytes({0xc0, 12})) {
  // The length field is derived from the data, so a finished record is always consistent. Cases
  // that need a broken one cut bytes off its end instead.
  return name + Bytes({type >> 8, type & 0xff, klass >> 8, klass & 0xff, 0, 0, 0, 60,
                       static_cast<int>(data.size()) >> 8, static_cast<int>(data.size()) & 0xff}) +
         data;
}

TEST(WireGuardEndpointMessages, AddressLiteralsAreStrict) {
  for (const char* yes : {"10.0.0.1", "255.255.255.255", "::1", "fe80::1", "2001:db8::8:800:200c:417a",
                          "::ffff:10.0.0.1"})
    EXPECT_TRUE(R::_isIpLiteral(yes)) << yes;
  // Several of these are forms that inet_aton-style parsers take: "10.1" as a short form, 0x7f as
  // hex, 010 as octal. Spaces, brackets and an IPv6 zone are refused as well, so the text has to
  // be the bare address.
  for (const char* no : {"", "10.1", "10.0.0", "0x7f.0.0.1", "010.0.0.1", "1.2.3.4 ", " 1.2.3.4",
                         "256.0.0.1", "[::1]", "fe80::1%eth0", "gw.example", "1.2.3.4.5"})
    EXPECT_FALSE(R::_isIpLiteral(no)) << no;
  // The explicit length of 9 keeps the zero byte and the x behind the seven address characters. A
  // check that stopped at the zero byte would accept this text.
  EXPECT_FALSE(R::_isIpLiteral(QString::fromUtf8("1.2.3.4\0x", 9)));
}

TEST(WireGuardEndpointMessages, QueryLayout) {
  // After the ID come the flags 0x0100 (recursion desired) and a count of one question. The name
  // follows as length-prefixed labels closed by a zero, then type 1 (A) and class 1 (IN).
  EXPECT_EQ(Bytes({0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'a', 2, 'b', 'c', 0, 0, 1, 0, 1}),
            R::_buildDnsQuery("a.bc", 0x1234));
  // A trailing dot gives an empty label before the end of the name.
  EXPECT_EQ(Bytes({0xff, 0xff, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'a', 0, 0, 0, 1, 0, 1}),
            R::_buildDnsQuery("a.", 0xffff));
  // The label length counts UTF-8 bytes, not characters: one ü gives length 2. mid(12, 3) steps
  // over the header to the first label.
  EXPECT_EQ(Bytes({2, 0xc3, 0xbc}), R::_buildDnsQuery(QString::fromUtf8("ü"), 0).mid(12, 3));
}

TEST(WireGuardEndpointMessages, AnswerParsing) {
  // The record is 16 bytes: 2 of pointer, 10 of fixed fields, 4 of address. The cases below cut
  // it: without its last byte the length still says 4 while 3 bytes remain, and left(8) leaves 6
  // of the 10 fixed bytes.
  const QByteArray a = Record(1, 1, Bytes({10, 0, 0, 1}));
  struct Case {
    const char* name;
    QByteArray message;
    const char* result;  // "" = none
  } cases[] = {
      {"A record behind a compression pointer", Answer(0x1234, 1, a), "10.0.0.1"},
      {"wrong ID", Answer(0x1235, 1, a), ""},
      {"shorter than a header", Answer(0x1234, 1, a).left(11), ""},
      {"CNAME, then a 16-byte A, then the A",
       Answer(0x1234, 3, Record(5, 1, Bytes({1, 'c', 0})) + Record(1, 1, QByteArray(16, 'x')) +
                             Record(1, 1, Bytes({192, 0, 2, 7}))),
       "192.0.2.7"},
      {"class CH is not IN", Answer(0x1234, 1, Record(1, 3, Bytes({1, 2, 3, 4}))), ""},
      {"an answer name written out", Answer(0x1234, 1, Record(1, 1, Bytes({9, 9, 9, 9}), Bytes({1, 'a', 1, 'b', 0}))),
       "9.9.9.9"},
      {"data past the end", Answer(0x1234, 1, a.left(a.size() - 1)), ""},
      {"fewer than 10 bytes after the name", Answer(0x1234, 1, a.left(8)), ""},
      {"a question name past the end", Bytes({0x12, 0x34, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 5, 'a'}), ""},
      {"question type and class missing", Bytes({0x12, 0x34, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1}), ""},
      {"more answers counted than present", Answer(0x1234, 2, Record(5, 1, Bytes({0}))), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No result and an empty string compare equal here, so "" stands for a refused message.
    EXPECT_EQ(QString(c.result), R::_parseDnsAResponse(c.message, 0x1234).value_or(QString()));
  }
}

TEST(WireGuardEndpointMessages, NameSkipping) {
  // Three names share this buffer: "a" at offsets 0 to 2, a pointer at 3 and 4, and at 5 a label
  // that claims 3 bytes while only 2 follow.
  const QByteArray m = Bytes({1, 'a', 0, 0xc0, 0, 3, 'x', 'y'});
  // The result is the offset just past the name, and -1 shows a refusal.
  EXPECT_EQ(3, R::_skipDnsName(m, 0, m.size()).value_or(-1));
  // A pointer ends the name where it stands: the result is 3 + 2 = 5, not a position at the
  // pointer's target.
  EXPECT_EQ(5, R::_skipDnsName(m, 3, m.size()).value_or(-1));
  EXPECT_FALSE(R::_skipDnsName(m, 3, 4)) << "pointer cut after its first byte";
  EXPECT_FALSE(R::_skipDnsName(m, 5, m.size())) << "label runs past the end";
  // Starting at the end leaves no length byte to read, which is refused rather than taken as an
  // empty name.
  EXPECT_FALSE(R::_skipDnsName(m, 8, m.size()));
}

TEST(WireGuardEndpointMessages, DohRequestAddress) {
  auto url = [](const char* entry) {
    const std::optional<QUrl> u = R::_dohRequestUrl(entry, "wg.example");
    return u ? u->toString(QUrl::FullyEncoded) : QString("none");
  };
  EXPECT_EQ("https://dns.example/dns-query?name=wg.example&type=A", url("https://dns.example/dns-query"));
  // The entry's own query is kept. An existing type is overwritten in its place, AAAA becoming A,
  // while the missing name is appended at the end.
  EXPECT_EQ("https://dns.example/q?ct=json&type=A&x=1&name=wg.example",
            url("https://dns.example/q?ct=json&type=AAAA&x=1"));
  // Without a scheme and a host there is nothing to send a request to, so neither a bare word nor
  // a bare path gives an address.
  EXPECT_EQ("none", url("resolver"));
  EXPECT_EQ("none", url("/dns-query"));
}

TEST(WireGuardEndpointMessages, DohJsonAnswer) {
  // An unusable entry is passed over and the search goes on, but a body that is not valid JSON
  // gives nothing, even if an address stands before the damage. The type must be a number: 1.9
  // counts as 1, the string "1" does not. The data only has to be an address literal, so an IPv6
  // address under type 1 is returned.
  struct Case {
    const char* body;
    const char* result;
  } cases[] = {
      {R"({"Status":0,"Answer":[{"type":5,"data":"cname.example."},{"type":1,"data":"198.51.100.4"}]})",
       "198.51.100.4"},
      {R"({"Answer":[{"type":1,"data":"not-an-address"},{"type":1.9,"data":"198.51.100.5"}]})", "198.51.100.5"},
      {R"({"Answer":[{"type":"1","data":"198.51.100.6"}]})", ""},
      {R"({"Answer":[{"data":"198.51.100.6"}]})", ""},
      {R"({"Answer":[7,{"type":28,"data":"2001:db8::1"},{"type":1,"data":"2001:db8::2"}]})", "2001:db8::2"},
      {R"({"Answer":{"type":1,"data":"198.51.100.7"}})", ""},
      {R"({"Status":3})", ""},
      {R"([{"type":1,"data":"198.51.100.8"}])", ""},
      {R"({"Answer":[{"type":1,"data":"198.51.100.9"})", ""},
      {"{\"Answer\":[{\"type\":1,\"data\":\"198.51.100.10\",\"x\":\"\xff\"}]}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(QString(c.result), R::_parseDohJsonAnswer(c.body).value_or(QString()));
  }
}

}  // namespace
