#include "web/limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace kavro::web {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// A limiter on a clock that only the test moves.
class LimiterTest : public ::testing::Test {
 protected:
  Limiter::Clock::time_point now_{seconds(1000)};
};

TEST_F(LimiterTest, StatusLimitRefusesThe121stAndReopensAfterTheWindow) {
  Limiter lim(kLimR, [this] { return now_; });
  for (int i = 1; i <= 120; ++i) {
    ASSERT_TRUE(lim.Allow("192.168.10.5")) << i;
    now_ += std::chrono::milliseconds(400);  // 48 s in all: still the first window
  }
  EXPECT_FALSE(lim.Allow("192.168.10.5"));
  // The window is fixed at its first request (t = 0): refusals neither slide nor extend it, and
  // it is still closed at exactly its end.
  now_ = Limiter::Clock::time_point(seconds(1060));
  EXPECT_FALSE(lim.Allow("192.168.10.5"));
  now_ += nanoseconds(1);
  EXPECT_TRUE(lim.Allow("192.168.10.5"));
  // A whole new window of 120.
  for (int i = 2; i <= 120; ++i) ASSERT_TRUE(lim.Allow("192.168.10.5")) << i;
  EXPECT_FALSE(lim.Allow("192.168.10.5"));
}

TEST_F(LimiterTest, KeysAreCountedApart) {
  Limiter lim(kLimLogin, [this] { return now_; });
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(lim.Allow("login:10.0.0.2"));
  EXPECT_FALSE(lim.Allow("login:10.0.0.2"));
  EXPECT_TRUE(lim.Allow("pw:10.0.0.2"));
  EXPECT_TRUE(lim.Allow("login:10.0.0.3"));
}

TEST_F(LimiterTest, SpentLooksWithoutCountingAndForgetStartsOver) {
  Limiter lim(kLimLogin, [this] { return now_; });
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(lim.Spent("login:10.0.0.2"));
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(lim.Allow("login:10.0.0.2"));
  EXPECT_FALSE(lim.Spent("login:10.0.0.2"));
  ASSERT_TRUE(lim.Allow("login:10.0.0.2"));
  EXPECT_TRUE(lim.Spent("login:10.0.0.2"));
  EXPECT_FALSE(lim.Spent("login:10.0.0.3"));
  // Spent until the window's end, inclusive, as Allow refuses.
  now_ += seconds(900);
  EXPECT_TRUE(lim.Spent("login:10.0.0.2"));
  now_ += nanoseconds(1);
  EXPECT_FALSE(lim.Spent("login:10.0.0.2"));
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(lim.Allow("login:10.0.0.2"));
  lim.Forget("login:10.0.0.2");
  lim.Forget("never-seen");
  EXPECT_FALSE(lim.Spent("login:10.0.0.2"));
  EXPECT_EQ(lim.KeyCount(), 0u);
}

TEST_F(LimiterTest, ManyRefusalsKeepRefusing) {
  Limiter lim({1, seconds(60)}, [this] { return now_; });
  ASSERT_TRUE(lim.Allow("k"));
  for (int i = 0; i < 100000; ++i) ASSERT_FALSE(lim.Allow("k")) << i;
}

TEST_F(LimiterTest, MoreThan5000KeysAreForgottenAtTheNextNewWindow) {
  Limiter lim({2, seconds(60)}, [this] { return now_; });
  ASSERT_TRUE(lim.Allow("busy"));
  ASSERT_TRUE(lim.Allow("busy"));
  ASSERT_FALSE(lim.Allow("busy"));
  for (int i = 1; i < 5000; ++i) ASSERT_TRUE(lim.Allow("k" + std::to_string(i)));
  ASSERT_EQ(lim.KeyCount(), 5000u);

  // At 5000 keys nothing is dropped yet.
  ASSERT_TRUE(lim.Allow("k5000"));
  ASSERT_EQ(lim.KeyCount(), 5001u);
  EXPECT_FALSE(lim.Allow("busy"));
  // A request within an open window does not clean up either.
  EXPECT_TRUE(lim.Allow("k1"));
  ASSERT_EQ(lim.KeyCount(), 5001u);

  // The next request needing a new window empties the map: everyone starts over.
  EXPECT_TRUE(lim.Allow("newcomer"));
  EXPECT_EQ(lim.KeyCount(), 1u);
  EXPECT_TRUE(lim.Allow("busy"));
  EXPECT_TRUE(lim.Allow("busy"));
  EXPECT_FALSE(lim.Allow("busy"));
}

TEST_F(LimiterTest, AnExpiredWindowAlsoTriggersTheCleanUp) {
  Limiter lim({1, seconds(60)}, [this] { return now_; });
  for (int i = 0; i <= 5000; ++i) ASSERT_TRUE(lim.Allow("k" + std::to_string(i)));
  ASSERT_FALSE(lim.Allow("k7"));
  now_ += seconds(61);
  EXPECT_TRUE(lim.Allow("k0"));  // its window ended, so it needs a new one
  EXPECT_EQ(lim.KeyCount(), 1u);
}

TEST(Limiter, ConcurrentRequestsGetExactlyTheLimit) {
  Limiter lim({100, seconds(3600)});
  std::atomic<int> allowed{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 1000; ++i) {
          if (lim.Allow("10.0.0.1")) allowed.fetch_add(1);
          lim.Allow("other" + std::to_string(i % 7));
        }
      });
    }
  }
  EXPECT_EQ(allowed.load(), 100);
  EXPECT_EQ(lim.KeyCount(), 8u);
}

}  // namespace
}  // namespace kavro::web
