/*
 * Feeds fixed bodies and header values to the route_table functions and checks the route list,
 * failure or verdict they give. A body reaches parseRouteList as raw bytes, without network or
 * cache, and comes out as a list or an exception. The validator and hash checks depend on their
 * arguments alone, so the tests share no state and need no order.
 */
#include "app/core/repositories/route_table_parser.h"

#include <gtest/gtest.h>

#include "app/core/api/api_exception.h"

namespace {

TEST(RouteTableParserTest, BodiesGiveTheirRoutes) {
  const std::pair<QByteArray, QStringList> cases[] = {
      // Plain text: CIDRs in order, later duplicates dropped, bare addresses ignored.
      {"10.0.0.0/8, 172.16.0.0/12 10.0.0.0/8", {"10.0.0.0/8", "172.16.0.0/12"}},
      {"10.0.0.1\n10.0.0.2\n", {}},
      {"999.1.1.1/99 and 1.2.3.4/5x", {"999.1.1.1/99"}},
      {"a1.2.3.4/24 1.2.3.4/240", {}},
      {"", {}},
      {"bad \xff bytes 8.8.8.0/24", {"8.8.8.0/24"}},
      // JSON: an array's text forms, untrimmed and unchecked.
      {R"(["10.0.0.0/8", 5, " x "])", {"10.0.0.0/8", "5", " x "}},
      {R"({"routes":["1.0.0.0/8"]})", {"1.0.0.0/8"}},
      {R"({"routes":"[\"1.0.0.0/8\",\"2.0.0.0/8\"]"})", {"1.0.0.0/8", "2.0.0.0/8"}},
      {R"({"routes":"{\"routes\":[\"3.0.0.0/8\"]}"})", {"3.0.0.0/8"}},
      {R"({"routes":"{\"routes\":\"4.0.0.0/8\"}"})", {"4.0.0.0/8"}},
      {R"({"routes":"see 4.0.0.0/8; 4.0.0.0/8"})", {"4.0.0.0/8"}},
      {R"({"routes":"  "})", {}},
      {R"({"routes":5})", {}},
      {R"({"routes":null})", {}},
      {R"({"other":["1.0.0.0/8"]})", {}},
      {R"("5.0.0.0/8 x")", {"5.0.0.0/8"}},
      {"5", {}},
      {"true", {}},
      // The service envelope: its data's routes.
      {R"({"code":200,"msg":"ok","data":{"routes":["6.0.0.0/8"]}})", {"6.0.0.0/8"}},
      {R"({"code":null,"data":{"routes":"[\"7.0.0.0/8\"]"}})", {"7.0.0.0/8"}},
      {R"({"code":200,"routes":["8.0.0.0/8"]})", {}},
  };
  for (const auto& [body, routes] : cases)
    EXPECT_EQ(route_table::parseRouteList(body), routes) << body.toStdString();
}

// The message joins a fixed prefix with the service's msg, or with the code when msg is absent, as
// in the 401 case.
TEST(RouteTableParserTest, EnvelopeFailures) {
  try {
    route_table::parseRouteList(R"({"code":500,"msg":"维护中"})");
    ADD_FAILURE() << "no failure";
  } catch (const ApiException& e) {
    EXPECT_EQ(e.message.toStdString(), "路由表 失败: 维护中");
    EXPECT_EQ(e.statusCode, 500);
    EXPECT_FALSE(e.retryable);
  }
  try {
    route_table::parseRouteList(R"({"code":401})");
    ADD_FAILURE() << "no failure";
  } catch (const ApiException& e) {
    EXPECT_EQ(e.message.toStdString(), "路由表 失败: 401");
  }
  // A code sent as text is rejected for its type and not converted, even where the number would
  // mean success.
  EXPECT_THROW(route_table::parseRouteList(R"({"code":"200","data":{}})"), JsonTypeError);
}

TEST(RouteTableParserTest, ValidatorsAndHash) {
  // ETags are trimmed, but a weak W/ prefix still makes them differ. Dates decide when either ETag
  // is blank, and two blank dates prove nothing.
  struct Case {
    const char *cachedEtag, *cachedDate, *etag, *date;
    bool match;
  } cases[] = {
      {"\"a\"", "", " \"a\" ", "", true},
      {"\"a\"", "", "W/\"a\"", "", false},
      {"\"a\"", "Mon", "\"b\"", "Mon", false},  // two ETags decide alone
      {"", "Mon", "\"b\"", "Mon", true},
      {"\"a\"", "Mon", "", "Mon", true},
      {"", "", "", "", false},
      {" ", "Mon", " ", "Tue", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(route_table::validatorsMatch(c.cachedEtag, c.cachedDate, c.etag, c.date), c.match)
        << c.cachedEtag << " " << c.cachedDate << " / " << c.etag << " " << c.date;
  EXPECT_EQ(route_table::sha256Hex("abc").toStdString(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
