#pragma once

// A portal over a real engine in a temporary data directory, with fakes for the router, the
// coin box, the clocks and every optional component. Shared by the portal's tests.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/logger.h"
#include "engine/engine.h"
#include "http/http.h"
#include "ledger/state.h"
#include "tests/fake_engine_deps.h"
#include "tests/fake_file_ops.h"
#include "tests/temp_dir.h"
#include "web/portal.h"

namespace kavro::web {

using namespace std::chrono_literals;

inline constexpr char kChip[] = "c0ffee01";
inline constexpr char kSimChip[] = "51a1a7ed0001";
// Two known devices and an address the router knows nothing about.
inline constexpr char kIP[] = "10.0.0.5";
inline constexpr char kMac[] = "aa:bb:cc:dd:ee:01";
inline constexpr char kIP2[] = "10.0.0.6";
inline constexpr char kMac2[] = "aa:bb:cc:dd:ee:02";
inline constexpr char kStrangerIP[] = "10.0.0.99";
inline constexpr char kPaymentID[] = "0f3c2a9e-5b7d-4c1e-9a2b-3d4e5f607182";

class FakePayments final : public Payments {
 public:
  bool Available() override {
    std::lock_guard lock(mu_);
    ++available_calls;
    return available;
  }
  Result<std::string> Create(const std::string& mac, int64_t amount) override {
    std::lock_guard lock(mu_);
    creates.emplace_back(mac, amount);
    return create_reply;
  }
  Result<std::string> Status(const std::string& id) override {
    {
      std::lock_guard lock(mu_);
      status_ids.push_back(id);
    }
    // Outside the lock, as a cloud that takes its time would be.
    if (during_status) during_status();
    std::lock_guard lock(mu_);
    return status_reply;
  }
  size_t StatusCalls() {
    std::lock_guard lock(mu_);
    return status_ids.size();
  }

  // Set by the test before the portal runs; the counters are read after.
  bool available = true;
  Result<std::string> create_reply =
      std::string(R"({"paymentId":"0f3c2a9e-5b7d-4c1e-9a2b-3d4e5f607182","checkoutUrl":)"
                  R"("https://pay.example/c?a=1&b=<2>","status":"pending"})");
  Result<std::string> status_reply = std::string(R"({"status":"paid"})");
  // Runs inside Status before it answers (for example to hold the answer back).
  std::function<void()> during_status;
  int available_calls = 0;
  std::vector<std::pair<std::string, int64_t>> creates;
  std::vector<std::string> status_ids;

 private:
  std::mutex mu_;
};

// Stands in for the simulated coin box: an accepted coin reaches the engine as the simulated
// chip's next coin.
class FakeSim final : public Sim {
 public:
  explicit FakeSim(std::function<engine::Engine*()> engine) : engine_(std::move(engine)) {}
  bool InsertCoin(uint32_t pulses) override {
    inserted.push_back(pulses);
    if (!accept) return false;
    engine_()->OnCoin(kSimChip, ++seq_, pulses);
    return true;
  }

  bool accept = true;
  std::vector<uint32_t> inserted;

 private:
  std::function<engine::Engine*()> engine_;
  uint32_t seq_ = 0;
};

class FakeSetup final : public Setup {
 public:
  SetupInfo Info() override {
    ++info_calls;
    return info;
  }
  Result<std::string> QR() override { return qr; }

  SetupInfo info{
      .Code = "K7Q2", .ClaimURL = "https://cloud.example/claim?c=K7Q2&x=<y>", .InProgress = true};
  Result<std::string> qr = std::string("\x89PNG\r\n\x1a\n-image-", 15);
  int info_calls = 0;
};

class FakeVouchers final : public Vouchers {
 public:
  struct Call {
    std::string mac;
    std::string code;
    SysTime now;
  };
  int64_t ActiveCount() override { return active; }
  vouchers::Redemption Redeem(const std::string& mac, const std::string& code,
                              SysTime now) override {
    calls.push_back({mac, code, now});
    if (during_redeem) during_redeem(mac);
    return reply;
  }

