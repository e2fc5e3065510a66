#include "vouchers/item.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavro::vouchers {
namespace {

// Computed outside this code base: SHA-256 of "kavro-voucher:ABCD1234". The cloud computes the
// same digest, so a change of the prefix or of the normalisation must fail here.
constexpr char kAbcd1234[] = "c12e23815dcf9babb253ee1f64140a3492c60fa9a4aac335714ad04a96b1058e";

TEST(HashTest, IsTheDigestTheCloudComputes) {
  EXPECT_EQ(Hash("ABCD1234"), kAbcd1234);
  EXPECT_EQ(Hash("ABCD1234").size(), kHashLength);
}

TEST(HashTest, CaseSpacingAndPunctuationDoNotMatter) {
  const char* same[] = {
      "abcd-1234",
      "AB CD 12 34 ",
      "Abcd1234",
      "  abcd_1234\t",
      "a.b.c.d/1*2*3*4",
      "abcd\xe2\x80\x94"
      "1234",  // an em dash
      "\xef\xbb\xbf"
      "ABCD1234",  // a byte order mark
      "abcd\xff\xfe"
      "1234",  // bytes that are not UTF-8
      "ABCD\xef\xbc\x91"
      "1234",  // a full-width digit is not a digit here
  };
  for (const char* code : same) EXPECT_EQ(Hash(code), kAbcd1234) << code;
}

TEST(HashTest, UnicodeUpperCaseThatLandsOnALatinLetterIsKept) {
  // Dotless i and long s have I and S as their simple upper-case forms.
  EXPECT_EQ(Hash("\xc4\xb1"
                 "ABC"),
            Hash("IABC"));
  EXPECT_EQ(Hash("\xc5\xbf"
                 "ABC"),
            Hash("SABC"));
  // Only full (multi-letter) mappings would turn sharp s or the ff ligature into ASCII: dropped.
  EXPECT_EQ(Hash("\xc3\x9f"
                 "ABC"),
            Hash("ABC"));
  EXPECT_EQ(Hash("\xef\xac\x80"
                 "ABC"),
            Hash("ABC"));
  // Letters of other scripts are dropped, not kept as bytes.
  EXPECT_EQ(Hash("\xc3\xa9"
                 "ABC"),
            Hash("ABC"));
  EXPECT_NE(Hash("ABC"), Hash("ABD"));
}

TEST(ItemJsonTest, WritesMembersInOrderAndLeavesOutEmptyExpiry) {
  json::Writer w;
  WriteItem(w, {.Hash = "h", .Status = "active", .Seconds = 3600, .PriceCentavos = 2000});
  EXPECT_EQ(w.str(), R"({"hash":"h","status":"active","seconds":3600,"priceCentavos":2000})");

  json::Writer with_expiry;
  WriteItem(with_expiry, {.Hash = "h", .ExpiresAt = "2025-03-01T08:05:09+08:00"});
  EXPECT_EQ(with_expiry.str(), R"({"hash":"h","status":"","seconds":0,"priceCentavos":0,)"
                               R"("expiresAt":"2025-03-01T08:05:09+08:00"})");
}

TEST(ItemJsonTest, ReadsMembersWithoutRegardToCase) {
  json::Reader r(R"({"HASH":"h","Status":"active","SECONDS":60,"pricecentavos":500,)"
                 R"("ExpiresAt":"2025-03-01T00:00:00Z","batch":{"id":7},"seconds":90})");
  Item item;
  ASSERT_TRUE(ReadItem(r, item)) << r.error();
  // The exact "seconds" comes last and wins, as a later member does.
  EXPECT_EQ(item, (Item{.Hash = "h",
                        .Status = "active",
                        .Seconds = 90,
                        .PriceCentavos = 500,
                        .ExpiresAt = "2025-03-01T00:00:00Z"}));
}

TEST(ItemJsonTest, ReadsAPageOfItems) {
  const struct {
    const char* text;
    bool ok;
    size_t count;
  } cases[] = {
      {R"([{"hash":"a","seconds":1},{"hash":"b","status":null}])", true, 2},
      {"[]", true, 0},
      {"null", true, 0},
      {"[null]", true, 1},  // an empty item, which Apply skips for its hash
      {R"([{"hash":"a","seconds":"60"}])", false, 0},
      {R"([{"hash":"a","seconds":1.5}])", false, 0},
      {R"([{"hash":7}])", false, 0},
      {R"({"hash":"a"})", false, 0},
      {R"([{"hash":"a")", false, 0},
  };
  for (const auto& c : cases) {
    json::Reader r(c.text);
    std::vector<Item> items;
    EXPECT_EQ(ReadItems(r, items), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(items.size(), c.count) << c.text;
    }
  }
}

TEST(ItemJsonTest, RoundTrips) {
  const Item item{.Hash = Hash("abcd-1234"),
                  .Status = "revoked",
                  .Seconds = INT64_MAX,
                  .PriceCentavos = -1,
                  .ExpiresAt = "9999-12-31T23:59:59Z"};
  json::Writer w;
  WriteItem(w, item);
  json::Reader r(w.str());
  Item back;
  ASSERT_TRUE(ReadItem(r, back)) << r.error();
  EXPECT_EQ(back, item);
}

}  // namespace
}  // namespace kavro::vouchers
