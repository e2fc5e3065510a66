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

bool Engine::readerOnlineLocked(SysTime now) const {
  return reader_seen_ != SysTime{} && now - reader_seen_ < kReaderTimeout;
}

bool Engine::ReaderOnline() {
  std::lock_guard lock(mu_);
  return readerOnlineLocked(clock_->Now());
}

Engine::ReaderInfo Engine::Reader() {
  std::lock_guard lock(mu_);
  return {reader_chip_, reader_fw_, reader_seen_, reader_err_};
}

int64_t Engine::windowSecondsLeftLocked(SysTime now) const {
  if (!win_) return 0;
  SysTime deadline = win_->opened + std::chrono::seconds(cfg_.Settings.CoinWindowSeconds);
  if (win_->last_coin) {
    deadline =
        std::max(deadline, *win_->last_coin + std::chrono::seconds(cfg_.Settings.CoinIdleSeconds));
  }
  return SecondsUntil(now, deadline);
}

void Engine::OnDevice(const std::string& chip, const coinproto::DeviceMsg& msg) {
  {
    std::lock_guard lock(mu_);
    reader_seen_ = clock_->Now();
    if (msg.Type == "HB") {
      if (msg.SlotOpen && !win_) sendLocked("DISABLE");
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
      if (auto it = st_.MaxSeq.find(msg.ChipID); it != st_.MaxSeq.end()) known = it->second;
      if (msg.Seq < known) {
        log_->Warn("coin.reader_seq_reset",
                   {{"chip", msg.ChipID}, {"lastSeq", msg.Seq}, {"known", known}});
        sendLocked("SEQ " + std::to_string(known));
      }
      if (!win_) {
        sendLocked("DISABLE");
      } else {
        // A box that reconnects (a WiFi drop, a power blip) comes back with its slot closed; the
        // customer's window is still open, so open the slot again for the time that is left.
        int64_t left = std::max<int64_t>(windowSecondsLeftLocked(clock_->Now()), 1);
        sendLocked("ENABLE " + std::to_string(left));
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
  if (st_.Coins.contains(ledger::CoinKey(chip, seq))) {
    sendLocked(ack);
    return;
  }
  const auto& valid_counts = cfg_.Settings.ValidPulseCounts;
  bool valid = valid_counts &&
               std::find(valid_counts->begin(), valid_counts->end(), pulses) != valid_counts->end();
  int64_t value = static_cast<int64_t>(pulses) * cfg_.Settings.CentavosPerPulse;

  SysTime now = clock_->Now();
  std::vector<ledger::Record> batch;
  std::string window;
  bool late = false;
  if (win_) {
    window = win_->id;
  } else if (valid && closed_ && now - closed_->at < kLateCoinGrace) {
    window = UUID();
    late = true;
    batch.push_back({.T = ledger::kWindowOpen, .ID = window, .Mac = closed_->mac});
  }
  batch.push_back({.T = ledger::kCoin,
                   .ID = UUID(),
                   .Chip = chip,
                   .SrcSeq = seq,
                   .Pulses = pulses,
                   .Value = value,
                   .Status = valid ? "accepted" : "rejected_anomaly",
                   .Window = window,
                   .Simulated = sim_});
  if (Status s = writeLocked(batch); !s) {
    // Not acknowledged: the box keeps the coin and sends it again.
    log_->Error("coin.persist_failed", {{"err", s.error()}});
    return;
  }
  if (late) win_ = OpenWin{.id = window, .opened = now};
  sendLocked(ack);
  if (valid && win_ && win_->id == window) {
    win_->last_coin = now;
    int64_t left = std::max<int64_t>(windowSecondsLeftLocked(now), 1);
    sendLocked("ENABLE " + std::to_string(left));
  }
}

OpenResult Engine::OpenWindow(const std::string& ip) {
  Result<std::string> mac = router_->LookupMac(ip);
  if (!mac || mac->empty()) return {.Error = "client_not_found"};

  std::lock_guard lock(mu_);
  SysTime now = clock_->Now();
  if (!readerOnlineLocked(now)) return {.Error = "coin_reader_offline"};
  if (storage_ok_ && !storage_ok_()) return {.Error = "storage_full"};
  if (win_) {
    int64_t left = windowSecondsLeftLocked(now);
    auto it = st_.Windows.find(win_->id);
    if (it == st_.Windows.end() || it->second.Mac != *mac) {
      return {.Error = "busy", .RetryIn = left};
    }
    return {.OK = true, .WindowID = win_->id, .ClosesIn = left, .Reused = true};
  }
  std::string id = UUID();
  std::vector<ledger::Record> batch{{.T = ledger::kWindowOpen, .ID = id, .Mac = *mac, .IP = ip}};
  if (!writeLocked(batch)) return {.Error = "storage_error"};
  win_ = OpenWin{.id = id, .opened = now};
  int64_t seconds = cfg_.Settings.CoinWindowSeconds;
  sendLocked("ENABLE " + std::to_string(seconds));
  return {.OK = true, .WindowID = id, .ClosesIn = seconds};
}

Status Engine::FinishWindow(const std::string& ip) {
  Result<std::string> mac = router_->LookupMac(ip);
  std::string id;
  {
    std::lock_guard lock(mu_);
    if (win_ && mac && !mac->empty()) {
      auto it = st_.Windows.find(win_->id);
      if (it != st_.Windows.end() && it->second.Mac == *mac) id = win_->id;
    }
  }
  if (id.empty()) return Fail("no_open_window");
  FinalizeWindow(id, "customer_done");
  return Ok();
}

Result<int64_t> Engine::creditForLocked(int64_t total) const {
  // One conversion takes at most kMaxCreditAmount; a window holding more is sold as consecutive
  // parts so that no coin of it goes unpaid.
  int64_t seconds = 0;
  while (total > 0) {
    int64_t part = std::min(total, core::kMaxCreditAmount);
    int64_t s = TRY(core::ComputeCredit(part, cfg_.Pricing));
    if (__builtin_add_overflow(seconds, s, &seconds)) return Fail("credit overflow");
    total -= part;
  }
  return seconds;
}

void Engine::FinalizeWindow(const std::string& window_id, const std::string& reason) {
  std::string session;
  {
    std::lock_guard lock(mu_);
    auto it = st_.Windows.find(window_id);
    if (it == st_.Windows.end() || it->second.Status != "open") return;
    const ledger::Window w = it->second;
    if (w.Total <= 0) {
      std::vector<ledger::Record> batch{
          {.T = ledger::kWindowClose, .ID = w.ID, .Status = "cancelled", .Reason = reason}};
      (void)writeLocked(batch);
    } else {
      Result<int64_t> seconds = creditForLocked(w.Total);
      if (!seconds) {
        log_->Error("window.finalize_failed", {{"window", w.ID}, {"err", seconds.error()}});
        return;
      }
      CreditRecords credit = creditRecordsLocked("coin_sale", "coinwin:" + w.ID, w.Total, *seconds,
                                                 w.Mac, cfg_.Pricing.ID, cfg_.Pricing.Version, "");
      credit.records.push_back({.T = ledger::kWindowClose,
                                .ID = w.ID,
                                .Status = "finalized",
                                .Tx = credit.tx_id,
                                .Reason = reason});
      if (Status s = writeLocked(credit.records); !s) {
        // The window stays open; Tick sells it once its time is up.
        log_->Error("window.finalize_failed", {{"window", w.ID}, {"err", s.error()}});
        return;
      }
      refreshLocked(credit.session_id, clock_->Now());
      session = credit.session_id;
    }
    if (win_ && win_->id == w.ID) {
      win_.reset();
      sendLocked("DISABLE");
    }
    closed_ = Closed{.mac = w.Mac, .at = clock_->Now()};
  }
  if (!session.empty()) Authorize(session);
}

SlotView Engine::Slot(const std::string& mac) {
  std::lock_guard lock(mu_);
  SysTime now = clock_->Now();
  SlotView v{.State = readerOnlineLocked(now) ? "idle" : "offline"};
  if (!win_) return v;
  auto it = st_.Windows.find(win_->id);
  if (it == st_.Windows.end()) return v;
  v.SecondsLeft = windowSecondsLeftLocked(now);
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
