#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/json_writer.h"
#include "core/logger.h"
#include "core/result.h"
#include "engine/engine.h"
#include "netdiag/netdiag.h"
#include "sync/client.h"
#include "watchdog/watchdog.h"

// The health report: the router's whole state of health in one JSON document, served to the
// owner, sent in every heartbeat and returned by the diagnostics command.
namespace kavro::app {

// The architecture the report names.
inline constexpr char kArch[] = "mipsel_24kc";
// Free space below this is "storage_low".
inline constexpr int64_t kLowStorageBytes = 1048576;
// Failed sync cycles in a row from which sync counts as failing.
inline constexpr int64_t kSyncFailingAfter = 5;

// The owner account as the password store tells it.
struct OwnerStatus {
  bool PasswordSet = false;
  std::string LastResetAt;  // when the password was last reset; empty when never
};

// The coin box server's own counts.
struct CoinBoxStatus {
  int64_t ProtocolErrors = 0;
};

// Everything the document is made of: plain values, gathered from their owners.
struct HealthFacts {
  std::string BootID;
  SysTime Now{};
  int64_t ConfigVersion = 0;
  std::string PricingID;
  int64_t PricingVersion = 0;
  bool ReaderOnline = false;
  bool Simulated = false;
  std::string ChipID;  // these three: empty when the reader never told
  std::string FwVersion;
  std::string ReaderError;
  int64_t ProtocolErrors = 0;
  bool CoinBoxUnavailable = false;  // the coin box server could not start
  int64_t ActiveSessions = 0;
  OwnerStatus Owner;
  int64_t PendingCredit = 0;               // transactions whose status is not "credited"
  std::optional<sync::SyncSnapshot> Sync;  // none while the device has no sync client
  int64_t QueueDepth = 0;                  // records in the outbox
  // Unacknowledged events the ledger ever dropped to stay within its storage. The cloud sees a
  // dropped event only as a gap in "deviceSeq"; this count says the gap is not a loss in transit.
  int64_t DroppedEvents = 0;
  std::optional<std::string> OldestPendingAt;
  std::optional<int64_t> FreeBytes;          // none when it cannot be measured
  std::optional<netdiag::Snapshot> Network;  // none without a checker
  bool TimePaused = false;
  std::optional<std::vector<watchdog::ServiceState>> Services;  // none without a watchdog
  std::vector<std::string> ServiceReasons;  // the watchdog's reasons, in service order
};

// The reasons that make the router degraded, in their fixed order: "coin_reader_offline",
// "coinbox_unavailable", "storage_low", the services', the network verdict, "pending_credit",
// "sync_failing", "cloud_auth_rejected".
std::vector<std::string> HealthReasons(const HealthFacts& facts);

// The document: a JSON object with its keys in ascending order at every level; "status" is "ok"
// exactly when "reasons" is empty.
std::string HealthDocument(const HealthFacts& facts);

// The "network" member: the checker's snapshot, or {"verdict": "not_monitored"} without one,
// each with "timePaused".
void NetSnapshot(json::Writer& w, const std::optional<netdiag::Snapshot>& snapshot, bool paused);

// Where the report reads its values. Every source reads under its owner's lock, and none is
// called while another's lock is held.
struct HealthSources {
  engine::Engine* engine = nullptr;        // required
  std::string data_dir;                    // its free space is measured
  watchdog::Watchdog* watchdog = nullptr;  // none when not running
  netdiag::Checker* checker = nullptr;     // none when not running
  // The sync client's status, or none while the device has no client. Empty: never any client.
  std::function<std::optional<sync::SyncSnapshot>()> sync;
  // The coin box server's counts; empty without a coin box server.
  std::function<CoinBoxStatus()> coin_box;
  // A real coin box was asked for but its server could not start (its bindings unreadable).
  bool coin_box_unavailable = false;
  // The owner password store's status; empty without a store.
  std::function<OwnerStatus()> owner;
  Clock* clock = nullptr;  // the system clock when null
  // FreeBytes of the data directory when empty.
  std::function<Result<int64_t>(const std::string& dir)> free_bytes;
};

// Reads every source once.
HealthFacts GatherHealth(const HealthSources& sources);

// The health document, gathered now. Never fails: an absent component shows its placeholder and
// a value that cannot be measured is null. Callable from any thread, any number of times.
std::string BuildHealthReport(const HealthSources& sources);

// The checker's change handler: pauses or resumes customers' time by the outage policy and logs
// "network.upstream". Called on the checker's task without the checker's lock.
void OnUpstreamChange(engine::Engine& engine, Logger& log, bool down, const std::string& verdict);

}  // namespace kavro::app
