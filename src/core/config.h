#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/result.h"

namespace kavro {

// The device configuration: prices, coin settings, outage policy and portal texts. Field names
// are the configuration's own vocabulary; the comments give the JSON keys. Integers are money in
// centavos or times in seconds. A missing or null JSON member reads as the zero value.

// The value of "customerPause" that turns customers' own pause off.
inline constexpr char kCustomerPauseOff[] = "off";

// The most a single package may cost.
inline constexpr int64_t kMaxRateCentavos = 1000000;
// The bounds on the number of packages in a profile.
inline constexpr size_t kMinRates = 1;
inline constexpr size_t kMaxRates = 30;

struct Rate {
  int64_t AmountCentavos = 0;  // "amountCentavos": the price
  int64_t Seconds = 0;         // "seconds": the time it buys
  std::string Label;           // "label", left out when empty

  bool operator==(const Rate&) const = default;
};

struct Bandwidth {
  int64_t DownKbps = 0;  // "downKbps"
  int64_t UpKbps = 0;    // "upKbps"

  bool operator==(const Bandwidth&) const = default;
};

struct PricingProfile {
  std::string ID;                          // "id"
  int64_t Version = 0;                     // "version"
  std::string Name;                        // "name"
  std::string Currency;                    // "currency": always "PHP"
  std::string CreditType;                  // "creditType": always "time"
  std::optional<std::vector<Rate>> Rates;  // "rates": null when never filled
  // "bandwidth", left out when absent; absent passes no limit to the router.
  std::optional<kavro::Bandwidth> Bandwidth;

  bool operator==(const PricingProfile&) const = default;
};

struct PortalSettings {
  std::string BusinessName;     // "businessName"
  std::string SupportContact;   // "supportContact"
  std::string TermsText;        // "termsText"
  std::string DefaultLanguage;  // "defaultLanguage"
  std::string AccentColor;      // "accentColor"
  std::string Theme;            // "theme", left out when empty

  bool operator==(const PortalSettings&) const = default;
};

struct DeviceSettings {
  int64_t CoinWindowSeconds = 0;  // "coinWindowSeconds"
  int64_t CoinIdleSeconds = 0;    // "coinIdleSeconds"
  // "outagePolicy", left out when empty: "continue" keeps sessions running during an upstream
  // outage; anything else pauses them.
  std::string OutagePolicy;
  // "customerPause", left out when empty: "off" keeps customers from pausing their own time;
  // anything else, empty included, lets them.
  std::string CustomerPause;
  int64_t CentavosPerPulse = 0;  // "centavosPerPulse"
  // "validPulseCounts": pulse counts of a genuine coin; null when never filled.
  std::optional<std::vector<uint32_t>> ValidPulseCounts;
  std::string Timezone;   // "timezone": carried, not interpreted
  PortalSettings Portal;  // "portal"

  bool operator==(const DeviceSettings&) const = default;
};

struct DeviceConfig {
  int64_t ConfigVersion = 0;  // "configVersion": newer configurations have higher numbers
  std::string IssuedAt;       // "issuedAt": ISO time stamp
  std::string Issuer;         // "issuer": "cloud" or "local"
  PricingProfile Pricing;     // "pricing"
  DeviceSettings Settings;    // "settings"

  bool operator==(const DeviceConfig&) const = default;
};

// The configuration of a fresh router, issued at `now`.
DeviceConfig DefaultConfig(SysTime now);

// Fills the coin settings left at zero or empty (window and idle seconds, centavos per pulse,
// valid pulse counts, time zone). Nothing else is filled, and negative values stay as they are
// so that Validate refuses them.
void FillDefaults(DeviceConfig& cfg);

// Checks the header, the coin settings and then the pricing; the first failing check decides
// the error text.
Status Validate(const DeviceConfig& cfg);
// Checks the profile's header, the number of rates and then each rate in list order.
Status ValidatePricing(const PricingProfile& pricing);

// Writes the configuration as one JSON object, members in declared order.
void WriteConfig(json::Writer& w, const DeviceConfig& cfg);
// The pieces of WriteConfig that other documents show as they are in the configuration: a
// profile's rates (an array, or null when never filled) and the portal settings (an object).
void WriteRates(json::Writer& w, const std::optional<std::vector<Rate>>& rates);
void WritePortalSettings(json::Writer& w, const PortalSettings& p);
// The compact JSON text of a configuration.
std::string EncodeConfig(const DeviceConfig& cfg);

// Reads one configuration object; unknown keys are skipped and keys match exactly or, failing
// that, without regard to ASCII case. A JSON null leaves the zero configuration.
bool ReadConfig(json::Reader& r, DeviceConfig& out);
// Decodes the first JSON value of `text` as a configuration; text after it is ignored. A value
// of the wrong type or malformed JSON fails with "invalid config: <reason>".
Result<DeviceConfig> DecodeConfig(std::string_view text);

}  // namespace kavro
