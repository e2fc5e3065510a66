/*
 * Exercises the settings code through its public calls: the environment-file parser on whole
 * texts, on arbitrary splits and at the line-length limit, LoadEnvFile against the real process
 * environment, ParseDuration and its bounded wrappers, and ReadSettings through fixed maps.
 * LoadEnvFileTest saves and unsets its keys before each test and restores them afterwards, because
 * LoadEnvFile writes the shared process environment. Most tests are case tables that print the
 * input on failure, so one bad case does not hide the others.
 */
#include "core/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <utility>

#include "tests/temp_dir.h"

namespace kavro {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// The outcome of one parse: every pair reported, in order, and the final status.
struct Parsed {
  Pairs pairs;
  Status status;
};

Parsed ParseAll(std::string_view text) {
  Parsed p;
  p.status = ParseEnvLines(text, [&](std::string_view k, std::string_view v) {
    // Each view is copied into strings because the views are valid only during the callback.
    p.pairs.emplace_back(std::string(k), std::string(v));
  });
  return p;
}

// ---- Environment file text ----

TEST(EnvFileParser, Lines) {
  struct Case {
    std::string text;
    Pairs want;
  };
  // Quotes are removed only as one matching outer pair and nothing is unescaped, so "'it''s'"
  // keeps its inner quotes and a backslash stays literal; a '#' counts only at the start of a
  // line, and a key keeps inner spaces, as in "export A".
  const Case cases[] = {
      {"KAVRO_DATA_DIR=\"/data/x\"\n", {{"KAVRO_DATA_DIR", "/data/x"}}},
      {"A='it''s'\n", {{"A", "it''s"}}},
      {"A=\"abc\n", {{"A", "\"abc"}}},
      {"A=abc\"\n", {{"A", "abc\""}}},
      {"A='abc\"\n", {{"A", "'abc\""}}},
      {"A=\"\"\n", {{"A", ""}}},
      {"A=''\n", {{"A", ""}}},
      {"A=\"\n", {{"A", "\""}}},
      {"A=\"\"\"\n", {{"A", "\""}}},
      {"A=\"a\\\"b\"\n", {{"A", "a\\\"b"}}},
      {"A=  \" in side \"  \n", {{"A", " in side "}}},
      {"=value\n", {}},
      {"  =  value\n", {}},
      {"no equals sign\n", {}},
      {"   # A=1\n", {}},
      {"#A=1\n", {}},
      {"A=#1\n", {{"A", "#1"}}},
      {"A=1 # one\n", {{"A", "1 # one"}}},
      {"A=x=y\n", {{"A", "x=y"}}},
      {"A=\n", {{"A", ""}}},
      {"  KEY \t=\t value  \n", {{"KEY", "value"}}},
      {"export A=1\n", {{"export A", "1"}}},
      {"A=$HOME\n", {{"A", "$HOME"}}},
      {"A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
      {"A=\"q\"\r\n", {{"A", "q"}}},
      {"A=1\nB=2", {{"A", "1"}, {"B", "2"}}},
      {"\n\n  \n\t\nA=1\n\n", {{"A", "1"}}},
      {"A=1\nA=2\n", {{"A", "1"}, {"A", "2"}}},
      {"A=1\\\nB=2\n", {{"A", "1\\"}, {"B", "2"}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    Parsed p = ParseAll(c.text);
    // Every case must parse without error; the text is printed to identify a failing case.
    EXPECT_TRUE(p.status) << c.text;
    EXPECT_EQ(p.pairs, c.want) << c.text;
  }
}

// A line of exactly `bytes` bytes: "B=" plus bytes - 2 x's, so LineOf(65535) is the longest
// allowed line and its value has 65533 bytes; bytes must be at least 2.
std::string LineOf(size_t bytes) { return "B=" + std::string(bytes - 2, 'x'); }

TEST(EnvFileParser, LineLengthLimit) {
  struct Case {
    std::string text;
    bool ok;
    size_t pairs;  // assignments reported before the end or the error
  };
  // At the limit A, B and C all arrive; one byte over stops after A. A line of 65535 spaces fits,
  // trims to empty and assigns nothing, giving 2 pairs; 70000 '#' still fails because length is
  // checked before the comment is recognised.
  const Case cases[] = {
      {"A=1\n" + LineOf(65535) + "\nC=3\n", true, 3},
      {"A=1\n" + LineOf(65535), true, 2},
      {"A=1\n" + LineOf(65536) + "\nC=3\n", false, 1},
      {"A=1\n" + LineOf(65536), false, 1},
      // The "\r" belongs to the line until white space is trimmed.
      {"A=1\n" + LineOf(65535) + "\r\nC=3\n", false, 1},
      {"A=1\n" + std::string(65535, ' ') + "\nC=3\n", true, 2},
      {"A=1\n" + std::string(70000, '#') + "\nC=3\n", false, 1},
  };
  for (const Case& c : cases) {
    Parsed p = ParseAll(c.text);
    EXPECT_EQ(p.status.has_value(), c.ok) << c.text.size();
    EXPECT_EQ(p.pairs.size(), c.pairs) << c.text.size();
    if (!c.ok) {
      EXPECT_EQ(p.status.error().text(), "line 2 longer than 65535 bytes");
    }
    for (const auto& [key, value] : p.pairs) {
      if (key == "B") {
        // The long value reaches the callback without being cut.
        EXPECT_EQ(value.size(), 65533u);
      }
    }
  }
}

// The file loader feeds the parser in pieces; any split must give what the whole text gives.
TEST(EnvFileParser, PiecesMatchWholeText) {
  // Covers CRLF and quoting, a last line at the limit with no '\n', and a line one byte over.
  const std::string texts[] = {
      "A=1\r\nB=\"two\"\n# c\nC='3'",
      "A=1\n" + LineOf(65535) + "\nC=3",
      "A=1\n" + LineOf(65536) + "\nC=3\n",
  };
  for (const std::string& text : texts) {
    Parsed whole = ParseAll(text);
    // Pieces of 1 and 7 bytes split lines, CRLF pairs and the limit check at many points; 4096
    // matches the loader's read size.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}}) {
      Pairs pairs;
      EnvFileParser parser([&](std::string_view k, std::string_view v) {
        pairs.emplace_back(std::string(k), std::string(v));
      });
      Status status;
      // Feeding stops at the first error, as the loader does.
      for (size_t at = 0; at < text.size() && status; at += piece) {
        status = parser.Feed(std::string_view(text).substr(at, piece));
      }
      // Finish runs only after a clean feed, again as in the loader.
      if (status) status = parser.Finish();
      EXPECT_EQ(pairs, whole.pairs) << piece;
      EXPECT_EQ(status.has_value(), whole.status.has_value()) << piece;
      if (!status) {
        // After an error Finish must repeat it rather than parse what was buffered.
        EXPECT_FALSE(parser.Finish());
      }
    }
  }
}

// ---- LoadEnvFile against the process environment ----

class LoadEnvFileTest : public ::testing::Test {
 protected:
  // KAVRO_DATA_DIR is included because some tests read it back through ReadSettings(ProcessEnv()).
  static constexpr const char* kKeys[] = {"KAVRO_T_A", "KAVRO_T_B", "KAVRO_T_C", "KAVRO_T_EMPTY",
                                          "KAVRO_DATA_DIR"};

  // The prior value, or its absence, is recorded and the key unset, so each test starts with every
  // key absent.
  void SetUp() override {
    for (const char* k : kKeys) {
      const char* v = std::getenv(k);
      saved_.emplace_back(k, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(k);
    }
  }
  // Restores exactly what SetUp saw, putting values back and removing keys a test created.
  void TearDown() override {
    for (const auto& [k, v] : saved_) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
  }

  std::string Write(const std::string& text) {
    // Every call writes the same file name, so a second Write replaces the first.
    std::string path = dir_.File("env");
    testing::WriteFileOrDie(path, text);
    return path;
  }

  // nullopt for an absent key lets tests tell absent from empty.
  static std::optional<std::string> Get(const char* key) {
    const char* v = std::getenv(key);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }

  testing::TempDir dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// B and EMPTY exist before the load, the empty one included, so the file leaves them alone; A is
// new and takes its unquoted value.
TEST_F(LoadEnvFileTest, SetsOnlyVariablesThatAreAbsent) {
  ::setenv("KAVRO_T_B", "from-env", 1);
  ::setenv("KAVRO_T_EMPTY", "", 1);
  std::string path = Write(
      "KAVRO_T_A=\"from file\"\nKAVRO_T_B=file\nKAVRO_T_EMPTY=file\nKAVRO_T_C=first\n"
      "KAVRO_T_C=second\n");
  ASSERT_TRUE(LoadEnvFile(path));
  EXPECT_EQ(Get("KAVRO_T_A"), "from file");
  EXPECT_EQ(Get("KAVRO_T_B"), "from-env");
  EXPECT_EQ(Get("KAVRO_T_EMPTY"), "");
  // Once set by the file a variable is present, so a later line cannot change it.
  EXPECT_EQ(Get("KAVRO_T_C"), "first");
}

// After the first load the variable exists with the file's value; overwriting it directly and
// loading again shows the environment winning.
TEST_F(LoadEnvFileTest, DataDirectoryFromFile) {
  std::string path = Write("KAVRO_DATA_DIR=\"/data/x\"\n");
  ASSERT_TRUE(LoadEnvFile(path));
  EXPECT_EQ(ReadSettings(ProcessEnv()).data_dir, "/data/x");

  ::setenv("KAVRO_DATA_DIR", "/from/env", 1);
  ASSERT_TRUE(LoadEnvFile(path));
  EXPECT_EQ(ReadSettings(ProcessEnv()).data_dir, "/from/env");
}

// The quoted empty value sets the variable to empty, which ReadSettings treats as absent, so the
// default data directory applies.
TEST_F(LoadEnvFileTest, EmptyQuotedValueReadsAsAbsent) {
  ASSERT_TRUE(LoadEnvFile(Write("KAVRO_DATA_DIR=\"\"\n")));
  EXPECT_EQ(Get("KAVRO_DATA_DIR"), "");
  EXPECT_EQ(ReadSettings(ProcessEnv()).data_dir, "/etc/kavro/data");
}

TEST_F(LoadEnvFileTest, LongLineStopsReadingButKeepsEarlierLines) {
  std::string path = Write("KAVRO_T_A=1\n" + LineOf(65536) + "\nKAVRO_T_C=3\n");
  Status s = LoadEnvFile(path);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), path + ": line 2 longer than 65535 bytes");
  EXPECT_EQ(Get("KAVRO_T_A"), "1");
  EXPECT_EQ(Get("KAVRO_T_C"), std::nullopt);
}

TEST_F(LoadEnvFileTest, MissingFile) {
  Status s = LoadEnvFile(dir_.File("absent"));
  ASSERT_FALSE(s);
  // The error from a failed open is checked for its not-found kind and its "open <path>: " prefix.
  EXPECT_TRUE(s.error().NotFound());
  EXPECT_EQ(s.error().text().rfind("open " + dir_.File("absent") + ": ", 0), 0u)
      << s.error().text();
}

TEST_F(LoadEnvFileTest, DirectoryIsAReadError) {
  // Opening a directory read-only succeeds on Linux and the failure comes from read, so the text
  // begins with "read ".
  Status s = LoadEnvFile(dir_.path());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text().rfind("read ", 0), 0u) << s.error().text();
}

// ---- Durations ----

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
// kMin is reachable only with a minus sign, because the positive range ends one below its
// magnitude.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(ParseDuration, Accepted) {
  // Worked: "-2562047h47m16.854775808s" sums to 9223372036 s plus 0.854775808 s, which is 2^63 ns,
  // negated to kMin; "10.5s4m" is 10.5 s + 240 s = 250.5 s; "1.0000000001s" loses its tenth of a
  // nanosecond to truncation.
  const std::pair<const char*, nanoseconds> cases[] = {
      {"0", nanoseconds(0)},
      {"+0", nanoseconds(0)},
      {"-0", nanoseconds(0)},
      {"0s", nanoseconds(0)},
      {"15s", seconds(15)},
      {"1478s", seconds(1478)},
      {"-5s", seconds(-5)},
      {"+5s", seconds(5)},
      {"5.0s", seconds(5)},
      {"5.6s", milliseconds(5600)},
      {"5.s", seconds(5)},
      {".5s", milliseconds(500)},
      {"1.004s", milliseconds(1004)},
      {"100.00100s", milliseconds(100001)},
      {"10ns", nanoseconds(10)},
      {"11us", microseconds(11)},
      {"12\xC2\xB5s", microseconds(12)},
      {"12\xCE\xBCs", microseconds(12)},
      {"300ms", milliseconds(300)},
      {"15m", minutes(15)},
      {"1.5h", minutes(90)},
      {"2h45m", minutes(165)},
      {"10.5s4m", milliseconds(250500)},
      {"-2m3.4s", -milliseconds(123400)},
      {"1h2m3s4ms5us6ns",
       hours(1) + minutes(2) + seconds(3) + milliseconds(4) + microseconds(5) + nanoseconds(6)},
      {"5s5s", seconds(10)},
      {"0.3333333333333333333h", minutes(20)},
      {"1.0000000001s", seconds(1)},
      {"9007199254740993ns", nanoseconds((int64_t{1} << 53) + 1)},
      {"9223372036854775807ns", nanoseconds(kMax)},
      {"9223372036854775.807us", nanoseconds(kMax)},
      {"9223372036s854ms775us807ns", nanoseconds(kMax)},
      {"-9223372036854775808ns", nanoseconds(kMin)},
      {"-9223372036854775.808us", nanoseconds(kMin)},
      {"-2562047h47m16.854775808s", nanoseconds(kMin)},
  };
  for (const auto& [text, want] : cases) {
    Result<nanoseconds> got = ParseDuration(text);
    // ASSERT guards the dereference of got on the next line.
    ASSERT_TRUE(got) << text << ": " << got.error().text();
    EXPECT_EQ(got->count(), want.count()) << text;
  }
}

TEST(ParseDuration, Rejected) {
  // Rejected for different reasons: no unit ("3", "00", "1.5"), no digits ("." and ".s"), spaces
  // anywhere, a sign after the start, units not in the table or in another case, and totals past
  // the int64_t range on either side, such as "9223372036854ms775us808ns", which reaches exactly
  // 2^63 with no minus sign.
  for (const char* text : {"",
                           "3",
                           "00",
                           "-",
                           "+",
                           "s",
                           ".",
                           "-.",
                           ".s",
                           "+.s",
                           "1.5",
                           "1d",
                           "1S",
                           "1 s",
                           " 1s",
                           "1s ",
                           "1e3s",
                           "1,5s",
                           "--1s",
                           "+-1s",
                           "1s-1s",
                           "\xB5s",
                           "1\xC2s",
                           "\x85\x85",
                           "9223372036854775808ns",
                           "9223372036854775.808us",
                           "9223372036854ms775us808ns",
                           "-9223372036854775809ns",
                           "2562048h",
                           "99999999999999999999s",
                           "1h9223372036854775807ns"}) {
    EXPECT_FALSE(ParseDuration(text)) << text;
  }
}

TEST(ParseDuration, ErrorTexts) {
  // Only an unknown unit and a missing unit have their own texts; every other failure uses the
  // generic one.
  EXPECT_EQ(ParseDuration("1x").error().text(), "unknown unit \"x\" in duration \"1x\"");
  EXPECT_EQ(ParseDuration("12").error().text(), "missing unit in duration \"12\"");
  EXPECT_EQ(ParseDuration("").error().text(), "invalid duration \"\"");
}

TEST(EnvDuration, LowerBoundOfFiveSeconds) {
  // Exactly 5 s, in any spelling such as "5000ms", is kept; shorter, negative, zero, unparsable or
  // space-containing values take the 30 s fallback.
  const std::pair<const char*, nanoseconds> cases[] = {
      {"4s", seconds(30)},     {"5s", seconds(5)},     {"1m", minutes(1)},
      {"4.999s", seconds(30)}, {"5000ms", seconds(5)}, {"-10s", seconds(30)},
      {"", seconds(30)},       {"often", seconds(30)}, {"0", seconds(30)},
      {"1h", hours(1)},        {"5s 1s", seconds(30)},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(EnvDuration(EnvFromMap({{"KAVRO_NETDIAG_INTERVAL", text}}), "KAVRO_NETDIAG_INTERVAL",
                          seconds(30)),
              want)
        << text;
  }
  // An absent key behaves like an empty one.
  EXPECT_EQ(EnvDuration(EnvFromMap({}), "KAVRO_NETDIAG_INTERVAL", seconds(30)), seconds(30));
}

TEST(SyncInterval, AtLeastOneSecond) {
  // "1000ms" equals the 1 s bound and is kept; "999ms" falls back to 15 s.
  const std::pair<const char*, nanoseconds> cases[] = {
      {"500ms", seconds(15)}, {"1s", seconds(1)}, {"999ms", seconds(15)},
      {"2m", minutes(2)},     {"", seconds(15)},  {"soon", seconds(15)},
      {"-5s", seconds(15)},   {"0", seconds(15)}, {"1000ms", seconds(1)},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(SyncInterval(text), want) << text;
}

// ---- Settings ----

std::vector<std::string> Texts(const std::vector<Network>& nets) {
  std::vector<std::string> out;
  for (const Network& n : nets) out.push_back(n.ToString());
  return out;
}

TEST(Setting, AbsentAndEmptyTakeTheDefault) {
  EnvLookup env = EnvFromMap({{"SET", "value"},
                              {"EMPTY", ""},
                              {"ON", "on"},
                              {"UPPER", "ON"},
                              {"OFF", "off"},
                              {"SPACE", " on"}});
  EXPECT_EQ(Setting(env, "SET", "d"), "value");
  EXPECT_EQ(Setting(env, "EMPTY", "d"), "d");
  EXPECT_EQ(Setting(env, "ABSENT", "d"), "d");
  // Only lowercase "on" is on: "ON" and " on" are off even with a default of on, while EMPTY and
  // ABSENT follow the default both ways.
  const std::tuple<const char*, bool, bool> switches[] = {
      {"ON", false, true},    {"UPPER", true, false},   {"OFF", true, false},
      {"SPACE", true, false}, {"EMPTY", true, true},    {"EMPTY", false, false},
      {"ABSENT", true, true}, {"ABSENT", false, false}, {"SET", true, false},
  };
  for (const auto& [key, default_on, want] : switches) {
    EXPECT_EQ(SettingOn(env, key, default_on), want) << key << " " << default_on;
  }
}

TEST(ReadSettings, Defaults) {
  // With nothing set the router is not mock, so watchdog and netdiag default to on.
  Settings s = ReadSettings(EnvFromMap({}));
  EXPECT_EQ(s.data_dir, "/etc/kavro/data");
  EXPECT_FALSE(s.simulated_coin_box);
  EXPECT_FALSE(s.mock_router);
  EXPECT_EQ(s.ndsctl, "/usr/bin/ndsctl");
  EXPECT_EQ(s.coinbox_listen, "192.168.88.1:7700");
  EXPECT_EQ(s.credentials_file, "/etc/kavro/device-credentials.json");
  EXPECT_EQ(s.coinbox_ssid, "");
  EXPECT_EQ(s.coinbox_psk, "");
  EXPECT_TRUE(s.watchdog);
  EXPECT_TRUE(s.netdiag);
  EXPECT_EQ(s.netdiag_interval, seconds(30));
  EXPECT_EQ(s.netdiag_probes,
            (std::vector<std::string>{"1.1.1.1:443", "8.8.8.8:53", "9.9.9.9:443",
                                      "[2606:4700:4700::1111]:443", "[2001:4860:4860::8888]:53"}));
  EXPECT_EQ(s.netdiag_dns_host, "connectivitycheck.gstatic.com");
  EXPECT_EQ(s.reset_flag, "/tmp/kavro/owner-reset");
  EXPECT_EQ(s.sync_interval, seconds(15));
  EXPECT_EQ(s.portal_dir, "/usr/share/kavro/portal");
  EXPECT_EQ(s.cloud_url, "");
  EXPECT_EQ(s.model, "OpenWrt router");
  EXPECT_EQ(s.local_admin_token, "");
  EXPECT_EQ(Texts(s.admin_block),
            (std::vector<std::string>{"10.0.0.0/22", "10.10.0.0/22", "192.168.88.0/24", "fc00::/7",
                                      "fe80::/10"}));
  EXPECT_TRUE(s.admin_hosts.empty());
  EXPECT_EQ(s.portal_listen, "0.0.0.0:8080");
  EXPECT_EQ(s.admin_listen, "127.0.0.1:8081");
  EXPECT_EQ(s.portal_fas_listen, "");
  EXPECT_EQ(s.sysupgrade, "/sbin/sysupgrade");
  EXPECT_EQ(s.self_update, "/usr/share/kavro/self-update");
  EXPECT_EQ(s.tmp_dir, "/tmp");
}

TEST(ReadSettings, ValuesFromTheEnvironment) {
  Settings s = ReadSettings(EnvFromMap({
      {"KAVRO_DATA_DIR", "/data/x"},
      {"KAVRO_COIN_BOX", "simulated"},
      {"KAVRO_COINBOX_SSID", "vendo-box"},
      {"KAVRO_COINBOX_PSK", "secret-psk"},
      {"KAVRO_NETDIAG_INTERVAL", "1m"},
      {"KAVRO_NETDIAG_PROBES", " 127.0.0.1:9 ,,[::1]:7, "},
      {"KAVRO_NETDIAG_DNS_HOST", "localhost"},
      {"KAVRO_SYNC_INTERVAL", "1s"},
      {"KAVRO_CLOUD_URL", "https://cloud.example/api///"},
      {"KAVRO_ADMIN_BLOCK", "10.0.0.7/24,nope,,"},
      {"KAVRO_ADMIN_HOSTS", " router.lan,, vendo.home "},
      {"KAVRO_PORTAL_FAS_LISTEN", ":2050"},
      {"TMPDIR", "/var/tmp"},
  }));
  EXPECT_EQ(s.data_dir, "/data/x");
  EXPECT_TRUE(s.simulated_coin_box);
  EXPECT_EQ(s.coinbox_ssid, "vendo-box");
  EXPECT_EQ(s.coinbox_psk, "secret-psk");
  EXPECT_EQ(s.netdiag_interval, minutes(1));
  EXPECT_EQ(s.netdiag_probes, (std::vector<std::string>{"127.0.0.1:9", "[::1]:7"}));
  EXPECT_EQ(s.netdiag_dns_host, "localhost");
  EXPECT_EQ(s.sync_interval, seconds(1));
  EXPECT_EQ(s.cloud_url, "https://cloud.example/api");
  EXPECT_EQ(Texts(s.admin_block), std::vector<std::string>{"10.0.0.0/24"});
  EXPECT_EQ(s.admin_hosts, (std::vector<std::string>{"router.lan", "vendo.home"}));
  EXPECT_EQ(s.portal_fas_listen, ":2050");
  EXPECT_EQ(s.tmp_dir, "/var/tmp");
}

TEST(ReadSettings, SwitchesAndTheirRouterDependentDefaults) {
  struct Case {
    std::map<std::string, std::string> env;
    bool mock;
    bool simulated;
    bool watchdog;
    bool netdiag;
  };
  // Comparisons are case-sensitive: "Mock" is not the mock router, so both switches default on;
  // "ON" switches the watchdog off; an empty KAVRO_ROUTER counts as absent.
  const Case cases[] = {
      {{{"KAVRO_ROUTER", "mock"}}, true, false, false, false},
      {{{"KAVRO_ROUTER", "mock"}, {"KAVRO_WATCHDOG", "on"}}, true, false, true, false},
      {{{"KAVRO_ROUTER", "mock"}, {"KAVRO_NETDIAG", "on"}}, true, false, false, true},
      {{{"KAVRO_ROUTER", "Mock"}}, false, false, true, true},
      {{{"KAVRO_ROUTER", "opennds"}, {"KAVRO_WATCHDOG", "ON"}}, false, false, false, true},
      {{{"KAVRO_WATCHDOG", "off"}, {"KAVRO_NETDIAG", "no"}}, false, false, false, false},
      {{{"KAVRO_WATCHDOG", ""}, {"KAVRO_ROUTER", ""}}, false, false, true, true},
      {{{"KAVRO_COIN_BOX", "Simulated"}}, false, false, true, true},
      {{{"KAVRO_COIN_BOX", "wifi"}}, false, false, true, true},
  };
  for (const Case& c : cases) {
    Settings s = ReadSettings(EnvFromMap(c.env));
    EXPECT_EQ(s.mock_router, c.mock);
    EXPECT_EQ(s.simulated_coin_box, c.simulated);
    EXPECT_EQ(s.watchdog, c.watchdog);
    EXPECT_EQ(s.netdiag, c.netdiag);
  }
}

TEST(ReadSettings, CloudUrlOfSlashesOnlyDisablesSetup) {
  // Stripping every trailing slash reduces a URL of slashes alone to the empty text.
  EXPECT_EQ(ReadSettings(EnvFromMap({{"KAVRO_CLOUD_URL", "///"}})).cloud_url, "");
}

}  // namespace
}  // namespace kavro
