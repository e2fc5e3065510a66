// Credit grants, router authorisation and the accounting of time.

#include <algorithm>

#include "core/utf8.h"
#include "engine/engine.h"

namespace kavro::engine {
namespace {

// One tick charges at most this much, so a stalled main loop cannot eat a customer's time.
constexpr int64_t kMaxChargeMs = 60000;
// Router errors are cut to this length before they go into the ledger.
constexpr size_t kMaxErrBytes = 300;

// At most the first `max` bytes of `text`, ending before a character that would not fit whole.
// A character cut in two would be written to the journal as a replacement character, so a
// restart would read back another error than the running engine holds.
std::string CutText(const std::string& text, size_t max) {
  size_t end = 0;
  while (end < text.size()) {
    size_t n = std::max<size_t>(Utf8Length(text, end), 1);
    if (end + n > max) break;
    end += n;
  }
  return text.substr(0, end);
}

}  // namespace

int64_t Engine::RemainingSec(const Live& l) {
  int64_t r = l.credited * 1000 - l.consumed_ms;
  return r <= 0 ? 0 : (r + 999) / 1000;
}

Engine::CreditRecords Engine::CreditRecordsLocked(const std::string& kind, const std::string& key,
                                                  const std::string& mac, int64_t seconds,
                                                  int64_t amount_centavos,
                                                  const std::string& pricing_id,
                                                  int64_t pricing_ver, const std::string& reason) {
  CreditRecords out;
  if (auto it = ledger_.ActiveByMac.find(mac); it != ledger_.ActiveByMac.end()) {
    out.session_id = it->second;
    // Paying again means the customer wants the time now: the pause ends with the credit.
    if (auto s = ledger_.Sessions.find(out.session_id);
        s != ledger_.Sessions.end() && s->second.PausedByCustomer) {
      out.records.push_back({.T = ledger::kSessionResume,
                             .Mac = mac,
                             .Session = out.session_id,
                             .Reason = reason,
                             .ConsumedMs = s->second.ConsumedMs});
    }
  } else {
    out.session_id = UUID();
    out.records.push_back({.T = ledger::kSessionStart, .Mac = mac, .Session = out.session_id});
  }
  out.tx_id = UUID();
  out.records.push_back({.T = ledger::kTx,
                         .ID = out.tx_id,
                         .Mac = mac,
                         .Kind = kind,
                         .Key = key,
                         .Amount = amount_centavos,
                         .Seconds = seconds,
                         .PricingID = pricing_id,
                         .PricingVer = pricing_ver,
                         .Session = out.session_id,
                         .Reason = reason});
  out.records.push_back({.T = ledger::kSessionCredit,
                         .Seconds = seconds,
                         .Session = out.session_id,
                         .Tx = out.tx_id});
  return out;
}

void Engine::RefreshLocked(const std::string& session_id, SysTime now) {
  auto it = ledger_.Sessions.find(session_id);
  if (it == ledger_.Sessions.end() || it->second.Status != "active") {
    live_sessions_.erase(session_id);
    return;
  }
  const ledger::Session& s = it->second;
  // The MAC's access belongs to this session now; a disconnection still owed to an ended session
  // of the same phone would cut off time it has paid for.
  pending_disconnect_.erase(s.Mac);
  if (auto l = live_sessions_.find(session_id); l != live_sessions_.end()) {
    l->second.credited = s.Credited;
    l->second.held = s.PausedByCustomer;
  } else {
    live_sessions_[session_id] = Live{.credited = s.Credited,
                                      .consumed_ms = s.ConsumedMs,
                                      .last = now,
                                      .held = s.PausedByCustomer};
  }
}

Result<GrantResult> Engine::GrantCredit(const std::string& kind, const std::string& key,
                                        const std::string& mac, int64_t seconds,
                                        int64_t amount_centavos, const std::string& reason,
                                        const std::string& expires) {
  GrantResult out;
  {
    std::lock_guard lock(mu_);
    if (auto it = ledger_.TxByKey.find(key); it != ledger_.TxByKey.end()) {
      out.TxID = it->second;
      if (auto tx = ledger_.Txs.find(it->second); tx != ledger_.Txs.end()) {
        out.SessionID = tx->second.Session;
      }
      out.Duplicate = true;
      return out;
    }
    // The transaction left with the old detail; its key did not, and it is not credited again.
    if (ledger_.KeyUsed(key)) {
      out.Duplicate = true;
      return out;
    }
    CreditRecords credit =
        CreditRecordsLocked(kind, key, mac, seconds, amount_centavos, "", 0, reason);
    for (ledger::Record& r : credit.records) {
      if (r.T == ledger::kTx) r.Expires = expires;
    }
    TRY(WriteLocked(credit.records));
    RefreshLocked(credit.session_id, clock_->Now());
    out.TxID = credit.tx_id;
    out.SessionID = credit.session_id;
  }
  Authorize(out.SessionID);
  return out;
}

void Engine::AppendCreditedLocked(const std::string& session_id,
                                  std::vector<ledger::Record>& batch) {
  for (const std::string& id : ledger_.Uncredited) {
    if (ledger_.Txs.at(id).Session == session_id) {
      batch.push_back({.T = ledger::kTxStatus, .ID = id, .Status = "credited"});
    }
  }
}

void Engine::AppendSettledLocked(const std::string& session_id,
                                 std::vector<ledger::Record>& batch) {
  for (const std::string& id : ledger_.Uncredited) {
    const ledger::Tx& tx = ledger_.Txs.at(id);
    if (tx.Session != session_id) continue;
    if (tx.Status == "authorization_failed") {
      batch.push_back({.T = ledger::kTxStatus,
                       .ID = id,
                       .Status = ledger::kTxRefused,
                       .Reason = "session_ended",
                       .Err = tx.Err});
    } else {
      batch.push_back({.T = ledger::kTxStatus, .ID = id, .Status = "credited"});
    }
  }
}

bool Engine::Authorize(const std::string& session_id) {
  std::string mac;
  int64_t remaining = 0;
  int64_t down = 0;
  int64_t up = 0;
  {
    std::lock_guard lock(mu_);
    RefreshLocked(session_id, clock_->Now());
    auto l = live_sessions_.find(session_id);
    auto s = ledger_.Sessions.find(session_id);
    if (l == live_sessions_.end() || s == ledger_.Sessions.end()) return false;
    // The customer asked to be cut off; only a resume lets the client through again.
    if (l->second.held) return false;
    remaining = RemainingSec(l->second);
    mac = s->second.Mac;
    if (config_.Pricing.Bandwidth) {
      down = config_.Pricing.Bandwidth->DownKbps;
      up = config_.Pricing.Bandwidth->UpKbps;
    }
  }
  if (remaining == 0) {
    End(session_id, "expired");
    return false;
  }
  Status result = router_->Authorize(mac, remaining, down, up);

  std::lock_guard lock(mu_);
  std::vector<ledger::Record> batch;
  if (!result) {
    std::string err = CutText(result.error().text(), kMaxErrBytes);
    for (const std::string& id : ledger_.Uncredited) {
      const ledger::Tx& tx = ledger_.Txs.at(id);
      if (tx.Session != session_id || tx.Status == "authorization_failed") continue;
      batch.push_back(
          {.T = ledger::kTxStatus, .ID = id, .Status = "authorization_failed", .Err = err});
    }
    // Unwritten, the transactions stay pending and the next retry writes their failure.
    if (!batch.empty()) WriteOrLogLocked(batch, "tx_status");
    log_->Warn("session.authorize_failed", {{"sid", session_id}, {"err", err}});
    return false;
  }
  if (auto l = live_sessions_.find(session_id); l != live_sessions_.end()) {
    if (!l->second.authorized) {
      l->second.authorized = true;
      l->second.last = clock_->Now();
    }
    l->second.held_ms = l->second.consumed_ms;
  }
  AppendCreditedLocked(session_id, batch);
  // Unwritten, the transactions stay pending and RetryUnauthorized credits them again.
  if (!batch.empty()) WriteOrLogLocked(batch, "tx_status");
  return true;
}

void Engine::Tick() {
  std::string due_window;
  {
    std::lock_guard lock(mu_);
    if (open_window_ && WindowSecondsLeftLocked(clock_->Now()) == 0) due_window = open_window_->id;
  }
  if (!due_window.empty()) FinalizeWindow(due_window, "timeout");

  std::vector<std::string> expired;
  std::vector<std::string> disconnect;
  {
    std::lock_guard lock(mu_);
    SysTime now = clock_->Now();
    for (auto& [id, l] : live_sessions_) {
      if (ChargeLocked(l, now) && RemainingSec(l) == 0) expired.push_back(id);
    }
    disconnect.assign(pending_disconnect_.begin(), pending_disconnect_.end());
  }
  for (const std::string& id : expired) End(id, "expired");
  for (const std::string& mac : disconnect) {
    {
      // Ending the expired sessions above let go of the lock; a session started for the MAC
      // since then has taken it off the list.
      std::lock_guard lock(mu_);
      if (!pending_disconnect_.contains(mac)) continue;
    }
    if (router_->Disconnect(mac)) {
      std::lock_guard lock(mu_);
      pending_disconnect_.erase(mac);
    }
  }
}

bool Engine::ChargeLocked(Live& l, SysTime now) {
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - l.last).count();
  l.last = now;
  if (!l.authorized || paused_) return false;
  int64_t charge = std::clamp<int64_t>(elapsed, 0, kMaxChargeMs);
  int64_t consumed = std::min(l.credited * 1000, l.consumed_ms + charge);
  if (consumed != l.consumed_ms) {
    l.consumed_ms = consumed;
    l.dirty = true;
  }
  return true;
}

