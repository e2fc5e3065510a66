#include "app/daemon.h"

#include <boost/json/serialize.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/adapters.h"
#include "app/data_dir_lock.h"
#include "app/http_listener.h"
#include "app/listen_retry.h"
#include "app/sim_box.h"
#include "app/storage.h"
#include "coinlink/bindings.h"
#include "coinlink/server.h"
#include "core/http_client.h"
#include "core/json_writer.h"
#include "core/net.h"
#include "core/version.h"
#include "router/mock.h"
#include "router/opennds.h"
#include "setup/identity.h"
#include "setup/setup.h"
#include "sync/client.h"
#include "vouchers/store.h"
#include "web/http.h"
#include "web/portal.h"
#include "web/respond.h"
#include "web/server.h"

namespace kavro::app {
namespace {

constexpr mode_t kDataDirMode = 0750;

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

// The coin box listener task: listens (retrying a busy or invalid address until the daemon
// stops) and hands the socket to the server.
void ServeCoinBox(coinlink::Server& server, const std::string& addr, std::stop_token stop,
                  Logger& log) {
  std::optional<Fd> fd = ListenRetry([&] { return ListenTcp(addr); }, kListenRetryInterval, stop,
                                     LogListenRetry(log, "coinbox", addr));
  if (!fd) return;
  if (Status served = server.Serve(std::move(*fd)); !served) {
    // At shutdown the server refuses a listener that came too late; that is no failure.
    if (!stop.stop_requested()) log.Error("coinbox.serve_failed", {{"err", served.error()}});
    return;
  }
  log.Info("coinbox.listening", {{"addr", addr}});
}

// The admin address has no routes: every request is answered 404 "not_found". Its listener
// still starts, retries a busy address and stops like the others.
web::Response NotFound(const web::Request&) {
  web::Response res;
  web::WriteError(res, 404, "not_found");
  return res;
}

// {"ssid", "psk", "routerIp"} for the heartbeat when a coin box WiFi with a usable key is set;
// empty otherwise.
std::string CoinboxNetwork(const Settings& settings) {
  if (settings.coinbox_ssid.empty() || settings.coinbox_psk.size() < 8) return "";
  const std::string& listen = settings.coinbox_listen;
  json::Writer w;
  w.BeginObject().Field("ssid", settings.coinbox_ssid).Field("psk", settings.coinbox_psk);
  w.Field("routerIp", listen.substr(0, listen.find(':'))).EndObject();
  return w.Take();
}

// The health document of the heartbeat: the daemon's identity, its sessions and the sync state
// with the queue of events waiting for the cloud.
std::string HealthDocument(engine::Engine& engine, const SyncSlot& slot) {
  int64_t queue_depth = 0;
  std::string oldest;
  engine.WithState([&](const ledger::State& s) {
    queue_depth = static_cast<int64_t>(s.Outbox.size());
    if (!s.Outbox.empty()) oldest = s.Outbox.front().At;
  });
  json::Writer w;
  w.BeginObject().Field("version", kVersion).Field("bootId", engine.BootID());
  w.Field("activeSessions", engine.ActiveCount()).Key("sync").BeginObject();
  if (std::shared_ptr<sync::Client> client = slot.Get()) {
    sync::WriteSnapshotMembers(w, client->Snapshot());
  } else {
    w.Field("mode", "local-only");
  }
  w.Field("queueDepth", queue_depth).Key("oldestPendingAt");
  if (oldest.empty()) {
    w.Null();
  } else {
    w.String(oldest);
  }
  w.EndObject().EndObject();
  return w.Take();
}

// The setup flow as the portal sees it.
class PortalSetup final : public web::Setup {
 public:
  explicit PortalSetup(setup::Setup& flow) : flow_(flow) {}

  web::SetupInfo Info() override {
    setup::Progress p = flow_.Info();
    return {
        .Code = std::move(p.Code), .ClaimURL = std::move(p.ClaimURL), .InProgress = p.InProgress};
  }
  Result<std::string> QR() override { return flow_.QR(); }

