#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "coinlink/conn.h"
#include "core/fd.h"
#include "core/result.h"

namespace kavro::coinlink {

// A connection in the lobby, waiting for its first line.
struct Waiting {
  std::shared_ptr<Conn> conn;
  std::string host;  // the peer's address without its port
  LineBuffer lines;
  std::chrono::steady_clock::time_point deadline;
};

struct LobbyOptions {
  // A connection that has sent no complete first line for this long is closed.
  std::chrono::milliseconds read_timeout{30000};
  // Connections that may wait for their first line at once (at least 1).
  size_t max_ungreeted = 32;
  // Runs on the lobby thread with each complete first line; the connection then leaves the
  // lobby (the callee keeps `w.conn` and `w.lines` if it wants them).
  std::function<void(Waiting& w, const std::string& line)> first_line;
  // Runs on the lobby thread after each Wake; returning false ends the lobby.
  std::function<bool()> woken;
};

// The one thread that accepts coin box connections and reads their first lines, so that a
// connection costs a thread only once its greeting is settled.
//
// Flood handling: when `max_ungreeted` connections are waiting, a new one pushes out the oldest
// connection of the peer address that holds the most waiting ones (the newcomer counted). A real
// box greets within moments of connecting and holds one waiting connection at most, so a flood
// from other addresses only pushes out its own connections; closing new connections instead would
// let a few silent ones lock the box out for as long as they stay.
//
// The lobby owns the listener and closes it, with every waiting connection, when its thread ends.
class Lobby {
 public:
  // Takes the listening socket and starts the thread. Fails when the wake pipe or the thread
  // cannot be made (the listener is then closed).
  static Result<std::unique_ptr<Lobby>> Start(Fd listener, LobbyOptions options);
  // Join().
  ~Lobby();
  Lobby(const Lobby&) = delete;
  Lobby& operator=(const Lobby&) = delete;

  // Makes the lobby thread call `woken` soon. Thread-safe; never blocks.
  void Wake();
  // Waits for the thread to end; it ends once `woken` has returned false.
  void Join();

 private:
  explicit Lobby(Fd listener, Fd wake_read, Fd wake_write, LobbyOptions options);
  void Run();
  // Accepts what is waiting on the listener; false once the listener has failed for good.
  bool AcceptSome(std::vector<Waiting>& waiting,
                  std::chrono::steady_clock::time_point& paused_until);

  Fd listener_;
  Fd wake_read_;
  Fd wake_write_;
  const LobbyOptions options_;
  std::jthread thread_;
};

}  // namespace kavro::coinlink
