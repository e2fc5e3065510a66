/*
 * Collects the daemon's health into a flat HealthFacts and writes it as one JSON document.
 * GatherHealth reads the engine, and optionally the watchdog, checker, sync, owner and coin box
 * sources, falling back to the default clock and disk query when those are not given.
 * HealthReasons turns the facts into a list of reason strings, and the document's status is
 * "degraded" whenever that list is not empty. Members are written in alphabetical key order, and
 * values that are not known are written as null. OnUpstreamChange is the callback that tells the
 * engine the upstream is down or back and logs the result.
 */
#include "app/health.h"

#include "app/storage.h"
#include "core/version.h"

namespace kavro::app {
namespace {

void WriteSync(json::Writer& w, const HealthFacts& f) {
  w.BeginObject();
  if (f.Sync) {
    // With a sync client the snapshot's members are written; without one, only mode "local-only".
    // Queue depth and oldest pending come from the ledger either way.
    sync::WriteSnapshotMembers(w, *f.Sync);
  } else {
    w.Field("mode", "local-only");
  }
  w.NullableField("oldestPendingAt", f.OldestPendingAt);
  w.Field("queueDepth", f.QueueDepth).EndObject();
}

// A free-space figure that is unknown never counts as low.
bool StorageLow(const HealthFacts& f) { return f.FreeBytes && *f.FreeBytes < kLowStorageBytes; }

}  // namespace

std::vector<std::string> HealthReasons(const HealthFacts& f) {
  std::vector<std::string> reasons;
  // Reasons appear in this fixed order: reader, coin box, storage, watchdog service reasons,
  // upstream, credit, then sync.
  if (!f.ReaderOnline) reasons.push_back("coin_reader_offline");
  if (f.CoinBoxUnavailable) reasons.push_back("coinbox_unavailable");
  if (StorageLow(f)) reasons.push_back("storage_low");
  reasons.insert(reasons.end(), f.ServiceReasons.begin(), f.ServiceReasons.end());
  // While upstream is down, the checker's verdict string itself becomes the reason.
  if (f.Network && f.Network->UpstreamDown) reasons.push_back(f.Network->Verdict());
  if (f.PendingCredit > 0) reasons.push_back("pending_credit");
  // sync_failing appears once ConsecutiveFailures reaches kSyncFailingAfter; cloud_auth_rejected
  // is independent of that count.
  if (f.Sync && f.Sync->ConsecutiveFailures >= kSyncFailingAfter) {
    reasons.push_back("sync_failing");
  }
  if (f.Sync && f.Sync->AuthRejected) reasons.push_back("cloud_auth_rejected");
  return reasons;
}

void NetSnapshot(json::Writer& w, const std::optional<netdiag::Snapshot>& snapshot, bool paused) {
  w.BeginObject();
  // Without a checker only timePaused and verdict "not_monitored" are written, as the daemon test
  // expects with the mock router.
  if (!snapshot) {
    w.Field("timePaused", paused).Field("verdict", "not_monitored").EndObject();
    return;
  }
  const netdiag::Snapshot& s = *snapshot;
  w.Field("checkedAt", s.Last.CheckedAt).Field("dns", s.Last.DNS);
  // downSince is written only while upstream is down.
  if (s.UpstreamDown) w.Field("downSince", s.DownSince);
  w.Field("gateway", s.Last.Gateway).Field("internet", s.Last.Internet).Key("outages");
  if (s.Outages.empty()) {
    // An empty outage list is written as null, not as an empty array.
    w.Null();
  } else {
    w.BeginArray();
    for (const netdiag::Outage& o : s.Outages) netdiag::WriteOutage(w, o);
    w.EndArray();
  }
  w.Field("timePaused", paused)
      .Field("upstreamDown", s.UpstreamDown)
      .Field("verdict", s.Verdict())
      .EndObject();
}

std::string HealthDocument(const HealthFacts& f) {
  // Computed once so that "reasons" and "status" agree.
  const std::vector<std::string> reasons = HealthReasons(f);
  json::Writer w;
  w.BeginObject().Field("arch", kArch).Field("bootId", f.BootID);

  w.Key("coinReader").BeginObject();
  // NonEmpty turns an empty string into null, so a reader that reported no chip id, firmware or
  // error shows null rather than "".
  w.NullableField("chipId", json::NonEmpty(f.ChipID));
  w.NullableField("fwVersion", json::NonEmpty(f.FwVersion));
  w.NullableField("lastError", json::NonEmpty(f.ReaderError));
  w.Field("online", f.ReaderOnline)
      .Field("protocolErrors", f.ProtocolErrors)
      .Field("simulated", f.Simulated)
      .EndObject();

  w.Key("config")
      .BeginObject()
      .Field("pricingId", f.PricingID)
      .Field("pricingVersion", f.PricingVersion)
      .Field("version", f.ConfigVersion)
      .EndObject();

  w.Key("ledger").BeginObject().Field("droppedEvents", f.DroppedEvents).EndObject();

  w.Key("network");
  NetSnapshot(w, f.Network, f.TimePaused);
  w.Field("now", ISO(f.Now));

  w.Key("owner").BeginObject();
  w.NullableField("lastButtonResetAt", json::NonEmpty(f.Owner.LastResetAt));
  w.Field("passwordSet", f.Owner.PasswordSet).EndObject();

  w.Field("pendingCreditTransactions", f.PendingCredit).Key("reasons").BeginArray();
  for (const std::string& r : reasons) w.String(r);
  w.EndArray();

  w.Key("services");
  if (f.Services) {
    watchdog::WriteSnapshot(w, *f.Services);
  } else {
    w.BeginObject().Field("monitored", false).EndObject();
  }

  w.Key("sessions").BeginObject().Field("active", f.ActiveSessions).EndObject();
  w.Field("softwareVersion", kVersion).Field("status", reasons.empty() ? "ok" : "degraded");

  w.Key("storage").BeginObject().NullableField("freeBytes", f.FreeBytes);
  w.Field("low", StorageLow(f)).EndObject();

  w.Key("sync");
  WriteSync(w, f);
  w.EndObject();
  return w.Take();
}

HealthFacts GatherHealth(const HealthSources& src) {
  engine::Engine& engine = *src.engine;
  // The engine source must be set, since it is dereferenced without a check; every other source is
  // optional.
  Clock& clock = src.clock ? *src.clock : DefaultClock();
  HealthFacts f;
  f.BootID = engine.BootID();
  f.Now = clock.Now();
  const DeviceConfig config = engine.Config();
  f.ConfigVersion = config.ConfigVersion;
  f.PricingID = config.Pricing.ID;
  f.PricingVersion = config.Pricing.Version;
  f.ReaderOnline = engine.ReaderOnline();
  f.Simulated = engine.Simulated();
  const engine::Engine::ReaderInfo reader = engine.Reader();
  f.ChipID = reader.Chip;
  f.FwVersion = reader.Fw;
  f.ReaderError = reader.Err;
  if (src.coin_box) f.ProtocolErrors = src.coin_box().ProtocolErrors;
  f.CoinBoxUnavailable = src.coin_box_unavailable;
  f.ActiveSessions = engine.ActiveCount();
  if (src.owner) f.Owner = src.owner();

  // When the free-space query fails, FreeBytes stays empty, so storage.freeBytes is null and the
  // storage is never reported as low.
  Result<int64_t> free = src.free_bytes ? src.free_bytes(src.data_dir) : FreeBytes(src.data_dir);
  if (free) f.FreeBytes = *free;

  if (src.watchdog) {
    f.ServiceReasons = src.watchdog->Reasons();
    f.Services = src.watchdog->Snapshot();
  }
  if (src.checker) f.Network = src.checker->Snapshot();
  f.TimePaused = engine.Paused();

  // The ledger fields are read inside one WithState call, so they describe the same state. The
  // oldest pending time comes from the backlog's first entry when there is one, and from the
  // outbox's first entry otherwise.
  engine.WithState([&](const ledger::State& state) {
    f.QueueDepth = state.Unacknowledged();
    if (!state.Backlog.empty()) {
      f.OldestPendingAt = state.Backlog.front().FirstAt;
    } else if (!state.Outbox.empty()) {
      f.OldestPendingAt = state.Outbox.front().At;
    }
    f.PendingCredit = static_cast<int64_t>(state.Uncredited.size());
    f.DroppedEvents = state.DroppedEvents;
  });
  if (src.sync) f.Sync = src.sync();
  return f;
}

std::string BuildHealthReport(const HealthSources& sources) {
  return HealthDocument(GatherHealth(sources));
}

void OnUpstreamChange(engine::Engine& engine, Logger& log, bool down, const std::string& verdict) {
  // SetUpstream returns the number of active sessions, which is logged with the paused state read
  // right after the change.
  const int sessions = engine.SetUpstream(down);
  const bool paused = engine.Paused();
  log.Warn(
      "network.upstream",
      {{"down", down}, {"verdict", verdict}, {"activeSessions", sessions}, {"paused", paused}});
}

}  // namespace kavro::app
