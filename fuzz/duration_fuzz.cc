// Duration parser: never crashes, and every accepted text agrees with its value written in
// nanoseconds, with its signed forms and with the setting rules built on it.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "core/settings.h"

namespace {

using std::chrono::nanoseconds;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  kavro::Result<nanoseconds> d = kavro::ParseDuration(text);

  nanoseconds fallback(-1);
  nanoseconds bounded = kavro::DurationAtLeast5s(text, fallback);
  nanoseconds sync = kavro::SyncInterval(text);
  if (!d) {
    Check(bounded == fallback);
    Check(sync == std::chrono::seconds(15));
    return 0;
  }
  Check(bounded == (*d >= std::chrono::seconds(5) ? *d : fallback));
  Check(sync == (*d >= std::chrono::seconds(1) ? *d : std::chrono::seconds(15)));

  // The same value in nanoseconds parses back to itself.
  kavro::Result<nanoseconds> again = kavro::ParseDuration(std::to_string(d->count()) + "ns");
  Check(again && *again == *d);

  // An unsigned text can be signed either way.
  if (text[0] != '-' && text[0] != '+') {
    kavro::Result<nanoseconds> plus = kavro::ParseDuration("+" + text);
    Check(plus && *plus == *d);
    kavro::Result<nanoseconds> minus = kavro::ParseDuration("-" + text);
    Check(minus && *minus == -*d);
  }
  return 0;
}
