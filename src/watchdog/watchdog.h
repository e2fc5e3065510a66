#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/file_ops.h"
#include "core/json_writer.h"
#include "core/logger.h"
#include "core/result.h"

// The service watchdog: keeps the router's captive portal and DHCP/DNS services running.
namespace kavro::watchdog {

// Events reported through on_event.
inline constexpr char kRestarted[] = "restarted";
inline constexpr char kRestartFailed[] = "restart_failed";
inline constexpr char kGaveUp[] = "gave_up";
inline constexpr char kRecovered[] = "recovered";

// One watched service. Both command lines are the program followed by its arguments, run
// directly (never through a shell); each has at least one word.
struct Service {
  std::string Name;                // key of its state and of the snapshot
  std::string Reason;              // the health reason while it is down
  std::vector<std::string> Check;  // succeeds while the service runs
  std::vector<std::string> Fix;    // restarts it
};

// The captive portal's name in the services table.
inline constexpr char kPortalService[] = "opennds";

// "opennds" and "dnsmasq" through their init scripts, in that order.
std::vector<Service> DefaultServices();

// Runs `program` with `args` and waits, for at most `timeout` or until `stop`. Fails when the
// program cannot start, exits with a non-zero status or is stopped.
using Runner =
    std::function<Status(std::chrono::nanoseconds timeout, std::stop_token stop,
                         const std::string& program, const std::vector<std::string>& args)>;

// The system program runner: at the limit the program's whole process group is killed.
Status RunSystem(std::chrono::nanoseconds timeout, std::stop_token stop, const std::string& program,
                 const std::vector<std::string>& args);

// What the snapshot shows of one service.
struct ServiceState {
  std::string Name;
  bool Down = false;
  bool GaveUp = false;
  int RestartsLastHour = 0;  // restart times held; pruned only when a check fails
  std::string Last;          // "restarted …", "gave up …", "recovered …" or empty

  bool operator==(const ServiceState&) const = default;
};

// Writes the snapshot as the map from service name to {"down", "gaveUp", "last",
// "restartsLastHour"}, with keys in ascending order.
void WriteSnapshot(json::Writer& w, const std::vector<ServiceState>& services);

// Logs "watchdog." followed by `event` at level WARN with the service's name.
void OnWatchdogEvent(Logger& log, const std::string& service, const std::string& event);

// Checks each service, restarts one that is down, and gives up on it after max_restarts attempts
// within window until it recovers.
//
// The times of restart attempts are kept in `state_file` (when set), replaced whole on every
// change, so that a daemon that restarts, even in a loop, cannot restart a service more often
// than the limit allows. Everything else starts empty at every start.
//
// Thread-safe: CheckOnce and Loop belong to one task; Reasons and Snapshot may be called from any
// thread. No lock is held while a program runs or on_event is called.
class Watchdog {
 public:
  struct Options {
    std::vector<Service> services;
    Runner run;              // RunSystem when empty
    Clock* clock = nullptr;  // the system clock when null
    int max_restarts = 3;
    std::chrono::nanoseconds window = std::chrono::hours(1);
    std::chrono::nanoseconds timeout = std::chrono::seconds(20);  // per check and per restart
    // (service name, event); may be empty.
    std::function<void(const std::string& service, const std::string& event)> on_event;
    // Where the restart times are kept; memory only when empty. A file that cannot be read or
    // decoded counts as no restarts; one that cannot be written is reported through on_write_error.
    std::string state_file;
    std::function<void(const Error&)> on_write_error;
    FileOps* files = nullptr;  // holds the state file; the POSIX file layer when null
  };

  explicit Watchdog(Options options);
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Checks every service once, in table order. `stop` ends a program that is running.
  void CheckOnce(std::stop_token stop = {});
  // CheckOnce every `interval`, the first a full interval after the start, until `stop`.
  void Loop(std::chrono::nanoseconds interval, std::stop_token stop);
  // The reasons of the services found down at their last check, in table order.
  std::vector<std::string> Reasons();
  // Every service in table order.
  std::vector<ServiceState> Snapshot();

 private:
  struct State {
    std::vector<SysTime> restarts;  // attempts, oldest first
    bool down = false;
    bool gave_up = false;
    std::string last;
  };

  void CheckService(const Service& service, std::stop_token stop);
  // The restart times of every service as the state file holds them.
  std::string EncodeRestartsLocked() const;
  void LoadRestarts();
  void SaveRestarts(const std::string& data);

  const Options opt_;
  FileOps& files_;

  std::mutex mu_;                    // guards st_
  std::map<std::string, State> st_;  // by service name, filled on first use
};

}  // namespace kavro::watchdog
