/*
 * Checks the digest helpers against fixed known answers: HexLower's digit order, Sha256Hex,
 * HmacHex and its 16-digit prefix Mac, the exact text DeviceSignature signs, and
 * VerifySignedConfig's canonical form and exact comparison. Because the digests are hard-coded,
 * any change in how signed text is built makes a test fail.
 */
#include "core/digest.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace kavro {
namespace {

TEST(Digest, HexLowerWritesHighHalfFirst) {
  // Bytes 0x00, 0x0f, 0xa0 and 0xff cover each half being zero or full, and the explicit length
  // keeps the leading zero byte.
  EXPECT_EQ(HexLower(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  EXPECT_EQ(HexLower(""), "");
}

TEST(Digest, Sha256KnownAnswers) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex(std::string("a\0b", 3)),
            "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138")
      << "embedded zero bytes are part of the data";
}

// RFC 4231 test cases for HMAC-SHA256.
TEST(Digest, HmacKnownAnswers) {
  struct Case {
    std::string key;
    std::string data;
    std::string want;
  };
  std::string key4;
  // key4 holds the bytes 1 through 25 in order.
  for (int i = 1; i <= 25; ++i) key4 += static_cast<char>(i);
  const std::string big_key(131, '\xaa');
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {key4, std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {big_key, "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {big_key,
       "This is a test using a larger than block-size key and a larger than block-size data. "
       "The key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  // Each vector also checks that Mac is the first 16 hex digits of HmacHex.
  for (const Case& c : cases) {
    EXPECT_EQ(HmacHex(c.key, c.data), c.want) << c.data;
    EXPECT_EQ(Mac(c.key, c.data), c.want.substr(0, 16)) << c.data;
  }
  // Case 5 publishes only a truncated digest; Mac's 16 digits are a prefix of it.
  EXPECT_EQ(Mac(std::string(20, '\x0c'), "Test With Truncation"), "a3b6167473100ee0");
}

// The 32 ASCII hex digits are used as key bytes themselves, not decoded into 16 bytes; an empty
// key with an empty message must still yield a digest.
TEST(Digest, HmacUsesKeyTextNotItsDecoding) {
  const std::string hex_key = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(Mac(hex_key, "COIN 7 1"), "ef1d89efcb0d0e32");
  EXPECT_EQ(HmacHex("", ""), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Digest, DeviceSignatureKnownValue) {
  const std::string body = R"({"events":[]})";
  const std::string want = "b9277b292d648efcf1f69c8e9fbac6525333c5e4a98a6df41b995541bc1c6c0e";
  const char* nonce = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(DeviceSignature("dev-secret", "POST", "/api/v1/devices/heartbeat?x=1",
                            int64_t{1735689600000}, nonce, body),
            want);
  // The method is upper-cased before signing, so every letter case of the same method gives the
  // same signature.
  EXPECT_EQ(DeviceSignature("dev-secret", "post", "/api/v1/devices/heartbeat?x=1",
                            int64_t{1735689600000}, nonce, body),
            want);
  EXPECT_EQ(DeviceSignature("dev-secret", "PoSt", "/api/v1/devices/heartbeat?x=1",
                            int64_t{1735689600000}, nonce, body),
            want);
  // Each part is signed: changing any one of them changes the signature.
  EXPECT_NE(DeviceSignature("dev-secret", "PUT", "/api/v1/devices/heartbeat?x=1",
                            int64_t{1735689600000}, nonce, body),
            want);
  EXPECT_NE(DeviceSignature("dev-secret", "POST", "/api/v1/devices/heartbeat",
                            int64_t{1735689600000}, nonce, body),
            want);
  EXPECT_NE(DeviceSignature("dev-secret", "POST", "/api/v1/devices/heartbeat?x=1",
                            int64_t{1735689600001}, nonce, body),
            want);
  EXPECT_NE(DeviceSignature("dev-secret", "POST", "/api/v1/devices/heartbeat?x=1",
                            int64_t{1735689600000}, nonce, body + " "),
            want);
}

// A negative time stamp is written with its minus sign, and the hand-built text GET\n/p\n-5\nn\n
// followed by the digest of empty data must match exactly.
TEST(Digest, DeviceSignatureNegativeTimeAndEmptyBody) {
  EXPECT_EQ(DeviceSignature("k", "get", "/p", int64_t{-5}, "n", ""),
            "e1941953774cd7767da9d9a6766fa4700405dd2ed571d82ea5047518a9f8d87c");
  // The same text signed by hand: the empty body contributes the digest of empty data.
  EXPECT_EQ(DeviceSignature("k", "get", "/p", int64_t{-5}, "n", ""),
            HmacHex("k", "GET\n/p\n-5\nn\n" + Sha256Hex("")));
}

// Reordered keys, extra whitespace and trailing text still verify, so signing uses a canonical
// form, yet 1.0 instead of 1 does not. Upper-case, shortened, lengthened or empty integrity all
// fail because the comparison is exact, and text that is not JSON never verifies, even with the
// HMAC of empty text.
TEST(Digest, VerifySignedConfig) {
  const std::string secret = "cfg-secret";
  const std::string good = "8047bd364aaf7a6f78c97657a2300cad66624868f64bf6230f1d91d9eba9d174";
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string config;
    std::string integrity;
    bool want;
  };
  const Case cases[] = {
      {R"({"a":[true,null,"x"],"b":1})", good, true},
      {R"({"b": 1, "a": [true, null, "x"]})", good, true},
      {"  {\n\"b\" :1 ,\"a\":[ true,null,\"x\" ] }  trailing", good, true},
      {R"({"b": 1, "a": [true, null, "x"]})", upper, false},
      {R"({"b": 1, "a": [true, null, "x"]})", good.substr(0, 63), false},
      {R"({"b": 1, "a": [true, null, "x"]})", good + "0", false},
      {R"({"b": 1, "a": [true, null, "x"]})", "", false},
      {R"({"b": 1.0, "a": [true, null, "x"]})", good, false},
      {R"({"b": 1, "a": [true, null, "x"])", good, false},
      {"", HmacHex(secret, ""), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VerifySignedConfig(c.config, c.integrity, secret), c.want) << c.config;
  }
  // The same config and integrity fail under another secret.
  EXPECT_FALSE(VerifySignedConfig(R"({"a":[true,null,"x"],"b":1})", good, "other-secret"));
}

}  // namespace
}  // namespace kavro
