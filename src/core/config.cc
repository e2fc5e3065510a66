#include "core/config.h"

#include <array>

namespace kavro::core {
namespace {

constexpr int64_t kDefaultCoinWindowSeconds = 45;
constexpr int64_t kDefaultCoinIdleSeconds = 20;
constexpr int64_t kDefaultCentavosPerPulse = 100;
constexpr std::string_view kDefaultTimezone = "Asia/Manila";

std::vector<uint32_t> DefaultPulseCounts() { return {1, 5, 10, 20}; }

// ---- Writing ----

void WriteRate(json::Writer& w, const Rate& rate) {
  w.BeginObject();
  w.Field("amountCentavos", rate.AmountCentavos);
  w.Field("seconds", rate.Seconds);
  w.OptField("label", rate.Label);
  w.EndObject();
}

void WritePricing(json::Writer& w, const PricingProfile& p) {
  w.BeginObject();
  w.Field("id", p.ID);
  w.Field("version", p.Version);
  w.Field("name", p.Name);
  w.Field("currency", p.Currency);
  w.Field("creditType", p.CreditType);
  w.Key("rates");
  WriteRates(w, p.Rates);
  if (p.Bandwidth) {
    w.Key("bandwidth").BeginObject();
    w.Field("downKbps", p.Bandwidth->DownKbps);
    w.Field("upKbps", p.Bandwidth->UpKbps);
    w.EndObject();
  }
  w.EndObject();
}

void WriteSettings(json::Writer& w, const DeviceSettings& s) {
  w.BeginObject();
  w.Field("coinWindowSeconds", s.CoinWindowSeconds);
  w.Field("coinIdleSeconds", s.CoinIdleSeconds);
  w.OptField("outagePolicy", s.OutagePolicy);
  w.Field("centavosPerPulse", s.CentavosPerPulse);
  w.ListField("validPulseCounts", s.ValidPulseCounts);
  w.Field("timezone", s.Timezone);
  w.Key("portal");
  WritePortalSettings(w, s.Portal);
  w.EndObject();
}

// ---- Reading ----

// A member that holds an object: null leaves the target as it is.
template <class T, class ReadFn>
bool ReadObjectOrNull(json::Reader& r, T& out, ReadFn read) {
  if (r.Peek() == json::Reader::Kind::kNull) return r.Skip();
  return read(r, out);
}

bool ReadRate(json::Reader& r, Rate& out) {
  enum { kAmountCentavos, kSeconds, kLabel, kCount };
  static constexpr std::array<std::string_view, kCount> kKeys = {"amountCentavos", "seconds",
                                                                 "label"};
  if (!r.BeginObject()) return false;
  std::string key;
  while (r.NextMember(key)) {
    bool ok = true;
    switch (json::MatchField(key, kKeys)) {
      case kAmountCentavos:
        ok = r.ReadInt64(out.AmountCentavos);
        break;
      case kSeconds:
        ok = r.ReadInt64(out.Seconds);
        break;
      case kLabel:
        ok = r.ReadString(out.Label);
        break;
      default:
        ok = r.Skip();
    }
    if (!ok) return false;
  }
  return r.ok();
}

bool ReadRates(json::Reader& r, std::optional<std::vector<Rate>>& out) {
  if (r.Peek() == json::Reader::Kind::kNull) {
    out.reset();
    return r.Skip();
  }
  if (!r.BeginArray()) return false;
  out.emplace();
  while (r.NextElement()) {
    Rate rate;
    if (!ReadObjectOrNull(r, rate, ReadRate)) return false;
    out->push_back(std::move(rate));
  }
  return r.ok();
}

bool ReadBandwidth(json::Reader& r, std::optional<Bandwidth>& out) {
  enum { kDownKbps, kUpKbps, kCount };
  static constexpr std::array<std::string_view, kCount> kKeys = {"downKbps", "upKbps"};
  if (r.Peek() == json::Reader::Kind::kNull) {
    out.reset();
    return r.Skip();
  }
  if (!r.BeginObject()) return false;
  Bandwidth& bw = out.emplace();
  std::string key;
  while (r.NextMember(key)) {
    bool ok = true;
    switch (json::MatchField(key, kKeys)) {
      case kDownKbps:
        ok = r.ReadInt64(bw.DownKbps);
        break;
      case kUpKbps:
        ok = r.ReadInt64(bw.UpKbps);
        break;
      default:
        ok = r.Skip();
    }
    if (!ok) return false;
  }
  return r.ok();
}

bool ReadPricing(json::Reader& r, PricingProfile& out) {
  enum { kID, kVersion, kName, kCurrency, kCreditType, kRates, kBandwidth, kCount };
  static constexpr std::array<std::string_view, kCount> kKeys = {
      "id", "version", "name", "currency", "creditType", "rates", "bandwidth"};
  if (!r.BeginObject()) return false;
  std::string key;
  while (r.NextMember(key)) {
    bool ok = true;
    switch (json::MatchField(key, kKeys)) {
      case kID:
        ok = r.ReadString(out.ID);
        break;
      case kVersion:
        ok = r.ReadInt64(out.Version);
        break;
      case kName:
        ok = r.ReadString(out.Name);
        break;
      case kCurrency:
        ok = r.ReadString(out.Currency);
        break;
      case kCreditType:
        ok = r.ReadString(out.CreditType);
        break;
      case kRates:
        ok = ReadRates(r, out.Rates);
        break;
      case kBandwidth:
        ok = ReadBandwidth(r, out.Bandwidth);
        break;
      default:
        ok = r.Skip();
    }
    if (!ok) return false;
  }
  return r.ok();
}

bool ReadPulseCounts(json::Reader& r, std::optional<std::vector<uint32_t>>& out) {
  if (r.Peek() == json::Reader::Kind::kNull) {
    out.reset();
    return r.Skip();
  }
  if (!r.BeginArray()) return false;
  out.emplace();
  while (r.NextElement()) {
    uint32_t count = 0;
    if (!r.ReadUint32(count)) return false;
    out->push_back(count);
  }
  return r.ok();
}

bool ReadPortal(json::Reader& r, PortalSettings& out) {
  enum {
    kBusinessName,
    kSupportContact,
    kTermsText,
    kDefaultLanguage,
    kAccentColor,
    kTheme,
    kCount
  };
  static constexpr std::array<std::string_view, kCount> kKeys = {
      "businessName", "supportContact", "termsText", "defaultLanguage", "accentColor", "theme"};
  if (!r.BeginObject()) return false;
  std::string key;
  while (r.NextMember(key)) {
    bool ok = true;
    switch (json::MatchField(key, kKeys)) {
      case kBusinessName:
        ok = r.ReadString(out.BusinessName);
        break;
      case kSupportContact:
        ok = r.ReadString(out.SupportContact);
        break;
      case kTermsText:
        ok = r.ReadString(out.TermsText);
        break;
      case kDefaultLanguage:
        ok = r.ReadString(out.DefaultLanguage);
        break;
      case kAccentColor:
        ok = r.ReadString(out.AccentColor);
        break;
      case kTheme:
        ok = r.ReadString(out.Theme);
        break;
      default:
        ok = r.Skip();
    }
    if (!ok) return false;
  }
  return r.ok();
}

bool ReadSettings(json::Reader& r, DeviceSettings& out) {
  enum {
    kCoinWindowSeconds,
    kCoinIdleSeconds,
    kOutagePolicy,
    kCentavosPerPulse,
    kValidPulseCounts,
    kTimezone,
    kPortal,
    kCount
  };
  static constexpr std::array<std::string_view, kCount> kKeys = {
      "coinWindowSeconds", "coinIdleSeconds", "outagePolicy", "centavosPerPulse",
      "validPulseCounts",  "timezone",        "portal"};
  if (!r.BeginObject()) return false;
  std::string key;
  while (r.NextMember(key)) {
    bool ok = true;
    switch (json::MatchField(key, kKeys)) {
      case kCoinWindowSeconds:
        ok = r.ReadInt64(out.CoinWindowSeconds);
        break;
      case kCoinIdleSeconds:
        ok = r.ReadInt64(out.CoinIdleSeconds);
        break;
      case kOutagePolicy:
        ok = r.ReadString(out.OutagePolicy);
        break;
      case kCentavosPerPulse:
        ok = r.ReadInt64(out.CentavosPerPulse);
        break;
      case kValidPulseCounts:
        ok = ReadPulseCounts(r, out.ValidPulseCounts);
        break;
      case kTimezone:
        ok = r.ReadString(out.Timezone);
        break;
      case kPortal:
        ok = ReadObjectOrNull(r, out.Portal, ReadPortal);
        break;
      default:
        ok = r.Skip();
    }
    if (!ok) return false;
  }
  return r.ok();
}

bool ReadConfigObject(json::Reader& r, DeviceConfig& out) {
  enum { kConfigVersion, kIssuedAt, kIssuer, kPricing, kSettings, kCount };
  static constexpr std::array<std::string_view, kCount> kKeys = {"configVersion", "issuedAt",
                                                                 "issuer", "pricing", "settings"};
  if (!r.BeginObject()) return false;
  std::string key;
  while (r.NextMember(key)) {
    bool ok = true;
    switch (json::MatchField(key, kKeys)) {
      case kConfigVersion:
        ok = r.ReadInt64(out.ConfigVersion);
        break;
      case kIssuedAt:
        ok = r.ReadString(out.IssuedAt);
        break;
      case kIssuer:
        ok = r.ReadString(out.Issuer);
        break;
      case kPricing:
        ok = ReadObjectOrNull(r, out.Pricing, ReadPricing);
        break;
      case kSettings:
        ok = ReadObjectOrNull(r, out.Settings, ReadSettings);
        break;
      default:
        ok = r.Skip();
    }
    if (!ok) return false;
  }
  return r.ok();
}

}  // namespace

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
  if (s.CoinWindowSeconds == 0) s.CoinWindowSeconds = kDefaultCoinWindowSeconds;
  if (s.CoinIdleSeconds == 0) s.CoinIdleSeconds = kDefaultCoinIdleSeconds;
  if (s.CentavosPerPulse == 0) s.CentavosPerPulse = kDefaultCentavosPerPulse;
  if (!s.ValidPulseCounts || s.ValidPulseCounts->empty()) s.ValidPulseCounts = DefaultPulseCounts();
  if (s.Timezone.empty()) s.Timezone = kDefaultTimezone;
}

