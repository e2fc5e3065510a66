// Customers stopping and restarting their own session's time.

#include "engine/engine.h"

namespace kavro::engine {

Status Engine::PauseSession(const std::string& mac) {
  std::string session_id;
  {
    std::lock_guard lock(mu_);
    if (config_.Settings.CustomerPause == kCustomerPauseOff) return Fail(kPauseDisabled);
    auto active = ledger_.ActiveByMac.find(mac);
    if (active == ledger_.ActiveByMac.end()) return Fail(kNoSession);
    session_id = active->second;
    auto s = ledger_.Sessions.find(session_id);
    if (s == ledger_.Sessions.end()) return Fail(kNoSession);
    if (s->second.PausedByCustomer) return Fail(kAlreadyPaused);
    // The time run since the last tick is the customer's; charged now, the record holds exactly
    // what a restart must go on from.
    int64_t consumed = s->second.ConsumedMs;
    auto l = live_sessions_.find(session_id);
    if (l != live_sessions_.end()) {
      ChargeLocked(l->second, clock_->Now());
      consumed = l->second.consumed_ms;
    }
    std::vector<ledger::Record> batch{
        {.T = ledger::kSessionPause, .Mac = mac, .Session = session_id, .ConsumedMs = consumed}};
    TRY(WriteLocked(batch));
    if (l != live_sessions_.end()) {
      l->second.held = true;
      l->second.authorized = false;
    }
  }
  if (!router_->Disconnect(mac)) {
    std::lock_guard lock(mu_);
    // A resume or a new session while the router worked owns the client's access now.
    auto active = ledger_.ActiveByMac.find(mac);
    auto l = live_sessions_.find(session_id);
    if (active != ledger_.ActiveByMac.end() && active->second == session_id &&
        l != live_sessions_.end() && l->second.held) {
      pending_disconnect_.insert(mac);
    }
  }
  return Ok();
}

Status Engine::ResumeSession(const std::string& mac) {
  std::string session_id;
  {
    std::lock_guard lock(mu_);
    auto active = ledger_.ActiveByMac.find(mac);
    if (active == ledger_.ActiveByMac.end()) return Fail(kNoSession);
    session_id = active->second;
    auto s = ledger_.Sessions.find(session_id);
    if (s == ledger_.Sessions.end()) return Fail(kNoSession);
    // A session paused before the owner turned pausing off can still be resumed.
    if (!s->second.PausedByCustomer) {
      return Fail(config_.Settings.CustomerPause == kCustomerPauseOff ? kPauseDisabled
                                                                      : kNotPaused);
    }
    int64_t consumed = s->second.ConsumedMs;
    auto l = live_sessions_.find(session_id);
    if (l != live_sessions_.end()) consumed = l->second.consumed_ms;
    std::vector<ledger::Record> batch{
        {.T = ledger::kSessionResume, .Mac = mac, .Session = session_id, .ConsumedMs = consumed}};
    TRY(WriteLocked(batch));
    if (l != live_sessions_.end()) l->second.held = false;
  }
  // A refusal leaves the session unauthorised, and RetryUnauthorized tries it again.
  Authorize(session_id);
  return Ok();
}

}  // namespace kavro::engine
