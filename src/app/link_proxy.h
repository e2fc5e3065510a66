#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "engine/interfaces.h"

namespace kavro::app {

// The engine's CoinLink, opened before the coin box exists: the simulated box needs the opened
// engine and the coin box server needs it as its message handler. The proxy drops lines until
// its target is set, once, before any coin box message can arrive; afterwards it only forwards.
class LinkProxy final : public engine::CoinLink {
 public:
  LinkProxy() = default;
  LinkProxy(const LinkProxy&) = delete;
  LinkProxy& operator=(const LinkProxy&) = delete;

  // `target` must outlive the proxy's last Send.
  void SetTarget(engine::CoinLink* target) { target_.store(target, std::memory_order_release); }

  void Send(const std::vector<std::string>& lines) override {
    if (engine::CoinLink* t = target_.load(std::memory_order_acquire)) t->Send(lines);
  }

 private:
  std::atomic<engine::CoinLink*> target_{nullptr};
};

}  // namespace kavro::app