void Engine::End(const std::string& session_id, const std::string& reason) {
  std::string mac;
  {
    std::lock_guard lock(mu_);
    auto s = ledger_.Sessions.find(session_id);
    if (s == ledger_.Sessions.end() || s->second.Status != "active") {
      live_sessions_.erase(session_id);
      return;
    }
    // Tick and Authorize find a session used up under the lock but end it after releasing it;
    // credit written in between gives the session time again, and ending it then would take
    // time the client has just paid for.
    if (auto l = live_sessions_.find(session_id);
        reason == "expired" && l != live_sessions_.end() && RemainingSec(l->second) > 0) {
      return;
    }
    int64_t consumed = s->second.ConsumedMs;
    if (auto l = live_sessions_.find(session_id); l != live_sessions_.end())
      consumed = l->second.consumed_ms;
    mac = s->second.Mac;
    std::vector<ledger::Record> batch{{.T = ledger::kSessionEnd,
                                       .Status = reason == "expired" ? "expired" : "disconnected",
                                       .Session = session_id,
                                       .Reason = reason,
                                       .ConsumedMs = consumed}};
    // Nothing authorises a transaction of an ended session again, so one still waiting for the
    // router would count as pending credit for this phone forever. Its seconds went into the
    // session being closed; it is settled with it: as credited, unless the router refused it and
    // never took it since, which must stay told apart from a sale that went through.
    AppendSettledLocked(session_id, batch);
    bool written = WriteOrLogLocked(batch, "session_end");
    if (auto l = live_sessions_.find(session_id);
        !written && reason == "expired" && l != live_sessions_.end()) {
      // The ledger still shows the session active with the consumption of its last record, so
      // dropping the entry would let a top-up hand out the used time again. It stays, held back
      // from the router; RetryUnauthorized finds it with nothing left and ends it again.
      l->second.authorized = false;
    } else {
      live_sessions_.erase(session_id);
    }
  }
  if (!router_->Disconnect(mac)) {
    std::lock_guard lock(mu_);
    // A new session that started for the MAC while the router worked owns its access.
    auto active = ledger_.ActiveByMac.find(mac);
    if (active == ledger_.ActiveByMac.end() || active->second == session_id) {
      pending_disconnect_.insert(mac);
    }
  }
}

