/*
 * Tests ParseRFC3339 against tables of accepted and refused texts, its clamping of instants beyond
 * SysTime's range, and RFC3339Seconds' truncation, including a round trip through the parser. Most
 * expected values are built with std::chrono calendar types, independent of the parser under test.
 */
#include "core/rfc3339.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace kavro {
namespace {

using namespace std::chrono;

// The instant at `ns` nanoseconds after 2025-03-01T00:05:09Z.
SysTime Base(int64_t ns = 0) {
  return SysTime(sys_days{year{2025} / March / 1}) + 5min + 9s + nanoseconds(ns);
}

TEST(ParseRFC3339Test, AcceptedForms) {
  // Several rows reach Base() through different offsets: 2025-02-28T19:35:09-04:30 plus 4 h 30 min
  // lands on 00:05:09 on March 1, crossing both day and month.
  const struct {
    std::string text;
    SysTime want;
  } cases[] = {
      {"2025-03-01T00:05:09Z", Base()},
      {"2025-03-01t00:05:09z", Base()},
      {"2025-03-01T08:05:09+08:00", Base()},
      {"2025-02-28T19:35:09-04:30", Base()},
      {"2025-03-01T00:05:09+00:00", Base()},
      {"2025-03-01T00:05:09-00:00", Base()},
      {"2025-03-01T00:05:09.5Z", Base(500000000)},
      {"2025-03-01T00:05:09.000000001Z", Base(1)},
      {"2025-03-01T00:05:09.123456789Z", Base(123456789)},
      {"2025-03-01T08:05:09.120+08:00", Base(120000000)},
      {"2025-03-01T00:04:60Z", Base() - 9s},  // a leap second reads as the next minute's first
      {"2024-02-29T00:00:00Z", SysTime(sys_days{year{2024} / February / 29})},
      {"2000-02-29T00:00:00Z", SysTime(sys_days{year{2000} / February / 29})},
      {"1970-01-01T00:00:00Z", SysTime()},
      {"1969-12-31T23:59:59.5Z", SysTime() - 500ms},
  };
  for (const auto& c : cases) {
    std::optional<SysTime> got = ParseRFC3339(c.text);
    // ASSERT stops the test at the first refused text, since dereferencing an empty optional below
    // would be undefined.
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ParseRFC3339Test, RefusedForms) {
  const char* cases[] = {
      "",
      "2025-03-01",
      "2025-03-01T00:05:09",  // no zone
      "2025-03-01 00:05:09Z",
      "2025-03-01T00:05Z",
      "25-03-01T00:05:09Z",
      "2025-3-01T00:05:09Z",
      "2025-03-01T0:05:09Z",
      "2025-13-01T00:05:09Z",
      "2025-00-01T00:05:09Z",
      "2025-02-29T00:00:00Z",  // not a leap year
      "1900-02-29T00:00:00Z",
      "2025-04-31T00:00:00Z",
      "2025-03-00T00:00:00Z",
      "2025-03-01T24:00:00Z",
      "2025-03-01T00:60:00Z",
      "2025-03-01T00:00:61Z",
      "2025-03-01T00:05:09.Z",
      "2025-03-01T00:05:09.1234567890Z",  // ten fraction digits
      "2025-03-01T00:05:09,5Z",
      "2025-03-01T00:05:09+0800",
      "2025-03-01T00:05:09+08",
      "2025-03-01T00:05:09+24:00",
      "2025-03-01T00:05:09+08:60",
      "2025-03-01T00:05:09ZZ",
      "2025-03-01T00:05:09Z ",
      " 2025-03-01T00:05:09Z",
      "2025-03-01T00:05:09UTC",
      "+2025-03-01T00:05:09Z",
      "2025-03-01T00:05:09+08:00\n",
  };
  // The cases cover each way a field can have the wrong width or range, a missing or malformed
  // zone, and stray characters at either end.
  for (const char* text : cases) EXPECT_FALSE(ParseRFC3339(text)) << text;
}

// "Never" is often written as the last day of year 9999; it must compare as later than any now
// rather than wrap around.
TEST(ParseRFC3339Test, FarInstantsClampInsteadOfWrapping) {
  std::optional<SysTime> late = ParseRFC3339("9999-12-31T23:59:59.999999999+00:00");
  ASSERT_TRUE(late);
  // Year 9999 lies beyond SysTime's upper end, so the parser returns max() rather than an
  // overflowed sum.
  EXPECT_EQ(*late, SysTime::max());
  EXPECT_GT(*late, Base());

  std::optional<SysTime> early = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(early);
  EXPECT_EQ(*early, SysTime::min());
  EXPECT_LT(*early, SysTime());

  // Just inside SysTime's range nothing is clamped.
  std::optional<SysTime> inside = ParseRFC3339("2200-01-01T00:00:00Z");
  ASSERT_TRUE(inside);
  EXPECT_EQ(*inside, SysTime(sys_days{year{2200} / January / 1}));
}

TEST(RFC3339SecondsTest, CutsTheFraction) {
  using namespace std::chrono;
  // Adding 9999 ms gives 08:05:09.999, so the expected text shows the fraction cut rather than
  // rounded up to :10.
  const SysTime t = sys_days{year{2025} / March / 1} + hours(8) + minutes(5) + milliseconds(9999);
  EXPECT_EQ(RFC3339Seconds(t), "2025-03-01T08:05:09Z");
  EXPECT_EQ(RFC3339Seconds(sys_days{year{2025} / January / 1}), "2025-01-01T00:00:00Z");
  // Reparsing the text must give t floored to whole seconds, tying the formatter to the parser.
  EXPECT_EQ(ParseRFC3339(RFC3339Seconds(t)), floor<seconds>(t));
}

}  // namespace
}  // namespace kavro
