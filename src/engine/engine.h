#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/coinproto.h"
#include "core/config.h"
#include "core/file_ops.h"
#include "core/json_writer.h"
#include "core/logger.h"
#include "core/result.h"
#include "engine/interfaces.h"
#include "ledger/journal.h"
#include "ledger/state.h"

namespace kavro::engine {

// The errors of OpenWindow, sent to the phone as they are; the portal picks its HTTP status by
// them.
inline constexpr char kClientNotFound[] = "client_not_found";
inline constexpr char kCoinReaderOffline[] = "coin_reader_offline";
inline constexpr char kStorageFull[] = "storage_full";
inline constexpr char kWindowBusy[] = "busy";  // another client's window is open
inline constexpr char kStorageError[] = "storage_error";

// Free space a coin window asks for beyond what the next compaction needs: the journal a busy
// vendo writes until the hourly compaction, with a window's coins and sale among it.
inline constexpr int64_t kWindowHeadroom = 256 * 1024;

// Compaction waits for a journal of this size (about a busy vendo's day). Its peak beside a
// month of backlog and the snapshot's two copies is what the data directory's 2 MB must hold.
inline constexpr int64_t kCompactAt = 256 * 1024;

// Compaction moves the outbox into a sealed backlog chunk once the outbox holds this much JSON: a
// cloud that acknowledges hourly keeps it far below, so only a router cut off from its cloud (or
// never enrolled) seals, and its snapshot and memory no longer carry the weeks of events.
inline constexpr int64_t kSealAt = 64 * 1024;
// The backlog's share of the data directory. A busy vendo's day of events takes about 32 KB
// sealed, so this holds more than the 31 days an enrolled router must keep without its cloud.
inline constexpr int64_t kBacklogMaxBytes = 1152 * 1024;

// The errors of PauseSession and ResumeSession; the portal replies with the same codes.
inline constexpr char kPauseDisabled[] = "pause_disabled";  // "customerPause" is "off"
inline constexpr char kNoSession[] = "no_session";          // the client has no active session
inline constexpr char kAlreadyPaused[] = "already_paused";
inline constexpr char kNotPaused[] = "not_paused";

// The answer to a request to open a coin window.
struct OpenResult {
  bool OK = false;
  std::string Error;  // one of the OpenWindow errors above
  std::string WindowID;
  int64_t ClosesIn = 0;
  bool Reused = false;
  int64_t RetryIn = 0;

  bool operator==(const OpenResult&) const = default;
};
// {"ok", "error", "windowId", "closesInSeconds", "reused", "retryInSeconds"}; all but "ok" left
// out when empty.
void WriteOpenResult(json::Writer& w, const OpenResult& r);

// What the portal shows of the coin slot to one client.
struct SlotView {
  std::string State;  // "idle", "offline", "mine" or "busy"
  int64_t SecondsLeft = 0;
  int64_t Total = 0;  // centavos, only for "mine"
  int64_t Coins = 0;  // only for "mine"

  bool operator==(const SlotView&) const = default;
};

// A client's active session as the portal shows it.
struct SessionInfo {
  std::string ID;
  std::string ClientMac;
  std::string Status;
  int64_t CreditedSeconds = 0;
  int64_t ConsumedSeconds = 0;
  int64_t RemainingSeconds = 0;
  bool RouterAuthorized = false;
  std::string StartedAt;
  bool Paused = false;            // stopped by the outage policy
  bool PausedByCustomer = false;  // stopped by the customer, who is cut off until resuming
};
// Written as a JSON object with its keys in ascending order.
void WriteSessionInfo(json::Writer& w, const SessionInfo& s);

// A client's last transaction as the portal shows it.
struct LastTxInfo {
  std::string Ref;  // "TX-" and the first 8 characters of the id
  std::string Kind;
  int64_t AmountCentavos = 0;
  int64_t Seconds = 0;
  std::string Status;
  std::string At;
};
// Written as a JSON object with its keys in ascending order.
void WriteLastTxInfo(json::Writer& w, const LastTxInfo& t);

// The customer-facing reference of a transaction: "TX-" and the first 8 characters of its id
// without dashes, in upper case.
std::string TxRef(std::string_view tx_id);

struct GrantResult {
  std::string TxID;
  std::string SessionID;
  bool Duplicate = false;
};

// The vending engine: the one owner of the ledger. It turns coin box messages, portal requests,
// cloud grants and the passing of time into journaled records, router calls and coin box lines.
//
// Every operation is thread-safe. One lock, `mu_`, serialises them; records are appended and
// flushed under it before they take effect. Router calls (which run an outside program for up to
// seconds) are made with `mu_` released; lines to the coin box are sent with it held, so the
// coin link's own lock always comes after the engine's.
class Engine {
 public:
  struct Options {
    std::string dir;           // data directory
    Clock* clock = nullptr;    // the system clock when null
    Router* router = nullptr;  // required
    CoinLink* link = nullptr;  // may be null (no coin box lines are sent)
    Logger* log = nullptr;     // standard output when null
    bool simulated = false;    // copied into every coin record
    FileOps* files = nullptr;  // the POSIX file layer when null
    // Compaction seals the outbox into a backlog chunk once its JSON reaches this many bytes.
    int64_t seal_at = kSealAt;
    // The backlog's chunks are kept up to this many bytes on flash (see TrimBacklogLocked).
    int64_t backlog_max = kBacklogMaxBytes;
  };

