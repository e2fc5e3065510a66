#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kavro::web {

struct RateLimit {
  int limit;                    // requests one key may make per window
  std::chrono::seconds window;  // the window's length
};

// The limiter instances of the two handlers.
inline constexpr RateLimit kLimR{120, std::chrono::seconds(60)};     // portal status, per IP
inline constexpr RateLimit kLimW{20, std::chrono::seconds(60)};      // portal POSTs, per IP
inline constexpr RateLimit kLimV{6, std::chrono::seconds(600)};      // vouchers, per MAC
inline constexpr RateLimit kLimP{30, std::chrono::seconds(60)};      // payment lookups, per IP
inline constexpr RateLimit kLimLogin{8, std::chrono::seconds(900)};  // owner login and password

// A fixed-window request counter. A key's window starts at its first request and lasts `window`;
// within it the key gets exactly `limit` requests, and the first request after the window's end
// opens the next one. Refused requests count too, so hammering does not shorten the wait.
// Memory stays bounded: when a new window is needed while more than 5000 keys are held, every
// key is forgotten at once.
//
// Thread-safe: Allow may be called from any number of request threads.
class Limiter {
 public:
  using Clock = std::chrono::steady_clock;
  // A monotonic source, so a wall-clock step (the router setting its time at boot) neither
  // extends nor cuts short anyone's window. Tests pass a clock they move by hand.
  using NowFn = std::function<Clock::time_point()>;

  static constexpr size_t kMaxKeys = 5000;

  explicit Limiter(RateLimit rate, NowFn now = &Clock::now);
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // Counts one request for `key` and tells whether it is within the limit.
  bool Allow(std::string_view key);
  // Whether `key` has had all of its window's requests, without counting one: for guards that
  // count only the attempts that fail (with Allow) and let through whoever has not failed enough.
  bool Spent(std::string_view key);
  // Forgets `key`'s count.
  void Forget(std::string_view key);

  // How many keys are held (for tests and diagnostics).
  size_t KeyCount() const;

 private:
  struct Entry {
    int n;                    // requests counted in the current window
    Clock::time_point reset;  // when the current window ends
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  const int limit_;
  const Clock::duration window_;
  const NowFn now_;

  mutable std::mutex mu_;  // guards hits_
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> hits_;
};

}  // namespace kavro::web
