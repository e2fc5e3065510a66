#include "tests/small_stack.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstring>

namespace kavro::testing {
namespace {

// Small enough to stay under the compiler's frame-size warning.
constexpr size_t kFrame = 8 * 1024;

struct Job {
  size_t used;
  const std::function<void()>* fn;
};

// Takes `left` bytes of stack in frames of kFrame, then runs the job. The frames are written to
// and read back after the call, so none is optimised away or reused by the callee.
[[gnu::noinline]] int Descend(size_t left, const Job& job) {
  if (left < kFrame) {
    (*job.fn)();
    return 0;
  }
  volatile char frame[kFrame];
  std::memset(const_cast<char*>(frame), 1, kFrame);
  int below = Descend(left - kFrame, job);
  return below + frame[0] + frame[kFrame - 1];
}

void* Run(void* arg) {
  const Job& job = *static_cast<const Job*>(arg);
  (void)Descend(job.used, job);
  return nullptr;
}

}  // namespace

void RunOnSmallStack(size_t stack, size_t used, const std::function<void()>& fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, stack), 0);
  Job job{.used = used, .fn = &fn};
  pthread_t thread;
  const int made = pthread_create(&thread, &attr, Run, &job);
  pthread_attr_destroy(&attr);
  ASSERT_EQ(made, 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

}  // namespace kavro::testing
