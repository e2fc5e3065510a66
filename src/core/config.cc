/*
 * Holds the default values, the constexpr field tables that drive both reading and writing of the
 * configuration JSON, and the default, fill and validation steps. Each table lists its JSON keys
 * in write order, and the nested codecs are built from the inner tables, so one edit to a table
 * changes both EncodeConfig and DecodeConfig. DecodeConfig neither fills defaults nor validates.
 * Validate refuses a window or idle time left at zero, so a decoded configuration that omits them
 * passes only after FillDefaults.
 */
#include "core/config.h"

namespace kavro {
namespace {

// Shared by DefaultConfig and FillDefaults, so a fresh router and a filled-in configuration get
// the same coin settings.
constexpr int64_t kDefaultCoinWindowSeconds = 45;
constexpr int64_t kDefaultCoinIdleSeconds = 20;
constexpr int64_t kDefaultCentavosPerPulse = 100;
constexpr std::string_view kDefaultTimezone = "Asia/Manila";

// Returns a new vector on each call, so each configuration owns its own list.
std::vector<uint32_t> DefaultPulseCounts() { return {1, 5, 10, 20}; }

// ---- JSON form ----

constexpr json::Field<Rate> kRateFields[] = {
    json::Member<&Rate::AmountCentavos>("amountCentavos"),
    json::Member<&Rate::Seconds>("seconds"),
    json::Member<&Rate::Label>("label", json::kOmitEmpty),
};
// A profile's rates: an array, or null when never filled.
using RatesCodec = json::OptionalCodec<json::ListCodec<json::ObjectCodec<Rate, kRateFields>>>;

constexpr json::Field<Bandwidth> kBandwidthFields[] = {
    json::Member<&Bandwidth::DownKbps>("downKbps"),
    json::Member<&Bandwidth::UpKbps>("upKbps"),
};

// Bandwidth is optional and left out when absent; rates are always written, as null when never
// filled.
constexpr json::Field<PricingProfile> kPricingFields[] = {
    json::Member<&PricingProfile::ID>("id"),
    json::Member<&PricingProfile::Version>("version"),
    json::Member<&PricingProfile::Name>("name"),
    json::Member<&PricingProfile::Currency>("currency"),
    json::Member<&PricingProfile::CreditType>("creditType"),
    json::Member<&PricingProfile::Rates, RatesCodec>("rates"),
    json::Member<&PricingProfile::Bandwidth,
                 json::OptionalCodec<json::ObjectCodec<Bandwidth, kBandwidthFields>>>(
        "bandwidth", json::kOmitEmpty),
};

constexpr json::Field<PortalSettings> kPortalFields[] = {
    json::Member<&PortalSettings::BusinessName>("businessName"),
    json::Member<&PortalSettings::SupportContact>("supportContact"),
    json::Member<&PortalSettings::TermsText>("termsText"),
    json::Member<&PortalSettings::DefaultLanguage>("defaultLanguage"),
    json::Member<&PortalSettings::AccentColor>("accentColor"),
    json::Member<&PortalSettings::Theme>("theme", json::kOmitEmpty),
};
using PortalCodec = json::ObjectCodec<PortalSettings, kPortalFields>;

constexpr json::Field<DeviceSettings> kSettingsFields[] = {
    json::Member<&DeviceSettings::CoinWindowSeconds>("coinWindowSeconds"),
    json::Member<&DeviceSettings::CoinIdleSeconds>("coinIdleSeconds"),
    json::Member<&DeviceSettings::OutagePolicy>("outagePolicy", json::kOmitEmpty),
    json::Member<&DeviceSettings::CustomerPause>("customerPause", json::kOmitEmpty),
    json::Member<&DeviceSettings::CentavosPerPulse>("centavosPerPulse"),
    json::Member<&DeviceSettings::ValidPulseCounts>("validPulseCounts"),
    json::Member<&DeviceSettings::Timezone>("timezone"),
    json::Member<&DeviceSettings::Portal, PortalCodec>("portal"),
};

constexpr json::Field<DeviceConfig> kConfigFields[] = {
    json::Member<&DeviceConfig::ConfigVersion>("configVersion"),
    json::Member<&DeviceConfig::IssuedAt>("issuedAt"),
    json::Member<&DeviceConfig::Issuer>("issuer"),
    json::Member<&DeviceConfig::Pricing, json::ObjectCodec<PricingProfile, kPricingFields>>(
        "pricing"),
    json::Member<&DeviceConfig::Settings, json::ObjectCodec<DeviceSettings, kSettingsFields>>(
        "settings"),
};
using ConfigCodec = json::ObjectCodec<DeviceConfig, kConfigFields>;

}  // namespace

// The result passes Validate: version 1, issuer "local", a 45-second window within 10..300, 20
// idle seconds within 5..120, and a PHP time profile.
DeviceConfig DefaultConfig(SysTime now) {
  DeviceConfig cfg;
  cfg.ConfigVersion = 1;
  cfg.IssuedAt = ISO(now);
  cfg.Issuer = "local";

  PricingProfile& p = cfg.Pricing;
  p.ID = "default";
  p.Version = 1;
  p.Name = "Default Piso WiFi";
  p.Currency = "PHP";
  p.CreditType = "time";
  // Four packages at distinct amounts, all within ValidatePricing's limits; for example 1000
  // centavos buys 9000 seconds, which is 2.5 hours.
  p.Rates = std::vector<Rate>{
      {.AmountCentavos = 100, .Seconds = 600, .Label = "\u20b11 = 10 min"},
      {.AmountCentavos = 500, .Seconds = 3600, .Label = "\u20b15 = 1 hr"},
      {.AmountCentavos = 1000, .Seconds = 9000, .Label = "\u20b110 = 2.5 hrs"},
      {.AmountCentavos = 2000, .Seconds = 21600, .Label = "\u20b120 = 6 hrs"},
  };
  p.Bandwidth = Bandwidth{.DownKbps = 5000, .UpKbps = 2000};

  DeviceSettings& s = cfg.Settings;
  s.CoinWindowSeconds = kDefaultCoinWindowSeconds;
  s.CoinIdleSeconds = kDefaultCoinIdleSeconds;
  s.CentavosPerPulse = kDefaultCentavosPerPulse;
  s.ValidPulseCounts = DefaultPulseCounts();
  s.Timezone = kDefaultTimezone;
  s.Portal.BusinessName = "KAVRO WiFi";
  s.Portal.DefaultLanguage = "en";
  s.Portal.AccentColor = "#2A8BDF";
  return cfg;
}

void FillDefaults(DeviceConfig& cfg) {
  DeviceSettings& s = cfg.Settings;
  // Only an exact zero counts as unset; a null pulse list and an empty one both get the defaults.
  if (s.CoinWindowSeconds == 0) s.CoinWindowSeconds = kDefaultCoinWindowSeconds;
  if (s.CoinIdleSeconds == 0) s.CoinIdleSeconds = kDefaultCoinIdleSeconds;
  if (s.CentavosPerPulse == 0) s.CentavosPerPulse = kDefaultCentavosPerPulse;
  if (!s.ValidPulseCounts || s.ValidPulseCounts->empty()) s.ValidPulseCounts = DefaultPulseCounts();
  if (s.Timezone.empty()) s.Timezone = kDefaultTimezone;
}

Status Validate(const DeviceConfig& cfg) {
  // The header is checked first: a non-positive version, or an issuer other than "cloud" or
  // "local", fails before any setting is examined.
  if (cfg.ConfigVersion <= 0 || (cfg.Issuer != "cloud" && cfg.Issuer != "local")) {
    return Fail("invalid config header");
  }
  const DeviceSettings& s = cfg.Settings;
  // The ranges are inclusive: a window of 10 or 300 passes, while 9 or 301 fails. Pulse counts,
  // time zone and portal texts are not checked here.
  if (s.CoinWindowSeconds < 10 || s.CoinWindowSeconds > 300 || s.CoinIdleSeconds < 5 ||
      s.CoinIdleSeconds > 120 || s.CentavosPerPulse <= 0) {
    return Fail("invalid coin settings");
  }
  return ValidatePricing(cfg.Pricing);
}

Status ValidatePricing(const PricingProfile& p) {
  if (p.ID.empty() || p.Version <= 0 || p.Currency != "PHP" || p.CreditType != "time") {
    return Fail("invalid pricing header");
  }
  // A null Rates list counts as zero rates and fails here, which is what makes the dereference
  // below valid.
  const size_t count = p.Rates ? p.Rates->size() : 0;
  if (count < kMinRates || count > kMaxRates) return Fail("pricing needs 1..30 rates");
  const std::vector<Rate>& rates = *p.Rates;
  // Compares each rate with those before it; with at most 30 rates this is at most 435
  // comparisons. Labels and list order are not checked.
  for (size_t i = 0; i < rates.size(); ++i) {
    const Rate& rate = rates[i];
    if (rate.AmountCentavos < 1 || rate.AmountCentavos > kMaxRateCentavos || rate.Seconds < 1) {
      return Fail("invalid rate");
    }
    for (size_t k = 0; k < i; ++k) {
      if (rates[k].AmountCentavos == rate.AmountCentavos) return Fail("duplicate rate amount");
    }
  }
  return Ok();
}

// These writers use the same codecs as WriteConfig, so the rates and portal pieces come out
// exactly as they appear inside the whole configuration.
void WriteRates(json::Writer& w, const std::optional<std::vector<Rate>>& rates) {
  RatesCodec::Write(w, rates);
}

void WritePortalSettings(json::Writer& w, const PortalSettings& p) { PortalCodec::Write(w, p); }

void WriteConfig(json::Writer& w, const DeviceConfig& cfg) { ConfigCodec::Write(w, cfg); }

std::string EncodeConfig(const DeviceConfig& cfg) {
  json::Writer w;
  WriteConfig(w, cfg);
  return w.Take();
}

bool ReadConfig(json::Reader& r, DeviceConfig& out) { return ConfigCodec::Read(r, out); }

// Returns the configuration as read, without FillDefaults or Validate, so callers must run those
// themselves.
Result<DeviceConfig> DecodeConfig(std::string_view text) {
  json::Reader r(text);
  DeviceConfig cfg;
  if (!ReadConfig(r, cfg)) return Fail("invalid config: " + r.error());
  return cfg;
}

}  // namespace kavro
