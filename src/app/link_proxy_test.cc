#include "app/link_proxy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fake_engine_deps.h"

namespace kavro::app {
namespace {

TEST(LinkProxyTest, DropsLinesUntilItHasATargetThenForwardsThem) {
  LinkProxy proxy;
  proxy.Send({"DISABLE"});  // no target yet: nothing to reach, nothing to fail

  testing::FakeCoinLink box;
  proxy.SetTarget(&box);
  proxy.Send({"ENABLE 45"});
  proxy.Send({"ACK 1", "ENABLE 40"});
  EXPECT_EQ(box.TakeSends(),
            (std::vector<std::vector<std::string>>{{"ENABLE 45"}, {"ACK 1", "ENABLE 40"}}));
}

}  // namespace
}  // namespace kavro::app