  // Opens the ledger in `dir` from "snapshot.json" and "journal.jsonl", writing the default
  // configuration on a fresh directory. Fails when the snapshot exists but cannot be read or
  // decoded, or the journal cannot be opened. Everything given must outlive the engine. Called
  // once, before any other operation.
  static Result<std::unique_ptr<Engine>> Open(const Options& options);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // ---- Store ----
  // Once, right after Open and after the coin box server has started: sells or cancels a window
  // left open by the last run, rebuilds the accounting of the active sessions from the ledger and
  // "usage.json", disables the coin slot, compacts a journal that has reached kCompactAt and
  // authorises every active session again. Failures are logged, never returned.
  void Recover();
  // Main loop, every minute: writes "usage.json" when consumption changed since the last
  // checkpoint; a failed write is logged and retried after the next change.
  void Checkpoint();
  // Main loop, hourly: folds the journal into "snapshot.json" and empties it, once it has reached
  // kCompactAt (always when `force`). Settled detail older than ledger::kKeepDetail leaves the
  // state first, and the outbox is cut to its ceiling ("ledger.outbox_dropped" says how many went).
  // On an error the journal keeps every record; the pruned detail stays pruned in memory, which
  // every guarantee of the ledger allows for.
  Status Compact(bool force);
  // Once, at shutdown, after the servers that call the engine are closed: final checkpoint, then
  // closes the journal. Later writes fail with "journal closed".
  Status Close();

  // Set by the daemon after Open: `ok(need)` tells whether at least `need` bytes are free where
  // the ledger lives. A coin window opens only while a compaction would still fit after it
  // (RoomForWindow), and a compaction starts only when its snapshot fits. Called under the
  // engine's lock, so it must not call the engine.
  void SetStorageOK(std::function<bool(int64_t need)> ok);
  // The free bytes a coin window asks for: room for the next compaction's snapshot beside the
  // old one, plus kWindowHeadroom for the journal until then.
  int64_t RoomForWindow();
  // A fresh UUID made by Open: identifies this run of the daemon.
  const std::string& BootID() const { return boot_id_; }
  // Whether the engine runs with the simulated coin box (set at Open, never changed).
  bool Simulated() const { return simulated_; }

  // ---- Coin box and coin windows ----
  // One authenticated message of the coin box `chip`, from its connection's task: HELLO, HB and
  // ERR update the reader's view and may answer "SEQ"/"DISABLE"/"ENABLE"; COIN goes to OnCoin.
  void OnDevice(const std::string& chip, const coinproto::DeviceMsg& msg);
  // Records coin `seq` of `chip` worth `pulses` pulses, then acknowledges it; a coin already
  // recorded is acknowledged again, one that cannot be written is not acknowledged at all.
  void OnCoin(const std::string& chip, uint32_t seq, uint32_t pulses);
  // Whether the coin box sent anything during the last 20 seconds.
  bool ReaderOnline();
  // Opens the coin window for the client at `ip` (portal). The router lookup runs without the
  // engine's lock. Reuses the caller's own open window; another client's gives "busy".
  OpenResult OpenWindow(const std::string& ip);
  // Sells the open window of the client at `ip`; "no_open_window" when it holds none.
  Status FinishWindow(const std::string& ip);
  // Sells (or, without money, cancels) window `window_id` for `reason`, then authorises its
  // client. Finalising a window that is not open does nothing. Must be called without the lock.
  void FinalizeWindow(const std::string& window_id, const std::string& reason);
  // The coin slot as the client `mac` (may be empty) sees it.
  SlotView Slot(const std::string& mac);

