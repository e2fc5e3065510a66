/*
 * Exercises the device configuration module: DefaultConfig on a fixed clock, JSON through
 * EncodeConfig, DecodeConfig and WriteConfig, FillDefaults, and the ordered checks of Validate and
 * ValidatePricing. Most tests start from DefaultConfig(FixedTime()), apply one change and compare
 * an exact result, so the expected JSON bytes and error texts are fixed contracts. The Validate
 * test is table-driven: each row's lambda mutates a fresh default and names the first error text
 * expected, or an empty string for success. The JSON tests cover round trips, null versus empty
 * lists, lenient decoding and the "invalid config: " prefix on every decode failure.
 */
#include "core/config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace kavro {
namespace {

using namespace std::chrono;

// Pins the issue time so issuedAt encodes identically on every run; the nonzero millisecond part
// makes the encoder's three-digit fraction visible in kDefaultJson.
SysTime FixedTime() {
  return sys_days{year{2025} / March / 1} + hours{8} + minutes{5} + seconds{9} + milliseconds{120};
}

// The default configuration, byte for byte; E2 82 B1 is the peso sign in UTF-8.
constexpr std::string_view kDefaultJson =
    R"({"configVersion":1,"issuedAt":"2025-03-01T08:05:09.120Z","issuer":"local",)"
    R"("pricing":{"id":"default","version":1,"name":"Default Piso WiFi","currency":"PHP",)"
    R"("creditType":"time","rates":[)"
    R"({"amountCentavos":100,"seconds":600,"label":")"
    "\xe2\x82\xb1"
    R"(1 = 10 min"},)"
    R"({"amountCentavos":500,"seconds":3600,"label":")"
    "\xe2\x82\xb1"
    R"(5 = 1 hr"},)"
    R"({"amountCentavos":1000,"seconds":9000,"label":")"
    "\xe2\x82\xb1"
    R"(10 = 2.5 hrs"},)"
    R"({"amountCentavos":2000,"seconds":21600,"label":")"
    "\xe2\x82\xb1"
    R"(20 = 6 hrs"}],)"
    R"("bandwidth":{"downKbps":5000,"upKbps":2000}},)"
    R"("settings":{"coinWindowSeconds":45,"coinIdleSeconds":20,"centavosPerPulse":100,)"
    R"("validPulseCounts":[1,5,10,20],"timezone":"Asia/Manila",)"
    R"("portal":{"businessName":"KAVRO WiFi","supportContact":"","termsText":"",)"
    R"("defaultLanguage":"en","accentColor":"#2A8BDF"}}})";

// The whole encoded default is compared byte for byte, so member order, key spelling and number
// format all count; any change to DefaultConfig or the encoder must update kDefaultJson. The label
// check shows the peso sign is held as raw UTF-8 bytes, not as an escape.
TEST(DefaultConfig, EncodesToExactJson) {
  DeviceConfig cfg = DefaultConfig(FixedTime());
  EXPECT_EQ(EncodeConfig(cfg), kDefaultJson);
  EXPECT_EQ((*cfg.Pricing.Rates)[0].Label,
            "\xe2\x82\xb1"
            "1 = 10 min");
}

// The default must validate, and FillDefaults must change nothing in it: its coin settings are
// already nonzero and its pulse list is already set.
TEST(DefaultConfig, PassesValidationAndIsUnchangedByFillDefaults) {
  DeviceConfig cfg = DefaultConfig(FixedTime());
  EXPECT_TRUE(Validate(cfg).has_value());
  DeviceConfig filled = cfg;
  FillDefaults(filled);
  EXPECT_EQ(filled, cfg);
}

// Builds rates with empty labels from (amount, seconds) pairs in the given order, so duplicate and
// ordering cases can be spelled out directly.
std::vector<Rate> RatesOf(std::initializer_list<std::pair<int64_t, int64_t>> list) {
  std::vector<Rate> rates;
  for (auto [amount, seconds] : list) rates.push_back({amount, seconds, ""});
  return rates;
}

