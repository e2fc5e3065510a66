#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "coinlink/bindings.h"
#include "coinlink/conn.h"
#include "coinlink/lobby.h"
#include "core/coinproto.h"
#include "core/file_ops.h"
#include "core/ids.h"
#include "core/logger.h"
#include "core/result.h"
#include "engine/interfaces.h"

namespace kavro::coinlink {

// Receives every verified message of a coin box with the box's chip id: the engine's OnDevice
// (the daemon passes a lambda that forwards to it). Called from a connection's thread without any
// lock of the server held, so it may call Send.
using DeviceHandler = std::function<void(const std::string& chip, const coinproto::DeviceMsg& msg)>;

// Key derivation for coin boxes provisioned by the cloud: chip id -> key, empty when none.
using DeriveFunc = std::function<std::string(const std::string& chip)>;

struct ServerOptions {
  // A connection that sends nothing for this long is closed.
  std::chrono::milliseconds read_timeout{30000};
  // The longest a command to the box or a pairing reply may take to write.
  std::chrono::milliseconds write_timeout{3000};
  // Connections that have not sent their first line yet. Past this, a new connection pushes out
  // an older one (see Server), so a flood from the WiFi holds neither threads nor memory.
  size_t max_ungreeted = 32;
  // Wall-clock time of the pairing window and of the unpaired list; the system clock when null.
  Clock* clock = nullptr;
  // File layer of the bindings file; the real one when null.
  FileOps* files = nullptr;
  // The daemon's stop signal: when it fires, every connection is ended at once.
  std::stop_token stop;
};

// The coin box status served by the admin API.
struct BoxStatus {
  std::optional<std::vector<std::string>> Bound;     // ascending; none when nothing is bound
  std::optional<std::vector<std::string>> Unpaired;  // tried within 10 minutes; ascending
  std::string Active;                                // the connected box's chip, or empty
  bool PairingOpen = false;

  // {"bound":…,"unpaired":…,"active":…,"pairingOpen":…}, compact.
  std::string JSON() const;
};

// The daemon's end of the coin box link: accepts coin box connections, pairs new boxes while the
// owner has pairing open, checks every line with the box's key, hands verified messages to the
// handler and carries the engine's commands to the one active box (CoinLink).
//
// Threads: the Lobby accepts connections and reads their first line (pairing requests and
// greetings are settled there, and a flood of silent connections is held there); a connection
// whose greeting verifies gets a thread of its own that reads its lines and calls the handler,
// and is reaped by the lobby when it ends. At most one verified connection is active; a newer
// verified greeting replaces it.
//
// The server only authenticates. It answers nothing itself: every ACK comes from the handler
// (the engine) once the coin's record is flushed, and a verified line sent twice is handed on
// twice, for the engine to keep each coin once by chip and sequence number.
//
// Lock order: the engine's lock before the server's. The server never holds its lock while it
// calls the handler or the derivation, reads from a connection, writes one or saves the file.
class Server final : public engine::CoinLink {
 public:
  // Reads the bindings file at `path` (a missing or broken one gives no bindings); fails when the
  // file exists but cannot be read. `handler` and `log` must outlive the server.
  static Result<std::unique_ptr<Server>> Create(std::string path, DeviceHandler handler,
                                                Logger& log, ServerOptions options = {});
  // Close().
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Takes a listening socket and starts accepting in the background; returns at once. Call at
  // most once. Fails (closing the socket) when the lobby cannot start or the server is closed.
  kavro::Status Serve(Fd listener);
  // Closes the listener and every connection at once, and waits for the server's threads,
  // including handler calls in progress: never call it from the handler or while holding a lock
  // the handler takes. Later calls do nothing.
  kavro::Status Close();

  // Writes the lines, each tagged with the active box's key, to the active box in one write within
  // the write timeout; does nothing without an active box. A failure is logged
  // ("coinlink.send_failed") and leaves the connection to its reading thread. Called by the engine
  // with its lock held: it only copies two fields under the server's lock, which nothing holds for
  // long.
  void Send(const std::vector<std::string>& lines) override;

  // Opens pairing for `d` from now; the first box to ask for a key in that time gets one.
  void OpenPairing(std::chrono::milliseconds d);
  // Forgets the chip's key (an unknown chip is no error), closes its connection if it is the
  // active one, and saves the bindings; returns the save's error.
  kavro::Status Unbind(const std::string& chip);
  // Bound chips, chips that failed to pair or greet in the last 10 minutes, the active chip and
  // whether pairing is open.
  BoxStatus Status();
  // Sets or clears (nullptr) the key derivation for boxes provisioned by the cloud.
  void SetDerive(DeriveFunc derive);
  // Lines rejected since start, for the health report.
  int64_t ProtocolErrors();

 private:
  // A verified connection's thread; `done` is set as it ends, for the lobby to reap it.
  struct Worker {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  Server(std::string path, Bindings bindings, DeviceHandler handler, Logger& log,
         ServerOptions options);

  // On the lobby thread: settles a connection's first line: pairing, a rejected line, or a
  // verified greeting that moves the connection to a thread of its own.
  void FirstLine(Waiting& w, const std::string& line);
  // On the lobby thread when woken: joins the connection threads that have ended; false once the
  // server is closing.
  bool ReapWorkers();
  void Pair(Conn& conn, const std::string& chip);
  void StartConn(Waiting& w, std::string chip, std::string key, coinproto::DeviceMsg hello);
  void ServeConn(const std::shared_ptr<Conn>& conn, const std::string& chip, const std::string& key,
                 const coinproto::DeviceMsg& hello, LineBuffer lines);
  // Calls the handler unless the connection was closed meanwhile.
  void Deliver(const Conn& conn, const std::string& chip, const coinproto::DeviceMsg& msg);
  void Reject();
  void MarkUnpairedLocked(const std::string& chip, SysTime now);
  kavro::Status Save();
  SysTime Now() { return clock_->Now(); }

  const std::string bindings_path_;
  const DeviceHandler handler_;
  Logger& log_;
  const ServerOptions options_;
  Clock* const clock_;
  FileOps& files_;

  std::mutex save_mu_;  // serialises writes of the bindings file; taken before mu_

  std::mutex mu_;  // guards the fields below
  Bindings bindings_;
  SysTime pair_until_{};  // pairing is open while now is before it
  std::map<std::string, SysTime> unpaired_;
  struct Active {
    std::string chip;
    std::shared_ptr<Conn> conn;
    std::string key;
  } active_;
  DeriveFunc derive_;
  int64_t protocol_errors_ = 0;
  bool closing_ = false;
  // Set by Serve; kept after Close until the server goes, since ending workers still wake it.
  std::unique_ptr<Lobby> lobby_;
  std::vector<std::shared_ptr<Conn>> conns_;  // connections with a thread of their own
  std::vector<Worker> workers_;               // their threads, joined once done
};

}  // namespace kavro::coinlink
