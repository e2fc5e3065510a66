#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/coinproto.h"
#include "core/config.h"
#include "core/json_writer.h"
#include "core/logger.h"
#include "core/result.h"
#include "engine/interfaces.h"
#include "core/file_ops.h"
#include "ledger/journal.h"
#include "ledger/state.h"

namespace kavro::engine {

// The answer to a request to open a coin window.
struct OpenResult {
  bool OK = false;
  std::string Error;  // "client_not_found", "coin_reader_offline", "storage_full", "busy",
                      // "storage_error"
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
  bool Paused = false;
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
    std::string dir;                   // data directory
    Clock* clock = nullptr;            // the system clock when null
    Router* router = nullptr;          // required
    CoinLink* link = nullptr;          // may be null (no coin box lines are sent)
    Logger* log = nullptr;             // standard output when null
    bool simulated = false;            // copied into every coin record
    FileOps* files = nullptr;  // the POSIX file layer when null
  };

  // Opens the ledger in `dir` from "snapshot.json" and "journal.jsonl", writing the default
  // configuration on a fresh directory. Everything given must outlive the engine.
  static Result<std::unique_ptr<Engine>> Open(const Options& options);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // ---- Store ----
  // Finalises a window left open by the last run, rebuilds time accounting from the ledger and
  // "usage.json", disables the coin slot and authorises every active session again.
  void Recover();
  // Writes "usage.json" when consumption changed since the last checkpoint.
  void Checkpoint();
  // Folds the journal into "snapshot.json" once it has reached 512 KiB (always when forced).
  Status Compact(bool force);
  // Final checkpoint, then closes the journal; later writes fail with "journal closed".
  Status Close();

  // Set by the daemon after Open: false means too little space to open a coin window.
  void SetStorageOK(std::function<bool()> ok);
  const std::string& BootID() const { return boot_id_; }
  // Whether the engine runs with the simulated coin box (set at Open, never changed).
  bool Simulated() const { return sim_; }

  // ---- Coin box and coin windows ----
  void OnDevice(const std::string& chip, const coinproto::DeviceMsg& msg);
  void OnCoin(const std::string& chip, uint32_t seq, uint32_t pulses);
  bool ReaderOnline();
  OpenResult OpenWindow(const std::string& ip);
  Status FinishWindow(const std::string& ip);
  void FinalizeWindow(const std::string& window_id, const std::string& reason);
  SlotView Slot(const std::string& mac);

  struct ReaderInfo {
    std::string Chip;
    std::string Fw;
    SysTime Seen{};  // epoch when never seen
    std::string Err;
  };
  ReaderInfo Reader();

  // ---- Sessions and time ----
  Result<GrantResult> GrantCredit(const std::string& kind, const std::string& key,
                                  const std::string& mac, int64_t seconds, int64_t amount,
                                  const std::string& reason);
  bool Authorize(const std::string& session_id);
  // Once a second: closes a window whose time is up, charges running sessions, ends the used up
  // ones and retries failed disconnections.
  void Tick();
  void End(const std::string& session_id, const std::string& reason);
  void RetryUnauthorized();
  int SetUpstream(bool down);
  bool Paused();
  bool PendingCredit(const std::string& mac);

  // ---- Views, acknowledgements, configuration, commands ----
  core::DeviceConfig Config();
  std::optional<SessionInfo> SessionView(const std::string& mac);
  std::optional<LastTxInfo> LastTx(const std::string& mac);
  std::string TxMac(const std::string& key);
  // Runs `fn` with the ledger state under the engine's lock. `fn` must be short, must not keep
  // references into the state and must not call the engine.
  void WithState(const std::function<void(const ledger::State&)>& fn);
  int ActiveCount();
  Status Ack(const std::vector<int64_t>& seqs);
  // Adopts a newer configuration; an older or equal version is ignored (false, no error).
  Result<bool> ApplyConfig(std::string_view raw);
  Status RecordCommand(const std::string& id, const std::string& status, const std::string& result);

  // The journal's size in bytes (for compaction and the health report).
  int64_t JournalSize();

 private:
  // Running time accounting of one active session.
  struct Live {
    int64_t credited = 0;  // seconds
    int64_t consumed_ms = 0;
    bool authorized = false;
    SysTime last{};
    bool dirty = false;
  };
  struct OpenWin {
    std::string id;
    SysTime opened{};
    std::optional<SysTime> last_coin;
  };
  struct Closed {
    std::string mac;
    SysTime at{};
  };

  explicit Engine(const Options& options);

  // Store.
  Status writeLocked(std::vector<ledger::Record>& records);
  void checkpointLocked();
  void sendLocked(const std::string& line);
  void sendLocked(const std::vector<std::string>& lines);

  // Coin windows.
  bool readerOnlineLocked(SysTime now) const;
  int64_t windowSecondsLeftLocked(SysTime now) const;
  // The seconds `total` centavos buy; a total above what one conversion takes is sold in parts.
  Result<int64_t> creditForLocked(int64_t total) const;

  // Sessions.
  struct CreditRecords {
    std::vector<ledger::Record> records;
    std::string tx_id;
    std::string session_id;
  };
  CreditRecords creditRecordsLocked(const std::string& kind, const std::string& key, int64_t amount,
                                    int64_t seconds, const std::string& mac,
                                    const std::string& pricing_id, int64_t pricing_ver,
                                    const std::string& reason);
  void refreshLocked(const std::string& session_id, SysTime now);
  static int64_t remainingSec(const Live& l);

  // Set once by Open and never changed.
  const std::string dir_;
  Clock* clock_;
  Router* router_;
  CoinLink* link_;
  Logger* log_;
  const bool sim_;
  FileOps* files_;
  const std::string boot_id_;

  std::mutex mu_;  // guards everything below
  ledger::State st_;
  std::unique_ptr<ledger::Journal> j_;
  core::DeviceConfig cfg_;
  std::map<std::string, Live> live_;  // by session id
  std::optional<OpenWin> win_;
  std::optional<Closed> closed_;
  std::set<std::string> pending_disconnect_;
  bool paused_ = false;
  std::function<bool()> storage_ok_;
  std::string reader_chip_;
  std::string reader_fw_;
  SysTime reader_seen_{};
  std::string reader_err_;
};

}  // namespace kavro::engine
