/*
 * Checks ParseArp against small ARP tables, each case pairing a table and an address with the
 * expected MAC or "". Also checks that ParseIPv4 accepts only dotted IPv4 and IPv4-mapped IPv6
 * text.
 */
#include "router/arp.h"

#include <gtest/gtest.h>

namespace kavro::router {
namespace {

// This is the first line that ParseArp drops unread, and every case that should match starts with
// it.
constexpr const char* kHeader =
    "IP address       HW type     Flags       HW address            Mask     Device\n";

TEST(ParseArp, Table) {
  struct Case {
    const char* name;
    std::string table;
    const char* ip;
    const char* want;
  };
  const Case cases[] = {
      {"plain entry",
       std::string(kHeader) +
           "10.0.0.5         0x1         0x2         aa:bb:cc:00:11:22     *        br-lan\n",
       "10.0.0.5", "aa:bb:cc:00:11:22"},
      {"longer address with the same prefix does not match",
       std::string(kHeader) + "10.0.0.10 0x1 0x2 aa:bb:cc:00:00:10 * br-lan\n", "10.0.0.1", ""},
      {"prefix entry skipped, exact one found",
       std::string(kHeader) + "10.0.0.10 0x1 0x2 aa:bb:cc:00:00:10 * br-lan\n" +
           "10.0.0.1 0x1 0x2 aa:bb:cc:00:00:01 * br-lan\n",
       "10.0.0.1", "aa:bb:cc:00:00:01"},
      {"incomplete entry", std::string(kHeader) + "10.0.0.5 0x1 0x0 aa:bb:cc:00:11:22 * br-lan\n",
       "10.0.0.5", ""},
      {"incomplete entry then a complete one",
       std::string(kHeader) + "10.0.0.5 0x1 0x0 aa:bb:cc:00:11:22 * br-lan\n" +
           "10.0.0.5 0x1 0x2 aa:bb:cc:00:11:33 * wlan0\n",
       "10.0.0.5", "aa:bb:cc:00:11:33"},
      {"all-zero address", std::string(kHeader) + "10.0.0.5 0x1 0x2 00:00:00:00:00:00 * br-lan\n",
       "10.0.0.5", ""},
      {"upper-case address normalised",
       std::string(kHeader) + "10.0.0.5\t0x1\t0x2\tAA:BB:CC:DD:EE:FF\t*\tbr-lan\n", "10.0.0.5",
       "aa:bb:cc:dd:ee:ff"},
      {"too few fields", std::string(kHeader) + "10.0.0.5 0x1 0x2 aa:bb:cc:00:11:22 *\n",
       "10.0.0.5", ""},
      {"malformed address skipped",
       std::string(kHeader) + "10.0.0.5 0x1 0x2 zz:bb:cc:00:11:22 * br-lan\n" +
           "10.0.0.5 0x1 0x2 aa:bb:cc:00:11:44 * br-lan\n",
       "10.0.0.5", "aa:bb:cc:00:11:44"},
      {"blank and garbage lines",
       std::string(kHeader) + "\n   \ngarbage\n10.0.0.5 0x1 0x2 aa:bb:cc:00:11:22 * br-lan",
       "10.0.0.5", "aa:bb:cc:00:11:22"},
      {"CRLF line ends", std::string(kHeader) + "10.0.0.5 0x1 0x2 aa:bb:cc:00:11:22 * br-lan\r\n",
       "10.0.0.5", "aa:bb:cc:00:11:22"},
      {"header only", kHeader, "10.0.0.5", ""},
      {"header line itself never matches", "10.0.0.5 0x1 0x2 aa:bb:cc:00:11:22 * br-lan\n",
       "10.0.0.5", ""},
      {"empty table", "", "10.0.0.5", ""},
  };
  // Each failure names its case through the streamed message.
  for (const Case& c : cases) {
    EXPECT_EQ(ParseArp(c.table, c.ip), c.want) << c.name;
  }
}

TEST(ParseIPv4, AcceptsIPv4AndMappedAddressesOnly) {
  EXPECT_EQ(ParseIPv4("10.0.0.7"), (IPv4{10, 0, 0, 7}));
  EXPECT_EQ(ParseIPv4("::ffff:192.168.88.20"), (IPv4{192, 168, 88, 20}));
  // Hex-group spelling of the same mapped address, where c0a8 is 192.168 and 5814 is 88.20.
  EXPECT_EQ(ParseIPv4("::FFFF:c0a8:5814"), (IPv4{192, 168, 88, 20}));
  for (const char* other : {"", "fe80::1", "::1", "::", "10.0.0", "10.0.0.256", "10.0.0.7 ", "host",
                            "2001:db8::10.0.0.7", "::10.0.0.7"}) {
    EXPECT_FALSE(ParseIPv4(other)) << other;
  }
  // FormatIPv4 gives the dotted form used in the ARP table's first column.
  EXPECT_EQ(FormatIPv4({192, 168, 88, 20}), "192.168.88.20");
}

}  // namespace
}  // namespace kavro::router
