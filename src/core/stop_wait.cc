#include "core/stop_wait.h"

#include <condition_variable>
#include <mutex>

namespace kavro {

bool WaitOrStop(std::stop_token stop, std::chrono::nanoseconds d) {
  // Nothing ever notifies this condition variable: only the stop request (through the token) or
  // the time-out ends the wait. The mutex exists because the wait needs one.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

}  // namespace kavro
