#include "app/daemon.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/adapters.h"
#include "app/commands.h"
#include "app/curl_http_client.h"
#include "app/data_dir_lock.h"
#include "app/health.h"
#include "app/http_listener.h"
#include "app/listeners.h"
#include "app/sim_box.h"
#include "app/storage.h"
#include "coinlink/bindings.h"
#include "coinlink/server.h"
#include "core/http_client.h"
#include "core/net.h"
#include "core/version.h"
#include "http/http.h"
#include "http/server.h"
#include "ledger/record.h"
#include "netdiag/netdiag.h"
#include "owner/store.h"
#include "router/mock.h"
#include "router/opennds.h"
#include "router/portal_watch.h"
#include "setup/identity.h"
#include "setup/setup.h"
#include "sync/client.h"
#include "vouchers/store.h"
#include "watchdog/watchdog.h"
#include "web/admin.h"
#include "web/portal.h"
#include "web/sales.h"

namespace kavro::app {
namespace {

constexpr mode_t kDataDirMode = 0750;
constexpr auto kWatchdogInterval = std::chrono::seconds(60);
// How often the captive portal is asked whether it restarted: each poll runs one ndsctl, and a
// phone it forgot waits at most this long (with its time given back).
constexpr auto kPortalWatchInterval = std::chrono::seconds(30);
// The reset flag's directory: the flag opens the owner password to anyone, so only the daemon's
// user (and root, whose button script writes it) may add files there.
constexpr mode_t kResetFlagDirMode = 0700;

}  // namespace

// Everything that reaches the engine from outside, in start-up order. Destroying it closes the
// HTTP listeners in start order, then (members in reverse) joins the tasks, waits for the HTTP
// handlers still running, and closes the coin box server with its connection threads.
struct Daemon::Attached {
  ~Attached() {
    for (const std::unique_ptr<HttpListener>& listener : http) listener->Close();
  }

