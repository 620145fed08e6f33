/*
 * Checks that JSON nested beyond a fixed depth is refused by the shared parser and by the code
 * that reads answers through it. The first test pins the exact limit in both parser modes, one
 * returning a discarded value and one throwing. The second feeds very deep input to the separate
 * readers, which report the refusal in their own ways: an exception, an empty result or an error
 * text.
 */
#include "app/core/models/json_parse.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDateTime>
#include <string>

#include "app/core/api/api_client.h"
#include "app/core/api/api_messages.h"
#include "app/core/api/official_answer.h"
#include "app/core/repositories/http_backend_repository.h"
#include "app/core/repositories/route_table_parser.h"
#include "app/core/services/route_table_cache.h"
#include "app/core/services/wireguard_endpoint_messages.h"

namespace {

using Json = nlohmann::ordered_json;

// Builds the text by plain repetition, without recursion, so 100,000 levels cost no call stack
// here. Nested(2, "[", "1", "]") gives "[[1]]".
std::string Nested(int levels, const std::string& open, const std::string& inner,
                   const std::string& close) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += open;
  text += inner;
  for (int i = 0; i < levels; ++i) text += close;
  return text;
}

std::string Arrays(int levels) { return Nested(levels, "[", "1", "]"); }

TEST(JsonParseTest, NestingUpToTheLimitParsesAndDeeperIsRefused) {
  const int limit = json_parse::kMaxJsonDepth;
  struct Case {
    const char* what;
    std::string text;
    bool accepted;
  };
  // Objects and arrays share one count: an object around an array nest at the limit is one level
  // too deep. Brackets inside a string do not count, so 500 of them in one array are still depth
  // 1.
  const Case cases[] = {
      {"arrays at the limit", Arrays(limit), true},
      {"arrays one deeper", Arrays(limit + 1), false},
      {"objects at the limit", Nested(limit, "{\"a\":", "1", "}"), true},
      {"objects one deeper", Nested(limit + 1, "{\"a\":", "1", "}"), false},
      {"mixed one deeper", "{\"d\":" + Arrays(limit) + "}", false},
      {"brackets inside a text are no nesting", "[\"" + std::string(500, '[') + "\"]", true},
      {"a hostile answer's 100,000 levels", Arrays(100000), false},
      {"unclosed, deeper than the limit", std::string(100000, '['), false},
  };
  for (const Case& c : cases) {
    const Json lenient = json_parse::parse(c.text, false);
    EXPECT_EQ(!lenient.is_discarded(), c.accepted) << c.what;
    if (c.accepted) {
      EXPECT_NO_THROW(json_parse::parse(c.text)) << c.what;
    } else {
      EXPECT_THROW(json_parse::parse(c.text), Json::parse_error) << c.what;
    }
  }
  // Parsing must not change content: 5.0 stays a decimal rather than becoming 5, and the brackets
  // inside the string survive.
  EXPECT_EQ(json_parse::parse(R"({"a":[1,{"b":"[["}],"n":5.0})").dump(),
            R"({"a":[1,{"b":"[["}],"n":5.0})");
}

// Each reader of outside JSON refuses a deep answer the way it refuses one that is not JSON.
TEST(JsonParseTest, EveryAnswerReaderRefusesDeepNesting) {
  const QByteArray deep = QByteArray::fromStdString("{\"Answer\":" + Arrays(100000) + "}");
  EXPECT_THROW(api_messages::_parseJsonResponse(200, deep), Json::parse_error);
  // This reader reports the refusal as an ApiException with its bad-format text, so a parse_error
  // escaping from it would fail the test.
  try {
    official_answer::_parse(200, deep);
    ADD_FAILURE() << "the official answer was taken";
  } catch (const ApiException& e) {
    EXPECT_EQ(e.message, official_texts::kBadFormat);
  }
  // The fallback that picks CIDRs from raw text finds none here, as the innermost value is just 1.
  EXPECT_TRUE(route_table::parseRouteList(deep).isEmpty());
  EXPECT_EQ(route_table::parseRouteList(QByteArray::fromStdString(
                Nested(100000, "[", "\"10.1.0.0/16\"", "]"))),
            QStringList{"10.1.0.0/16"});  // not JSON, so the CIDRs are picked from the text
  EXPECT_FALSE(wireguard_endpoint_messages::_parseDohJsonAnswer(deep));

  ApiClient client;
  HttpBackendRepository repo(client, Scheduler::system(), QString());
  // The outer object is well formed and the depth sits inside the node list, where a probe answer
  // carries its data.
  const QString zuInfo = QString::fromStdString("{\"nodes\":[" + Arrays(100000) + "]}");
  EXPECT_FALSE(repo._parseProbeBody(QStringLiteral("https://svc.example"), zuInfo));

  // The result is a variant; a refused entry comes back as its text alternative, starting with
  // "error:".
  const auto cached = RouteTableCache::_readEntry(deep, QDateTime::currentDateTime());
  ASSERT_TRUE(std::holds_alternative<QString>(cached));
  EXPECT_TRUE(std::get<QString>(cached).startsWith(QStringLiteral("error:")))
      << std::get<QString>(cached).toStdString();
}

}  // namespace
