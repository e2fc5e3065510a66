// Coin box messages, coin records and coin windows.

#include <algorithm>

#include "core/pricing.h"
#include "engine/engine.h"

namespace kavro::engine {
namespace {

using namespace std::chrono_literals;

// The coin reader counts as offline this long after its last message.
constexpr auto kReaderTimeout = 20s;
// A valid coin this soon after a sale reopens a window for the same client.
constexpr auto kLateCoinGrace = 15s;

// Whole seconds from `now` to `deadline`, rounded up; 0 once it has passed. Rounded from the
// clock's own resolution: cutting to milliseconds first would read a deadline less than a
// millisecond away as passed and close the window early.
int64_t SecondsUntil(SysTime now, SysTime deadline) {
  if (deadline <= now) return 0;
  return std::chrono::ceil<std::chrono::seconds>(deadline - now).count();
}

}  // namespace

void WriteOpenResult(json::Writer& w, const OpenResult& r) {
  w.BeginObject();
  w.Field("ok", r.OK);
  w.OptField("error", r.Error);
  w.OptField("windowId", r.WindowID);
  w.OptField("closesInSeconds", r.ClosesIn);
  w.OptField("reused", r.Reused);
  w.OptField("retryInSeconds", r.RetryIn);
  w.EndObject();
}

bool Engine::ReaderOnlineLocked(SysTime now) const {
  return reader_seen_ != SysTime{} && now - reader_seen_ < kReaderTimeout;
}

bool Engine::ReaderOnline() {
  std::lock_guard lock(mu_);
  return ReaderOnlineLocked(clock_->Now());
}

Engine::ReaderInfo Engine::Reader() {
  std::lock_guard lock(mu_);
  return {reader_chip_, reader_fw_, reader_seen_, reader_err_};
}

int64_t Engine::WindowSecondsLeftLocked(SysTime now) const {
  if (!open_window_) return 0;
  SysTime deadline =
      open_window_->opened + std::chrono::seconds(config_.Settings.CoinWindowSeconds);
  if (open_window_->last_coin) {
    deadline = std::max(deadline, *open_window_->last_coin +
                                      std::chrono::seconds(config_.Settings.CoinIdleSeconds));
  }
  return SecondsUntil(now, deadline);
}

void Engine::OnDevice(const std::string& chip, const coinproto::DeviceMsg& msg) {
  {
    std::lock_guard lock(mu_);
    reader_seen_ = clock_->Now();
    if (msg.Type == "HB") {
      if (msg.SlotOpen && !open_window_) SendLocked("DISABLE");
      return;
    }
    if (msg.Type == "ERR") {
      reader_err_ = msg.Code;
      return;
    }
    if (msg.Type == "HELLO") {
      reader_chip_ = msg.ChipID;
      reader_fw_ = msg.FwVersion;
      uint32_t known = 0;
      if (auto it = ledger_.MaxSeq.find(msg.ChipID); it != ledger_.MaxSeq.end()) known = it->second;
      if (msg.Seq < known) {
        log_->Warn("coin.reader_seq_reset",
                   {{"chip", msg.ChipID}, {"lastSeq", msg.Seq}, {"known", known}});
        SendLocked("SEQ " + std::to_string(known));
      }
      if (!open_window_) {
        SendLocked("DISABLE");
      } else {
        // A box that reconnects (a WiFi drop, a power blip) comes back with its slot closed; the
        // customer's window is still open, so open the slot again for the time that is left.
        int64_t left = std::max<int64_t>(WindowSecondsLeftLocked(clock_->Now()), 1);
        SendLocked("ENABLE " + std::to_string(left));
      }
      return;
    }
    if (msg.Type != "COIN") return;
  }
  OnCoin(chip, msg.Seq, msg.Pulses);
}

void Engine::OnCoin(const std::string& chip, uint32_t seq, uint32_t pulses) {
  std::lock_guard lock(mu_);
  const std::string ack = "ACK " + std::to_string(seq);
  // A coin whose record was pruned lies at or below its chip's floor: it was recorded, and
  // crediting it again would pay twice.
  auto floor = ledger_.CoinFloor.find(chip);
  if (ledger_.Coins.contains(ledger::CoinKey(chip, seq)) ||
      (floor != ledger_.CoinFloor.end() && seq <= floor->second)) {
    SendLocked(ack);
    return;
  }
  const auto& valid_counts = config_.Settings.ValidPulseCounts;
  bool valid = valid_counts &&
               std::find(valid_counts->begin(), valid_counts->end(), pulses) != valid_counts->end();
  int64_t value = static_cast<int64_t>(pulses) * config_.Settings.CentavosPerPulse;

  SysTime now = clock_->Now();
  std::vector<ledger::Record> batch;
  std::string window;
  bool late = false;
  if (open_window_) {
    window = open_window_->id;
  } else if (valid && last_closed_ && now - last_closed_->at < kLateCoinGrace) {
    window = UUID();
    late = true;
    batch.push_back({.T = ledger::kWindowOpen, .ID = window, .Mac = last_closed_->mac});
  }
  batch.push_back({.T = ledger::kCoin,
                   .ID = UUID(),
                   .Chip = chip,
                   .SrcSeq = seq,
                   .Pulses = pulses,
                   .Value = value,
                   .Status = valid ? "accepted" : "rejected_anomaly",
                   .Window = window,
                   .Simulated = simulated_});
  if (Status s = WriteLocked(batch); !s) {
    // Not acknowledged: the box keeps the coin and sends it again.
    log_->Error("coin.persist_failed", {{"err", s.error()}});
    return;
  }
  if (late) open_window_ = OpenWin{.id = window, .opened = now};
  std::vector<std::string> answer{ack};
  if (valid && open_window_ && open_window_->id == window) {
    open_window_->last_coin = now;
    int64_t left = std::max<int64_t>(WindowSecondsLeftLocked(now), 1);
    answer.push_back("ENABLE " + std::to_string(left));
  }
  SendLocked(answer);
}

OpenResult Engine::OpenWindow(const std::string& ip) {
  Result<std::string> mac = router_->LookupMac(ip);
  if (!mac || mac->empty()) return {.Error = kClientNotFound};

  std::lock_guard lock(mu_);
  SysTime now = clock_->Now();
  if (!ReaderOnlineLocked(now)) return {.Error = kCoinReaderOffline};
  if (storage_ok_ && !storage_ok_(RoomForWindowLocked())) return {.Error = kStorageFull};
  if (open_window_) {
    int64_t left = WindowSecondsLeftLocked(now);
    auto it = ledger_.Windows.find(open_window_->id);
    if (it == ledger_.Windows.end() || it->second.Mac != *mac) {
      return {.Error = kWindowBusy, .RetryIn = left};
    }
    return {.OK = true, .WindowID = open_window_->id, .ClosesIn = left, .Reused = true};
  }
  std::string id = UUID();
  std::vector<ledger::Record> batch{{.T = ledger::kWindowOpen, .ID = id, .Mac = *mac, .IP = ip}};
  if (!WriteOrLogLocked(batch, "window_open")) return {.Error = kStorageError};
  open_window_ = OpenWin{.id = id, .opened = now};
  int64_t seconds = config_.Settings.CoinWindowSeconds;
  SendLocked("ENABLE " + std::to_string(seconds));
  return {.OK = true, .WindowID = id, .ClosesIn = seconds};
}

Status Engine::FinishWindow(const std::string& ip) {
  Result<std::string> mac = router_->LookupMac(ip);
  std::string id;
  {
    std::lock_guard lock(mu_);
    if (open_window_ && mac && !mac->empty()) {
      auto it = ledger_.Windows.find(open_window_->id);
      if (it != ledger_.Windows.end() && it->second.Mac == *mac) id = open_window_->id;
    }
  }
  if (id.empty()) return Fail("no_open_window");
  FinalizeWindow(id, "customer_done");
  return Ok();
}

Result<int64_t> Engine::CreditForLocked(int64_t total) const {
  // One conversion takes at most kMaxCreditAmount; a window holding more is sold as consecutive
  // parts so that no coin of it goes unpaid.
  int64_t seconds = 0;
  while (total > 0) {
    int64_t part = std::min(total, kMaxCreditAmount);
    int64_t s = TRY(ComputeCredit(part, config_.Pricing));
    if (__builtin_add_overflow(seconds, s, &seconds)) return Fail("credit overflow");
    total -= part;
  }
  return seconds;
}

void Engine::FinalizeWindow(const std::string& window_id, const std::string& reason) {
  std::string session;
  {
    std::lock_guard lock(mu_);
    auto it = ledger_.Windows.find(window_id);
    if (it == ledger_.Windows.end() || it->second.Status != "open") return;
    const ledger::Window w = it->second;
    if (w.Total <= 0) {
      std::vector<ledger::Record> batch{
          {.T = ledger::kWindowClose, .ID = w.ID, .Status = "cancelled", .Reason = reason}};
      // Left open in the ledger, the window is cancelled again by the next start's Recover.
      WriteOrLogLocked(batch, "window_cancel");
    } else {
      Result<int64_t> seconds = CreditForLocked(w.Total);
      if (!seconds) {
        log_->Error("window.finalize_failed", {{"window", w.ID}, {"err", seconds.error()}});
        return;
      }
      CreditRecords credit = CreditRecordsLocked(
          ledger::kKindCoinSale, ledger::IdempotencyKey(ledger::kCoinWindowKeyPrefix, w.ID), w.Mac,
          *seconds, w.Total, config_.Pricing.ID, config_.Pricing.Version, "");
      credit.records.push_back({.T = ledger::kWindowClose,
                                .ID = w.ID,
                                .Status = "finalized",
                                .Tx = credit.tx_id,
                                .Reason = reason});
      if (Status s = WriteLocked(credit.records); !s) {
        // The window stays open; Tick sells it once its time is up.
        log_->Error("window.finalize_failed", {{"window", w.ID}, {"err", s.error()}});
        return;
      }
      RefreshLocked(credit.session_id, clock_->Now());
      session = credit.session_id;
    }
    if (open_window_ && open_window_->id == w.ID) {
      open_window_.reset();
      SendLocked("DISABLE");
    }
    last_closed_ = Closed{.mac = w.Mac, .at = clock_->Now()};
  }
  if (!session.empty()) Authorize(session);
}

SlotView Engine::Slot(const std::string& mac) {
  std::lock_guard lock(mu_);
  SysTime now = clock_->Now();
  SlotView v{.State = ReaderOnlineLocked(now) ? "idle" : "offline"};
  if (!open_window_) return v;
  auto it = ledger_.Windows.find(open_window_->id);
  if (it == ledger_.Windows.end()) return v;
  v.SecondsLeft = WindowSecondsLeftLocked(now);
  if (!mac.empty() && mac == it->second.Mac) {
    v.State = "mine";
    v.Total = it->second.Total;
    v.Coins = it->second.Coins;
  } else {
    v.State = "busy";
  }
  return v;
}

}  // namespace kavro::engine