// One Validate row: `change` edits a fresh default config, and `want` is the exact expected error
// text.
struct ValidateCase {
  const char* name;
  std::function<void(DeviceConfig&)> change;
  const char* want;  // empty: passes
};

// Rows are grouped by check, and each "before" row breaks two checks at once to prove which
// reports first: header, then coin settings, pricing header, rate count and each rate.
TEST(Validate, ChecksInOrderWithExactTexts) {
  // Rate i gets i*100 centavos and i*600 seconds, so the amounts are distinct and positive; with
  // count 31 they run from 100 to 3100 and only the 1..30 count bound is broken.
  const auto many_rates = [](int count) {
    std::vector<Rate> rates;
    for (int i = 1; i <= count; ++i) rates.push_back({i * 100, i * 600, ""});
    return rates;
  };
  const ValidateCase cases[] = {
      {"default", [](DeviceConfig&) {}, ""},
      // Header.
      {"version 0", [](DeviceConfig& c) { c.ConfigVersion = 0; }, "invalid config header"},
      {"version -1", [](DeviceConfig& c) { c.ConfigVersion = -1; }, "invalid config header"},
      {"issuer Cloud", [](DeviceConfig& c) { c.Issuer = "Cloud"; }, "invalid config header"},
      {"issuer empty", [](DeviceConfig& c) { c.Issuer = ""; }, "invalid config header"},
      {"issuer cloud", [](DeviceConfig& c) { c.Issuer = "cloud"; }, ""},
      {"header before everything",
       [](DeviceConfig& c) {
         // Breaks the header, the coin window, the pulse value and the whole pricing block at
         // once; only the header text may come back.
         c.ConfigVersion = 0;
         c.Settings.CoinWindowSeconds = 1;
         c.Settings.CentavosPerPulse = -1;
         c.Pricing = {};
       },
       "invalid config header"},
      // Coin settings.
      {"window 9", [](DeviceConfig& c) { c.Settings.CoinWindowSeconds = 9; },
       "invalid coin settings"},
      {"window 10", [](DeviceConfig& c) { c.Settings.CoinWindowSeconds = 10; }, ""},
      {"window 300", [](DeviceConfig& c) { c.Settings.CoinWindowSeconds = 300; }, ""},
      {"window 301", [](DeviceConfig& c) { c.Settings.CoinWindowSeconds = 301; },
       "invalid coin settings"},
      {"window 0 unfilled", [](DeviceConfig& c) { c.Settings.CoinWindowSeconds = 0; },
       "invalid coin settings"},
      {"idle 4", [](DeviceConfig& c) { c.Settings.CoinIdleSeconds = 4; }, "invalid coin settings"},
      {"idle 5", [](DeviceConfig& c) { c.Settings.CoinIdleSeconds = 5; }, ""},
      {"idle 120", [](DeviceConfig& c) { c.Settings.CoinIdleSeconds = 120; }, ""},
      {"idle 121", [](DeviceConfig& c) { c.Settings.CoinIdleSeconds = 121; },
       "invalid coin settings"},
      {"pulse 0 unfilled", [](DeviceConfig& c) { c.Settings.CentavosPerPulse = 0; },
       "invalid coin settings"},
      {"pulse negative", [](DeviceConfig& c) { c.Settings.CentavosPerPulse = -100; },
       "invalid coin settings"},
      {"pulse 1", [](DeviceConfig& c) { c.Settings.CentavosPerPulse = 1; }, ""},
      {"coin settings before pricing",
       [](DeviceConfig& c) {
         // Idle 121 is one past the upper bound of 120, and the currency is changed alongside it;
         // the coin settings error must be the one reported.
         c.Settings.CoinIdleSeconds = 121;
         c.Pricing.Currency = "USD";
       },
       "invalid coin settings"},
      // Pricing header.
      {"pricing id empty", [](DeviceConfig& c) { c.Pricing.ID = ""; }, "invalid pricing header"},
      {"pricing version 0", [](DeviceConfig& c) { c.Pricing.Version = 0; },
       "invalid pricing header"},
      {"currency php", [](DeviceConfig& c) { c.Pricing.Currency = "php"; },
       "invalid pricing header"},
      {"credit type Time", [](DeviceConfig& c) { c.Pricing.CreditType = "Time"; },
       "invalid pricing header"},
      {"pricing header before count",
       [](DeviceConfig& c) {
         // A negative pricing version together with absent rates shows that the pricing header is
         // checked before the rate count.
         c.Pricing.Version = -2;
         c.Pricing.Rates.reset();
       },
       "invalid pricing header"},
      // Rate count.
      {"rates never filled", [](DeviceConfig& c) { c.Pricing.Rates.reset(); },
       "pricing needs 1..30 rates"},
      {"rates empty", [](DeviceConfig& c) { c.Pricing.Rates.emplace(); },
       "pricing needs 1..30 rates"},
      {"31 rates", [&](DeviceConfig& c) { c.Pricing.Rates = many_rates(31); },
       "pricing needs 1..30 rates"},
      {"30 rates", [&](DeviceConfig& c) { c.Pricing.Rates = many_rates(30); }, ""},
      {"1 rate",
       [](DeviceConfig& c) {
         // A single rate is the lower bound of the 1..30 count, which pairs with the 30-rate row
         // above.
         c.Pricing.Rates = RatesOf({{100, 600}});
       },
       ""},
      // Each rate.
      {"amount 1000000",
       [](DeviceConfig& c) {
         // The amount limit is inclusive at 1000000 centavos; one second is enough because any
         // positive duration passes.
         c.Pricing.Rates = RatesOf({{1000000, 1}});
       },
       ""},
      {"amount 1000001",
       [](DeviceConfig& c) {
         // One centavo past the limit fails.
         c.Pricing.Rates = RatesOf({{1000001, 1}});
       },
       "invalid rate"},
      {"amount 0",
       [](DeviceConfig& c) {
         // Zero and negative amounts fail as an invalid rate, and so do zero and negative seconds
         // in the rows below.
         c.Pricing.Rates = RatesOf({{0, 600}});
       },
       "invalid rate"},
      {"amount negative",
       [](DeviceConfig& c) {
         c.Pricing.Rates = RatesOf({{-100, 600}});
       },
       "invalid rate"},
      {"seconds 0",
       [](DeviceConfig& c) {
         c.Pricing.Rates = RatesOf({{100, 0}});
       },
       "invalid rate"},
      {"seconds negative",
       [](DeviceConfig& c) {
         c.Pricing.Rates = RatesOf({{100, -1}});
       },
       "invalid rate"},
      {"duplicate 500",
       [](DeviceConfig& c) {
         // Amount 500 appears at positions 0 and 2 with different durations, so duplicates are
         // judged by amount alone, and a different rate between the two does not hide the repeat.
         c.Pricing.Rates = RatesOf({{500, 3600}, {100, 600}, {500, 3000}});
       },
       "duplicate rate amount"},
      // The first failing rate decides, whichever of the two checks it fails.
      {"duplicate before a later invalid rate",
       [](DeviceConfig& c) {
         // The rates are checked in one pass, so the second 500 is reported as a duplicate before
         // the zero-seconds rate is reached.
         c.Pricing.Rates = RatesOf({{500, 1}, {500, 2}, {100, 0}});
       },
       "duplicate rate amount"},
      {"invalid rate before a later duplicate",
       [](DeviceConfig& c) {
         // Here the zero-seconds rate comes first, so it is reported before the later repeated
         // 500.
         c.Pricing.Rates = RatesOf({{500, 1}, {100, 0}, {500, 2}});
       },
       "invalid rate"},
      {"descending order",
       [](DeviceConfig& c) {
         // Descending amounts pass, so Validate requires no sort order.
         c.Pricing.Rates = RatesOf({{2000, 21600}, {500, 3600}, {100, 600}});
       },
       ""},
      // Fields that validation ignores.
      {"ignored fields",
       [](DeviceConfig& c) {
         // Each of these fields is cleared or given a nonsense value, including an absent pulse
         // list and an empty timezone, and the config must still pass; none of them is checked by
         // Validate.
         c.IssuedAt = "";
         c.Pricing.Name = "";
         c.Pricing.Bandwidth = Bandwidth{-1, -1};
         (*c.Pricing.Rates)[0].Label = "";
         c.Settings.OutagePolicy = "whatever";
         c.Settings.ValidPulseCounts.reset();
         c.Settings.Timezone = "";
         c.Settings.Portal = {};
       },
       ""},
  };
  // Every row starts from a fresh default, so one row's change never leaks into the next.
  for (const ValidateCase& c : cases) {
    DeviceConfig cfg = DefaultConfig(FixedTime());
    c.change(cfg);
    Status st = Validate(cfg);
    // An empty want means success is expected; on failure the message prints the unexpected error
    // text.
    if (*c.want == '\0') {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().text();
    } else {
      // ASSERT ends the test here, so st.error() is never read from a successful status.
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().text(), c.want) << c.name;
    }
  }
}

