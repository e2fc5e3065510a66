#pragma once

#include <optional>
#include <string>

#include "core/result.h"
#include "core/settings.h"

namespace kavro::app {

// The WiFi network coin boxes are told to join, and the router's address on it.
struct CoinboxNet {
  std::string ssid;
  std::string psk;
  std::string router_ip;  // the host part of the coin box listen address
};

// The coin box network from the settings: present only with an SSID and a passphrase of at
// least 8 bytes (WPA's minimum), with the host of KAVRO_COINBOX_LISTEN as the router address.
std::optional<CoinboxNet> CoinboxNetwork(const Settings& s);

// The daemon mode: builds every component from the settings, runs the main loop until SIGINT or
// SIGTERM and shuts down. Returns the error that stopped start-up or shutdown. Ignores the
// command line. Call from the main thread, once.
Status Run();

}  // namespace kavro::app
