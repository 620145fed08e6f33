/*
 * Pins how the model types turn server JSON and stored JSON into values, and how they write
 * themselves back. Most tests are tables that pair a JSON text with the expected field, printing
 * the JSON when a row fails. Two outcomes must be kept apart: some odd values are coerced or
 * replaced by a default, while others throw JsonTypeError and lose the whole record. Timestamps,
 * enum texts, split routes and version checks are covered in the same style.
 */
#include <gtest/gtest.h>

#include <QTimeZone>
#include <functional>

#include "app/core/models/auth_models.h"
#include "app/core/models/split_route.h"
#include "app/core/models/timestamp.h"
#include "app/core/models/vpn_models.h"
#include "app/core/models/vpn_status.h"

// Lets GoogleTest print a readable time when a comparison fails. It stands outside the unnamed
// namespace because the lookup by argument type searches the namespace of Timestamp itself.
static void PrintTo(const Timestamp& t, std::ostream* os) { *os << t.toIso8601().toStdString(); }

namespace {

// Malformed text throws a parse error here, which is not the JsonTypeError the failure table
// expects, so a typo in a row cannot pass as a model refusal.
Json J(const char* text) { return Json::parse(text); }

// An empty list and a list holding one empty text both join to "", so rows expecting "" do not
// tell the two apart.
QString Join(const QStringList& l) { return l.join(QLatin1Char('|')); }

TEST(JsonValuesTest, TextFormOfEachJsonType) {
  // Strings lose their quotes, while numbers keep their kind: 5 and 5.0 stay different, and 1e30
  // is written as 1.0e+30. The long integer is the largest unsigned 64-bit value and must not pass
  // through a double, which would round it.
  const std::pair<const char*, const char*> cases[] = {
      {R"("abc")", "abc"},
      {R"("")", ""},
      {"5", "5"},
      {"-17", "-17"},
      {"5.0", "5.0"},
      {"45.9", "45.9"},
      {"-0.5", "-0.5"},
      {"1e30", "1.0e+30"},
      {"1.5e-7", "1.5e-7"},
      {"18446744073709551615", "18446744073709551615"},
      {"true", "true"},
      {"false", "false"},
      {R"({"a":[1,2.0]})", R"({"a":[1,2.0]})"},
  };
  for (const auto& [json, text] : cases)
    EXPECT_EQ(json_values::textForm(J(json)), QString::fromUtf8(text)) << json;
}

TEST(JsonValuesTest, TextListsAndFirstNonNull) {
  // dns_servers / dns: the first key that is present and not null counts, even when empty.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"dns_servers":["1.1.1.1",2,true],"dns":["9.9.9.9"]})", "1.1.1.1|2|true"},
      {R"({"dns_servers":null,"dns":"8.8.8.8"})", "8.8.8.8"},
      {R"({"dns":""})", ""},
      {R"({"dns":5})", ""},
      {R"({"dns":{"a":1}})", ""},
      {R"({"dns_servers":[],"dns":["9.9.9.9"]})", ""},
      {R"({"dns_servers":7,"dns":["9.9.9.9"]})", ""},
  };
  for (const auto& [json, servers] : cases)
    EXPECT_EQ(Join(ZuNode::fromJson(J(json)).dnsServers), QString(servers)) << json;
}

TEST(ZuInfoTest, HeartbeatIntervalIsAWholeNumberOrItsTextClampedTo30To3600) {
  // Decimals are cut, then the range applies: 45.9 gives 45 and 7200 gives 3600. Text must be
  // digits with an optional sign, so "+120" works while " 120" and "12a" fall to 30. Numbers too
  // large for an integer still land on the nearer bound: 1e300 gives 3600.
  const std::pair<const char*, int> cases[] = {
      {"10", 30},      {"7200", 3600},   {R"("120")", 120}, {R"("12a")", 30},
      {"45.9", 45},    {"120.0", 120},   {"null", 30},      {"true", 30},
      {R"("-5")", 30}, {R"("")", 30},    {"3600", 3600},    {"-99999999999999999999", 30},
      {"1e300", 3600}, {R"(" 120")", 30}, {R"("+120")", 120},
  };
  for (const auto& [value, expected] : cases) {
    const Json info = J((std::string(R"({"heartbeat_interval":)") + value + "}").c_str());
    EXPECT_EQ(ZuInfo::fromJson(info, "https://d").heartbeatInterval, expected) << value;
  }
  EXPECT_EQ(ZuInfo::fromJson(J("{}"), "https://d").heartbeatInterval, 30);
}

