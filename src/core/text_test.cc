/*
 * Table-driven checks of the hex-digit and case-folding helpers in text.h.
 */
#include "core/text.h"

#include <gtest/gtest.h>

namespace kavro {
namespace {

TEST(HexDigitValueTest, ReadsBothCasesAndRefusesTheRest) {
  // Besides the digits and letters, the table holds each accepted range's neighbours: '/' and ':'
  // around the digits, '@' and '`' before 'A' and 'a', and 'g' and 'G' after 'f' and 'F'.
  const std::pair<char, int> cases[] = {
      {'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},  {'g', -1}, {'G', -1},
      {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}, {' ', -1}, {'\0', -1}, {'x', -1}, {'\xff', -1},
  };
  // int(c) prints the character as a number, so '\0' and '\xff' can be read in a failure message.
  for (const auto& [c, want] : cases) EXPECT_EQ(HexDigitValue(c), want) << int(c);
}

TEST(IsLowerHexDigitTest, TakesOnlyDigitsAndLowerCaseLetters) {
  const std::pair<char, bool> cases[] = {
      {'0', true},  {'9', true},  {'a', true},  {'f', true},  {'A', false},  {'F', false},
      {'g', false}, {'/', false}, {':', false}, {'`', false}, {'\0', false}, {'\xff', false},
  };
  for (const auto& [c, want] : cases) EXPECT_EQ(IsLowerHexDigit(c), want) << int(c);
}

TEST(EqualFoldTest, IgnoresOnlyASCIICase) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"Content-Length", "content-length", true},
      {"CONNECTION", "connection", true},
      {"100-Continue", "100-continue", true},
      {"https", "HTTPS", true},
      {"http", "https", false},
      {"https", "http", false},
      {"a", "b", false},
      // Only letters fold: "@" and "`" sit next to "A" and "a" in ASCII.
      {"@", "`", false},
      {"[", "{", false},
      {"\xC3\x89", "\xC3\xA9", false},
  };
  // Each case is checked in both orders, so the result must not depend on which side holds the
  // upper case.
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

}  // namespace
}  // namespace kavro
