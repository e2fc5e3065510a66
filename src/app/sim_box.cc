#include "app/sim_box.h"

#include <string_view>

#include "core/coinproto.h"

namespace kavro::app {
namespace {

constexpr uint32_t kMaxSeq = 0xFFFFFFFFu;

}  // namespace

void SimBox::Send(const std::vector<std::string>& lines) {
  std::lock_guard lock(mu_);
  for (const std::string& line : lines) TakeLocked(line);
}

void SimBox::TakeLocked(std::string_view l) {
  if (l.starts_with("ENABLE ")) {
    open_ = true;
  } else if (l == "DISABLE") {
    open_ = false;
  } else if (l.starts_with("SEQ ")) {
    uint32_t n = 0;
    if (coinproto::ParseUint(l.substr(4), kMaxSeq, n) && n > seq_) seq_ = n;
  }
}

bool SimBox::InsertCoin(uint32_t pulses) {
  uint32_t seq;
  {
    std::lock_guard lock(mu_);
    // Past the last sequence number a coin would reuse an old number and the engine would take
    // it for a repeat; refusing it is the honest answer.
    if (!open_ || seq_ == kMaxSeq) return false;
    seq = ++seq_;
  }
  // Unlocked: the engine answers through Send on this same box.
  e_.OnCoin(kSimChip, seq, pulses);
  return true;
}

}  // namespace kavro::app
