/*
 * Checks that Mock stores grants under the MAC exactly as passed, derives MACs from IPv4
 * addresses, reports fixed capabilities, and keeps every grant when threads call it at once.
 */
#include "router/mock.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kavro::router {
namespace {

TEST(Mock, RemembersGrantsUnderTheMacAsGiven) {
  Mock m;
  ASSERT_TRUE(m.Authorize("AA-BB-CC-00-11-22", 300, 1024, 256));
  ASSERT_TRUE(m.Authorize("aa:bb:cc:00:11:33", 60, 0, 0));
  // This second grant replaces the first, so Granted reports 120, not 180.
  ASSERT_TRUE(m.Authorize("aa:bb:cc:00:11:33", 120, 0, 0));
  EXPECT_EQ(m.Granted("AA-BB-CC-00-11-22"), 300);
  // There is no normalisation: the colon spelling of the first MAC is a different key.
  EXPECT_EQ(m.Granted("aa:bb:cc:00:11:22"), std::nullopt);
  EXPECT_EQ(m.Granted("aa:bb:cc:00:11:33"), 120);

  ASSERT_TRUE(m.Disconnect("aa:bb:cc:00:11:33"));
  // Forgetting a key that was never granted still succeeds.
  ASSERT_TRUE(m.Disconnect("never:granted"));
  EXPECT_EQ(m.Grants(), (std::map<std::string, int64_t>{{"AA-BB-CC-00-11-22", 300}}));
}

TEST(Mock, LookupMacDerivesAnAddressFromIPv4) {
  Mock m;
  const std::pair<const char*, const char*> cases[] = {
      {"10.0.0.7", "02:00:0a:00:00:07"},
      {"192.168.88.254", "02:00:c0:a8:58:fe"},
      {"::ffff:10.0.0.7", "02:00:0a:00:00:07"},
      {"fe80::1", ""},
      {"", ""},
      {"phone", ""},
  };
  for (const auto& [ip, want] : cases) {
    Result<std::string> mac = m.LookupMac(ip);
    ASSERT_TRUE(mac) << ip;
    EXPECT_EQ(*mac, want) << ip;
  }
}

TEST(Mock, Capabilities) {
  Mock m;
  EXPECT_EQ(m.Capabilities(), R"({"adapter":"mock","adapterVersion":"0.1.0",)"
                              R"("notes":["Simulated router — no network is controlled."],)"
                              R"("platform":{"model":null,"name":"mock","version":null},)"
                              R"("supported":{"authorizeClient":true}})");
}

TEST(Mock, ConcurrentCallsKeepEveryGrant) {
  Mock m;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  {
    // The inner scope joins every jthread on exit, before Grants is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&m, t] {
        for (int i = 0; i < kPerThread; ++i) {
          // Each thread also adds and removes a second "x" key, so only its 200 plain keys remain,
          // 800 in all.
          std::string mac = std::to_string(t) + ":" + std::to_string(i);
          (void)m.Authorize(mac, i + 1, 0, 0);
          (void)m.Authorize(mac + "x", 1, 0, 0);
          (void)m.Disconnect(mac + "x");
          (void)m.Granted(mac);
        }
      });
    }
  }
  std::map<std::string, int64_t> grants = m.Grants();
  EXPECT_EQ(grants.size(), static_cast<size_t>(kThreads * kPerThread));
  // Thread 3's last grant is i + 1 with i = 199, which gives 200.
  EXPECT_EQ(m.Granted("3:199"), 200);
}

}  // namespace
}  // namespace kavro::router
