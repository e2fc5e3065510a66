#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::router {

using IPv4 = std::array<uint8_t, 4>;

// The address of dotted-decimal IPv4 text or of an IPv4-mapped IPv6 address ("::ffff:a.b.c.d");
// nothing for other IPv6 addresses and for text that is no address.
std::optional<IPv4> ParseIPv4(const std::string& ip);
// Dotted decimal, as the kernel's ARP table writes it.
std::string FormatIPv4(const IPv4& ip);

// Finds the MAC of `ip` in the text of the kernel's ARP table (a header line, then columns IP
// address, hardware type, flags, hardware address, mask, device). Only a line whose first field
// is exactly `ip` counts; incomplete entries (flags "0x0"), the all-zero address and hardware
// addresses that do not normalise are skipped. Returns the canonical MAC, or "" when none.
std::string ParseArp(std::string_view table, std::string_view ip);

}  // namespace kavro::router
