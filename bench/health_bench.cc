// Health report speed and size.
//
// 1. HealthDocument from gathered facts with every section at its largest: 20 outages, both
//    services, a sync client with every text set. The document's bytes are the "bytes" counter.
// 2. BuildHealthReport over a real engine whose ledger holds 500 active sessions with one credited
//    transaction each (their records wait in the outbox: the "queueDepth" counter), plus a
//    checker and a watchdog: what an admin request or a heartbeat pays, the engine's lock and the
//    file-system statistics included.
//
// Files go to a fresh directory under $KAVRO_BENCH_DIR, or else /tmp.
//
// Usage: health_bench [benchmark flags]

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "app/health.h"
#include "engine/engine.h"
#include "tests/fake_engine_deps.h"

namespace kavro::bench {
namespace {

constexpr int kSessions = 500;

// 2025-03-01T08:05:09.120Z
constexpr SysTime kLastSuccess = SysTime(std::chrono::sys_days{std::chrono::March / 1 / 2025}) +
                                 std::chrono::hours(8) + std::chrono::minutes(5) +
                                 std::chrono::milliseconds(9120);

app::HealthFacts LargestFacts() {
  app::HealthFacts f{
      .BootID = "0f8b4a52-51cc-4c1e-9f57-0c1e2a0b7d11",
      .Now = std::chrono::system_clock::now(),
      .ConfigVersion = 42,
      .PricingID = "standard-2025",
      .PricingVersion = 7,
      .ReaderOnline = true,
      .ChipID = "a4cf12b8",
      .FwVersion = "1.4.2",
      .ReaderError = "COIN_JAM",
      .ProtocolErrors = 12,
      .ActiveSessions = 37,
      .Owner = {.PasswordSet = true, .LastResetAt = "2025-03-01T08:05:09.120Z"},
      .PendingCredit = 2,
      .Sync = sync::SyncSnapshot{.LastSuccess = kLastSuccess,
                                 .LastAttempt = kLastSuccess + std::chrono::seconds(15),
                                 .LastError = "cloud request: timed out after 20000 ms",
                                 .ConsecutiveFailures = 6,
                                 .CloudReachable = false},
      .QueueDepth = 1500,
      .OldestPendingAt = "2025-03-01T07:00:00.000Z",
      .FreeBytes = int64_t{3} << 20,
      .TimePaused = true,
      .Services =
          std::vector<watchdog::ServiceState>{
              {.Name = "opennds",
               .Down = true,
               .GaveUp = true,
               .RestartsLastHour = 3,
               .Last = "gave up 2025-03-01T08:05:00Z"},
              {.Name = "dnsmasq", .RestartsLastHour = 1, .Last = "recovered 2025-03-01T07:05:00Z"}},
      .ServiceReasons = {"portal_service_down"},
  };
  netdiag::Snapshot net{.Last = {"internet_down", "ok", "fail", "fail", "2025-03-01T08:05:00Z"},
                        .UpstreamDown = true,
                        .DownSince = "2025-03-01T08:00:00Z"};
  for (int i = 0; i < 20; ++i) {
    net.Outages.push_back({.Verdict = "internet_down",
                           .Start = "2025-03-01T07:00:00Z",
                           .End = "2025-03-01T07:01:35Z",
                           .Seconds = 95});
  }
  f.Network = std::move(net);
  return f;
}

void BM_HealthDocument(benchmark::State& state) {
  const app::HealthFacts facts = LargestFacts();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string doc = app::HealthDocument(facts);
    bytes = doc.size();
    benchmark::DoNotOptimize(doc);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_HealthDocument);

// A router that lets everybody through at once.
class NullRouter final : public engine::Router {
 public:
  Status Authorize(const std::string&, int64_t, int64_t, int64_t) override { return Ok(); }
  Status Disconnect(const std::string&) override { return Ok(); }
  Result<std::string> LookupMac(const std::string&) override { return std::string(); }
};

std::string Mac(int i) {
  char buf[18];
  std::snprintf(buf, sizeof buf, "02:00:00:00:%02x:%02x", (i >> 8) & 0xff, i & 0xff);
  return buf;
}

void BM_HealthReportOverEngine(benchmark::State& state) {
  const char* base = std::getenv("KAVRO_BENCH_DIR");
  const std::string dir =
      std::string(base ? base : "/tmp") + "/health_bench." + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  testing::FakeClock clock;
  NullRouter router;
  Logger& log = Logger::Discard();
  auto engine = engine::Engine::Open({.dir = dir, .clock = &clock, .router = &router, .log = &log});
  if (!engine) {
    state.SkipWithError(engine.error().text().c_str());
    return;
  }
  for (int i = 0; i < kSessions; ++i) {
    auto granted = (*engine)->GrantCredit("adjustment", "local-adj:" + std::to_string(i), Mac(i),
                                          3600, 0, "bench");
    if (!granted) {
      state.SkipWithError(granted.error().text().c_str());
      return;
    }
  }
  netdiag::Checker checker(
      {.default_gateway = [] { return std::optional<std::string>("192.168.1.1"); },
       .resolve = [](const std::string&, const netdiag::Limit&) { return Ok(); },
       .dial = [](const std::string&, const netdiag::Limit&) { return Ok(); },
       .probes = {"192.0.2.1:443"},
       .clock = &clock});
  checker.Check();
  watchdog::Watchdog dog({.services = watchdog::DefaultServices(),
                          .run = [](auto, auto, const auto&, const auto&) { return Ok(); },
                          .clock = &clock});
  dog.CheckOnce();
  const app::HealthSources sources{
      .engine = engine->get(),
      .data_dir = dir,
      .watchdog = &dog,
      .checker = &checker,
      .sync = [] { return std::optional<sync::SyncSnapshot>(sync::SyncSnapshot{}); },
      .coin_box = [] { return app::CoinBoxStatus{}; },
      .owner = [] { return app::OwnerStatus{.PasswordSet = true}; },
      .clock = &clock,
  };
  state.counters["queueDepth"] = static_cast<double>(app::GatherHealth(sources).QueueDepth);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string doc = app::BuildHealthReport(sources);
    bytes = doc.size();
    benchmark::DoNotOptimize(doc);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  (void)(*engine)->Close();  // the figures are taken; a close error changes none of them
  engine->reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_HealthReportOverEngine)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kavro::bench

BENCHMARK_MAIN();
