/*
 * Turns client addresses into dotted IPv4 text and finds a client's MAC in the kernel ARP table
 * text. OpenNDS::LookupMac parses the address with ParseIPv4, prints it back with FormatIPv4 so it
 * matches the table's first column, then scans with ParseArp.
 */
#include "router/arp.h"

#include <arpa/inet.h>

#include <cstring>

#include "core/text.h"
#include "router/mac.h"

namespace kavro::router {

std::optional<IPv4> ParseIPv4(const std::string& ip) {
  IPv4 v4;
  if (inet_pton(AF_INET, ip.c_str(), v4.data()) == 1) return v4;
  in6_addr v6;
  if (inet_pton(AF_INET6, ip.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(v4.data(), v6.s6_addr + 12, 4);
    return v4;
  }
  return std::nullopt;
}

std::string FormatIPv4(const IPv4& ip) {
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, ip.data(), text, sizeof text);
  return text;
}

std::string ParseArp(std::string_view table, std::string_view ip) {
  bool header = true;
  while (!table.empty()) {
    size_t end = table.find('\n');
    std::string_view line = table.substr(0, end);
    // A last line without a newline gives npos, so the whole rest is dropped and the loop ends.
    table.remove_prefix(end == std::string_view::npos ? table.size() : end + 1);
    if (header) {
      header = false;
      continue;
    }
    std::vector<std::string_view> f = SplitFields(line);
    if (f.size() < 6 || f[0] != ip) continue;
    if (f[2] == "0x0" || f[3] == "00:00:00:00:00:00") continue;
    if (Result<std::string> mac = NormalizeMac(f[3])) return *mac;
  }
  return "";
}

}  // namespace kavro::router
