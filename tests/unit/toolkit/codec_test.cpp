/*
 * Pins down the byte format of the message codec and of the method codec built on it. Values are
 * encoded, decoded and compared, selected encodings are checked byte by byte, and malformed inputs
 * are paired with a piece of the error text they must produce. A method call is its name as a
 * string value followed by one value for the arguments; a reply starts with a kind byte, or is
 * empty when the method is not implemented. The tests are table driven and keep no state between
 * them, so a format change shows up as a failing row.
 */
#include "toolkit/standard_codec.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

namespace toolkit {
namespace {

using Bytes = std::vector<uint8_t>;

const StandardMessageCodec& Codec() { return StandardMessageCodec::GetInstance(); }
const StandardMethodCodec& Methods() { return StandardMethodCodec::GetInstance(); }

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Starts from null and wraps it in a one-item list depth times, so Nested(2) is [[null]].
EncodableValue Nested(int depth) {
  EncodableValue v;
  for (int i = 0; i < depth; ++i) v = EncodableValue(EncodableList{std::move(v)});
  return v;
}

TEST(EncodableValue, ConstructsTheIntendedAlternative) {
  // A string literal is a pointer, which C++ would also convert to bool; it must end up as text.
  EXPECT_TRUE(std::holds_alternative<std::string>(EncodableValue("text")));
  EXPECT_TRUE(std::holds_alternative<bool>(EncodableValue(false)));
  EXPECT_TRUE(std::holds_alternative<int32_t>(EncodableValue(7)));
  EXPECT_TRUE(std::holds_alternative<int64_t>(EncodableValue(int64_t{7})));
  EXPECT_TRUE(EncodableValue().IsNull());
  EXPECT_TRUE(EncodableValue(nullptr).IsNull());
  EXPECT_TRUE(EncodableValue(static_cast<const char*>(nullptr)).IsNull());
  // Equality includes the type: the same number in 32 and 64 bits is two different values.
  EXPECT_NE(EncodableValue(7), EncodableValue(int64_t{7}));

  EncodableMap original{{"list", EncodableList{1, "a"}}};
  EncodableValue copy(original);
  // Grows the original's list to three items. The copy must still have two, which shows that
  // nested containers are copied and not shared.
  std::get<EncodableList>(original["list"]).push_back(2);
  EXPECT_EQ(std::get<EncodableList>(std::get<EncodableMap>(copy).at("list")).size(), 2u);
}

TEST(StandardMessageCodec, RoundTripsEveryTypeAndEdgeValue) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The string lengths sit around the size encoding's steps: 127 is the last that fits one byte,
  // 128 needs two and 70000 needs three. The last row is nested exactly as deep as the decoder
  // allows.
  const EncodableValue cases[] = {
      EncodableValue(),
      true,
      false,
      0,
      -1,
      std::numeric_limits<int32_t>::min(),
      std::numeric_limits<int32_t>::max(),
      int64_t{0},
      std::numeric_limits<int64_t>::min(),
      std::numeric_limits<int64_t>::max(),
      0.0,
      -0.0,
      5.0,
      std::numeric_limits<double>::infinity(),
      -std::numeric_limits<double>::infinity(),
      std::numeric_limits<double>::denorm_min(),
      nan,
      "",
      "请以管理员身份运行客户端",
      std::string("nul\0inside", 10),
      std::string(127, 'x'),
      std::string(128, 'y'),
      std::string(70000, 'z'),
      Bytes{},
      Bytes{0x00, 0xff, 0x80},
      EncodableList{},
      EncodableList{EncodableValue(), 1, int64_t{2}, 3.5, "four", Bytes{5},
                    EncodableList{EncodableList{}}, EncodableMap{{"k", false}}},
      EncodableMap{},
      EncodableMap{{"", 1}, {"rxBytes", int64_t{1} << 40}, {"nested", EncodableMap{{"a", "b"}}}},
      Nested(StandardMessageCodec::kMaxDepth),
  };
  for (const EncodableValue& value : cases) {
    const Bytes bytes = Codec().EncodeMessage(value);
    std::string error;
    std::unique_ptr<EncodableValue> decoded = Codec().DecodeMessage(bytes, &error);
    ASSERT_TRUE(decoded) << error;
    // Compares the stored type, so that an int64 zero coming back as an int32 zero is reported as
    // such.
    EXPECT_EQ(decoded->index(), value.index());
    // Bytes, not ==, so that NaN and -0.0 count only when kept bit for bit.
    EXPECT_EQ(Codec().EncodeMessage(*decoded), bytes);
    // NaN is unequal even to itself, so for that row the byte comparison above has to do.
    if (!std::holds_alternative<double>(value) || !std::isnan(std::get<double>(value))) {
      EXPECT_EQ(*decoded, value);
    }
  }
}

TEST(StandardMessageCodec, WritesTheDocumentedBytes) {
  // Numbers are little-endian: -2 is 0xfffffffe and is written fe ff ff ff after its tag. In the
  // map row "b" is given first but "a" is written first, because keys go out sorted; they carry a
  // size but no type tag.
  struct Case {
    EncodableValue value;
    Bytes bytes;
  } cases[] = {
      {EncodableValue(), {0x00}},
      {false, {0x01}},
      {true, {0x02}},
      {-2, {0x03, 0xfe, 0xff, 0xff, 0xff}},
      {int64_t{0x0102030405060708}, {0x04, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
      {1.0, {0x05, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f}},
      {"ab", {0x06, 0x02, 'a', 'b'}},
      {Bytes{9}, {0x07, 0x01, 0x09}},
      {EncodableList{true, EncodableValue()}, {0x08, 0x02, 0x02, 0x00}},
      {EncodableMap{{"b", 1}, {"a", true}}, {0x09, 0x02, 0x01, 'a', 0x02, 0x01, 'b', 0x03, 1, 0, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(Codec().EncodeMessage(c.value), c.bytes);

  // Sizes are shortest-form LEB128: 128 takes two bytes.
  const Bytes big = Codec().EncodeMessage(std::string(128, 'q'));
  // The low seven bits of 128 are zero, which gives 0x80 with the continuation bit set, and the
  // remaining 1 goes into the second byte.
  EXPECT_EQ(Bytes(big.begin(), big.begin() + 3), (Bytes{0x06, 0x80, 0x01}));
  // A map written in another key order still decodes.
  EXPECT_TRUE(Codec().DecodeMessage(Bytes{0x09, 0x02, 0x01, 'b', 0x00, 0x01, 'a', 0x00}));
}

TEST(StandardMessageCodec, RefusesMalformedInputWithAReason) {
  // Builds the bytes by hand, since the encoder is not what is tested here: lists(2) is 08 01 08
  // 01 00, two one-item lists around a null.
  auto lists = [](size_t depth) {
    Bytes out;
    for (size_t i = 0; i < depth; ++i) out.insert(out.end(), {0x08, 0x01});
    out.push_back(0x00);
    return out;
  };
  // Some rows sit right at a limit. The size ff ff ff ff 0f is 4 times 7 bits plus 4 more, the
  // largest 32-bit number, while a last byte of 1f adds a 33rd bit. 81 00 is a 1 spread over two
  // bytes. In the repeated key row the second key's size is at byte 5. For the nesting limit, 64
  // lists of two bytes fill bytes 0 to 127, so the 65th is refused at byte 128.
  struct Case {
    const char* name;
    Bytes bytes;
    const char* reason;
  } cases[] = {
      {"empty", {}, "truncated input: value expected at byte 0"},
      {"unknown tag", {0x0a}, "unknown type tag 10"},
      {"short int32", {0x03, 1, 2, 3}, "truncated input: 4-byte number"},
      {"short int64", {0x04, 1, 2, 3, 4, 5, 6, 7}, "truncated input: 8-byte number"},
      {"short double", {0x05}, "truncated input: 8-byte number"},
      {"string past end", {0x06, 0x05, 'a', 'b'}, "string of 5 bytes with only 2 left"},
      {"huge string", {0x06, 0xff, 0xff, 0xff, 0xff, 0x0f}, "string of 4294967295 bytes"},
      {"size over 32 bits", {0x07, 0xff, 0xff, 0xff, 0xff, 0x1f}, "byte list size too large"},
      {"six-byte size", {0x06, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, "longer than 5 bytes"},
      {"overlong size", {0x06, 0x81, 0x00, 'a'}, "not in shortest form"},
      {"cut size", {0x06, 0x80}, "truncated input: string size"},
      {"huge list", {0x08, 0xff, 0xff, 0x03}, "list of 65535 items with only 0 bytes left"},
      {"huge map", {0x09, 0x02, 0x01, 'a'}, "map of 2 items with only 2 bytes left"},
      {"item cut", {0x08, 0x02, 0x03, 0x01}, "truncated input: 4-byte number at byte 2"},
      {"map value missing", {0x09, 0x01, 0x01, 'a'}, "truncated input: value expected"},
      {"map key past end", {0x09, 0x01, 0x07, 'a'}, "map key of 7 bytes"},
      {"repeated key", {0x09, 0x02, 0x01, 'a', 0x00, 0x01, 'a', 0x02}, "repeated map key at byte 5"},
      {"bad item tag", {0x08, 0x01, 0x42}, "unknown type tag 66 at byte 2"},
      {"trailing", {0x00, 0x00}, "1 trailing bytes after the value at byte 1"},
      {"too deep", lists(StandardMessageCodec::kMaxDepth + 1), "nesting deeper than 64 at byte 128"},
      // Far past the cap: must fail, not exhaust the stack.
      {"far too deep", lists(100000), "nesting deeper than 64"},
  };
  for (const Case& c : cases) {
    // Declared inside the loop so that a row cannot pass on the message left by the one before.
    std::string error;
    EXPECT_FALSE(Codec().DecodeMessage(c.bytes, &error)) << c.name;
    // reason only has to occur somewhere in the message, so rows can leave out the parts they do
    // not care about.
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
  }
}

TEST(StandardMethodCodec, RoundTripsCallsAndEnvelopes) {
  MethodCall call("connect", std::make_unique<EncodableValue>(EncodableMap{{"port", 443}}));
  const Bytes bytes = Methods().EncodeMethodCall(call);
  std::unique_ptr<MethodCall> decoded = Methods().DecodeMethodCall(bytes.data(), bytes.size());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->method_name(), "connect");
  EXPECT_EQ(*decoded->arguments(), EncodableValue(EncodableMap{{"port", 443}}));

  // A call without arguments is written with an explicit null, the final 0x00, and decodes to a
  // pointer to a null value rather than to a null pointer.
  const Bytes bare = Methods().EncodeMethodCall(MethodCall("getStatus", nullptr));
  EXPECT_EQ(bare, Cat({{0x06, 9}, Bytes{'g', 'e', 't', 'S', 't', 'a', 't', 'u', 's'}, {0x00}}));
  EXPECT_TRUE(Methods().DecodeMethodCall(bare.data(), bare.size())->arguments()->IsNull());

  const Bytes ok = Methods().EncodeSuccessEnvelope("connected");
  // The leading 0x00 is the success kind; the rest is the result encoded like any other value,
  // here a string of 9 bytes.
  EXPECT_EQ(ok, (Bytes{0x00, 0x06, 9, 'c', 'o', 'n', 'n', 'e', 'c', 't', 'e', 'd'}));
  auto success = Methods().DecodeResponseEnvelope(ok.data(), ok.size());
  ASSERT_TRUE(success);
  EXPECT_EQ(success->kind, MethodResponse::Kind::kSuccess);
  EXPECT_EQ(success->result, EncodableValue("connected"));

  const Bytes err = Methods().EncodeErrorEnvelope("BUSY", "Another VPN operation is in progress");
  auto error = Methods().DecodeResponseEnvelope(err.data(), err.size());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, MethodResponse::Kind::kError);
  EXPECT_EQ(error->error_code, "BUSY");
  EXPECT_EQ(error->error_message, "Another VPN operation is in progress");
  // The details were left out when encoding, yet they are present in the reply as null.
  EXPECT_TRUE(error->error_details.IsNull());

  // No bytes at all stand for "not implemented". This is also what the messenger sends for a
  // channel without a handler, so a null pointer with size 0 must decode.
  EXPECT_TRUE(Methods().EncodeNotImplementedEnvelope().empty());
  auto none = Methods().DecodeResponseEnvelope(nullptr, 0);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->kind, MethodResponse::Kind::kNotImplemented);
}

TEST(StandardMethodCodec, RefusesMalformedCallsAndReplies) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* reason;
  } calls[] = {
      {"empty", {}, "truncated input"},
      {"name not a string", {0x03, 1, 0, 0, 0, 0x00}, "method name is not a string at byte 0"},
      {"arguments missing", {0x06, 1, 'x'}, "truncated input: value expected at byte 3"},
      {"trailing", {0x06, 1, 'x', 0x00, 0x00}, "1 trailing bytes at byte 4"},
  };
  for (const Case& c : calls) {
    std::string error;
    EXPECT_FALSE(Methods().DecodeMethodCall(c.bytes.data(), c.bytes.size(), &error)) << c.name;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
  }
  // An error reply is the kind byte 0x01 followed by code, message and details, in that order. The
  // rows cut it off after each part or put a null where the code belongs.
  Case replies[] = {
      {"unknown kind", {0x02, 0x00}, "unknown reply kind 2"},
      {"success without value", {0x00}, "truncated input"},
      {"code not a string", {0x01, 0x00, 0x06, 0, 0x00}, "error code is not a string"},
      {"message missing", {0x01, 0x06, 1, 'E'}, "truncated input"},
      {"details missing", {0x01, 0x06, 1, 'E', 0x06, 0}, "truncated input"},
      {"trailing", {0x00, 0x00, 0x00}, "trailing bytes"},
  };
  for (const Case& c : replies) {
    std::string error;
    EXPECT_FALSE(Methods().DecodeResponseEnvelope(c.bytes.data(), c.bytes.size(), &error)) << c.name;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
  }
}

TEST(StandardMethodCodec, ProcessesEachReplyKindIntoTheResult) {
  // Every callback writes here, so the text tells which one ran and with what. It must outlive the
  // results that refer to it.
  std::string seen;
  auto result = [&seen] {
    return std::make_unique<MethodResultFunctions>(
        [&seen](const EncodableValue& v) { seen = "success:" + std::get<std::string>(v); },
        [&seen](const std::string& code, const std::string& message, const EncodableValue&) {
          seen = "error:" + code + ":" + message;
        },
        [&seen] { seen = "not implemented"; });
  };
  // A malformed reply returns false but still reaches the result as an error with its own code, so
  // the caller is not left waiting.
  struct Case {
    Bytes bytes;
    bool ok;
    const char* seen;
  } cases[] = {
      {Methods().EncodeSuccessEnvelope("disconnected"), true, "success:disconnected"},
      {Methods().EncodeErrorEnvelope("BAD_ARGS", "connect requires a map"), true,
       "error:BAD_ARGS:connect requires a map"},
      {{}, true, "not implemented"},
      {{0x07}, false, "error:MALFORMED_REPLY:malformed reply: unknown reply kind 7"},
  };
  for (const Case& c : cases) {
    // Without this, a row whose reply triggers no callback could pass on the previous row's text.
    seen.clear();
    EXPECT_EQ(Methods().DecodeAndProcessResponseEnvelope(c.bytes.data(), c.bytes.size(),
                                                         result().get()),
              c.ok);
    EXPECT_EQ(seen, c.seen);
  }
}

}  // namespace
}  // namespace toolkit