// ValidatePricing runs the pricing checks without a DeviceConfig; a default-constructed profile
// fails on its header, not on its absent rates.
TEST(ValidatePricing, StandsAlone) {
  PricingProfile p = DefaultConfig(FixedTime()).Pricing;
  EXPECT_TRUE(ValidatePricing(p).has_value());
  p.Rates = RatesOf({{300, 1000}, {300, 1000}});
  ASSERT_FALSE(ValidatePricing(p).has_value());
  EXPECT_EQ(ValidatePricing(p).error().text(), "duplicate rate amount");
  ASSERT_FALSE(ValidatePricing(PricingProfile{}).has_value());
  EXPECT_EQ(ValidatePricing(PricingProfile{}).error().text(), "invalid pricing header");
}

// On a zero config only the coin settings, the pulse list and the timezone are filled; the test
// pins the values 45, 20, 100, {1,5,10,20} and "Asia/Manila".
TEST(FillDefaults, FillsOnlyMissingCoinSettings) {
  DeviceConfig cfg;
  FillDefaults(cfg);
  DeviceConfig want;
  want.Settings.CoinWindowSeconds = 45;
  want.Settings.CoinIdleSeconds = 20;
  want.Settings.CentavosPerPulse = 100;
  want.Settings.ValidPulseCounts = std::vector<uint32_t>{1, 5, 10, 20};
  want.Settings.Timezone = "Asia/Manila";
  // Pricing, outage policy and portal texts stay empty.
  EXPECT_EQ(cfg, want);
}

