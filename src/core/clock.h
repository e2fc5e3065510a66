#pragma once

#include "core/ids.h"

namespace kavro {

// Source of wall-clock time, injected wherever time decides an outcome (expiry, windows,
// stamps), so that tests move a fake one by hand instead of sleeping.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual SysTime Now() = 0;
};

// The system clock, shared by the whole process; it lives as long as the process and is
// safe to call from any thread.
Clock& DefaultClock();

}  // namespace kavro
