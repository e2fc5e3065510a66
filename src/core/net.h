#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Network addresses as the daemon's settings and peers write them: IP addresses, networks in
// CIDR form, and "host:port" listen and connect addresses.
namespace kavro {

// An IPv4 or IPv6 address. An IPv4 address written in IPv4-mapped IPv6 form (::ffff:a.b.c.d) is
// read as the IPv4 address: a dual-stack socket reports IPv4 peers that way, and they must match
// the same networks as when they are reported plainly.
struct IpAddress {
  bool v6 = false;
  // Network byte order; an IPv4 address uses the first 4 bytes, the rest stay zero.
  std::array<uint8_t, 16> bytes{};

  static std::optional<IpAddress> Parse(std::string_view text);
  size_t bits() const { return v6 ? 128 : 32; }
  std::string ToString() const;
  bool operator==(const IpAddress&) const = default;
};

// A network in address/prefix-length form; the address is always the network address.
struct Network {
  IpAddress address;
  int prefix = 0;

  // Parses "10.0.0.7/24" (giving 10.0.0.0/24) or "fd00::1/64". The prefix is decimal digits
  // only, at most the address's bit length. IPv4-mapped IPv6 networks with a prefix of at least
  // 96 become the IPv4 network they cover.
  static std::optional<Network> Parse(std::string_view text);

  // IPv4 networks contain IPv4 addresses (in either form), IPv6 networks IPv6 addresses only.
  bool Contains(const IpAddress& ip) const;
  // False for text that is not an address.
  bool Contains(std::string_view ip) const;
  // "10.0.0.0/24", "fd00::/64".
  std::string ToString() const;
  bool operator==(const Network&) const = default;
};

// Splits `text` at every ",", trims each piece and parses it as a network; pieces that do not
// parse, empty ones included, are skipped. The order of the text is kept.
std::vector<Network> ParseCIDRs(std::string_view text);

// ---- host:port ----

// A listen or connect address split into its parts: views into the text it came from. The
// host has no brackets; it is empty for ":port".
struct HostPort {
  std::string_view host;
  std::string_view port;
};

// Splits "host:port", "[v6 host]:port" or ":port". Fails on a missing port colon, unbalanced
// or misplaced brackets, and colons in an unbracketed host (an IPv6 host must be bracketed,
// or "fd00::1:7700" would be ambiguous). The port is not checked here: see ParsePort.
std::optional<HostPort> SplitHostPort(std::string_view text);

// Every listener of the daemon (portal, admin, coin box) reads its address by one rule:
//   "a.b.c.d:port", "[v6]:port"  that address only;
//   "name:port"                  each address the system resolver gives, first that binds;
//   ":port"                      every address, IPv4 and IPv6: one dual-stack IPv6 socket, or
//                                IPv4 only on a system without IPv6.
// The port is decimal; 0 picks a free one.

// A decimal port number 0..65535, digits only.
std::optional<uint16_t> ParsePort(std::string_view text);

// The host part of `address` without brackets, or `address` itself when it does not split.
std::string HostOf(std::string_view address);

// ---- MAC addresses ----

// True when `mac` begins with two hexadecimal digits (either case) whose octet has the locally
// administered bit (0x02) set: an address a phone made up for one network, or one a router
// derived from its own. False for text that does not begin so, the empty text included: only an
// address can be locally administered, and a client whose address is unknown is not
// randomising it. The rest of the text is not looked at.
bool IsLocallyAdministeredMac(std::string_view mac);

}  // namespace kavro