TEST(ZuInfoTest, FieldsAndNodeList) {
  // Entries of nodes that are not objects are skipped, so 5 and "x" vanish and two nodes remain;
  // the id 2.9 is cut to 2. For the URLs an empty text is kept as a value, while null means none.
  const ZuInfo z = ZuInfo::fromJson(J(R"({
      "server_name": "Backup name", "nodes": [{"id": 1}, 5, "x", {"id": 2.9}],
      "web_whitelist": "a.example", "backup_domains": ["b1", "b2"],
      "route_table_url": "", "zelmo_url": null, "service_url": 5.0})"),
                                    "https://svc");
  EXPECT_EQ(z.domain, "https://svc");
  EXPECT_EQ(z.serviceName, "Backup name");
  ASSERT_EQ(z.nodes.size(), 2);
  EXPECT_EQ(z.nodes[1].id, 2);
  EXPECT_EQ(Join(z.webWhitelist), "a.example");
  EXPECT_EQ(Join(z.backupDomains), "b1|b2");
  EXPECT_EQ(z.routeTableUrl, QString(""));
  EXPECT_EQ(z.zelmoUrl, std::nullopt);
  EXPECT_EQ(z.serviceUrl, QString("5.0"));
  // The name falls through service_name, server_name and domain. Null moves on to the next, but an
  // empty service_name counts as given and wins over "x".
  EXPECT_EQ(ZuInfo::fromJson(J(R"({"service_name":null,"server_name":null})"), "d").serviceName, "d");
  EXPECT_EQ(ZuInfo::fromJson(J(R"({"service_name":"","server_name":"x"})"), "d").serviceName, "");
  EXPECT_TRUE(ZuInfo::fromJson(J(R"({"nodes":null})"), "d").nodes.isEmpty());
}

