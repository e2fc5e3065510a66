#pragma once

namespace kavro {

// The init scripts of the router services kavrod depends on. The care commands restart them and
// the watchdog checks and restarts them; both must name the same script, or one of them would
// look after a service the other does not.
inline constexpr char kPortalInitScript[] = "/etc/init.d/opennds";  // the captive portal
inline constexpr char kDhcpInitScript[] = "/etc/init.d/dnsmasq";    // DHCP and DNS

}  // namespace kavro
