/*
 * Checks Base64 coding, WireGuard key text, X25519 key derivation and system error text against
 * fixed expected values. The key functions work on arrays of 32 bytes, which Base64 writes as 44
 * characters, and the refusal cases pin what happens to the output or the error text. X25519 is
 * tested both with published vectors and with freshly generated pairs, whose public half must
 * follow from the private one. No state is shared between the tests, so they can run in any order.
 */
#include "host/wireguard/wg_keys.h"

#include <gtest/gtest.h>

#include "host/wireguard/wg_error_text.h"
#include "platform/crypto/base64.h"
#include "platform/crypto/x25519.h"

namespace {

const char kDecodeError[] = "WireGuard 密钥 Base64 解码失败（需要 32 字节 / 44 字符）";

// Takes two digits per byte, so "7707..." gives k[0] = 0x77 and k[1] = 0x07. The text must hold at
// least 64 hex digits; std::stoul throws on a pair that does not start with one.
WgKey FromHex(const char* hex) {
  WgKey k{};
  for (size_t i = 0; i < 32; ++i) k[i] = uint8_t(std::stoul(std::string(hex + 2 * i, 2), nullptr, 16));
  return k;
}

TEST(Base64, EncodesAndDecodesTheRfcVectors) {
  // The last row reaches the two symbols outside letters and digits: fb ff splits into the six-bit
  // values 62, 63 and 60, which are '+', '/' and '8', plus one '=' for the missing third byte.
  const std::pair<std::string, std::string> table[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "+/8="},
  };
  for (const auto& [plain, text] : table) {
    std::vector<uint8_t> bytes(plain.begin(), plain.end());
    EXPECT_EQ(platform::crypto::Base64Encode(bytes), text);
    std::vector<uint8_t> back;
    ASSERT_TRUE(platform::crypto::Base64Decode(text, &back)) << text;
    EXPECT_EQ(back, bytes) << text;
  }
}

TEST(Base64, RefusesMalformedText) {
  // Padding must be complete, at the end and present only once; whitespace is not skipped, and '-'
  // from the URL alphabet is not taken for '+'.
  for (const char* bad : {"Zg=", "Zg", "Z===", "=Zg=", "Zg==Zg==", "Zm9v\n", " Zm9v", "Zm9-",
                          "Zm=v", "Zm9vYg=A"}) {
    std::vector<uint8_t> out;
    EXPECT_FALSE(platform::crypto::Base64Decode(bad, &out)) << bad;
    EXPECT_TRUE(out.empty());
  }
}

TEST(WgKeys, DecodesOnlyThirtyTwoBytes) {
  WgKey key{};
  std::string err;
  ASSERT_TRUE(DecodeKeyBase64("YH3qj5Pjk8fXzjuj0GDbbPl5L2+tPMnv4vOfZZcL/G4=", &key, &err));
  EXPECT_EQ(key[0], 0x60);
  // The last group "/G4=" holds two bytes, 0xfc and 0x6e, so this checks that the final partial
  // group is decoded.
  EXPECT_EQ(key[31], 0x6e);
  EXPECT_TRUE(err.empty());
  // 31 bytes, 33 bytes, not Base64, empty.
  for (const char* bad : {"YH3qj5Pjk8fXzjuj0GDbbPl5L2+tPMnv4vOfZZcL/A==",
                          "YH3qj5Pjk8fXzjuj0GDbbPl5L2+tPMnv4vOfZZcL/G4AAA==",
                          "YH3qj5Pjk8fXzjuj0GDbbPl5L2+tPMnv4vOfZZcL/G4*", ""}) {
    err.clear();
    EXPECT_FALSE(DecodeKeyBase64(bad, &key, &err)) << bad;
    EXPECT_EQ(err, kDecodeError);
  }
  // The error pointer is optional, on failure too.
  EXPECT_FALSE(DecodeKeyBase64("x", &key, nullptr));
}

TEST(WgKeys, EncodeGivesFortyFourCharactersAndRoundTrips) {
  WgKey key{};
  // Fills the key with 0xff down to 0xe0, all different, so a swapped or lost byte would show in
  // the round trip.
  for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(0xff - i);
  std::string text;
  ASSERT_TRUE(EncodeKeyBase64(key, &text));
  // Ten full groups of three bytes give 40 characters, and the remaining two bytes give four more,
  // the last being '='.
  EXPECT_EQ(text.size(), 44u);
  EXPECT_EQ(text.back(), '=');
  EXPECT_EQ(text.find('\n'), std::string::npos);
  WgKey back{};
  ASSERT_TRUE(DecodeKeyBase64(text, &back, nullptr));
  EXPECT_EQ(back, key);
}

TEST(X25519, DerivesTheRfc7748PublicKeys) {
  const std::pair<const char*, const char*> table[] = {
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
  };
  // The first private key begins with 0x77, whose low three bits X25519 clears before use, so the
  // expected result also depends on that step.
  for (const auto& [priv, pub] : table) {
    platform::crypto::X25519Key out{};
    ASSERT_TRUE(platform::crypto::X25519PublicFromPrivate(FromHex(priv), &out));
    EXPECT_EQ(out, FromHex(pub));
  }
}

TEST(X25519, GeneratedPairsAreFreshAndConsistent) {
  platform::crypto::X25519Key a{}, pa{}, b{}, pb{}, derived{};
  ASSERT_TRUE(platform::crypto::X25519GenerateKeyPair(&a, &pa));
  ASSERT_TRUE(platform::crypto::X25519GenerateKeyPair(&b, &pb));
  EXPECT_NE(a, b);
  EXPECT_NE(pa, pb);
  ASSERT_TRUE(platform::crypto::X25519PublicFromPrivate(a, &derived));
  EXPECT_EQ(derived, pa);
}

TEST(FormatSysError, HexCodeThenTheMessage) {
  // Finding the prefix at position 0 leaves the wording of the message open. 5010 is 0x1392, the
  // same code that EEXIST is turned into below, so an errno is mapped and not printed as its own
  // number.
  EXPECT_EQ(FormatSysError(5010u).rfind("0x1392 ", 0), 0u);
  EXPECT_EQ(FormatSysError(1229u).rfind("0x4cd", 0), 0u);
  EXPECT_EQ(FormatSysError(31u), "0x1f");  // no single message
  EXPECT_EQ(FormatSysError(0xdeadu), "0xdead");
  EXPECT_EQ(FormatSysError(platform::MakeSysError(EEXIST)), "0x1392 File exists");
  EXPECT_EQ(FormatSysError(platform::MakeSysError(ETIMEDOUT, platform::ErrorDomain::kSocket)),
            "0x274c Connection timed out");
}

}  // namespace
