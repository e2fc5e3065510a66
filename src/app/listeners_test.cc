/*
 * Checks that the admin listener keeps the portal's deadlines and that LoopbackOnly sorts listen
 * addresses correctly.
 */
#include "app/listeners.h"

#include <gtest/gtest.h>

#include <string>

namespace kavro::app {
namespace {

// Stalled connections must not hold the admin's few slots any longer than the portal's.
TEST(ListenerLimits, TheAdminHasThePortalsDeadlines) {
  // Positive values rule out both sets of deadlines being zero, which the equality checks below
  // would let pass.
  EXPECT_GT(kAdminLimits.request_timeout.count(), 0);
  EXPECT_GT(kAdminLimits.write_timeout.count(), 0);
  EXPECT_EQ(kAdminLimits.header_timeout, kPortalLimits.header_timeout);
  EXPECT_EQ(kAdminLimits.request_timeout, kPortalLimits.request_timeout);
  EXPECT_EQ(kAdminLimits.write_timeout, kPortalLimits.write_timeout);
}

TEST(ListenerLimits, LoopbackOnly) {
  const struct {
    std::string addr;
    bool loopback;
  } cases[] = {
      {"127.0.0.1:8081", true},       {"127.9.8.7:8081", true},    {"[::1]:8081", true},
      {"localhost:8081", true},       {"0.0.0.0:8081", false},     {":8081", false},
      {"[::]:8081", false},           {"192.168.1.1:8081", false}, {"[fe80::1]:8081", false},
      {"[::ffff:127.0.0.1]:1", true}, {"router.lan:8081", false},  {"127.0.0.1", false},
  };
  // Each case names its address in the failure message, so a wrong answer shows which text caused
  // it.
  for (const auto& c : cases) EXPECT_EQ(LoopbackOnly(c.addr), c.loopback) << c.addr;
}

}  // namespace
}  // namespace kavro::app
