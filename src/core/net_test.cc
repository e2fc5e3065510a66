/*
 * Table tests for the network helpers. Each case pairs an input with its expected value, and each
 * loop streams the input into the failure message so a failing row names itself. Networks are
 * compared through their printed form, so the tests also check masking and the IPv4-mapped
 * folding.
 */
#include "core/net.h"

#include <gtest/gtest.h>

namespace kavro {
namespace {

// Prints each parsed network so a whole list compares in one EXPECT_EQ and shows the masked
// network addresses.
std::vector<std::string> Texts(const std::vector<Network>& nets) {
  std::vector<std::string> out;
  for (const Network& n : nets) out.push_back(n.ToString());
  return out;
}

TEST(ParseCIDRs, Lists) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  };
  // Rows cover host-bit masking, trimming, leading zeros in the prefix, mapped networks at and
  // below 96 bits, and empty pieces. They also cover each rejection: too long or signed prefixes,
  // no slash, scope ids, spaces inside a piece and long digit runs. For /95, byte 11 keeps 7 bits,
  // so its 0xff becomes 0xfe and the network prints as ::fffe:0:0/95.
  const Case cases[] = {
      {"10.0.0.7/24,not-a-network,,", {"10.0.0.0/24"}},
      {"10.0.0.0/22,10.10.0.0/22,192.168.88.0/24",
       {"10.0.0.0/22", "10.10.0.0/22", "192.168.88.0/24"}},
      {" 192.168.1.9/16 ,\t10.1.2.3/8 ", {"192.168.0.0/16", "10.0.0.0/8"}},
      {"fd00::1/64,2001:db8:1:2::3/32", {"fd00::/64", "2001:db8::/32"}},
      {"0.0.0.0/0,::/0,10.0.0.5/32", {"0.0.0.0/0", "::/0", "10.0.0.5/32"}},
      {"10.0.0.0/024", {"10.0.0.0/24"}},
      {"::ffff:10.0.0.9/120,::ffff:0:0/96", {"10.0.0.0/24", "0.0.0.0/0"}},
      {"::ffff:10.0.0.9/95", {"::fffe:0:0/95"}},
      {"", {}},
      {",,, ,", {}},
      {"10.0.0.0/33,10.0.0.0/-1,10.0.0.0/,10.0.0.0,10.0.0.0/+8,10.0.0.0/ 8,10.0.0.0/8x", {}},
      {"fd00::/129,10.0.0/8,010.0.0.0/8,10.0.0.256/8,fe80::1%eth0/64,10.0.0.0 /8", {}},
      {"/8,10.0.0.0/8/8,10.0.0.0//8,localhost/8", {}},
      {"10.0.0.0/99999999999999999999", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Texts(ParseCIDRs(c.text)), c.want) << c.text;
}

TEST(Network, Contains) {
  struct Case {
    const char* network;
    const char* address;
    bool want;
  };
  // Addresses sit at the first and last of each range. The family rows show mapped peers matching
  // IPv4 networks but never ::/0, and host:port text matching nothing.
  const Case cases[] = {
      {"10.0.0.0/24", "10.0.0.0", true},
      {"10.0.0.0/24", "10.0.0.255", true},
      {"10.0.0.0/24", "10.0.1.0", false},
      {"10.0.0.0/22", "10.0.3.255", true},
      {"10.0.0.0/22", "10.0.4.0", false},
      {"10.0.0.5/32", "10.0.0.5", true},
      {"10.0.0.5/32", "10.0.0.4", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      // IPv4 peers seen through a dual-stack socket match like plain IPv4 addresses.
      {"10.0.0.0/24", "::ffff:10.0.0.5", true},
      {"10.0.0.0/24", "::ffff:10.0.1.5", false},
      {"0.0.0.0/0", "::1", false},
      {"10.0.0.0/24", "fd00::1", false},
      {"fd00::/64", "fd00::abcd", true},
      {"fd00::/64", "fd00:0:0:1::1", false},
      {"fd00::/64", "10.0.0.1", false},
      {"::/0", "::1", true},
      {"::/0", "10.0.0.1", false},
      {"::/0", "::ffff:10.0.0.1", false},
      {"10.0.0.0/24", "", false},
      {"10.0.0.0/24", "10.0.0.1:80", false},
      {"10.0.0.0/24", "garbage", false},
  };
  for (const Case& c : cases) {
    std::optional<Network> n = Network::Parse(c.network);
    // A network that fails to parse stops the test here, so a typo in the table is reported as
    // such and not as a wrong Contains answer.
    ASSERT_TRUE(n) << c.network;
    EXPECT_EQ(n->Contains(c.address), c.want) << c.network << " " << c.address;
  }
}

TEST(IpAddress, MappedFormIsTheIpv4Address) {
  EXPECT_EQ(IpAddress::Parse("::ffff:192.168.88.1"), IpAddress::Parse("192.168.88.1"));
  // The hex spelling of a mapped address folds too and prints in dotted IPv4 form.
  EXPECT_EQ(IpAddress::Parse("::ffff:c0a8:5801")->ToString(), "192.168.88.1");
  // inet_ntop prints lowercase compressed text, so printing normalises the input.
  EXPECT_EQ(IpAddress::Parse("2001:DB8::1")->ToString(), "2001:db8::1");
  // The explicit length keeps the NUL and the text after it inside the view.
  EXPECT_FALSE(IpAddress::Parse(std::string_view("10.0.0.1\0x", 10)));
}

TEST(SplitHostPort, Table) {
  struct Case {
    std::string_view in;
    bool ok;
    std::string_view host, port;
  };
  // Empty ports are accepted and left to ParsePort. Each failing row trips one check in
  // SplitHostPort: a missing colon, an unbracketed colon, or a misplaced or doubled bracket.
  const Case cases[] = {
      {"192.168.10.5:51234", true, "192.168.10.5", "51234"},
      {"[::ffff:192.168.10.5]:51234", true, "::ffff:192.168.10.5", "51234"},
      {"[fe80::1%br-lan]:80", true, "fe80::1%br-lan", "80"},
      {":8080", true, "", "8080"},
      {"10.0.0.1:", true, "10.0.0.1", ""},
      {"[::1]:", true, "::1", ""},
      {"10.0.0.1", false},
      {"", false},
      {"::1", false},  // IPv6 without brackets: too many colons
      {"fe80::1:80", false},
      {"[::1]", false},  // no port
      {"[::1]80", false},
      {"[::1]x:80", false},
      {"[::1:80", false},  // no closing bracket
      {"[[::1]]:80", false},
      {"a]:80", false},
      {"[::1]:8]0", false},
      // The forms the daemon's own settings use: listeners and the coin box address.
      {"[fd00::1]:7700", true, "fd00::1", "7700"},
      {"[::]:8080", true, "::", "8080"},
      {"192.168.88.1:7700", true, "192.168.88.1", "7700"},
      {"localhost:8081", true, "localhost", "8081"},
      {"fd00::1:7700", false},
  };
  for (const Case& c : cases) {
    std::optional<HostPort> hp = SplitHostPort(c.in);
    // The test stops at the first row whose outcome differs, before host and port are read from an
    // empty optional.
    ASSERT_EQ(hp.has_value(), c.ok) << c.in;
    if (!hp) continue;
    EXPECT_EQ(hp->host, c.host) << c.in;
    EXPECT_EQ(hp->port, c.port) << c.in;
  }
}

TEST(ParsePort, Table) {
  // "007700" has an in-range value but six characters, so the length check refuses it.
  // "99999999999" fails that same check before any arithmetic.
  const std::pair<std::string_view, std::optional<uint16_t>> cases[] = {
      {"0", 0},
      {"80", 80},
      {"65535", 65535},
      {"007700", std::nullopt},
      {"65536", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+80", std::nullopt},
      {"80 ", std::nullopt},
      {"8o", std::nullopt},
      {"99999999999", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParsePort(text), want) << text;
}

TEST(HostOf, KeepsTheWholeIpv6Host) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"[fd00::1]:7700", "fd00::1"},
      {"192.168.88.1:7700", "192.168.88.1"},
      {":7700", ""},
      {"no-port", "no-port"},
  };
  // The bracketed host comes back whole, with its inner colons and without brackets. Text that
  // does not split comes back unchanged.
  for (const auto& [address, want] : cases) EXPECT_EQ(HostOf(address), want) << address;
}

TEST(IsLocallyAdministeredMac, Table) {
  // Only the 0x2 bit of the second hex digit decides. 02, 0e, 06, da and 03 have it, while 00, a4,
  // f8 and 01 do not, whatever separator follows.
  const std::pair<std::string_view, bool> cases[] = {
      {"00:11:22:33:44:55", false},
      {"02:11:22:33:44:55", true},
      {"a4:11:22:33:44:55", false},
      {"DA:11:22:33:44:55", true},
      {"da:a1:19:00:00:01", true},
      {"f8:11:22:33:44:55", false},
      {"0e:00:00:00:00:00", true},
      {"06-00-00-00-00-0f", true},
      {"03:00:00:00:00:00", true},   // a multicast bit beside it changes nothing
      {"01:00:5e:00:00:01", false},  // multicast, universally administered
      // Not an address: never locally administered.
      {"", false},
      {"2", false},
      {"g2:11:22:33:44:55", false},
      {"2g:11:22:33:44:55", false},
      {"6:1", false},
      {":2", false},
  };
  for (const auto& [mac, local] : cases) EXPECT_EQ(IsLocallyAdministeredMac(mac), local) << mac;
}

}  // namespace
}  // namespace kavro
