#include "http/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "http/server_test_support.h"

namespace kavro::http {
namespace {

using test_support::Gate;

TEST(WorkerPoolTest, HoldsAtMostWorkersPlusQueueAndStopDropsWaitingJobs) {
  Gate gate;
  std::atomic<int> ran{0};
  WorkerPool pool(1, 1);
  std::function<void()> blocker = [&] {
    gate.Pass();
    ++ran;
  };
  ASSERT_TRUE(pool.TrySubmit(blocker));
  ASSERT_TRUE(gate.WaitEntered(1));
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  std::function<void()> waiting = [&ran, token = std::move(token)] { ++ran; };
  EXPECT_TRUE(pool.TrySubmit(waiting));
  std::function<void()> refused = [&] { ++ran; };
  EXPECT_FALSE(pool.TrySubmit(refused));
  EXPECT_TRUE(refused) << "a refused job stays with the caller";

  // Stop drops the waiting job at once (its captures are released) and then waits for the
  // running one, which finishes once released.
  std::thread stopper([&] { pool.Stop(); });
  while (!watch.expired()) std::this_thread::yield();
  gate.Open();
  stopper.join();
  EXPECT_EQ(ran.load(), 1);
  std::function<void()> late = [] {};
  EXPECT_FALSE(pool.TrySubmit(late));
}

TEST(WorkerPoolTest, TakesAJobForEveryWorkerAsSoonAsItIsBuilt) {
  // However long the threads take to start, a fresh pool is not full.
  for (int i = 0; i < 20; i++) {
    Gate gate;
    WorkerPool pool(2, 0);
    std::function<void()> first = [&] { gate.Pass(); };
    std::function<void()> second = [&] { gate.Pass(); };
    std::function<void()> third = [] {};
    EXPECT_TRUE(pool.TrySubmit(first)) << i;
    EXPECT_TRUE(pool.TrySubmit(second)) << i;
    EXPECT_FALSE(pool.TrySubmit(third)) << i;
    EXPECT_TRUE(gate.WaitEntered(2)) << i;
    gate.Open();
  }
}

}  // namespace
}  // namespace kavro::http