// Only zero values and absent or empty lists count as missing: the negative window and pulse value
// stay, so Validate still fails, while the empty pulse list is refilled and the set timezone is
// kept.
TEST(FillDefaults, FillsEmptyListButKeepsSetAndNegativeValues) {
  DeviceConfig cfg = DefaultConfig(FixedTime());
  cfg.Settings.CoinWindowSeconds = -5;
  cfg.Settings.CoinIdleSeconds = 30;
  cfg.Settings.CentavosPerPulse = -100;
  cfg.Settings.ValidPulseCounts.emplace();
  cfg.Settings.Timezone = "UTC";
  FillDefaults(cfg);
  EXPECT_EQ(cfg.Settings.CoinWindowSeconds, -5);
  EXPECT_EQ(cfg.Settings.CoinIdleSeconds, 30);
  EXPECT_EQ(cfg.Settings.CentavosPerPulse, -100);
  EXPECT_EQ(cfg.Settings.ValidPulseCounts, (std::vector<uint32_t>{1, 5, 10, 20}));
  EXPECT_EQ(cfg.Settings.Timezone, "UTC");
  ASSERT_FALSE(Validate(cfg).has_value());
  EXPECT_EQ(Validate(cfg).error().text(), "invalid coin settings");

  // A non-empty list is kept as it is, even when it differs from the default.
  cfg.Settings.ValidPulseCounts = std::vector<uint32_t>{7};
  FillDefaults(cfg);
  EXPECT_EQ(cfg.Settings.ValidPulseCounts, (std::vector<uint32_t>{7}));
}

