#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "app/link_proxy.h"
#include "app/main_loop.h"
#include "core/clock.h"
#include "core/fd.h"
#include "core/file_ops.h"
#include "core/http_client.h"
#include "core/logger.h"
#include "core/result.h"
#include "core/settings.h"
#include "engine/engine.h"
#include "router/router.h"
#include "sync/credentials.h"

namespace kavro::app {

// Seams of the daemon for tests; null means the real one.
struct DaemonOptions {
  Logger* log = nullptr;     // standard output when null
  FileOps* files = nullptr;  // the engine's file layer and the data directory's creation
  // The wall clock of the engine, the sales summary, the health report and every other part
  // that reads the time; the system clock when null.
  Clock* clock = nullptr;
  // The setup flow's cloud; a libcurl client with a 20-second limit per request when null.
  HttpClient* setup_http = nullptr;
  // How the setup flow waits between its turns; WaitOrStop when null.
  std::function<bool(std::stop_token, std::chrono::nanoseconds)> setup_wait;
};

// The running daemon: every component built from the settings, held in start-up order.
//
// Its members are declared in the order they are built, so destroying them is the teardown
// order. Everything that can reach the engine from outside (the coin box, the HTTP listeners and
// their handlers, the background tasks) is held in one part, `attached_`, that Stop takes down
// whole before it closes the engine: no request or coin box line arriving during shutdown can
// reach a closed journal.
//
// Call Start, Run and Stop from the main thread, in that order.
class Daemon {
 public:
  // Builds and starts everything: creates and locks the data directory (another daemon holding
  // it is an error, and nothing in it is touched), opens and recovers the engine, starts the coin
  // box, the HTTP listeners and their tasks, logs "kavrod.started". Fails only when the data
  // directory or the engine cannot be had; a component that cannot start otherwise is retried or
  // left out.
  static Result<std::unique_ptr<Daemon>> Start(const Settings& settings,
                                               DaemonOptions options = {});
  // Stop(), when it has not run.
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // The main loop: drives the engine's timers until SIGINT or SIGTERM (also one that arrived
  // during Start).
  void Run();
  // Fires the stop signal, closes every HTTP server (waiting for handlers still running) and the
  // coin box server, joins the background tasks, then closes the engine and returns its error.
  // Later calls return Ok.
  Status Stop();

  // The health document as it is now (see BuildHealthReport). Callable from any thread between
  // Start and Stop.
  std::string HealthReport();

 private:
  struct Attached;

  Daemon(const Settings& settings, DaemonOptions options);
  void StartRouter();
  Status OpenEngine();
  void StartCoinBox();
  // With the OpenNDS router: the task that notices a captive portal that forgot its clients.
  void StartPortalWatch();
  // The service watchdog and its task, when KAVRO_WATCHDOG is on; a portal it restarts has its
  // phones let through again.
  void StartWatchdog();
  // The upstream checker and its task, when KAVRO_NETDIAG is on.
  void StartUplinkChecker();
  // What the health report reads: the engine, the data directory, the watchdog, the checker,
  // the sync slot and the coin box server.
  void GatherHealthSources();
  // The executor of the cloud's remote commands, over the health report, router and engine.
  void BuildCommandExecutor();
  // The portal's handler with the vouchers and payments it offers.
  void BuildPortal();
  // The owner password store and the admin API's handler.
  void BuildAdmin();
  // The HTTP listeners ("portal", "admin", then "portal_fas" when it has an address of its own)
  // and their tasks.
  void StartHttp();
  // The cloud credentials, or why there are none; a file that exists but fails is logged.
  Result<sync::Credentials> LoadCloudCredentials();
  // The setup flow, when the device has no identity and a cloud URL is set; built before the
  // portal that shows it, started once nothing else adds tasks.
  void BuildSetup(const Result<sync::Credentials>& loaded);
  void StartSetupTask();
  // Builds the sync client, publishes it in the slot, lets cloud-provisioned coin boxes bind and
  // starts the sync loop.
  void StartSync(const sync::Credentials& creds);
  LoopActions MainLoopActions();
  // The health report as the admin API, the sync client and the commands ask for it.
  std::function<std::string()> HealthFunction();
  // A client for the cloud: the 20-second limit per request, trusting KAVRO_CLOUD_CA as well.
  std::shared_ptr<HttpClient> NewCloudHttpClient() const;
  // Lets the voucher store drop what can no longer be redeemed; run after each compaction.
  void PruneVouchers();

  const Settings settings_;
  Logger& log_;
  FileOps& files_;
  Clock& clock_;
  HttpClient* const setup_http_;
  const std::function<bool(std::stop_token, std::chrono::nanoseconds)> setup_wait_;
  // First, so that the signals stay taken (and a second one is absorbed) until the very end.
  MainLoop main_loop_;
  Fd data_dir_lock_;
  std::unique_ptr<router::RouterAPI> router_;
  LinkProxy link_proxy_;
  std::unique_ptr<engine::Engine> engine_;
  std::stop_source stop_;
  std::unique_ptr<Attached> attached_;
  bool stopped_ = false;
};

}  // namespace kavro::app