  struct ReaderInfo {
    std::string Chip;
    std::string Fw;
    SysTime Seen{};  // epoch when never seen
    std::string Err;
  };
  // What the coin box told of itself: its last HELLO, last message and last ERR code.
  ReaderInfo Reader();

  // ---- Sessions and time ----
  // Credits `seconds` to the active session of `mac` (canonical form), starting one when it has
  // none, as a transaction of `kind` under the idempotency `key`, worth `amount_centavos`, with
  // `reason` stored beside it. A key already used returns the first grant with Duplicate set and
  // writes nothing. The router is then asked to let the client through; its answer shows in the
  // transaction's status, not in the result. `expires` (ISO, empty for never) is when the thing
  // the key stands for, a voucher, can no longer be redeemed: the key is kept that long at least.
  // Errors: a batch that could not be written.
  Result<GrantResult> GrantCredit(const std::string& kind, const std::string& key,
                                  const std::string& mac, int64_t seconds, int64_t amount_centavos,
                                  const std::string& reason, const std::string& expires = {});
  // Grants session `session_id` its full remaining time at the router (without the engine's
  // lock) and records the answer in its pending transactions. Returns whether the router
  // accepted; a session with nothing left is ended instead.
  bool Authorize(const std::string& session_id);
  // Main loop, once a second: closes a window whose time is up, charges the running sessions (at
  // most a minute a tick, nothing while paused), ends the used up ones and retries failed
  // disconnections.
  void Tick();
  // Ends session `session_id` ("expired" for used up time, any other `reason` disconnects),
  // settles its transactions still waiting for the router and cuts the client off. A failed
  // disconnection is retried by Tick until it succeeds or a new session of the MAC starts.
  void End(const std::string& session_id, const std::string& reason);
  // Main loop, every 15 seconds: authorises again every session the router has not accepted and
  // every one with a transaction still waiting for it.
  void RetryUnauthorized();
  // Health monitor, on each change of the upstream verdict: with `down` and any outage policy
  // but "continue", session time stops running; when it comes back, each authorised session is
  // granted its remaining time again. Returns the number of authorised sessions.
  int SetUpstream(bool down);
  // The router holds every authorised client as of now: time charged up to here stays charged,
  // whatever the router does later. Called by whatever watches the router; also true of each
  // session the router accepts.
  void ClientsHeld();
  // The router forgot its clients (the captive portal restarted) some time after the last
  // ClientsHeld: every authorised session gets back the time charged since then, stops running
  // and is granted its remaining time again. A session the router refuses stays stopped until
  // RetryUnauthorized gets it through. Returns the number of sessions granted again.
  int ClientsForgotten();
  // Whether session time is stopped by the outage policy.
  bool Paused();
  // Whether a transaction of `mac` still waits for the router.
  bool PendingCredit(const std::string& mac);
  // The customer of `mac` stops its session's time: the time used so far is journaled with the
  // pause, nothing more is charged and the router cuts the client off (a failed cut is retried
  // by Tick). The pause outlives restarts. Errors: kPauseDisabled, kNoSession, kAlreadyPaused, or
  // a record that was not written.
  Status PauseSession(const std::string& mac);
  // Ends the customer's pause of `mac`'s session and grants the client its remaining time at the
  // router again (a refusal is retried like any failed authorisation). New credit for a paused
  // session resumes it too. Errors: kNoSession, kNotPaused (kPauseDisabled instead when the
  // session is not paused and pausing is off), or a record that was not written.
  Status ResumeSession(const std::string& mac);

