/*
 * Backs DefaultClock with one function-local SystemClock whose Now reads std::chrono::system_clock
 * each call.
 */
#include "core/clock.h"

namespace kavro {
namespace {

class SystemClock final : public Clock {
 public:
  SysTime Now() override { return std::chrono::system_clock::now(); }
};

}  // namespace

Clock& DefaultClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace kavro
