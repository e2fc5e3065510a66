/*
 * Checks Base64Encode and Base64Decode against known pairs, each decoding back to its input, and
 * checks that decoding rejects missing or extra padding, a bad character, data after padding and
 * white space.
 */
#include "core/base64.h"

#include <gtest/gtest.h>

namespace kavro {
namespace {

TEST(Base64, KnownAnswers) {
  // RFC 4648 test vectors.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xff\xfe", "//4="},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(Base64Encode(plain), encoded);
    auto back = Base64Decode(encoded);
    // ASSERT ends the test here, so *back is never read from a failed result.
    ASSERT_TRUE(back) << encoded;
    EXPECT_EQ(*back, plain);
  }
}

TEST(Base64, RejectsMalformedText) {
  for (const char* bad : {"Zg=", "Zg", "Z===", "Zm9v!A==", "Zg==Zg==", "Zm 9v"}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
}

}  // namespace
}  // namespace kavro