TEST(ZuNodeTest, Coercions) {
  using Get = std::function<QString(const ZuNode&)>;
  // Each getter turns one field into text, so fields of different types can share one table.
  const Get id = [](const ZuNode& n) { return QString::number(n.id); };
  // Protocol names match regardless of case; an unknown or missing one becomes auto.
  const Get protocol = [](const ZuNode& n) { return toText(n.protocol); };
  // Text made of digits is accepted as a port, and 8443.9 is cut to 8443. Empty or malformed text,
  // a boolean and null give 443.
  const Get port = [](const ZuNode& n) { return QString::number(n.port); };
  // public_key wins over server_public_key unless it is null.
  const Get pub = [](const ZuNode& n) { return n.serverPublicKey; };
  // The nested key beats the top-level one, but only when userinfo.wireguard is a list whose first
  // item is an object. A nested null, an empty list or a plain object in place of the list falls
  // back to the top-level key.
  const Get priv = [](const ZuNode& n) { return n.clientPrivateKey; };
  // The address is looked up separately from the key: a nested entry with a key but no address
  // still takes the top-level address, or "" when there is none.
  const Get ip = [](const ZuNode& n) { return n.clientIpAddress; };
  const Get name = [](const ZuNode& n) { return n.name; };
  // The id rows need more than 32 bits for 12345678901234, and show that cutting goes toward zero:
  // -7.8 gives -7, not -8.
  struct Case {
    const char* json;
    Get field;
    const char* expected;
  } cases[] = {
      {R"({})", id, "0"},
      {R"({"id":null})", id, "0"},
      {R"({"id":-7.8})", id, "-7"},
      {R"({"id":12345678901234})", id, "12345678901234"},
      {R"({"protocol":"WireGuard"})", protocol, "VpnProtocol.wireguard"},
      {R"({"protocol":"wIREGUARD"})", protocol, "VpnProtocol.wireguard"},
      {R"({"protocol":"SSL"})", protocol, "VpnProtocol.ssl"},
      {R"({"protocol":"openvpn"})", protocol, "VpnProtocol.auto"},
      {R"({})", protocol, "VpnProtocol.auto"},
      {R"({"port":"8443"})", port, "8443"},
      {R"({"port":""})", port, "443"},
      {R"({"port":8443.9})", port, "8443"},
      {R"({"port":"84x"})", port, "443"},
      {R"({"port":true})", port, "443"},
      {R"({"port":null})", port, "443"},
      {R"({"public_key":null,"server_public_key":"S"})", pub, "S"},
      {R"({"public_key":"P","server_public_key":"S"})", pub, "P"},
      {R"({"name":12})", name, "12"},
      // Nested WireGuard keys count only in the full form, key by key.
      {R"({"userinfo":{"wireguard":[{"privatekey":"N","ipaddress":"10.0.0.2"}]},
           "client_private_key":"T","client_ip_address":"10.9.9.9"})", priv, "N"},
      {R"({"userinfo":{"wireguard":[{"privatekey":"N"}]},"client_ip_address":"10.9.9.9"})", ip,
       "10.9.9.9"},
      {R"({"userinfo":{"wireguard":[{"privatekey":null}]},"client_private_key":"T"})", priv, "T"},
      {R"({"userinfo":{"wireguard":[]},"client_private_key":"T"})", priv, "T"},
      {R"({"userinfo":{"wireguard":["x"]},"client_private_key":"T"})", priv, "T"},
      {R"({"userinfo":{"wireguard":{"privatekey":"N"}},"client_private_key":"T"})", priv, "T"},
      {R"({"userinfo":"x","client_private_key":"T"})", priv, "T"},
      {R"({"userinfo":{"wireguard":[{"privatekey":"N"}]}})", ip, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.field(ZuNode::fromJson(J(c.json))), QString(c.expected)) << c.json;

  const ZuNode n = ZuNode::fromJson(J(R"({"id":3,"url":"n.example","client_private_key":"K"})"));
  // Only the address and the private key are replaced; the id and url must come over unchanged.
  const ZuNode m = n.copyWith("10.0.0.9", "K2");
  EXPECT_EQ(m.clientIpAddress, "10.0.0.9");
  EXPECT_EQ(m.clientPrivateKey, "K2");
  EXPECT_EQ(m.id, 3);
  EXPECT_EQ(m.url, "n.example");
}

TEST(ModelsTest, AValueOfTheWrongTypeFailsTheWholeRecord) {
  // The wrappers give all the parsers one signature, so they fit in one table.
  const std::function<void(const Json&)> node = [](const Json& j) { ZuNode::fromJson(j); };
  const std::function<void(const Json&)> info = [](const Json& j) { ZuInfo::fromJson(j, "d"); };
  const std::function<void(const Json&)> net = [](const Json& j) { NetworkConfig::fromJson(j); };
  const std::function<void(const Json&)> entry = [](const Json& j) { ServiceEntry::fromJson(j); };
  const std::function<void(const Json&)> beat = [](const Json& j) { HeartbeatResponse::fromJson(j); };
  // The current version "1" differs from the row's "2" on purpose. With equal versions the result
  // would be empty before update_time mattered, and nothing would throw.
  const std::function<void(const Json&)> version = [](const Json& j) { VersionInfo::fromJson(j, "1"); };
  // These are the strict cases. A node id given as text throws, although a port given as text is
  // accepted. One bad id in the second node fails the whole ZuInfo, whereas an entry that is no
  // object at all would just be skipped. A numeric lastConnected throws, while unreadable text
  // there only yields no time.
  const std::pair<std::function<void(const Json&)>, const char*> cases[] = {
      {node, R"({"id":"5"})"},
      {node, R"({"id":true})"},
      {node, R"({"id":[5]})"},
      {node, R"([])"},
      {info, R"({"nodes":"x"})"},
      {info, R"({"nodes":{"id":1}})"},
      {info, R"({"nodes":[{"id":1},{"id":"2"}]})"},
      {net, R"({"mtu":"1400"})"},
      {net, R"({"mtu":false})"},
      {net, R"({"nodes":[{"id":"1"}]})"},
      {net, R"({"nodes":7})"},
      {entry, R"({"id":5})"},
      {entry, R"({"zuUrl":true})"},
      {entry, R"({"isActive":"true"})"},
      {entry, R"({"isActive":1})"},
      {entry, R"({"lastConnected":1700000000})"},
      {entry, R"("x")"},
      {beat, R"({"action":"notify","notification":"hi"})"},
      {version, R"({"latest_version":"2","update_time":"yesterday"})"},
  };
  for (const auto& [parse, json] : cases) EXPECT_THROW(parse(J(json)), JsonTypeError) << json;
}