void Engine::RetryUnauthorized() {
  std::vector<std::string> due;
  {
    std::lock_guard lock(mu_);
    std::set<std::string> pending_sessions;
    for (const std::string& id : ledger_.Uncredited)
      pending_sessions.insert(ledger_.Txs.at(id).Session);
    for (const auto& [id, l] : live_sessions_) {
      if (!l.held && (!l.authorized || pending_sessions.contains(id))) due.push_back(id);
    }
  }
  for (const std::string& id : due) Authorize(id);
}

int Engine::SetUpstream(bool down) {
  bool was;
  bool now_paused;
  std::vector<std::string> authorized;
  {
    std::lock_guard lock(mu_);
    was = paused_;
    now_paused = down && config_.Settings.OutagePolicy != "continue";
    paused_ = now_paused;
    for (const auto& [id, l] : live_sessions_) {
      if (l.authorized) authorized.push_back(id);
    }
  }
  if (was && !now_paused) {
    for (const std::string& id : authorized) Authorize(id);
  }
  if (was != now_paused) {
    log_->Info("session.outage_policy",
               {{"paused", now_paused}, {"sessions", static_cast<int64_t>(authorized.size())}});
  }
  return static_cast<int>(authorized.size());
}

void Engine::ClientsHeld() {
  std::lock_guard lock(mu_);
  for (auto& [id, l] : live_sessions_) {
    if (l.authorized) l.held_ms = l.consumed_ms;
  }
}

int Engine::ClientsForgotten() {
  std::vector<std::string> cut;
  {
    std::lock_guard lock(mu_);
    const SysTime now = clock_->Now();
    for (auto& [id, l] : live_sessions_) {
      if (!l.authorized) continue;
      // Until the router lets the phone through again its time stands still, and a refused
      // grant leaves it standing for RetryUnauthorized.
      l.authorized = false;
      l.last = now;
      if (l.held_ms < l.consumed_ms) {
        l.consumed_ms = l.held_ms;
        l.dirty = true;
      }
      cut.push_back(id);
    }
  }
  int granted = 0;
  for (const std::string& id : cut) granted += Authorize(id) ? 1 : 0;
  return granted;
}

bool Engine::Paused() {
  std::lock_guard lock(mu_);
  return paused_;
}

bool Engine::PendingCredit(const std::string& mac) {
  std::lock_guard lock(mu_);
  for (const std::string& id : ledger_.Uncredited) {
    if (ledger_.Txs.at(id).Mac == mac) return true;
  }
  return false;
}

}  // namespace kavro::engine