Status Validate(const DeviceConfig& cfg) {
  if (cfg.ConfigVersion <= 0 || (cfg.Issuer != "cloud" && cfg.Issuer != "local")) {
    return Fail("invalid config header");
  }
  const DeviceSettings& s = cfg.Settings;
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
  const size_t count = p.Rates ? p.Rates->size() : 0;
  if (count < kMinRates || count > kMaxRates) return Fail("pricing needs 1..30 rates");
  const std::vector<Rate>& rates = *p.Rates;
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

void WriteRates(json::Writer& w, const std::optional<std::vector<Rate>>& rates) {
  // Rates are records, which the writer's ListField does not handle, so null and [] are told
  // apart here.
  if (!rates) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const Rate& rate : *rates) WriteRate(w, rate);
  w.EndArray();
}

void WritePortalSettings(json::Writer& w, const PortalSettings& p) {
  w.BeginObject();
  w.Field("businessName", p.BusinessName);
  w.Field("supportContact", p.SupportContact);
  w.Field("termsText", p.TermsText);
  w.Field("defaultLanguage", p.DefaultLanguage);
  w.Field("accentColor", p.AccentColor);
  w.OptField("theme", p.Theme);
  w.EndObject();
}

void WriteConfig(json::Writer& w, const DeviceConfig& cfg) {
  w.BeginObject();
  w.Field("configVersion", cfg.ConfigVersion);
  w.Field("issuedAt", cfg.IssuedAt);
  w.Field("issuer", cfg.Issuer);
  w.Key("pricing");
  WritePricing(w, cfg.Pricing);
  w.Key("settings");
  WriteSettings(w, cfg.Settings);
  w.EndObject();
}

std::string EncodeConfig(const DeviceConfig& cfg) {
  json::Writer w;
  WriteConfig(w, cfg);
  return w.Take();
}

bool ReadConfig(json::Reader& r, DeviceConfig& out) {
  return ReadObjectOrNull(r, out, ReadConfigObject);
}

Result<DeviceConfig> DecodeConfig(std::string_view text) {
  json::Reader r(text);
  DeviceConfig cfg;
  if (!ReadConfig(r, cfg)) return Fail("invalid config: " + r.error());
  return cfg;
}

}  // namespace kavro::core