// A zero window and idle become 45 and 20, inside 10..300 and 5..120, so a config that fails
// Validate with zeros passes once FillDefaults has run first.
TEST(FillDefaults, ZeroWindowPassesAfterFilling) {
  DeviceConfig cfg = DefaultConfig(FixedTime());
  cfg.Settings.CoinWindowSeconds = 0;
  cfg.Settings.CoinIdleSeconds = 0;
  FillDefaults(cfg);
  EXPECT_EQ(cfg.Settings.CoinWindowSeconds, 45);
  EXPECT_EQ(cfg.Settings.CoinIdleSeconds, 20);
  EXPECT_TRUE(Validate(cfg).has_value());
}

// Decoding the encoded default gives back an equal config, so every member the encoder writes is
// read again.
TEST(ConfigJson, RoundTripsDefault) {
  DeviceConfig cfg = DefaultConfig(FixedTime());
  Result<DeviceConfig> back = DecodeConfig(EncodeConfig(cfg));
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, cfg);
}

// Absent lists encode as null and decode as absent; lists set with emplace() encode as [] and
// decode as present but empty, so the two states survive a round trip.
TEST(ConfigJson, NeverFilledListsAreNullAndEmptyOnesStayEmpty) {
  DeviceConfig cfg;
  EXPECT_EQ(EncodeConfig(cfg),
            R"({"configVersion":0,"issuedAt":"","issuer":"",)"
            R"("pricing":{"id":"","version":0,"name":"","currency":"","creditType":"",)"
            R"("rates":null},)"
            R"("settings":{"coinWindowSeconds":0,"coinIdleSeconds":0,"centavosPerPulse":0,)"
            R"("validPulseCounts":null,"timezone":"",)"
            R"("portal":{"businessName":"","supportContact":"","termsText":"",)"
            R"("defaultLanguage":"","accentColor":""}}})");
  Result<DeviceConfig> back = DecodeConfig(EncodeConfig(cfg));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, cfg);
  EXPECT_FALSE(back->Pricing.Rates.has_value());
  EXPECT_FALSE(back->Settings.ValidPulseCounts.has_value());

  cfg.Pricing.Rates.emplace();
  cfg.Settings.ValidPulseCounts.emplace();
  std::string text = EncodeConfig(cfg);
  EXPECT_NE(text.find(R"("rates":[])"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("validPulseCounts":[])"), std::string::npos) << text;
  back = DecodeConfig(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, cfg);
  ASSERT_TRUE(back->Pricing.Rates.has_value());
  EXPECT_TRUE(back->Pricing.Rates->empty());
}

// outagePolicy, customerPause and theme are written only when set, at fixed places: the first two
// between coinIdleSeconds and centavosPerPulse, and theme after accentColor.
TEST(ConfigJson, WritesOptionalMembersWhenSet) {
  DeviceConfig cfg = DefaultConfig(FixedTime());
  cfg.Settings.OutagePolicy = "continue";
  cfg.Settings.CustomerPause = "off";
  cfg.Settings.Portal.Theme = "dark";
  cfg.Pricing.Bandwidth = Bandwidth{0, 0};
  std::string text = EncodeConfig(cfg);
  EXPECT_NE(text.find(R"("coinIdleSeconds":20,"outagePolicy":"continue","customerPause":"off",)"
                      R"("centavosPerPulse")"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("accentColor":"#2A8BDF","theme":"dark"})"), std::string::npos) << text;
  // A present bandwidth of zeros is still written: absence and zero limits are kept apart.
  EXPECT_NE(text.find(R"("bandwidth":{"downKbps":0,"upKbps":0})"), std::string::npos) << text;
  Result<DeviceConfig> back = DecodeConfig(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, cfg);
}

// The decoder matches keys in any case, skips unknown members of any type, reads null or missing
// members as zero values, and ignores text after the first complete value.
TEST(ConfigJson, DecodesLooseInput) {
  // Keys in any case, unknown members of every kind, nulls, missing members and trailing text.
  constexpr std::string_view kText = R"(
    {"CONFIGVERSION": 7, "Issuer": "cloud", "integrity": {"sig": "ab", "alg": ["x", 1]},
     "issuedAt": null,
     "pricing": {"ID": "p1", "version": 3, "rates": [{"AmountCentavos": 500, "seconds": 3600,
                 "extra": 1.5}, null], "bandwidth": null, "future": true},
     "settings": {"coinidleseconds": 0, "validPulseCounts": [1, 4294967295],
                  "portal": null, "outagePolicy": "continue"}}
    trailing text is ignored)";
  Result<DeviceConfig> cfg = DecodeConfig(kText);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
  DeviceConfig want;
  want.ConfigVersion = 7;
  want.Issuer = "cloud";
  want.Pricing.ID = "p1";
  want.Pricing.Version = 3;
  // The null entry in the rates array decodes to a value-initialized Rate, so the array keeps both
  // entries.
  want.Pricing.Rates = std::vector<Rate>{{500, 3600, ""}, {}};
  // 4294967295 is the largest uint32_t and is accepted; one more is refused in the next test.
  want.Settings.ValidPulseCounts = std::vector<uint32_t>{1, 4294967295u};
  want.Settings.OutagePolicy = "continue";
  EXPECT_EQ(*cfg, want);
}

// A top-level null decodes to a zero DeviceConfig rather than an error, while empty or blank text
// fails below.
TEST(ConfigJson, NullDocumentIsTheZeroConfig) {
  Result<DeviceConfig> cfg = DecodeConfig(" null ");
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(*cfg, DeviceConfig{});
}

// Each text must fail: non-object documents, members of the wrong type, a fraction,
// 9223372036854775808 (one past the int64_t maximum), a non-object rates value, a trailing comma
// and an unclosed object.
TEST(ConfigJson, RefusesWrongTypesAndMalformedText) {
  const std::string_view cases[] = {
      "",
      "   ",
      "[]",
      "5",
      R"("config")",
      R"({"configVersion": "1"})",
      R"({"configVersion": 1.5})",
      R"({"configVersion": 9223372036854775808})",
      R"({"issuer": 1})",
      R"({"pricing": []})",
      R"({"pricing": {"rates": {}}})",
      R"({"pricing": {"rates": [1]}})",
      R"({"pricing": {"rates": [{"seconds": "60"}]}})",
      R"({"pricing": {"bandwidth": 5}})",
      R"({"settings": {"validPulseCounts": [-1]}})",
      R"({"settings": {"validPulseCounts": [4294967296]}})",
      R"({"settings": {"portal": {"theme": false}}})",
      R"({"configVersion": 1,})",
      R"({"configVersion": 1)",
  };
  for (std::string_view text : cases) {
    Result<DeviceConfig> cfg = DecodeConfig(text);
    ASSERT_FALSE(cfg.has_value()) << text;
    // rfind starting at position 0 checks only that the error text begins with the prefix.
    EXPECT_EQ(cfg.error().text().rfind("invalid config: ", 0), 0u) << cfg.error().text();
  }
}

// WriteConfig writes into an open writer after a key and produces the same bytes as EncodeConfig,
// so a config can be embedded in a larger document.
TEST(ConfigJson, WriteConfigEmbedsInOtherDocuments) {
  json::Writer w;
  w.BeginObject().Field("applied", true).Key("config");
  WriteConfig(w, DefaultConfig(FixedTime()));
  w.EndObject();
  EXPECT_EQ(w.str(), R"({"applied":true,"config":)" + std::string(kDefaultJson) + "}");
}

}  // namespace
}  // namespace kavro
