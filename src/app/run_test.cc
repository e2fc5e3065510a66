/*
 * Tests CoinboxNetwork, read from settings built from a map. It exists only with an SSID and a
 * passphrase of at least eight bytes, and its router IP is the host of the coin box listen
 * address.
 */
#include "app/run.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace kavro::app {
namespace {

TEST(CoinboxNetworkTest, NeedsAnSsidAndAPassphraseOfEightBytes) {
  struct Case {
    std::map<std::string, std::string> env;
    bool present;
  } cases[] = {
      {{{"KAVRO_COINBOX_SSID", "kavro-box"}, {"KAVRO_COINBOX_PSK", "1234567"}}, false},
      {{{"KAVRO_COINBOX_SSID", "kavro-box"}, {"KAVRO_COINBOX_PSK", "12345678"}}, true},
      {{{"KAVRO_COINBOX_PSK", "12345678"}}, false},
      {{{"KAVRO_COINBOX_SSID", "kavro-box"}}, false},
      // Bytes, not characters: four two-byte letters are enough.
      {{{"KAVRO_COINBOX_SSID", "kavro-box"}, {"KAVRO_COINBOX_PSK", "ññññ"}}, true},
  };
  for (const Case& c : cases) {
    // The settings are read from a map instead of the process environment, so each case sees only
    // its own variables.
    std::optional<CoinboxNet> net = CoinboxNetwork(ReadSettings(EnvFromMap(c.env)));
    EXPECT_EQ(net.has_value(), c.present) << c.env.size();
  }
}

TEST(CoinboxNetworkTest, RouterIpIsTheHostOfTheCoinBoxListenAddress) {
  auto net = [](std::string listen) {
    std::map<std::string, std::string> env = {{"KAVRO_COINBOX_SSID", "kavro-box"},
                                              {"KAVRO_COINBOX_PSK", "secret-psk"}};
    if (!listen.empty()) env["KAVRO_COINBOX_LISTEN"] = listen;
    return CoinboxNetwork(ReadSettings(EnvFromMap(env)));
  };
  // With no KAVRO_COINBOX_LISTEN set, the default address gives 192.168.88.1. ":7700" has an empty
  // host and so no router IP, and a bracketed host comes back without its brackets.
  std::optional<CoinboxNet> dflt = net("");
  ASSERT_TRUE(dflt);
  EXPECT_EQ(dflt->ssid, "kavro-box");
  EXPECT_EQ(dflt->psk, "secret-psk");
  EXPECT_EQ(dflt->router_ip, "192.168.88.1");
  EXPECT_EQ(net("10.1.0.1:7700")->router_ip, "10.1.0.1");
  EXPECT_EQ(net(":7700")->router_ip, "");
  EXPECT_EQ(net("[fd00::1]:7700")->router_ip, "fd00::1");
}

}  // namespace
}  // namespace kavro::app