TEST(TimestampTest, Iso8601ReadAndWrittenWithMicroseconds) {
  // Expected text after a round trip; empty: unparseable.
  const std::pair<const char*, const char*> cases[] = {
      {"2027-03-04T05:06:07.123456Z", "2027-03-04T05:06:07.123456Z"},
      {"2027-03-04T05:06:07.123000Z", "2027-03-04T05:06:07.123Z"},
      {"2027-03-04T05:06:07Z", "2027-03-04T05:06:07.000Z"},
      {"2027-03-04T05:06:07.000001z", "2027-03-04T05:06:07.000001Z"},
      {"2027-03-04 05:06:07.5+02:00", "2027-03-04T03:06:07.500Z"},
      {"2027-03-04T01:00-0130", "2027-03-04T02:30:00.000Z"},
      {"20270304T050607Z", "2027-03-04T05:06:07.000Z"},
      {"2027-03-04T05:06:07,25Z", "2027-03-04T05:06:07.250Z"},
      {"2027-03-04T05:06:07.1234567", "2027-03-04T05:06:07.123456"},
      {"2027-03-04T05:06", "2027-03-04T05:06:00.000"},
      {"2027-03-04", "2027-03-04T00:00:00.000"},
      {"2028-02-29T23:59:59.999999", "2028-02-29T23:59:59.999999"},
      {"2027-02-29", ""},
      {"2027-13-01", ""},
      {"2027-00-10", ""},
      {"2027-03-04T24:00:00", ""},
      {"2027-03-04T05:60", ""},
      {"2027-03-04T05:06:07+25:00", ""},
      {"2027-03-04T05:06:07.", ""},
      {"2027-03-04X05:06", ""},
      {"1700000000", ""},
      {"", ""},
      {"yesterday", ""},
  };
  for (const auto& [text, expected] : cases) {
    const auto t = Timestamp::parseIso8601(QString::fromUtf8(text));
    // A null QString equals an empty one, so an unparseable text matches the "" in its row.
    EXPECT_EQ(t ? t->toIso8601() : QString(), QString(expected)) << text;
    if (t) {
      // The written form must read back to the same value, so nothing may be lost in writing,
      // microseconds and zone included.
      EXPECT_EQ(Timestamp::parseIso8601(t->toIso8601()), t) << text;
    }
  }
  const auto utc = Timestamp::parseIso8601("2027-03-04T05:06:07.123456Z");
  EXPECT_TRUE(utc->isUtc());
  // QDateTime holds only milliseconds, so .123456 is split: 123 ms go into the date-time and the
  // other 456 µs are kept beside it.
  EXPECT_EQ(utc->extraMicros(), 456);
  EXPECT_EQ(utc->dateTime().time().msec(), 123);
  EXPECT_FALSE(Timestamp::parseIso8601("2027-03-04T05:06:07")->isUtc());
}

