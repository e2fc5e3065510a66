#include "app/run.h"

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "app/adapters.h"
#include "app/http_listener.h"
#include "app/link_proxy.h"
#include "app/listen_retry.h"
#include "app/main_loop.h"
#include "app/sim_box.h"
#include "app/storage.h"
#include "coinlink/server.h"
#include "core/fd.h"
#include "core/logger.h"
#include "core/net.h"
#include "core/version.h"
#include "engine/engine.h"
#include "core/file_ops.h"
#include "router/mock.h"
#include "router/opennds.h"
#include "vouchers/store.h"
#include "web/http.h"
#include "web/portal.h"
#include "web/respond.h"
#include "web/server.h"

namespace kavro::app {
namespace {

constexpr mode_t kDataDirMode = 0750;
constexpr size_t kMinPskBytes = 8;

// The portal faces every phone on the WiFi: each phase of a request has its deadline.
constexpr web::ServerOptions kPortalLimits = {
    .header_timeout = std::chrono::seconds(5),
    .request_timeout = std::chrono::seconds(10),
    .write_timeout = std::chrono::seconds(15),
    .max_header_bytes = 16384,
    .quick = web::Portal::ServesFile,
};
// The admin API is reached from the router itself; only the header has a deadline.
constexpr web::ServerOptions kAdminLimits = {
    .header_timeout = std::chrono::seconds(5),
    .request_timeout = std::chrono::milliseconds(0),
    .write_timeout = std::chrono::milliseconds(0),
};

std::unique_ptr<router::RouterAPI> MakeRouter(const Settings& s, Logger& log) {
  if (!s.mock_router) return std::make_unique<router::OpenNDS>();
  log.Warn("router.mock", {{"note", "MOCK router — no network is controlled"}});
  return std::make_unique<router::Mock>();
}

// The coin box listener task: listens (retrying a busy or invalid address until the daemon
// stops) and hands the socket to the server.
void ServeCoinBox(coinlink::Server& server, const std::string& addr, std::stop_token stop,
                  Logger& log) {
  std::optional<Fd> fd = ListenRetry([&] { return ListenTcp(addr); }, kListenRetryInterval, stop,
                                     LogListenRetry(log, "coinbox", addr));
  if (!fd) return;
  if (Status served = server.Serve(fd->Release()); !served) {
    // At shutdown the server refuses a listener that came too late; that is no failure.
    if (!stop.stop_requested()) log.Error("coinbox.serve_failed", {{"err", served.error()}});
    return;
  }
  log.Info("coinbox.listening", {{"addr", addr}});
}

LoopActions MainLoopActions(engine::Engine& e, SimBox* sim, Logger& log) {
  LoopActions a{
      .tick = [&e] { e.Tick(); },
      .retry = [&e] { e.RetryUnauthorized(); },
      .checkpoint = [&e] { e.Checkpoint(); },
      .compact =
          [&e, &log] {
            if (Status s = e.Compact(false); !s) log.Error("compact_failed", {{"err", s.error()}});
          },
  };
  // A real box sends its own heartbeats; the simulated one is kept online from here.
  if (sim != nullptr) {
    a.heartbeat = [&e] { e.OnDevice(kSimChip, {.Type = "HB"}); };
  }
  return a;
}

}  // namespace

std::optional<CoinboxNet> CoinboxNetwork(const Settings& s) {
  if (s.coinbox_ssid.empty() || s.coinbox_psk.size() < kMinPskBytes) return std::nullopt;
  return CoinboxNet{
      .ssid = s.coinbox_ssid,
      .psk = s.coinbox_psk,
      .router_ip = HostOf(s.coinbox_listen),
  };
}

Status Run() {
  Logger& log = Logger::Stdout();
  const Settings s = ReadSettings(ProcessEnv());
  // Created once the daemon is assembled, but declared first: it goes last, so its hold on the
  // signals lasts until everything else is taken down.
  std::optional<MainLoop> loop;

  TRY(DefaultFileOps().MkdirAll(s.data_dir, kDataDirMode));
  const bool simulated = s.simulated_coin_box;
  std::unique_ptr<router::RouterAPI> router = MakeRouter(s, log);
  LinkProxy proxy;
  std::unique_ptr<engine::Engine> engine = TRY(engine::Engine::Open({
      .dir = s.data_dir,
      .router = router.get(),
      .link = &proxy,
      .log = &log,
      .simulated = simulated,
  }));
  std::stop_source stop;
  // Background tasks. Shutdown joins them explicitly, while everything they use still exists.
  std::vector<std::jthread> tasks;

  std::unique_ptr<SimBox> sim;
  std::unique_ptr<coinlink::Server> box_server;
  if (simulated) {
    sim = std::make_unique<SimBox>(*engine);
    proxy.SetTarget(sim.get());
    log.Warn("coinbox.simulated", {{"note", "SIMULATED coin box — not real hardware"}});
  } else {
    box_server = std::make_unique<coinlink::Server>(
        s.data_dir + "/bindings.json",
        [&e = *engine](const std::string& chip, const coinproto::DeviceMsg& msg) {
          e.OnDevice(chip, msg);
        },
        log);
    proxy.SetTarget(box_server.get());
    tasks.emplace_back(ServeCoinBox, std::ref(*box_server), s.coinbox_listen, stop.get_token(),
                       std::ref(log));
  }

  engine->Recover();
  SyncSlot sync_slot;
  // Loading the cloud credentials joins here.
  const std::optional<CoinboxNet> coinbox_net = CoinboxNetwork(s);
  engine->SetStorageOK([dir = s.data_dir] { return StorageOK(dir); });
  std::unique_ptr<vouchers::Store> voucher_store =
      vouchers::Store::Open({.dir = s.data_dir, .log = &log});
  VoucherDesk voucher_desk(*voucher_store, *engine);
  // The service watchdog joins here.
  // The network checker joins here.
  // The owner password store and the reset flag's directory join here.
  // The health report joins here.
  // The remote command executor joins here.
  // The sync interval and the cloud sync start join here.

  PaymentsAdapter payments(sync_slot);
  web::Portal portal({
      .engine = engine.get(),
      .router = router.get(),
      .dir = s.portal_dir,
      .setup_file = s.data_dir + "/setup-phones",
      .payments = &payments,
      // Payments need a client in the slot that has payments enabled; the slot is empty until
      // the cloud sync client joins.
      .cloud_ok = [&sync_slot] { return !sync_slot.Empty(); },
      .sim = sim.get(),
      .vouchers = &voucher_desk,
  });
  // Cloud sync with loaded credentials, or the setup flow as the portal's Setup, joins here.
  // The admin handler joins here. Until then the admin address is held by a server that answers
  // 404 "not_found" to every request, so its listener already starts, retries and stops as it
  // will with the handler.
  web::Handler admin_handler = [](const web::Request&) {
    web::Response res;
    web::WriteError(res, 404, "not_found");
    return res;
  };

  web::NetworkThread network;
  const web::Handler portal_handler = [&portal](const web::Request& req) {
    return portal.Handle(req);
  };
  HttpListener portal_http("portal", s.portal_listen, network, portal_handler, kPortalLimits, log);
  HttpListener admin_http("admin", s.admin_listen, network, admin_handler, kAdminLimits, log);
  std::optional<HttpListener> fas_http;
  if (!s.portal_fas_listen.empty() && s.portal_fas_listen != s.portal_listen) {
    fas_http.emplace("portal_fas", s.portal_fas_listen, network, portal_handler, kPortalLimits,
                     log);
  }
  // The watchdog loop and the network checker start here.
  tasks.emplace_back([&portal_http, token = stop.get_token()] { portal_http.Run(token); });
  tasks.emplace_back([&admin_http, token = stop.get_token()] { admin_http.Run(token); });
  if (fas_http) {
    tasks.emplace_back([&fas_http, token = stop.get_token()] { fas_http->Run(token); });
  }

  // The signals are taken over before "kavrod.started" is logged, so that a supervisor which
  // stops the daemon as soon as it reports being up always gets a clean shutdown.
  loop.emplace(MainLoopActions(*engine, sim.get(), log));
  log.Info("kavrod.started", {{"version", kVersion},
                              {"portal", s.portal_listen},
                              {"admin", s.admin_listen},
                              {"simulated", simulated},
                              {"cloud", !sync_slot.Empty()}});
  if (simulated) {
    engine->OnDevice(kSimChip, {.Type = "HELLO", .ChipID = kSimChip, .FwVersion = kSimFirmware});
  }
  loop->Run();

  stop.request_stop();
  portal_http.Close();
  admin_http.Close();
  if (box_server) (void)box_server->Close();
  Status closed = engine->Close();
  if (fas_http) fas_http->Close();
  tasks.clear();
  return closed;
}

}  // namespace kavro::app