  int64_t active = 0;
  vouchers::Redemption reply{.Seconds = 3600};
  // Runs inside Redeem with the device's MAC (for example to make the engine's grant).
  std::function<void(const std::string& mac)> during_redeem;
  std::vector<Call> calls;
};

// Which optional parts a world has.
struct Parts {
  bool simulated = false;  // the engine runs with the simulated coin box
  bool payments = false;
  bool sim = false;
  bool setup = false;
  bool vouchers = false;
  bool setup_file = true;  // keep "setup-phones" in the data directory
};

// The engine's ledger and journal, to show that a request changed nothing.
struct LedgerMark {
  ledger::State state;
  std::string journal;
  bool operator==(const LedgerMark&) const = default;
};

// The mark of `engine`, whose journal is `journal_path`.
inline LedgerMark MarkOf(engine::Engine& engine, const std::string& journal_path) {
  LedgerMark m;
  engine.WithState([&](const ledger::State& s) { m.state = s; });
  m.journal = testing::ReadFileOrDie(journal_path);
  return m;
}

// One portal with everything it talks to.
struct World {
  explicit World(Parts p = {}) : parts(p), sim([this] { return engine.get(); }) {
    router.macs = {{kIP, kMac}, {kIP2, kMac2}};
    WriteIndex();
    auto e = engine::Engine::Open({.dir = data.path(),
                                   .clock = &clock,
                                   .router = &router,
                                   .link = &link,
                                   .log = &Logger::Discard(),
                                   .simulated = parts.simulated});
    EXPECT_TRUE(e) << e.error().text();
    if (e) engine = std::move(*e);
    BuildPortal();
  }

  // A new portal over the same engine and data directory, as after a restart of the daemon.
  void BuildPortal() {
    portal = std::make_unique<Portal>(Portal::Options{
        .engine = engine.get(),
        .router = &router,
        .dir = www.path(),
        .setup_file = parts.setup_file ? data.File("setup-phones") : "",
        .payments = parts.payments ? &payments : nullptr,
        .cloud_ok =
            [this] {
              ++cloud_ok_calls;
              return cloud_ok;
            },
        .sim = parts.sim ? &sim : nullptr,
        .setup = parts.setup ? &setup : nullptr,
        .vouchers = parts.vouchers ? &vouchers : nullptr,
        .clock = &clock,
        .limiter_now = [this] { return lim_now; },
        .files = &files,
    });
  }

  void WriteIndex() { testing::WriteFileOrDie(www.File("index.html"), "<h1>portal</h1>"); }

  static http::Request MakeRequest(std::string method, std::string path, const std::string& ip) {
    http::Request req;
    req.method = std::move(method);
    req.path = std::move(path);
    req.target = req.path;
    req.remote = ip + ":51234";
    return req;
  }
  http::Response Do(const http::Request& req) { return portal->Handle(req); }
  http::Response Get(const std::string& path, const std::string& ip = kIP) {
    return Do(MakeRequest("GET", path, ip));
  }
  // A POST as the portal page sends it.
  http::Response Post(const std::string& path, const std::string& ip = kIP, std::string body = "") {
    http::Request req = MakeRequest("POST", path, ip);
    req.headers.Set("x-kavro-portal", "1");
    req.headers.Set("content-type", "application/json");
    req.body = std::move(body);
    return Do(req);
  }
  std::string StatusBody(const std::string& ip = kIP) {
    json::Writer w({.html_escape = true});
    portal->WriteStatus(w, ip);
    return w.Take() + "\n";
  }

  // A heartbeat of the coin box: the reader is online for the next 20 s.
  void ReaderOnline() { engine->OnDevice(kChip, {.Type = "HB"}); }
  LedgerMark Mark() { return MarkOf(*engine, data.File("journal.jsonl")); }

  Parts parts;
  testing::TempDir data;
  testing::TempDir www;
  testing::FakeClock clock;
  testing::FakeRouter router;
  testing::FakeCoinLink link;
  testing::FakeFileOps files;
  Limiter::Clock::time_point lim_now{std::chrono::seconds(1000)};
  FakePayments payments;
  FakeSim sim;
  FakeSetup setup;
  FakeVouchers vouchers;
  bool cloud_ok = true;
  int cloud_ok_calls = 0;
  std::unique_ptr<engine::Engine> engine;
  std::unique_ptr<Portal> portal;  // last, so it goes first
};

// The error body of `code`, as sent.
inline std::string ErrorBody(std::string_view code) {
  return "{\"error\":{\"code\":\"" + std::string(code) + "\",\"message\":\"" + std::string(code) +
         "\"}}\n";
}

}  // namespace kavro::web