 private:
  setup::Setup& flow_;
};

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
  // Runs the cloud's remote commands; without one every command fails as unsupported.
  sync::CommandExecutor exec_command;
  std::unique_ptr<vouchers::Store> voucher_store;
  std::optional<VoucherDesk> voucher_desk;
  std::optional<PaymentsAdapter> payments;
  // Only while the device has no identity and a cloud URL is set.
  std::shared_ptr<HttpClient> setup_http;
  std::unique_ptr<setup::Setup> setup;
  std::unique_ptr<PortalSetup> portal_setup;
  std::optional<web::Portal> portal;
  web::NetworkThread network;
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
  d->engine_->SetStorageOK([dir = settings.data_dir] { return StorageOK(dir); });
  Result<sync::Credentials> creds = d->LoadCloudCredentials();
  d->BuildSetup(creds);
  d->StartWeb();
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
    router_ = std::make_unique<router::OpenNDS>();
    return;
  }
  log_.Warn("router.mock", {{"note", "MOCK router — no network is controlled"}});
  router_ = std::make_unique<router::Mock>();
}

Status Daemon::OpenEngine() {
  engine_ = TRY(engine::Engine::Open({
      .dir = settings_.data_dir,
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
      log_, {.stop = stop_.get_token()});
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

void Daemon::BuildSetup(const Result<sync::Credentials>& loaded) {
  if (loaded || settings_.cloud_url.empty()) return;
  if (!setup::MayReplaceCredentials(loaded.error())) {
    log_.Warn("setup.credentials_kept", {{"err", loaded.error()}});
    return;
  }
  Attached& a = *attached_;
  HttpClient* http = setup_http_;
  if (!http) {
    a.setup_http = NewCurlHttpClient({.ca_file = settings_.cloud_ca});
    http = a.setup_http.get();
  }
  a.setup = std::make_unique<setup::Setup>(setup::Setup::Options{
      .CloudURL = settings_.cloud_url,
      .CredsPath = settings_.credentials_file,
      .DataDir = settings_.data_dir,
      .Model = settings_.model,
      .Version = std::string(kVersion),
      .Log = &log_,
      .HTTP = http,
      // On the setup task: the sync client is published and its loop added to `tasks`, which
      // nothing else changes once start-up is over.
      .OnEnrolled = [this](const sync::Credentials& creds) { StartSync(creds); },
      .wait = setup_wait_,
  });
  a.portal_setup = std::make_unique<PortalSetup>(*a.setup);
}

void Daemon::StartSetupTask() {
  Attached& a = *attached_;
  if (!a.setup) return;
  a.setup_task = std::jthread([&flow = *a.setup, token = stop_.get_token()] { flow.Run(token); });
}

void Daemon::StartWeb() {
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
      // Payments need a client in the slot whose last cycle reached a cloud that offers them.
      .cloud_ok = [&payments = *a.payments] { return payments.Available(); },
      .sim = a.sim_box.get(),
      .setup = a.portal_setup.get(),
      .vouchers = &*a.voucher_desk,
  });
  const web::Handler portal_handler = [&portal = *a.portal](const web::Request& req) {
    return portal.Handle(req);
  };
  auto add = [&](const char* name, const std::string& address, web::Handler handler,
                 const web::ServerOptions& limits) {
    a.http.push_back(
        std::make_unique<HttpListener>(name, address, a.network, std::move(handler), limits, log_));
  };
  add("portal", settings_.portal_listen, portal_handler, kPortalLimits);
  add("admin", settings_.admin_listen, NotFound, kAdminLimits);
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
      .http = NewCurlHttpClient({.ca_file = settings_.cloud_ca}),
      .log = &log_,
      .health = [&e = *engine_, &slot = a.sync_slot] { return HealthDocument(e, slot); },
      .capabilities = [&r = *router_] { return boost::json::serialize(r.Capabilities()); },
      .exec = a.exec_command,
      .coinbox_network = CoinboxNetwork(settings_),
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
          },
  };
  // A real box sends its own heartbeats; the simulated one is kept online from here.
  if (settings_.simulated_coin_box) {
    actions.heartbeat = [this] { engine_->OnDevice(kSimChip, {.Type = "HB"}); };
  }
  return actions;
}

}  // namespace kavro::app