TEST(ServiceEntryTest, JsonRoundTripKeysAndRules) {
  ServiceEntry e;
  e.id = "s1";
  e.zuUrl = " https://svc.example ";
  e.username = "alice";
  // Compared as raw text, so key names, key order and the explicit nulls for missing times are all
  // fixed. The blanks around zuUrl must survive, as trimming happens on use and not on storage.
  EXPECT_EQ(e.toJson().dump(),
            R"({"id":"s1","zuUrl":" https://svc.example ","username":"alice","serverName":"",)"
            R"("apiBaseUrl":"","lastConnected":null,"expiryTime":null,"isActive":false})");
  EXPECT_EQ(ServiceEntry::fromJson(e.toJson()), e);

  // One time is local and one is UTC, and both carry microseconds, so the round trip covers the
  // zone as well as the last digits.
  e.lastConnected = Timestamp::parseIso8601("2027-01-02T03:04:05.678901");
  e.expiryTime = Timestamp::parseIso8601("2028-01-01T00:00:00.000007Z");
  e.isActive = true;
  const Json j = e.toJson();
  EXPECT_EQ(j["lastConnected"], "2027-01-02T03:04:05.678901");
  EXPECT_EQ(j["expiryTime"], "2028-01-01T00:00:00.000007Z");
  EXPECT_EQ(ServiceEntry::fromJson(j), e);

  // Absent fields take their defaults, and a date that is text but unreadable becomes no time
  // instead of an error.
  const ServiceEntry sparse = ServiceEntry::fromJson(J(R"({"id":"x","lastConnected":"not a date"})"));
  EXPECT_FALSE(sparse.isActive);
  EXPECT_EQ(sparse.lastConnected, std::nullopt);
  EXPECT_EQ(sparse.zuUrl, "");

  // displayName falls back to zuUrl untrimmed; the API base to the trimmed zuUrl.
  e.serverName = "  ";
  EXPECT_EQ(e.displayName(), " https://svc.example ");
  // A value of blanks counts as empty, which is what triggers the fallback.
  e.apiBaseUrl = " ";
  EXPECT_EQ(e.effectiveApiBase(), "https://svc.example");
  e.apiBaseUrl = " https://api.example ";
  EXPECT_EQ(e.effectiveApiBase(), "https://api.example");
  e.serverName = " Name ";
  EXPECT_EQ(e.displayName(), "Name");

  // isActive was true, so an explicit false must be told apart from a field left out. Designated
  // initializers have to follow the declaration order of the fields.
  const ServiceEntry c = e.copyWith({.serverName = "New", .isActive = false});
  EXPECT_EQ(c.serverName, "New");
  EXPECT_FALSE(c.isActive);
  EXPECT_EQ(c.username, e.username);
  EXPECT_EQ(c.expiryTime, e.expiryTime);
  EXPECT_EQ(c.lastConnected, e.lastConnected);
  EXPECT_EQ(c.apiBaseUrl, e.apiBaseUrl);
}

