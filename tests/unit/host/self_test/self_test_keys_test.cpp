// The self-test request's key readers on request texts, good, odd and not JSON at all.
#include <gtest/gtest.h>

#include "host/self_test/self_test.h"

namespace {

TEST(AutotestKeys, Strings) {
  struct Case {
    const char* text;
    const char* key;
    const char* want;
  };
  // The reader looks for the quoted key, a colon and then the next quoted text, without following
  // JSON structure. For key "port" in the fourth row it passes over 443 and returns "server". An
  // empty result can mean a missing key, an unterminated value or a value that is really empty.
  const Case cases[] = {
      {R"({"server":"gw.example","port":443})", "server", "gw.example"},
      {R"({"sessionCookie" : "ab\"cd"})", "sessionCookie", R"(ab\"cd)"},  // kept escaped
      {R"({"server":""})", "server", ""},
      {R"({"port":443,"server":"x"})", "port", "server"},  // not a string: next quoted text
      {R"({"a":{"server":"inner"},"server":"outer"})", "server", "inner"},  // first anywhere
      {R"({"Server":"x"})", "server", ""},                                   // case-sensitive
      {R"({"server":"unterminated)", "server", ""},
      {R"({"server" "no colon"})", "server", ""},
      {"server=gw", "server", ""},
      {"", "server", ""},
      {R"(garbage "server": "still read" garbage)", "server", "still read"},
  };
  for (const Case& c : cases) EXPECT_EQ(FindJsonString(c.text, c.key), c.want) << c.text;
}

TEST(AutotestKeys, Integers) {
  struct Case {
    const char* text;
    int want;
  };
  // The default of 7 marks rows where no number was taken. Digits end at the first other
  // character, so "-12x" gives -12, and a number beyond int falls back to 7 instead of being
  // clamped. The minimum is written as -2147483647 - 1 because 2147483648 alone does not fit an
  // int.
  const Case cases[] = {
      {R"({"port": 8443})", 8443},
      {"{\"port\":\t\n  -12x}", -12},
      {R"({"port":"443"})", 7},  // quoted: default
      {R"({"port":2147483647})", 2147483647},
      {R"({"port":-2147483648})", -2147483647 - 1},
      {R"({"port":2147483648})", 7},
      {R"({"port":99999999999999999999})", 7},
      {R"({"port":})", 7},
      {R"({"port":+5})", 5},
      {R"({"mtu":1300})", 7},  // missing
  };
  for (const Case& c : cases) EXPECT_EQ(FindJsonInt(c.text, "port", 7), c.want) << c.text;
}

TEST(AutotestKeys, Booleans) {
  struct Case {
    const char* text;
    bool def;
    bool want;
  };
  // Where the text holds a value, the default is its opposite, so the result shows whether the
  // value was read or the default returned.
  const Case cases[] = {
      {R"({"splitRouting":true})", false, true},
      {R"({"splitRouting": 	false})", true, false},
      {"{\"splitRouting\":\ntrue}", false, false},  // no line breaks skipped
      {R"({"splitRouting":"true"})", false, false},
      {R"({"splitRouting":trueish})", false, true},  // prefix
      {R"({"splitRouting":1})", false, false},
      {R"({})", true, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FindJsonBool(c.text, "splitRouting", c.def), c.want) << c.text;
}

TEST(AutotestKeys, StringLists) {
  using V = std::vector<std::string>;
  struct Case {
    const char* text;
    V want;
  };
  const Case cases[] = {
      {R"({"routes":["10.0.0.0/8", 5, "192.168.0.0/16"]})", V{"10.0.0.0/8", "192.168.0.0/16"}},
      {R"({"routes":[]})", V{}},
      {R"({"routes": "x", "dns":["a"]})", V{"a"}},  // the next list after the key
      {R"({"routes":["a]b","c"]})", V{}},  // "]" inside an item ends the list there
      {R"({"routes":["a\"b","c"]})", V{"a\\", "," }},  // escapes are not recognised
      {R"({"routes":["open)", V{}},
      {R"({"dns":["a"]})", V{}},
  };
  for (const Case& c : cases) EXPECT_EQ(FindJsonStringList(c.text, "routes"), c.want) << c.text;
}

}  // namespace
