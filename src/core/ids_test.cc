#include "core/ids.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace kavro {
namespace {

using namespace std::chrono;

SysTime At(sys_days day, milliseconds since_midnight) { return SysTime(day) + since_midnight; }

TEST(Iso, WritesFixedWidthUtcWithMilliseconds) {
  struct Case {
    SysTime t;
    std::string want;
  };
  const Case cases[] = {
      {At(2025y / 1 / 1, 5ms), "2025-01-01T00:00:00.005Z"},
      {At(2025y / 1 / 1, 0ms), "2025-01-01T00:00:00.000Z"},
      {At(2025y / 3 / 1, 8h + 5min + 9s + 120ms), "2025-03-01T08:05:09.120Z"},
      // The fraction is cut, never rounded up into the next second.
      {At(2025y / 1 / 1, 0ms) + microseconds(999900), "2025-01-01T00:00:00.999Z"},
      {At(2024y / 12 / 31, 23h + 59min + 59s) + nanoseconds(999999999), "2024-12-31T23:59:59.999Z"},
      {At(2024y / 2 / 29, 12h), "2024-02-29T12:00:00.000Z"},
      // Before 1970 the fraction still counts forward from the start of the second.
      {SysTime(milliseconds(-1)), "1969-12-31T23:59:59.999Z"},
      {At(1969y / 7 / 20, 20h + 17min + 40s + 250ms), "1969-07-20T20:17:40.250Z"},
      // Past the end of 32-bit seconds, which the router build must still get right.
      {SysTime(seconds(int64_t{2147483647}) + 1s), "2038-01-19T03:14:08.000Z"},
      {At(2100y / 3 / 1, 23h + 59min + 59s + 999ms), "2100-03-01T23:59:59.999Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(ISO(c.t), c.want);
}

TEST(Iso, TextOrderIsTimeOrder) {
  const SysTime times[] = {SysTime(milliseconds(-1000)), SysTime(milliseconds(0)),
                           At(2025y / 1 / 1, 5ms),       At(2025y / 1 / 1, 10ms),
                           At(2025y / 1 / 1, 100ms),     At(2039y / 1 / 1, 0ms)};
  for (size_t i = 1; i < std::size(times); ++i) EXPECT_LT(ISO(times[i - 1]), ISO(times[i]));
}

TEST(Uuid, HasVersionFourLayout) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = UUID();
    ASSERT_EQ(id.size(), 36u) << id;
    for (size_t k = 0; k < id.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(id[k], '-') << id;
      } else {
        EXPECT_NE(std::string("0123456789abcdef").find(id[k]), std::string::npos) << id;
      }
    }
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(RandomToken, HasTwoLowerHexDigitsPerByte) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string token = RandomToken(16);
    ASSERT_EQ(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_EQ(RandomToken(0), "");
  EXPECT_EQ(RandomToken(3).size(), 6u);
}

TEST(RandomCode, DrawsEveryCharacterOfTheAlphabetAndNothingElse) {
  // 3 does not divide 256: the bytes that would favour one character are drawn again.
  for (std::string_view alphabet : {"AB", "XYZ", "23456789ABCDEFGHJKLMNPQRSTUVWXYZ"}) {
    std::map<char, int> counts;
    const std::string code = RandomCode(6000, alphabet);
    ASSERT_EQ(code.size(), 6000u);
    for (char c : code) counts[c]++;
    ASSERT_EQ(counts.size(), alphabet.size()) << alphabet;
    const int fair = 6000 / static_cast<int>(alphabet.size());
    for (auto [c, n] : counts) {
      EXPECT_NE(alphabet.find(c), std::string_view::npos) << c;
      // Far outside any chance: a bias would show as one character drawn half as often again.
      EXPECT_GT(n, fair * 2 / 3) << alphabet << " " << c;
    }
  }
  EXPECT_EQ(RandomCode(0, "AB"), "");
  EXPECT_NE(RandomCode(64, "AB"), RandomCode(64, "AB"));
}

}  // namespace
}  // namespace kavro