  // ---- Views, acknowledgements, configuration, commands ----
  // A copy of the configuration in force.
  DeviceConfig Config();
  // The active session of `mac`, or none.
  std::optional<SessionInfo> SessionView(const std::string& mac);
  // Every active session, ordered by MAC.
  std::vector<SessionInfo> ActiveSessions();
  // The transaction written last for `mac`, or none.
  std::optional<LastTxInfo> LastTx(const std::string& mac);
  // The MAC of the transaction filed under idempotency `key`, also after its detail was pruned;
  // empty when there is none.
  std::string TxMac(const std::string& key);
  // The daily totals of the local days `from` to `to` ("YYYY-MM-DD", both included), oldest
  // first; days without any record are absent. ledger::LocalDay gives today.
  std::vector<std::pair<std::string, ledger::DayTotals>> DailyTotals(std::string_view from,
                                                                     std::string_view to);
  // The number of unacknowledged outbox events ever dropped by the outbox ceiling.
  int64_t DroppedEvents();
  // Runs `fn` with the ledger state under the engine's lock. `fn` must be short, must not keep
  // references into the state and must not call the engine.
  void WithState(const std::function<void(const ledger::State&)>& fn);
  // The number of active sessions with running accounting, authorised or not.
  int ActiveCount();
  // Removes the events numbered `seqs` from the outbox and the backlog after the cloud accepted
  // them; numbers of no event still waiting are left out of the record, and when none is left
  // nothing is written. Errors: the "ack" record was not written.
  Status Ack(const std::vector<int64_t>& seqs);
  // Adopts a newer configuration, journaled as received: true when applied; false without error
  // for an older or equal version. Errors: `raw` does not decode or validate, or was not written.
  Result<bool> ApplyConfig(std::string_view raw);
  // Adopts the owner's `pricing` and `settings` as a local configuration, one version above the
  // one in force, issued now by "local". Empty profile id, currency and credit type keep those in
  // force; the profile's version is the one in force, raised by one when the rates or the
  // bandwidth changed. Defaults are filled and the whole is validated as a cloud configuration
  // is, then journaled in its filled form. Returns the configuration now in force. Errors: the
  // validation texts of Validate, or a record that was not written.
  Result<DeviceConfig> SetLocalConfig(PricingProfile pricing, DeviceSettings settings);
  // Files the outcome `status` and the result document `result` of cloud command `id`, whose
  // signed expiry is `expires` (ISO; empty when not known): the outcome is kept until a margin
  // past it. Errors: the record was not written.
  Status RecordCommand(const std::string& id, const std::string& status, const std::string& result,
                       const std::string& expires = {});

  // The journal's size in bytes (for compaction and the health report).
  int64_t JournalSize();

  // Up to `max` of the oldest unacknowledged events, in number order: the backlog's, read from
  // their chunk files without the engine's lock (coins keep selling meanwhile), then the outbox's.
  // A chunk that cannot be read is logged as "ledger.backlog_unreadable", skipped, and dropped as
  // lost at the next compaction.
  std::vector<ledger::Record> Unsent(size_t max);

 private:
  // Running time accounting of one active session; the ledger's session catches up at its end,
  // at compaction and through "usage.json".
  struct Live {
    int64_t credited = 0;  // seconds
    int64_t consumed_ms = 0;
    bool authorized = false;  // the router lets the client through
    // consumed_ms when the router was last known to hold the client: what ClientsForgotten
    // gives back to.
    int64_t held_ms = 0;
    SysTime last{};      // the last accounting step
    bool dirty = false;  // consumed_ms changed since the last checkpoint
    bool held = false;   // paused by the customer: never authorised until resumed
  };
  // The coin window open now, timed from its opening and its last accepted coin.
  struct OpenWin {
    std::string id;
    SysTime opened{};
    std::optional<SysTime> last_coin;
  };
  // The client of the last finalised window and when it was finalised, for late coins.
  struct Closed {
    std::string mac;
    SysTime at{};
  };

  explicit Engine(const Options& options);

