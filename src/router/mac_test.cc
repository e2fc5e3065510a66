/*
 * Checks that NormalizeMac accepts colon, dash, mixed-case and padded spellings. Wrong lengths,
 * separators and non-hex characters must all fail with "invalid MAC".
 */
#include "router/mac.h"

#include <gtest/gtest.h>

namespace kavro::router {
namespace {

TEST(NormalizeMac, AcceptsCommonSpellings) {
  const std::pair<const char*, const char*> cases[] = {
      {"aa:bb:cc:00:11:22", "aa:bb:cc:00:11:22"},
      {"AA-BB-CC-00-11-22", "aa:bb:cc:00:11:22"},
      {"Aa:bB-cc:DD-ee:Ff", "aa:bb:cc:dd:ee:ff"},
      {" \t01:23:45:67:89:ab\r\n", "01:23:45:67:89:ab"},
  };
  for (const auto& [in, want] : cases) {
    Result<std::string> got = NormalizeMac(in);
    ASSERT_TRUE(got) << in;
    EXPECT_EQ(*got, want) << in;
  }
}

TEST(NormalizeMac, RejectsAnythingElse) {
  // Some bad inputs have the right length of 17: "aa::bb:cc:dd:ee:f" fails on a position check,
  // not on size, and the last string has two high bytes where hex digits belong.
  for (const char* bad :
       {"", "aa:bb:cc:dd:ee", "aa:bb:cc:dd:ee:ff:00", "aabbccddeeff", "aa:bb:cc:dd:ee:fg",
        "aa:bb:cc:dd:ee:f", "a:bbb:cc:dd:ee:ff", "aa.bb.cc.dd.ee.ff", "aa:bb:cc:dd:ee:ff x",
        "aa::bb:cc:dd:ee:f", "aa_bb_cc_dd_ee_ff", "aa:bb:cc:dd:ee:\xff\xff"}) {
    Result<std::string> got = NormalizeMac(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().text(), "invalid MAC");
  }
}

}  // namespace
}  // namespace kavro::router
