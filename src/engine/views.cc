// Read-only views, outbox acknowledgements, configuration and executed commands.

#include <algorithm>

#include "engine/engine.h"

namespace kavro::engine {

// Serves copies of engine state to readers, and turns acknowledgements, configuration changes and
// finished commands into journal records. Each engine method here holds mu_ for its whole body, so
// a view reflects one consistent moment. Views read the ledger's indexes by client MAC and the day
// totals, and prefer the running accounting in live_sessions_ when a session has one. Writers
// build a one-record batch and pass it to WriteLocked. ApplyConfig and SetLocalConfig replace
// config_ only after that write succeeds. TxRef shortens a transaction id for display, and the two
// Write functions render views as JSON objects.
std::string TxRef(std::string_view tx_id) {
  std::string ref = "TX-";
  for (char c : tx_id) {
    if (c == '-') continue;
    // Stops once eight characters follow the "TX-" prefix, and dashes do not count toward the
    // eight. For example, "3f2a9c1e-5b7d-…" gives "TX-3F2A9C1E", while an empty or all-dash id
    // gives just "TX-".
    if (ref.size() == 3 + 8) break;
    // Only ASCII lower-case letters are shifted to upper case; digits and any other characters are
    // copied unchanged.
    ref += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return ref;
}

// Keys are written in alphabetical order, and the tests compare the whole text byte for byte, so a
// new field must keep that order.
void WriteSessionInfo(json::Writer& w, const SessionInfo& s) {
  w.BeginObject();
  w.Field("clientMac", s.ClientMac);
  w.Field("consumedSeconds", s.ConsumedSeconds);
  w.Field("creditedSeconds", s.CreditedSeconds);
  w.Field("id", s.ID);
  w.Field("paused", s.Paused);
  w.Field("pausedByCustomer", s.PausedByCustomer);
  w.Field("remainingSeconds", s.RemainingSeconds);
  w.Field("routerAuthorized", s.RouterAuthorized);
  w.Field("startedAt", s.StartedAt);
  w.Field("status", s.Status);
  w.EndObject();
}

void WriteLastTxInfo(json::Writer& w, const LastTxInfo& t) {
  w.BeginObject();
  w.Field("amountCentavos", t.AmountCentavos);
  w.Field("at", t.At);
  w.Field("kind", t.Kind);
  w.Field("ref", t.Ref);
  w.Field("seconds", t.Seconds);
  w.Field("status", t.Status);
  w.EndObject();
}

DeviceConfig Engine::Config() {
  std::lock_guard lock(mu_);
  return config_;
}

// Returns nothing when the MAC has no active session, or when the index names a session id that
// Sessions does not hold.
std::optional<SessionInfo> Engine::SessionView(const std::string& mac) {
  std::lock_guard lock(mu_);
  auto id = ledger_.ActiveByMac.find(mac);
  if (id == ledger_.ActiveByMac.end()) return std::nullopt;
  auto s = ledger_.Sessions.find(id->second);
  if (s == ledger_.Sessions.end()) return std::nullopt;
  return SessionInfoLocked(s->second);
}

// Index entries whose session is missing from Sessions are skipped rather than reported.
std::vector<SessionInfo> Engine::ActiveSessions() {
  std::lock_guard lock(mu_);
  std::vector<SessionInfo> out;
  for (const auto& [mac, id] : ledger_.ActiveByMac) {
    if (auto s = ledger_.Sessions.find(id); s != ledger_.Sessions.end()) {
      out.push_back(SessionInfoLocked(s->second));
    }
  }
  return out;
}

// The caller must hold mu_. Starts from the credit and consumption stored in the ledger, then
// replaces them with the live accounting entry when one exists, because the ledger stores
// consumption only when a session ends. Without a live entry, the router flag keeps Live's
// default.
SessionInfo Engine::SessionInfoLocked(const ledger::Session& s) {
  Live l{.credited = s.Credited, .consumed_ms = s.ConsumedMs};
  if (auto it = live_sessions_.find(s.ID); it != live_sessions_.end()) l = it->second;
  return SessionInfo{.ID = s.ID,
                     .ClientMac = s.Mac,
                     .Status = s.Status,
                     .CreditedSeconds = l.credited,
                     .ConsumedSeconds = l.consumed_ms / 1000,
                     .RemainingSeconds = RemainingSec(l),
                     .RouterAuthorized = l.authorized,
                     .StartedAt = s.StartedAt,
                     .Paused = paused_ && s.Status == "active",
                     .PausedByCustomer = s.PausedByCustomer && s.Status == "active"};
}

// Returns nothing when the MAC has no last transaction or its id is missing from Txs. Only the
// shortened TxRef of the id is exposed.
std::optional<LastTxInfo> Engine::LastTx(const std::string& mac) {
  std::lock_guard lock(mu_);
  auto id = ledger_.LastTxByMac.find(mac);
  if (id == ledger_.LastTxByMac.end()) return std::nullopt;
  auto tx = ledger_.Txs.find(id->second);
  if (tx == ledger_.Txs.end()) return std::nullopt;
  const ledger::Tx& t = tx->second;
  return LastTxInfo{.Ref = TxRef(t.ID),
                    .Kind = t.Kind,
                    .AmountCentavos = t.Amount,
                    .Seconds = t.Seconds,
                    .Status = t.Status,
                    .At = t.At};
}

std::string Engine::TxMac(const std::string& key) {
  std::lock_guard lock(mu_);
  std::string mac;
  (void)ledger_.KeyUsed(key, &mac);  // an unused key leaves `mac` empty, which is the answer
  return mac;
}

// Both bounds are inclusive and compared as strings: lower_bound finds the first day at or after
// `from`, and the loop stops past `to`. If `to` sorts before `from`, the result is empty.
std::vector<std::pair<std::string, ledger::DayTotals>> Engine::DailyTotals(std::string_view from,
                                                                           std::string_view to) {
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::string, ledger::DayTotals>> days;
  for (auto it = ledger_.Days.lower_bound(std::string(from));
       it != ledger_.Days.end() && it->first <= to; ++it) {
    days.emplace_back(*it);
  }
  return days;
}

int64_t Engine::DroppedEvents() {
  std::lock_guard lock(mu_);
  return ledger_.DroppedEvents;
}

// fn runs while mu_ is held, so the state cannot change under it during the call.
void Engine::WithState(const std::function<void(const ledger::State&)>& fn) {
  std::lock_guard lock(mu_);
  fn(ledger_);
}

// Counts live accounting entries, not ledger sessions, so after a reopen and before recovery this
// is 0 even though active sessions are in the ledger.
int Engine::ActiveCount() {
  std::lock_guard lock(mu_);
  return static_cast<int>(live_sessions_.size());
}

// An empty list returns before locking. StillUnsentLocked narrows the list to events still in the
// outbox, and if none remain nothing is written. For example, with 2 and 5 waiting, {5, 1, 5}
// journals just {5}.
Status Engine::Ack(const std::vector<int64_t>& seqs) {
  if (seqs.empty()) return Ok();
  std::lock_guard lock(mu_);
  std::vector<int64_t> unsent = StillUnsentLocked(seqs);
  if (unsent.empty()) return Ok();
  std::vector<ledger::Record> batch{{.T = ledger::kAck, .Acked = std::move(unsent)}};
  return WriteLocked(batch);
}

// Decoding, filling defaults and validation all happen before locking, so a malformed document
// fails with its error and leaves state untouched.
Result<bool> Engine::ApplyConfig(std::string_view raw) {
  DeviceConfig cfg = TRY(DecodeConfig(raw));
  FillDefaults(cfg);
  TRY(Validate(cfg));
  // Line breaks outside JSON strings are white space, and a string cannot hold a raw one, so
  // turning them into spaces keeps the document (and its signature) while letting it sit on one
  // journal line.
  std::string one_line(raw);
  std::replace_if(
      one_line.begin(), one_line.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');

  std::lock_guard lock(mu_);
  // A version that is not newer than the one in force returns false rather than an error, and
  // writes nothing.
  if (cfg.ConfigVersion <= config_.ConfigVersion) return false;
  // The record keeps the text as received, with omitted settings still omitted, not the cfg after
  // defaults were filled in.
  std::vector<ledger::Record> batch{
      {.T = ledger::kConfig, .Version = cfg.ConfigVersion, .Raw = std::move(one_line)}};
  TRY(WriteLocked(batch));
  // config_ changes only after the record is written. A failed write returns its error and keeps
  // the old configuration, so the same version can be tried again.
  config_ = std::move(cfg);
  return true;
}

// Builds the next configuration from the one in force: the config version goes up by one, and the
// issuer is "local", stamped with the clock's current time. Any pricing version the caller passes
// is overwritten.
Result<DeviceConfig> Engine::SetLocalConfig(PricingProfile pricing, DeviceSettings settings) {
  std::lock_guard lock(mu_);
  const PricingProfile& now_pricing = config_.Pricing;
  DeviceConfig cfg{.ConfigVersion = config_.ConfigVersion + 1,
                   .IssuedAt = ISO(clock_->Now()),
                   .Issuer = "local",
                   .Pricing = std::move(pricing),
                   .Settings = std::move(settings)};
  PricingProfile& p = cfg.Pricing;
  if (p.ID.empty()) p.ID = now_pricing.ID;
  if (p.Currency.empty()) p.Currency = now_pricing.Currency;
  if (p.CreditType.empty()) p.CreditType = now_pricing.CreditType;
  // Sales record the profile's id and version; a sale at new prices must not carry the version
  // of the old ones.
  const bool repriced = p.Rates != now_pricing.Rates || p.Bandwidth != now_pricing.Bandwidth;
  // For example, if the pricing in force has version 2, a change to rates or bandwidth gives 3,
  // and an edit to settings alone keeps 2.
  p.Version = now_pricing.Version + (repriced ? 1 : 0);
  FillDefaults(cfg);
  TRY(Validate(cfg));
  std::vector<ledger::Record> batch{
      {.T = ledger::kConfig, .Version = cfg.ConfigVersion, .Raw = EncodeConfig(cfg)}};
  TRY(WriteLocked(batch));
  // Copied rather than moved, because cfg is also returned.
  config_ = cfg;
  return cfg;
}

// Each call writes one record holding the id, status, result text and expiry, and the id is not
// checked against earlier commands.
Status Engine::RecordCommand(const std::string& id, const std::string& status,
                             const std::string& result, const std::string& expires) {
  std::lock_guard lock(mu_);
  std::vector<ledger::Record> batch{
      {.T = ledger::kCmd, .ID = id, .Status = status, .Raw = result, .Expires = expires}};
  return WriteLocked(batch);
}

}  // namespace kavro::engine
