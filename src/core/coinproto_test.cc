/*
 * Tests the coin box line protocol by building lines with Tagged, which appends the real Mac of
 * the body under one fixed key, so each case reaches the message rules unless it alters the tag
 * itself. The cases cover every command, the error codes in SplitAuth's order of checks, the
 * untagged greeting and pairing readers, ParseUint's bounds and a TagLine round trip.
 */
#include "core/coinproto.h"

#include <gtest/gtest.h>

#include "core/digest.h"

namespace kavro::coinproto {
namespace {

constexpr std::string_view kKey = "00112233445566778899aabbccddeeff";

std::string Tagged(std::string_view body) { return std::string(body) + "*" + Mac(kKey, body); }

TEST(CoinProto, ParsesEveryMessageType) {
  struct Case {
    std::string body;
    DeviceMsg want;
  };
  const Case cases[] = {
      {"COIN 12 5", {.Type = "COIN", .Seq = 12, .Pulses = 5}},
      {"COIN 4294967295 1000", {.Type = "COIN", .Seq = 4294967295u, .Pulses = 1000}},
      {"HB 3600 EN", {.Type = "HB", .Uptime = 3600, .SlotOpen = true}},
      {"HB 0 DIS", {.Type = "HB"}},
      {"HELLO A1B2C3D4 1.2.3-rc_1 0",
       {.Type = "HELLO", .ChipID = "a1b2c3d4", .FwVersion = "1.2.3-rc_1"}},
      {"HELLO a1b2c3 v1 17", {.Type = "HELLO", .ChipID = "a1b2c3", .FwVersion = "v1", .Seq = 17}},
      {"ERR HOPPER_JAM", {.Type = "ERR", .Code = "HOPPER_JAM"}},
  };
  for (const Case& c : cases) {
    // Each body must parse identically with no line end, with LF and with CRLF, because SplitAuth
    // strips both before checking the tag.
    for (std::string suffix : {"", "\n", "\r\n"}) {
      auto msg = ParseDevice(kKey, Tagged(c.body) + suffix);
      ASSERT_TRUE(msg) << c.body << ": " << msg.error().text();
      EXPECT_EQ(*msg, c.want) << c.body;
    }
  }
}

TEST(CoinProto, RejectsBadMessagesWithTheirCodes) {
  struct Case {
    std::string body;
    std::string code;
  };
  // Every body carries a valid tag, so each failure comes from the command rules; "COIN 12  5"
  // fails because the double space produces an empty field and four fields in all.
  const Case cases[] = {
      {"COIN 0 5", "bad_coin"},
      {"COIN 12 0", "bad_coin"},
      {"COIN 12 1001", "bad_coin"},
      {"COIN 012 5", "bad_coin"},
      {"COIN 12 5 7", "bad_coin"},
      {"COIN 4294967296 1", "bad_coin"},
      {"COIN 12  5", "bad_coin"},
      {"HB 3600 en", "bad_hb"},
      {"HB -1 EN", "bad_hb"},
      {"HB 3600", "bad_hb"},
      {"HELLO A1B2C 1.0 0", "bad_hello"},
      {"HELLO A1B2C3D4E5F6A7B8C 1.0 0", "bad_hello"},
      {"HELLO A1B2C3 12345678901234567 0", "bad_hello"},
      {"HELLO A1B2G3 1.0 0", "bad_hello"},
      {"HELLO A1B2C3 1+0 0", "bad_hello"},
      {"ERR hopper_jam", "bad_err"},
      {"ERR ABCDEFGHIJKLMNOPQ", "bad_err"},
      {"ERR", "bad_err"},
      {"hello A1B2C3 1.0 0", "unknown_command"},
      {" COIN 12 5", "unknown_command"},
      {"ENABLE 45", "unknown_command"},
  };
  for (const Case& c : cases) {
    auto msg = ParseDevice(kKey, Tagged(c.body));
    ASSERT_FALSE(msg) << c.body;
    EXPECT_EQ(msg.error().text(), c.code) << c.body;
  }
}

TEST(CoinProto, ChecksTheTag) {
  std::string line = Tagged("COIN 12 5");
  // An upper-case tag is accepted because SplitAuth lowers the tag before comparing it.
  std::string upper = line;
  for (size_t i = upper.find('*'); i < upper.size(); ++i)
    upper[i] = static_cast<char>(toupper(upper[i]));
  EXPECT_TRUE(ParseDevice(kKey, upper));

  std::string changed = line;
  // Swapping the last tag character between '0' and '1' keeps the length unchanged, so the failure
  // is bad_mac rather than a length error.
  changed.back() = changed.back() == '0' ? '1' : '0';
  struct Case {
    std::string line;
    std::string code;
  };
  // "\r\n" is empty once stripped, and the tab and the UTF-8 bytes fail the printable-ASCII check
  // before any star is looked for.
  const Case cases[] = {
      {changed, "bad_mac"},
      {line.substr(0, line.size() - 1), "bad_mac"},
      {"COIN 12 5", "no_mac"},
      {"", "bad_length"},
      {"\r\n", "bad_length"},
      {std::string(97, 'A'), "bad_length"},
      {"COIN\t12 5*0011223344556677", "non_ascii"},
      {"COIN 12 5\xc3\xa9*0011223344556677", "non_ascii"},
      {Tagged("COIN 12 5"), ""},
  };
  for (const Case& c : cases) {
    auto fields = SplitAuth(kKey, c.line);
    if (c.code.empty()) {
      EXPECT_TRUE(fields) << c.line;
    } else {
      ASSERT_FALSE(fields) << c.line;
      EXPECT_EQ(fields.error().text(), c.code) << c.line;
    }
  }
  // A valid line checked under a different key fails with bad_mac.
  EXPECT_EQ(ParseDevice("ffeeddccbbaa99887766554433221100", line).error().text(), "bad_mac");
}

TEST(CoinProto, TagCoversEverythingBeforeTheLastStar) {
  auto fields = SplitAuth(kKey, Tagged("ERR A*B"));
  ASSERT_TRUE(fields);
  EXPECT_EQ(*fields, (std::vector<std::string>{"ERR", "A*B"}));
  // 96 characters before the line end is the longest accepted line.
  std::string body = "ERR " + std::string(96 - 4 - 17, 'A');
  EXPECT_EQ(Tagged(body).size(), 96u);
  EXPECT_TRUE(SplitAuth(kKey, Tagged(body) + "\n"));
  // One more letter makes 97 characters and fails on length.
  EXPECT_EQ(SplitAuth(kKey, Tagged(body + "A")).error().text(), "bad_length");
}

TEST(CoinProto, FirstLineChipReadsAnUncheckedGreeting) {
  struct Case {
    std::string line;
    std::string chip;
  };
  const Case cases[] = {
      {"HELLO   A1B2C3   fw1   7*deadbeefdeadbeef\n", "a1b2c3"},
      {"HELLO a1b2c3d4 1.0 0", "a1b2c3d4"},
      {"HELLO a1b2c 1.0 0*x", ""},
      {"HELLO a1b2c3 1.0*x", ""},
      {"HELLO a1b2c3 1.0 0 9*x", ""},
      {"HB 1 EN*x", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(FirstLineChip(c.line), c.chip) << c.line;
  // The spaced greeting that FirstLineChip accepts fails ParseDevice even with a correct tag,
  // because single-space splitting yields empty fields.
  EXPECT_FALSE(
      ParseDevice(kKey, "HELLO   A1B2C3   fw1   7*" + Mac(kKey, "HELLO   A1B2C3   fw1   7")));
}

TEST(CoinProto, PairChipReadsAnUntaggedPairingRequest) {
  struct Case {
    std::string line;
    std::string chip;
  };
  // PairChip accepts tabs and surrounding white space. A tagged line, a lower-case keyword, a
  // seventeenth digit or an extra word each give an empty result.
  const Case cases[] = {
      {"PAIR A1B2C3\n", "a1b2c3"},
      {" \tPAIR\t\t0123456789abcdef \r\n", "0123456789abcdef"},
      {"PAIR a1b2c", ""},
      {"PAIR 0123456789abcdef0", ""},
      {"PAIR a1b2g3", ""},
      {"pair a1b2c3", ""},
      {"PAIR a1b2c3 x", ""},
      {"PAIR", ""},
      {"PAIR a1b2c3*0123456789abcdef", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(PairChip(c.line), c.chip) << c.line;
}

TEST(CoinProto, ParseUint) {
  struct Case {
    std::string text;
    uint32_t max;
    bool ok;
    uint32_t want;
  };
  const Case cases[] = {
      {"0", 10, true, 0},
      {"10", 10, true, 10},
      {"11", 10, false, 0},
      {"01", 10, false, 0},
      {"", 10, false, 0},
      {"+1", 10, false, 0},
      {"4294967295", 0xFFFFFFFFu, true, 4294967295u},
      {"4294967296", 0xFFFFFFFFu, false, 0},
      {"12345678901", 0xFFFFFFFFu, false, 0},
      {"9999999999", 0xFFFFFFFFu, false, 0},
  };
  // "12345678901" fails the ten-digit limit, while "9999999999" passes that limit and fails the
  // 32-bit check.
  for (const Case& c : cases) {
    uint32_t v = 0;
    EXPECT_EQ(ParseUint(c.text, c.max, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.want) << c.text;
    }
  }
}

TEST(CoinProto, TagLineIsParseable) {
  // SplitAuth strips the newline that TagLine adds, so the tagged line parses back to its fields.
  std::string line = TagLine(kKey, "ENABLE 45");
  EXPECT_EQ(line.back(), '\n');
  auto fields = SplitAuth(kKey, line);
  ASSERT_TRUE(fields);
  EXPECT_EQ(*fields, (std::vector<std::string>{"ENABLE", "45"}));
}

}  // namespace
}  // namespace kavro::coinproto
