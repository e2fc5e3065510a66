#include "web/limiter.h"

#include <utility>

namespace kavro::web {

Limiter::Limiter(RateLimit rate, NowFn now)
    : limit_(rate.limit), window_(rate.window), now_(std::move(now)) {}

bool Limiter::Allow(std::string_view key) {
  std::lock_guard lock(mu_);
  Clock::time_point now = now_();
  auto it = hits_.find(key);
  if (it == hits_.end() || now > it->second.reset) {
    if (hits_.size() > kMaxKeys) {
      // Swapping with a fresh map also gives back the bucket array, which clear() would keep.
      decltype(hits_)().swap(hits_);
      it = hits_.end();
    }
    Entry fresh{1, now + window_};
    if (it == hits_.end()) {
      hits_.emplace(std::string(key), fresh);
    } else {
      it->second = fresh;
    }
    return true;
  }
  // Counting stops one past the limit: the answer is the same and the count cannot overflow.
  if (it->second.n <= limit_) ++it->second.n;
  return it->second.n <= limit_;
}

bool Limiter::Spent(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = hits_.find(key);
  return it != hits_.end() && now_() <= it->second.reset && it->second.n >= limit_;
}

void Limiter::Forget(std::string_view key) {
  std::lock_guard lock(mu_);
  if (auto it = hits_.find(key); it != hits_.end()) hits_.erase(it);
}

size_t Limiter::KeyCount() const {
  std::lock_guard lock(mu_);
  return hits_.size();
}

}  // namespace kavro::web
