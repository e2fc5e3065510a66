/*
 * Parses and prints IP addresses and CIDR networks on top of inet_pton and inet_ntop, and splits
 * listen and connect addresses into host and port. ParseRaw is the shared first step of
 * IpAddress::Parse and Network::Parse. Each then folds an IPv4-mapped IPv6 result into a plain
 * IPv4 value with IsMapped and FromMapped. Network::Parse masks its address with KeepPrefix so it
 * stores the network address, and Contains masks the candidate the same way before comparing
 * bytes. SplitHostPort returns views into its input, so that text must outlive the result.
 */
#include "core/net.h"

#include <arpa/inet.h>

#include <cstring>

#include "core/text.h"

namespace kavro {

namespace {

// True for the ::ffff:0:0/96 layout, which is ten zero bytes and then two 0xff bytes, with the
// IPv4 address in the last four.
bool IsMapped(const std::array<uint8_t, 16>& b) {
  for (int i = 0; i < 10; ++i) {
    if (b[i] != 0) return false;
  }
  return b[10] == 0xff && b[11] == 0xff;
}

// Parses the address text as written: `raw` gets 16 bytes for IPv6 text, 4 for IPv4 text.
bool ParseRaw(std::string_view text, bool& v6, std::array<uint8_t, 16>& raw) {
  // inet_pton needs a NUL-terminated string, so the view is copied into a stack buffer. Text too
  // long to leave room for the terminator is refused, not truncated.
  char buf[INET6_ADDRSTRLEN];
  if (text.empty() || text.size() >= sizeof buf) return false;
  if (text.find('\0') != std::string_view::npos) return false;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  // For IPv4, inet_pton writes only 4 bytes. Zeroing first keeps the other 12 at zero, and
  // Contains and operator== compare all 16.
  raw.fill(0);
  // IPv4 text never holds a colon, so a colon picks IPv6. inet_pton then rejects text that does
  // not fit the chosen family.
  v6 = text.find(':') != std::string_view::npos;
  return ::inet_pton(v6 ? AF_INET6 : AF_INET, buf, raw.data()) == 1;
}

// Moves the last four bytes to the front of a default IpAddress, which has v6 false and its other
// bytes zero.
IpAddress FromMapped(const std::array<uint8_t, 16>& raw) {
  IpAddress ip;
  std::memcpy(ip.bytes.data(), raw.data() + 12, 4);
  return ip;
}

// Clears every bit after the first `prefix` bits.
void KeepPrefix(std::array<uint8_t, 16>& b, int prefix) {
  for (int i = 0; i < 16; ++i) {
    // keep is the number of prefix bits that fall in byte i. For prefix 22, bytes 0 and 1 get 22
    // and 14 and stay whole. Byte 2 gets 6 and is masked to its top 6 bits. Byte 3 gets -2 and is
    // cleared.
    int keep = prefix - 8 * i;
    if (keep >= 8) continue;
    b[i] = keep <= 0 ? 0 : static_cast<uint8_t>(b[i] & (0xff << (8 - keep)));
  }
}

}  // namespace

std::optional<IpAddress> IpAddress::Parse(std::string_view text) {
  bool v6;
  std::array<uint8_t, 16> raw;
  if (!ParseRaw(text, v6, raw)) return std::nullopt;
  if (v6 && IsMapped(raw)) return FromMapped(raw);
  IpAddress ip;
  ip.v6 = v6;
  ip.bytes = raw;
  return ip;
}

std::string IpAddress::ToString() const {
  char buf[INET6_ADDRSTRLEN];
  if (::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf) == nullptr) return "";
  return buf;
}

std::optional<Network> Network::Parse(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  bool v6;
  std::array<uint8_t, 16> raw;
  // Only the first slash splits. A second slash or a space stays in the digits and is rejected
  // there.
  if (!ParseRaw(text.substr(0, slash), v6, raw)) return std::nullopt;

  std::string_view digits = text.substr(slash + 1);
  if (digits.empty()) return std::nullopt;
  int bits = v6 ? 128 : 32;
  int prefix = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    prefix = prefix * 10 + (c - '0');
    // This check runs after every digit, so the value never grows past bits plus one digit and
    // cannot overflow. Leading zeros pass, so "024" gives 24.
    if (prefix > bits) return std::nullopt;
  }

  Network n;
  if (v6 && IsMapped(raw) && prefix >= 96) {
    n.address = FromMapped(raw);
    n.prefix = prefix - 96;
  } else {
    // A shorter prefix clears part of the ::ffff: marker, so the result is a plain IPv6 network.
    n.address.v6 = v6;
    n.address.bytes = raw;
    n.prefix = prefix;
  }
  KeepPrefix(n.address.bytes, n.prefix);
  return n;
}

bool Network::Contains(const IpAddress& ip) const {
  // Parse has already turned a mapped peer into IPv4, so it reaches the IPv4 comparison, while any
  // IPv6 network rejects it.
  if (ip.v6 != address.v6) return false;
  std::array<uint8_t, 16> b = ip.bytes;
  KeepPrefix(b, prefix);
  return b == address.bytes;
}

bool Network::Contains(std::string_view ip) const {
  std::optional<IpAddress> parsed = IpAddress::Parse(ip);
  return parsed && Contains(*parsed);
}

std::string Network::ToString() const { return address.ToString() + "/" + std::to_string(prefix); }

std::vector<Network> ParseCIDRs(std::string_view text) {
  std::vector<Network> out;
  for (;;) {
    size_t comma = text.find(',');
    // substr with npos takes the rest of the text, so the last piece is parsed too. A piece that
    // fails is dropped and does not fail the list.
    if (std::optional<Network> n = Network::Parse(TrimSpace(text.substr(0, comma)))) {
      out.push_back(*n);
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// ---- host:port ----

std::optional<HostPort> SplitHostPort(std::string_view text) {
  // The last colon separates the port. An unbracketed host that still holds a colon is refused
  // below.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  HostPort out;
  size_t host_end;  // where the host (and its closing bracket) ends
  if (text.starts_with('[')) {
    size_t close = text.find(']');
    // The port's colon must follow the closing bracket directly.
    if (close == std::string_view::npos || close + 1 != colon) return std::nullopt;
    // close - 1 is the length between the brackets, so "[]:80" gives an empty host.
    out.host = text.substr(1, close - 1);
    host_end = close + 1;
    if (out.host.find('[') != std::string_view::npos) return std::nullopt;
  } else {
    out.host = text.substr(0, colon);
    host_end = colon;
    if (out.host.find_first_of(":[]") != std::string_view::npos) return std::nullopt;
  }
  out.port = text.substr(colon + 1);
  // Catches a bracket after the host, as in the port of "[::1]:8]0".
  if (text.substr(host_end).find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return out;
}

std::optional<uint16_t> ParsePort(std::string_view text) {
  // Five digits at most keep the running value far below overflow before the range check. Leading
  // zeros count toward the five.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  return static_cast<uint16_t>(port);
}

std::string HostOf(std::string_view address) {
  std::optional<HostPort> hp = SplitHostPort(address);
  return std::string(hp ? hp->host : address);
}

bool IsLocallyAdministeredMac(std::string_view mac) {
  if (mac.size() < 2) return false;
  const int high = HexDigitValue(mac[0]);
  const int low = HexDigitValue(mac[1]);
  // Only the second hex digit is tested, because its 0x2 bit is the locally administered bit of
  // the first octet. high only has to be a hex digit.
  return high >= 0 && low >= 0 && (low & 0x2) != 0;
}

}  // namespace kavro
