/*
 * Checks the record's JSON form: key order and omission, a round trip of every field, lenient
 * decoding, refusal of malformed lines, and that stored kind and prefix texts never change.
 */
#include "ledger/record.h"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

namespace kavro::ledger {
namespace {

TEST(Record, EncodesKeysInOrderAndOmitsEmptyFields) {
  // Fields left at their defaults, such as Mac, IP or Kind, must be absent from the output, while
  // "sim" appears as true.
  Record coin{.T = kCoin,
              .At = "2025-01-01T00:00:00.000Z",
              .EventID = "e1",
              .OSeq = 3,
              .ID = "c1",
              .Chip = "a1b2c3",
              .SrcSeq = 17,
              .Pulses = 5,
              .Value = 500,
              .Status = "accepted",
              .Window = "w1",
              .Simulated = true};
  EXPECT_EQ(EncodeBatch({coin}),
            R"([{"t":"coin","at":"2025-01-01T00:00:00.000Z","eid":"e1","oseq":3,"id":"c1",)"
            R"("chip":"a1b2c3","srcSeq":17,"pulses":5,"value":500,"status":"accepted",)"
            R"("window":"w1","sim":true}])");
  Record bare{.T = kAck};
  // A record with only its type still writes "at" as an empty string, because "t" and "at" are
  // never omitted.
  EXPECT_EQ(EncodeBatch({bare}), R"([{"t":"ack","at":""}])");
}

TEST(Record, RoundTripsEveryFieldAndKeepsRawBytes) {
  // Every field except Expires is set to a non-default value, so a field missing from the table
  // would break the equality check. SrcSeq is at its uint32 maximum, Value is negative, Reason
  // needs escaping, and Raw has odd spacing and number forms that must survive byte for byte.
  Record r{.T = kConfig,
           .At = "a",
           .EventID = "e",
           .OSeq = 9,
           .ID = "i",
           .Chip = "c",
           .SrcSeq = 4294967295u,
           .Pulses = 2,
           .Value = -3,
           .Status = "s",
           .Window = "w",
           .Mac = "aa:bb:cc:dd:ee:ff",
           .IP = "10.0.0.2",
           .Kind = "k",
           .Key = "coinwin:x",
           .Amount = 100,
           .Seconds = 600,
           .PricingID = "p",
           .PricingVer = 2,
           .Session = "sid",
           .Tx = "tx",
           .Reason = "line\nbreak \"q\"",
           .Err = "e",
           .ConsumedMs = 1500,
           .Version = 7,
           .Raw = R"({"b": 1.0,  "a":[1e3, -0]})",
           .Simulated = true,
           .Acked = {1, 2, 5}};
  // The second record's Raw of "null" must come back as the text "null", not as an absent field.
  auto decoded = DecodeBatch(EncodeBatch({r, Record{.T = kCmd, .At = "b", .Raw = "null"}}));
  ASSERT_TRUE(decoded) << decoded.error().text();
  ASSERT_EQ(decoded->size(), 2u);
  EXPECT_EQ((*decoded)[0], r);
  EXPECT_EQ((*decoded)[1].Raw, "null");
}

TEST(Record, DecodeIgnoresUnknownKeysAndMatchesCaseInsensitively) {
  // Upper-case and lower-case spellings of keys still map to fields, an unknown key with a nested
  // value is skipped, and surrounding spaces are allowed.
  auto decoded = DecodeBatch(R"(  [{"T":"coin","AT":"x","extra":{"a":[1]},"srcseq":5}]  )");
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ((*decoded)[0].T, kCoin);
  EXPECT_EQ((*decoded)[0].At, "x");
  EXPECT_EQ((*decoded)[0].SrcSeq, 5u);
}

TEST(Record, DecodeRejectsBadLines) {
  // Each line fails in its own way: empty or blank input, an empty array, an object in place of an
  // array, a numeric "t", an unclosed array, a non-object element, trailing junk, and a fractional
  // integer.
  for (const char* line : {"", "   ", "[]", "{}", "[{\"t\":1}]", "[{\"t\":\"coin\"}", "[1]",
                           "[{\"t\":\"x\"}] junk", "[{\"oseq\":1.5}]"}) {
    EXPECT_FALSE(DecodeBatch(line)) << line;
  }
}

// These texts are in journals, snapshots and the cloud's records already, and the daily totals
// file money by them: a change to any of them must be a change to this test too.
TEST(Record, KindsAndKeyPrefixesKeepTheirStoredText) {
  const std::pair<std::string_view, std::string_view> words[] = {
      {kKindCoinSale, "coin_sale"},
      {kKindVoucher, "voucher"},
      {kKindPaymentCredit, "payment_credit"},
      {kKindAdjustment, "adjustment"},
      {kCoinWindowKeyPrefix, "coinwin:"},
      {kLocalAdjustmentKeyPrefix, "local-adj:"},
      {kCloudKeyPrefix, "cloud:"},
      {kVoucherKeyPrefix, "voucher:"},
  };
  for (const auto& [name, text] : words) EXPECT_EQ(name, text);
  EXPECT_EQ(IdempotencyKey(kCoinWindowKeyPrefix, "w-1"), "coinwin:w-1");
  // An empty id still yields the bare prefix.
  EXPECT_EQ(IdempotencyKey(kCloudKeyPrefix, ""), "cloud:");
}

}  // namespace
}  // namespace kavro::ledger