TEST(UserConfigTest, ExpiryDefaultsToAYearAheadAndWireGuardNeedsAKey) {
  // The time is passed in rather than read from the clock, so the default expiry can be compared
  // exactly.
  const QDateTime now(QDate(2027, 5, 1), QTime(12, 0), Qt::LocalTime);
  // 31,536,000 seconds are 365 days of 86,400. From May 1, 2027 that leads to April 30, 2028,
  // because February 29 lies between.
  const Timestamp yearAhead(now.addSecs(31'536'000));
  // A number is read through its text form: 20270601 is a valid compact date, while 1700000000 is
  // not one and gives the default. It is not taken as seconds since 1970.
  const std::pair<const char*, Timestamp> expiries[] = {
      {"{}", yearAhead},
      {R"({"expiry_time":null})", yearAhead},
      {R"({"expiry_time":"soon"})", yearAhead},
      {R"({"expiry_time":1700000000})", yearAhead},
      {R"({"expiry_time":20270601})", *Timestamp::parseIso8601("2027-06-01")},
      {R"({"expiry_time":"2027-06-01T00:00:00.250001Z"})",
       *Timestamp::parseIso8601("2027-06-01T00:00:00.250001Z")},
  };
  for (const auto& [json, expected] : expiries)
    EXPECT_EQ(UserConfig::fromJson(J(json), now).expiryTime, expected) << json;
  EXPECT_EQ(UserConfig::defaults(now).expiryTime, yearAhead);

  // With both key and address empty there is no configuration at all; one non-empty field, here
  // the address, is enough to keep it.
  EXPECT_EQ(UserConfig::fromJson(J(R"({"wireguard":{"privatekey":"","ipaddress":""}})"), now).wireguard,
            std::nullopt);
  EXPECT_EQ(UserConfig::fromJson(J(R"({"wireguard":"k"})"), now).wireguard, std::nullopt);
  const auto wg = UserConfig::fromJson(J(R"({"wireguard":{"ipaddress":"10.1.0.2"}})"), now).wireguard;
  ASSERT_TRUE(wg);
  EXPECT_EQ(wg->ipaddress, "10.1.0.2");
  EXPECT_EQ(wg->privatekey, "");
  EXPECT_EQ(UserConfig::fromJson(J(R"({"forced_route_table_url":"https://r"})"), now).forcedRouteTableUrl,
            QString("https://r"));
}

TEST(NetworkConfigTest, RoutesAsListOrRouteTableUrl) {
  struct Case {
    const char* json;
    const char* routes;
    std::optional<QString> url;
  } cases[] = {
      {R"({"routes":["10.0.0.0/8","192.168.1.1"]})", "10.0.0.0/8|192.168.1.1", std::nullopt},
      {R"({"routes":"https://r.example/t.txt"})", "", QString("https://r.example/t.txt")},
      {R"({"routes":"http://r.example/t.txt"})", "", QString("http://r.example/t.txt")},
      {R"({"routes":"HTTP://r.example"})", "", std::nullopt},
      {R"({"routes":"10.0.0.0/8"})", "", std::nullopt},
      {R"({"routes":5})", "", std::nullopt},
      {R"({})", "", std::nullopt},
  };
  for (const auto& c : cases) {
    const NetworkConfig n = NetworkConfig::fromJson(J(c.json));
    EXPECT_EQ(Join(n.routes), QString(c.routes)) << c.json;
    EXPECT_EQ(n.routeTableUrl, c.url) << c.json;
  }
  // A single DNS text becomes a list of one, and the MTU 1400.7 is cut to 1400.
  const NetworkConfig n = NetworkConfig::fromJson(
      J(R"({"dns_servers":"10.0.0.53","mtu":1400.7,"nodes":[{"id":4,"protocol":"ssl"}]})"));
  EXPECT_EQ(Join(n.dnsServers), "10.0.0.53");
  EXPECT_EQ(n.mtu, 1400);
  ASSERT_EQ(n.nodes.size(), 1);
  EXPECT_EQ(n.nodes[0].protocol, VpnProtocol::ssl);
  EXPECT_EQ(NetworkConfig::fromJson(J(R"({"mtu":null})")).mtu, std::nullopt);
}

TEST(HeartbeatResponseTest, TypeFromActionAndForceDisconnect) {
  // The force_disconnect flag counts as set for true, 1, 1.0, "true" and "1", and then outranks
  // the action, as the row with "notify" shows. Texts are compared exactly: "True" and the action
  // "Notify" both end as confirm.
  const std::pair<const char*, HeartbeatReturnType> cases[] = {
      {"{}", HeartbeatReturnType::confirm},
      {R"({"action":"force_disconnect"})", HeartbeatReturnType::forceDisconnect},
      {R"({"force_disconnect":true})", HeartbeatReturnType::forceDisconnect},
      {R"({"force_disconnect":1})", HeartbeatReturnType::forceDisconnect},
      {R"({"force_disconnect":1.0})", HeartbeatReturnType::forceDisconnect},
      {R"({"force_disconnect":"true"})", HeartbeatReturnType::forceDisconnect},
      {R"({"force_disconnect":"1","action":"notify"})", HeartbeatReturnType::forceDisconnect},
      {R"({"force_disconnect":"True"})", HeartbeatReturnType::confirm},
      {R"({"force_disconnect":false})", HeartbeatReturnType::confirm},
      {R"({"force_disconnect":0})", HeartbeatReturnType::confirm},
      {R"({"action":"notify"})", HeartbeatReturnType::notification},
      {R"({"action":"Notify"})", HeartbeatReturnType::confirm},
      {R"({"action":"zu_update"})", HeartbeatReturnType::zuUpdate},
  };
  // Compared as text so that a failure prints the type's name.
  for (const auto& [json, type] : cases)
    EXPECT_EQ(toText(HeartbeatResponse::fromJson(J(json)).type), toText(type)) << json;

  EXPECT_EQ(HeartbeatResponse::fromJson(J(R"({"action":"notify"})")).message, std::nullopt);
  // An empty url becomes none, and a message without an id gets one of 36 characters, the length
  // of a hyphenated UUID. carry_credentials is stricter than force_disconnect: the text "true"
  // does not count, the JSON value true does.
  const auto m = HeartbeatResponse::fromJson(
                     J(R"({"action":"notify","notification":{"text":"hi","url":"","carry_credentials":"true"}})"))
                     .message;
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text, "hi");
  EXPECT_EQ(m->url, std::nullopt);
  EXPECT_FALSE(m->carryCredentials);
  EXPECT_EQ(m->id.size(), 36);
  EXPECT_TRUE(PushMessage::fromJson(J(R"({"id":"n1","carry_credentials":true})")).carryCredentials);
}

TEST(VersionInfoTest, NewerVersionOnly) {
  EXPECT_EQ(VersionInfo::fromJson(J("{}"), "1.1.35+80"), std::nullopt);
  // The unreadable update_time does no harm here, because an equal version yields no result
  // anyway.
  EXPECT_EQ(VersionInfo::fromJson(J(R"({"latest_version":"1.1.35+80","update_time":"x"})"), "1.1.35+80"),
            std::nullopt);
  // Unlike the heartbeat flag, is_required ignores case, so "TRUE" counts. A numeric update_time
  // does not throw, while the text "yesterday" does. A missing download address becomes "", a null
  // description becomes none.
  const auto v = VersionInfo::fromJson(J(R"({"latest_version":"1.2.0","is_required":"TRUE",
                                             "update_time":1700000000,"description":null})"),
                                       "1.1.35+80");
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->isRequired);
  EXPECT_EQ(v->downloadUrl, "");
  EXPECT_EQ(v->description, std::nullopt);
  for (const char* required : {R"(true)", R"("1")", R"(1)", R"("true")"})
    EXPECT_TRUE(VersionInfo::fromJson(
                    J((std::string(R"({"latest_version":"2","is_required":)") + required + "}").c_str()), "1")
                    ->isRequired)
        << required;
  // A text outside the accepted forms means not required rather than an error.
  EXPECT_FALSE(VersionInfo::fromJson(J(R"({"latest_version":"2","is_required":"yes"})"), "1")->isRequired);
}

TEST(SplitRouteTest, TargetFormAndJson) {
  // A target has exactly four parts, numbers from 0 to 255, and only the last may be a single "*".
  // So "10.0.0.*" passes, while "10.*.0.1" and "10.0.0.**" fail.
  const std::pair<const char*, bool> cases[] = {
      {"10.0.0.*", true},  {"192.168.1.255", true}, {"0.0.0.0", true},     {"10.0.0", false},
      {"10.*.0.1", false}, {"10.0.0.256", false},   {"256.0.0.1", false},  {"10.0.0.1.2", false},
      {"10.0..1", false},  {"a.b.c.d", false},      {"10.0.0.**", false},  {"", false},
  };
  for (const auto& [target, ok] : cases) EXPECT_EQ(SplitRoute::isValidTarget(target), ok) << target;
  // Just name and target are given; the mode "bypass" and the enabled flag in the JSON come from
  // the defaults.
  const SplitRoute r{"office", "10.1.2.*"};
  EXPECT_EQ(r.toJson().dump(), R"({"name":"office","target":"10.1.2.*","mode":"bypass","enabled":true})");
}

TEST(EnumsTest, TextFormsAndStatusKeys) {
  // toText gives the type name, a dot and the value name. The status key below is a separate
  // identifier, and the label is what a reader sees in the chosen language.
  EXPECT_EQ(toText(VpnStatus::disconnecting), "VpnStatus.disconnecting");
  EXPECT_EQ(VpnStatusLabel::key(VpnStatus::error), "status_error");
  EXPECT_EQ(VpnStatusLabel::label(VpnStatus::connecting, AppLocale::en), "Connecting");
  EXPECT_EQ(VpnStatusLabel::label(VpnStatus::error, AppLocale::en), "Error");
  EXPECT_EQ(toText(AddServiceErrorKind::addressConnect), "AddServiceErrorKind.addressConnect");
  EXPECT_EQ(toText(HeartbeatReturnType::zuUpdate), "HeartbeatReturnType.zuUpdate");
}

}  // namespace