  // Store.
  // Stamps, numbers and appends `records` as one batch, then applies them; a failed append applies
  // nothing.
  Status WriteLocked(std::vector<ledger::Record>& records);
  // WriteLocked for a batch whose failure the caller has nobody to report to: a failure is
  // logged as "engine.journal_failed" with `op` naming the batch. Returns whether it was written.
  bool WriteOrLogLocked(std::vector<ledger::Record>& records, std::string_view op);
  // Adds a "credited" status record to `batch` for each transaction of the session still
  // waiting for the router.
  // At a session's end: what AppendCreditedLocked adds, but a transaction the router refused is
  // settled as ledger::kTxRefused instead.
  void AppendSettledLocked(const std::string& session_id, std::vector<ledger::Record>& batch);
  void AppendCreditedLocked(const std::string& session_id, std::vector<ledger::Record>& batch);
  void CheckpointLocked();
  // Takes old settled detail out of the state and cuts the outbox to its ceiling, logging both.
  void PruneLocked();
  // Backlog. Seals the outbox into a chunk file once it has reached seal_at; a failure is logged
  // and leaves the outbox as it was (its ceiling then applies).
  void SealLocked();
  // Keeps the backlog within backlog_max: first the oldest chunks lose their coin and session
  // events, then the oldest chunks go whole; chunks found unreadable go first. Every event lost is
  // counted as dropped.
  void TrimBacklogLocked();
  // Removes the backlog files the state no longer lists (acknowledged, trimmed, or left by a
  // compaction that never finished). Only once no snapshot on flash can list them.
  void SweepBacklogLocked();
  // The records of chunk file `name`, from the one-chunk cache when it holds them.
  using ChunkRecords = std::shared_ptr<const std::vector<ledger::Record>>;
  Result<ChunkRecords> ReadChunk(const std::string& name);
  // Of `seqs`, the numbers of events still waiting in the outbox or the backlog, sorted and each
  // once: an acknowledgement names no other, so that a chunk is done exactly when every event it
  // holds is acknowledged.
  std::vector<int64_t> StillUnsentLocked(std::vector<int64_t> seqs);
  int64_t RoomForWindowLocked();
  void SendLocked(const std::string& line);
  void SendLocked(const std::vector<std::string>& lines);

  // Coin windows.
  bool ReaderOnlineLocked(SysTime now) const;
  int64_t WindowSecondsLeftLocked(SysTime now) const;
  // The seconds `total` centavos buy; a total above what one conversion takes is sold in parts.
  Result<int64_t> CreditForLocked(int64_t total) const;

  // Sessions.
  struct CreditRecords {
    std::vector<ledger::Record> records;
    std::string tx_id;
    std::string session_id;
  };
  // The records that credit `seconds`, worth `amount_centavos`, to `mac`'s active session (a new
  // one when it has none) as a transaction of `kind` under `key`.
  CreditRecords CreditRecordsLocked(const std::string& kind, const std::string& key,
                                    const std::string& mac, int64_t seconds,
                                    int64_t amount_centavos, const std::string& pricing_id,
                                    int64_t pricing_ver, const std::string& reason);
  void RefreshLocked(const std::string& session_id, SysTime now);
  // Charges `l` the time since its last step, unless it is not authorised or time is paused by
  // the outage policy; returns whether it was charged.
  bool ChargeLocked(Live& l, SysTime now);
  SessionInfo SessionInfoLocked(const ledger::Session& s);
  static int64_t RemainingSec(const Live& l);

  // Set once by Open and never changed.
  const std::string dir_;
  Clock* clock_;
  Router* router_;
  CoinLink* link_;
  Logger* log_;
  const bool simulated_;
  FileOps* files_;
  const std::string boot_id_;
  const std::string backlog_dir_;
  const int64_t seal_at_;
  const int64_t backlog_max_;

  // The last chunk read, kept while the upload goes through it in batches. Guarded by its own
  // lock, which is taken after mu_ when both are held (compaction) and alone by the upload.
  std::mutex chunk_mu_;
  std::string cached_chunk_;
  ChunkRecords cached_records_;

  std::mutex mu_;  // guards everything below
  ledger::State ledger_;
  std::unique_ptr<ledger::Journal> journal_;
  DeviceConfig config_;                        // the configuration in force
  std::map<std::string, Live> live_sessions_;  // accounting of each active session, by id
  std::optional<OpenWin> open_window_;
  std::optional<Closed> last_closed_;
  std::set<std::string> pending_disconnect_;  // MACs whose disconnection failed, retried by Tick
  bool paused_ = false;                       // session time stopped by the outage policy
  std::function<bool(int64_t)> storage_ok_;
  int64_t snapshot_bytes_ = 0;         // size of the snapshot last read or written
  std::string reader_chip_;            // from the coin box's last HELLO
  std::string reader_fw_;              // from the same HELLO
  SysTime reader_seen_{};              // its last message of any kind; epoch when never
  std::string reader_err_;             // code of its last ERR
  std::set<std::string> lost_chunks_;  // backlog files that could not be read
};

}  // namespace kavro::engine