  std::unique_ptr<SimBox> sim_box;
  std::unique_ptr<coinlink::Server> box_server;
  SyncSlot sync_slot;
  std::unique_ptr<router::PortalWatch> portal_watch;  // with the OpenNDS router
  std::unique_ptr<watchdog::Watchdog> watchdog;       // when KAVRO_WATCHDOG is on
  std::unique_ptr<netdiag::Checker> checker;          // when KAVRO_NETDIAG is on
  HealthSources health;
  // Runs the cloud's remote commands.
  sync::CommandExecutor exec_command;
  std::unique_ptr<vouchers::Store> voucher_store;
  std::optional<VoucherDesk> voucher_desk;
  std::optional<PaymentsAdapter> payments;
  // Only while the device has no identity and a cloud URL is set.
  std::shared_ptr<HttpClient> setup_http;
  std::unique_ptr<setup::Setup> setup;
  std::unique_ptr<PortalSetup> portal_setup;
  std::optional<web::Portal> portal;
  std::unique_ptr<owner::Store> owner_store;
  std::unique_ptr<web::CoinBox> coin_box_admin;
  std::optional<web::Shop> shop;
  std::optional<web::Admin> admin;
  http::NetworkThread network;
  std::vector<std::unique_ptr<HttpListener>> http;  // "portal", "admin", then "portal_fas"
  // Last, so that they are joined before anything they use goes.
  std::vector<std::jthread> tasks;
  // After `tasks`, so that it is joined first: on enrollment it adds the sync loop to `tasks`.
  std::jthread setup_task;
};

Daemon::Daemon(const Settings& settings, DaemonOptions options)
    : settings_(settings),
      log_(options.log ? *options.log : Logger::Stdout()),
      files_(options.files ? *options.files : DefaultFileOps()),
      clock_(options.clock ? *options.clock : DefaultClock()),
      setup_http_(options.setup_http),
      setup_wait_(options.setup_wait ? options.setup_wait : WaitOrStop),
      main_loop_(MainLoopActions()) {}

Result<std::unique_ptr<Daemon>> Daemon::Start(const Settings& settings, DaemonOptions options) {
  std::unique_ptr<Daemon> d(new Daemon(settings, options));
  TRY(d->files_.MkdirAll(settings.data_dir, kDataDirMode));
  d->data_dir_lock_ = TRY(LockDataDir(settings.data_dir));
  d->StartRouter();
  TRY(d->OpenEngine());
  d->attached_ = std::make_unique<Attached>();
  d->StartCoinBox();
  d->engine_->Recover();
  d->engine_->SetStorageOK(
      [dir = settings.data_dir](int64_t need) { return StorageOK(dir, need); });
  d->StartPortalWatch();
  d->StartWatchdog();
  d->StartUplinkChecker();
  d->GatherHealthSources();
  d->BuildCommandExecutor();
  Result<sync::Credentials> creds = d->LoadCloudCredentials();
  d->BuildSetup(creds);
  d->BuildPortal();
  d->BuildAdmin();
  d->StartHttp();
  if (creds) d->StartSync(*creds);
  const bool simulated = settings.simulated_coin_box;
  d->log_.Info("kavrod.started", {{"version", kVersion},
                                  {"portal", settings.portal_listen},
                                  {"admin", settings.admin_listen},
                                  {"simulated", simulated},
                                  {"cloud", !d->attached_->sync_slot.Empty()}});
  if (simulated) {
    d->engine_->OnDevice(kSimChip,
                         {.Type = "HELLO", .ChipID = kSimChip, .FwVersion = kSimFirmware});
  }
  // Last: "cloud" above tells whether credentials were loaded at start, which an enrollment
  // that quick must not change.
  d->StartSetupTask();
  return d;
}

Daemon::~Daemon() {
  // A daemon that Start gave up on has no engine to close; otherwise the caller has had its
  // chance to see the close error through Stop.
  (void)Stop();
}

void Daemon::Run() { main_loop_.Run(); }

Status Daemon::Stop() {
  if (stopped_) return Ok();
  stopped_ = true;
  stop_.request_stop();
  attached_.reset();
  // Nothing that could send to the coin box is left.
  link_proxy_.SetTarget(nullptr);
  if (!engine_) return Ok();
  return engine_->Close();
}

void Daemon::StartRouter() {
  if (!settings_.mock_router) {
    auto nds = std::make_unique<router::OpenNDS>();
    nds->Ndsctl = settings_.ndsctl;
    router_ = std::move(nds);
    return;
  }
  log_.Warn("router.mock", {{"note", "MOCK router — no network is controlled"}});
  router_ = std::make_unique<router::Mock>();
}

Status Daemon::OpenEngine() {
  engine_ = TRY(engine::Engine::Open({
      .dir = settings_.data_dir,
      .clock = &clock_,
      .router = router_.get(),
      .link = &link_proxy_,
      .log = &log_,
      .simulated = settings_.simulated_coin_box,
      .files = &files_,
  }));
  return Ok();
}

void Daemon::StartCoinBox() {
  Attached& a = *attached_;
  if (settings_.simulated_coin_box) {
    a.sim_box = std::make_unique<SimBox>(*engine_);
    link_proxy_.SetTarget(a.sim_box.get());
    log_.Warn("coinbox.simulated", {{"note", "SIMULATED coin box — not real hardware"}});
    return;
  }
  Result<std::unique_ptr<coinlink::Server>> server = coinlink::Server::Create(
      settings_.data_dir + "/bindings.json",
      [&e = *engine_](const std::string& chip, const coinproto::DeviceMsg& msg) {
        e.OnDevice(chip, msg);
      },
      log_, {.clock = &clock_, .stop = stop_.get_token()});
  if (!server) {
    // Without its keys no box can be trusted, and starting empty would let the next pairing
    // overwrite them: the coin box stays away until the file is readable again.
    log_.Error("coinbox.bindings_unreadable", {{"err", server.error()}});
    return;
  }
  a.box_server = std::move(*server);
  link_proxy_.SetTarget(a.box_server.get());
  a.tasks.emplace_back(ServeCoinBox, std::ref(*a.box_server), settings_.coinbox_listen,
                       stop_.get_token(), std::ref(log_));
}

void Daemon::StartPortalWatch() {
  if (settings_.mock_router) return;
  Attached& a = *attached_;
  a.portal_watch = std::make_unique<router::PortalWatch>(router::PortalWatch::Options{
      .run = router::ExecRunner(stop_.get_token()),
      .ndsctl = settings_.ndsctl,
      .on_held = [&e = *engine_] { e.ClientsHeld(); },
      .on_lost =
          [&e = *engine_, &log = log_](bool noticed) {
            const int sessions = e.ClientsForgotten();
            log.Warn("portal.clients_lost", {{"noticed", noticed}, {"reauthorized", sessions}});
          },
  });
  a.tasks.emplace_back(
      [&w = *a.portal_watch, token = stop_.get_token()] { w.Loop(kPortalWatchInterval, token); });
}

void Daemon::StartWatchdog() {
  if (!settings_.watchdog) return;
  Attached& a = *attached_;
  a.watchdog = std::make_unique<watchdog::Watchdog>(watchdog::Watchdog::Options{
      .services = watchdog::DefaultServices(),
      .on_event =
          [&log = log_, watch = a.portal_watch.get()](const std::string& service,
                                                      const std::string& event) {
            watchdog::OnWatchdogEvent(log, service, event);
            // A restart of the captive portal, even one that reported failure, may have
            // forgotten every phone it let through.
            if (watch && service == watchdog::kPortalService &&
                (event == watchdog::kRestarted || event == watchdog::kRestartFailed)) {
              watch->Restarted();
            }
          },
      .state_file = settings_.data_dir + "/watchdog.json",
      .on_write_error =
          [&log = log_](const Error& e) {
            log.Error("watchdog.state_write_failed", {{"err", e}});
          },
  });
  a.tasks.emplace_back(
      [&w = *a.watchdog, token = stop_.get_token()] { w.Loop(kWatchdogInterval, token); });
}

void Daemon::StartUplinkChecker() {
  if (!settings_.netdiag) return;
  Attached& a = *attached_;
  netdiag::Checker::Options options =
      netdiag::Checker::SystemOptions(settings_.netdiag_probes, settings_.netdiag_dns_host);
  options.on_change = [&e = *engine_, &log = log_](bool down, const std::string& verdict) {
    OnUpstreamChange(e, log, down, verdict);
  };
  a.checker = std::make_unique<netdiag::Checker>(std::move(options));
  a.tasks.emplace_back([&c = *a.checker, interval = settings_.netdiag_interval,
                        token = stop_.get_token()] { c.Run(interval, token); });
}

void Daemon::GatherHealthSources() {
  Attached& a = *attached_;
  a.health = {
      .engine = engine_.get(),
      .data_dir = settings_.data_dir,
      .watchdog = a.watchdog.get(),
      .checker = a.checker.get(),
      .clock = &clock_,
  };
  a.health.sync = [&slot = a.sync_slot] { return slot.Snapshot(); };
  a.health.coin_box_unavailable = !settings_.simulated_coin_box && !a.box_server;
  if (a.box_server) {
    a.health.coin_box = [&server = *a.box_server] {
      return CoinBoxStatus{.ProtocolErrors = server.ProtocolErrors()};
    };
  }
}

void Daemon::BuildCommandExecutor() {
  Attached& a = *attached_;
  a.exec_command = NewExecCommand({
      .health = HealthFunction(),
      .router = router_.get(),
      .engine = engine_.get(),
      .log = &log_,
      // Packages come from wherever the cloud stores them; the download sets its own limit.
      .http = NewCloudHttpClient(),
      .sysupgrade = settings_.sysupgrade,
      .self_update = settings_.self_update,
      .tmp_dir = settings_.tmp_dir,
      // The data directory and the credentials may have been moved out of the daemon's
      // directory and into the firmware's keep list; they stay out of backups all the same.
      .backup_scope = {.left_out = {settings_.data_dir, settings_.credentials_file}},
      .stop = stop_.get_token(),
  });
}

std::string Daemon::HealthReport() { return BuildHealthReport(attached_->health); }

std::function<std::string()> Daemon::HealthFunction() {
  // The sources, not the daemon: a task may still ask while `attached_` is being taken down.
  return [&sources = attached_->health] { return BuildHealthReport(sources); };
}

std::shared_ptr<HttpClient> Daemon::NewCloudHttpClient() const {
  return NewCurlHttpClient({.ca_file = settings_.cloud_ca});
}

void Daemon::BuildSetup(const Result<sync::Credentials>& loaded) {
  if (loaded || settings_.cloud_url.empty()) return;
  if (!setup::MayReplaceCredentials(loaded.error())) {
    log_.Warn("setup.credentials_kept", {{"err", loaded.error()}});
    return;
  }
  // Credentials saved for any other URL are refused at the next start, and over plain HTTP to
  // another host the claimed device secret would cross the network in the clear.
  if (!sync::CloudURLAllowed(settings_.cloud_url)) {
    log_.Error("setup.cloud_url_refused",
               {{"setting", "KAVRO_CLOUD_URL"}, {"err", sync::kCloudURLRefused}});
    return;
  }
  Attached& a = *attached_;
  HttpClient* http = setup_http_;
  if (!http) {
    a.setup_http = NewCloudHttpClient();
    http = a.setup_http.get();
  }
  a.setup = std::make_unique<setup::Setup>(setup::Setup::Options{
      .cloud_url = settings_.cloud_url,
      .creds_path = settings_.credentials_file,
      .data_dir = settings_.data_dir,
      .model = settings_.model,
      .version = std::string(kVersion),
      .log = &log_,
      .http = http,
      // On the setup task: the sync client is published and its loop added to `tasks`, which
      // nothing else changes once start-up is over.
      .on_enrolled = [this](const sync::Credentials& creds) { StartSync(creds); },
      .wait = setup_wait_,
  });
  a.portal_setup = std::make_unique<PortalSetup>(*a.setup);
}

void Daemon::StartSetupTask() {
  Attached& a = *attached_;
  if (!a.setup) return;
  a.setup_task = std::jthread([&flow = *a.setup, token = stop_.get_token()] { flow.Run(token); });
}

void Daemon::BuildPortal() {
  Attached& a = *attached_;
  a.voucher_store = vouchers::Store::Open({.dir = settings_.data_dir, .log = &log_});
  a.voucher_desk.emplace(*a.voucher_store, *engine_);
  a.payments.emplace(a.sync_slot);
  a.portal.emplace(web::Portal::Options{
      .engine = engine_.get(),
      .router = router_.get(),
      .dir = settings_.portal_dir,
      .setup_file = settings_.data_dir + "/setup-phones",
      .payments = &*a.payments,
      // Apart from Available, so that payments the cloud has switched off read "not_configured"
      // and only a cloud that was not reached reads "cloud_unreachable".
      .cloud_ok = [&payments = *a.payments] { return payments.CloudOK(); },
      .sim = a.sim_box.get(),
      .setup = a.portal_setup.get(),
      .vouchers = &*a.voucher_desk,
      .clock = &clock_,
  });
}

void Daemon::BuildAdmin() {
  Attached& a = *attached_;
  // A directory that cannot be made leaves the reset window shut, which is safe.
  (void)files_.MkdirAll(DirName(settings_.reset_flag), kResetFlagDirMode);
  a.owner_store = std::make_unique<owner::Store>(owner::Store::Options{
      .path = settings_.data_dir + "/owner.json",
      .reset_flag = settings_.reset_flag,
      .clock = &clock_,
  });
  a.health.owner = [&o = *a.owner_store] {
    return OwnerStatus{.PasswordSet = o.PasswordSet(), .LastResetAt = o.LastResetAt()};
  };
  // Without a server for a real box (its bindings unreadable) the admin says so rather than
  // show the simulated stand-in.
  if (a.box_server) {
    a.coin_box_admin = std::make_unique<CoinBoxAdmin>(*a.box_server);
  } else if (settings_.simulated_coin_box) {
    a.coin_box_admin = std::make_unique<NoBox>();
  }
  a.shop.emplace(web::Shop::Options{
      .engine = engine_.get(),
      .vouchers = a.voucher_store.get(),
      // Credentials loaded at start or saved by an enrollment since.
      .cloud_managed = [&slot = a.sync_slot] { return !slot.Empty(); },
      .clock = &clock_,
  });
  a.admin.emplace(web::Admin::Options{
      .token = settings_.local_admin_token,
      .owner = a.owner_store.get(),
      .health = HealthFunction(),
      .coin_box = a.coin_box_admin.get(),
      .on_adjust =
          [&e = *engine_](const std::string& mac, int64_t seconds, const std::string& reason,
                          const std::string& key) {
            return web::LocalAdjust(e, mac, seconds, reason, key);
          },
      .coinbox_wifi = CoinboxNetwork(settings_),
      .blocked = settings_.admin_block,
      .hosts = settings_.admin_hosts,
      .sales = [&e = *engine_, &clock = clock_] { return web::SalesSummary(e, clock.Now()); },
      .shop = &*a.shop,
  });
}

void Daemon::StartHttp() {
  Attached& a = *attached_;
  const http::Handler portal_handler = [&portal = *a.portal](const http::Request& req) {
    return portal.Handle(req);
  };
  auto add = [&](const char* name, const std::string& address, http::Handler handler,
                 const http::ServerOptions& limits) {
    a.http.push_back(
        std::make_unique<HttpListener>(name, address, a.network, std::move(handler), limits, log_));
  };
  add("portal", settings_.portal_listen, portal_handler, kPortalLimits);
  if (!LoopbackOnly(settings_.admin_listen)) {
    // Every other machine that reaches this address can try the owner password.
    log_.Warn("admin.beyond_loopback", {{"addr", settings_.admin_listen}});
  }
  add(
      "admin", settings_.admin_listen,
      [&admin = *a.admin](const http::Request& req) { return admin.Handle(req); }, kAdminLimits);
  if (!settings_.portal_fas_listen.empty() &&
      settings_.portal_fas_listen != settings_.portal_listen) {
    add("portal_fas", settings_.portal_fas_listen, portal_handler, kPortalLimits);
  }
  for (const std::unique_ptr<HttpListener>& listener : a.http) {
    a.tasks.emplace_back([&l = *listener, token = stop_.get_token()] { l.Run(token); });
  }
}

Result<sync::Credentials> Daemon::LoadCloudCredentials() {
  Result<sync::Credentials> creds = sync::LoadCredentials(settings_.credentials_file, files_);
  if (!creds && !creds.error().NotFound()) {
    log_.Error("sync.credentials_invalid", {{"err", creds.error()}});
  }
  return creds;
}

void Daemon::StartSync(const sync::Credentials& creds) {
  Attached& a = *attached_;
  auto client = std::make_shared<sync::Client>(sync::Client::Options{
      .engine = engine_.get(),
      .creds = creds,
      .http = NewCloudHttpClient(),
      .log = &log_,
      .clock = &clock_,
      .health = HealthFunction(),
      .capabilities = [&r = *router_] { return r.Capabilities(); },
      .exec = a.exec_command,
      .coinbox_network = CoinboxNetworkJSON(settings_),
      .vouchers = a.voucher_store.get(),
  });
  if (!a.sync_slot.Publish(client)) return;
  if (a.box_server) {
    a.box_server->SetDerive([secret = creds.DeviceSecret](const std::string& chip) {
      return coinlink::DeriveKey(secret, chip);
    });
  }
  const auto interval =
      std::chrono::duration_cast<std::chrono::milliseconds>(settings_.sync_interval);
  a.tasks.emplace_back(
      [client, interval, token = stop_.get_token()] { client->Loop(interval, token); });
}

void Daemon::PruneVouchers() {
  if (!attached_ || !attached_->voucher_store) return;
  // The ledger tells which vouchers were redeemed; the store keeps no such mark of its own.
  Result<int64_t> dropped =
      attached_->voucher_store->Prune(clock_.Now(), [this](const std::string& hash) {
        return !engine_->TxMac(ledger::IdempotencyKey(ledger::kVoucherKeyPrefix, hash)).empty();
      });
  if (!dropped) {
    log_.Error("vouchers.prune_failed", {{"err", dropped.error()}});
  } else if (*dropped > 0) {
    log_.Info("vouchers.pruned", {{"dropped", *dropped}});
  }
}

LoopActions Daemon::MainLoopActions() {
  // The actions run only inside Run, when the engine is open.
  LoopActions actions{
      .tick = [this] { engine_->Tick(); },
      .retry = [this] { engine_->RetryUnauthorized(); },
      .checkpoint = [this] { engine_->Checkpoint(); },
      .compact =
          [this] {
            if (Status s = engine_->Compact(false); !s) {
              log_.Error("compact_failed", {{"err", s.error()}});
            }
            PruneVouchers();
          },
  };
  // A real box sends its own heartbeats; the simulated one is kept online from here.
  if (settings_.simulated_coin_box) {
    actions.heartbeat = [this] { engine_->OnDevice(kSimChip, {.Type = "HB"}); };
  }
  return actions;
}

}  // namespace kavro::app
