/*
 * Tests the bindings file format and the key derivation. Encoding is checked for layout, order and
 * round trip, and decoding for which entries it keeps. Loading is checked against a temporary
 * directory with FakeFileOps, which can make one chosen file step fail. The derivation is compared
 * with a direct HmacHex call over the labelled message.
 */
#include "coinlink/bindings.h"

#include <gtest/gtest.h>

#include "core/digest.h"
#include "tests/fake_file_ops.h"
#include "tests/temp_dir.h"

namespace kavro::coinlink {
namespace {

// Two valid keys of 32 lower-case hex digits each.
constexpr char kKeyA[] = "00112233445566778899aabbccddeeff";
constexpr char kKeyB[] = "ffeeddccbbaa99887766554433221100";

TEST(Bindings, EncodeIsIndentedAndSortedByChip) {
  // The entries are listed out of order, yet the encoding puts a1b2c3 first.
  Bindings b{{"c0ffee01", kKeyB}, {"a1b2c3", kKeyA}};
  EXPECT_EQ(EncodeBindings(b), std::string("{\n  \"a1b2c3\": \"") + kKeyA +
                                   "\",\n  \"c0ffee01\": \"" + kKeyB + "\"\n}");
  // An empty map encodes as "{}" with no line breaks or indentation.
  EXPECT_EQ(EncodeBindings({}), "{}");
  EXPECT_EQ(DecodeBindings(EncodeBindings(b)), b);
}

TEST(Bindings, DecodeKeepsOnlyWellFormedEntries) {
  struct Case {
    std::string text;
    Bindings want;
  };
  const std::string a = kKeyA;
  // Dropped entries, in order: an upper-case chip id, an empty key, an upper-case key, a 33-digit
  // key, a 5-digit chip id below the 6-digit minimum, and values that are a number, an object or
  // null. A truncated or non-object document yields nothing.
  const Case cases[] = {
      {R"({"a1b2c3":")" + a + R"("})", {{"a1b2c3", a}}},
      // Entries that could not have come from pairing are left out, the rest kept.
      {R"({"A1B2C3":")" + a + R"(","a1b2c4":")" + a + R"("})", {{"a1b2c4", a}}},
      {R"({"a1b2c3":"","a1b2c4":")" + a + R"("})", {{"a1b2c4", a}}},
      {R"({"a1b2c3":"00112233445566778899AABBCCDDEEFF"})", {}},
      {R"({"a1b2c3":")" + a + R"(0"})", {}},
      {R"({"a1b2c":")" + a + R"("})", {}},
      {R"({"a1b2c3":7,"a1b2c4":{"x":1},"a1b2c5":null,"a1b2c6":")" + a + R"("})", {{"a1b2c6", a}}},
      // A document that is not one well-formed object gives nothing at all.
      {R"({"a1b2c3":")" + a + R"(",)", {}},
      {"[]", {}},
      {"", {}},
      {"not json", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeBindings(c.text), c.want) << c.text;
}

TEST(Bindings, LoadTakesAMissingFileAsEmptyAndFailsOnAnUnreadableOne) {
  testing::TempDir dir;
  testing::FakeFileOps files;
  EXPECT_EQ(LoadBindings(dir.File("bindings.json"), files), Bindings{});
  testing::WriteFileOrDie(dir.File("bindings.json"), EncodeBindings({{"a1b2c3", kKeyA}}));
  EXPECT_EQ(LoadBindings(dir.File("bindings.json"), files), (Bindings{{"a1b2c3", kKeyA}}));
  // The next read step fails with EIO. The load must report it as an error rather than as empty
  // bindings.
  files.FailNext(testing::FileStep::kRead);
  Result<Bindings> unreadable = LoadBindings(dir.File("bindings.json"), files);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().errnum(), EIO);
  // The error text must not carry the key held in the file.
  EXPECT_EQ(unreadable.error().text().find(kKeyA), std::string::npos);
}

TEST(Bindings, DerivedKeyIsTheLabelledHmacPrefix) {
  // The literal message below is the label followed by the chip id, and it holds only while the
  // label is 8 characters long.
  static_assert(kDeriveLabel.size() == 8);
  std::string key = DeriveKey("device-secret", "a1b2c3");
  EXPECT_TRUE(IsKey(key));
  EXPECT_EQ(key, HmacHex("device-secret", "kavroboxa1b2c3").substr(0, 32));
  EXPECT_NE(key, DeriveKey("device-secret", "a1b2c4"));
  EXPECT_NE(key, DeriveKey("other-secret", "a1b2c3"));
}

}  // namespace
}  // namespace kavro::coinlink
