// Owner password costs: one key derivation, one whole login through the store, and what other
// admin requests cost while logins keep a derivation running without pause (they must cost
// about what they cost alone: no request waits for a derivation it does not need).
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/ids.h"
#include "owner/store.h"
#include "web/admin.h"

namespace kavro {
namespace {

constexpr char kPassword[] = "a long owner passphrase";
constexpr char kToken[] = "bench-admin-token-0123";

// A scratch data directory with a password set through the reset flag.
struct Scratch {
  Scratch() {
    char tmpl[] = "/tmp/kavro-owner-bench-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    if (mkdir((dir + "/reset").c_str(), 0700) != 0) std::abort();
    store = std::make_unique<owner::Store>(
        owner::Store::Options{.path = dir + "/owner.json", .reset_flag = dir + "/reset/flag"});
    std::FILE* f = std::fopen((dir + "/reset/flag").c_str(), "w");
    std::fprintf(f, "%lld\n",
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(
                                            DefaultClock().Now().time_since_epoch())
                                            .count()));
    std::fclose(f);
    if (!store->SetPassword(kPassword, {})) std::abort();
  }
  ~Scratch() {
    std::remove((dir + "/owner.json").c_str());
    std::remove((dir + "/reset/flag").c_str());
    std::remove((dir + "/reset").c_str());
    std::remove(dir.c_str());
  }

  std::string dir;
  std::unique_ptr<owner::Store> store;
};

void BM_KeyDerivation(benchmark::State& state) {
  const std::string salt(owner::kSaltBytes, 's');
  for (auto _ : state) benchmark::DoNotOptimize(owner::DeriveKey(kPassword, salt));
}
BENCHMARK(BM_KeyDerivation)->Unit(benchmark::kMillisecond);

void BM_Login(benchmark::State& state) {
  Scratch scratch;
  for (auto _ : state) benchmark::DoNotOptimize(scratch.store->Login(kPassword));
}
BENCHMARK(BM_Login)->Unit(benchmark::kMillisecond);

class NoBox final : public web::CoinBox {
 public:
  void OpenPairing(std::chrono::milliseconds) override {}
  std::string StatusJSON() override { return "null"; }
  kavro::Status Unbind(const std::string&) override { return Ok(); }
};

http::Request Get(const std::string& path, const std::string& bearer) {
  http::Request req;
  req.method = "GET";
  req.path = path;
  req.target = path;
  req.remote = "127.0.0.1:40000";
  req.headers.Set("host", "127.0.0.1:8081");
  if (!bearer.empty()) req.headers.Set("authorization", "Bearer " + bearer);
  return req;
}

// An authenticated admin request (session check, health) and the owner state (file read, flag
// read), with range(0) threads logging in with wrong passwords the whole time, each from
// addresses of its own so that the rate limiter never stops them.
void BM_AdminRequestsDuringLogins(benchmark::State& state) {
  Scratch scratch;
  NoBox box;
  web::Admin admin(web::Admin::Options{
      .token = kToken,
      .owner = scratch.store.get(),
      .health = [] { return std::string(R"({"status":"ok","reasons":[]})"); },
      .coin_box = &box,
      .on_adjust = nullptr,
  });
  const std::string session = *scratch.store->Login(kPassword);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> logins{0};
  std::vector<std::thread> loggers;
  for (int64_t t = 0; t < state.range(0); ++t) {
    loggers.emplace_back([&, t] {
      http::Request req;
      req.method = "POST";
      req.path = "/local/api/owner/login";
      req.headers.Set("host", "127.0.0.1:8081");
      req.headers.Set("content-type", "application/json");
      req.body = R"({"password":"not the password"})";
      for (int i = 0; !stop.load(); ++i) {
        req.remote = "127." + std::to_string(t + 1) + "." + std::to_string(i / 8 / 250 % 250) +
                     "." + std::to_string(i / 8 % 250 + 1) + ":1";
        if (admin.Handle(req).status != 401) std::abort();
        logins.fetch_add(1);
      }
    });
  }
  const http::Request health = Get("/local/api/health", session);
  const http::Request owner_state = Get("/local/api/owner/state", "");
  for (auto _ : state) {
    if (admin.Handle(health).status != 200) std::abort();
    if (admin.Handle(owner_state).status != 200) std::abort();
  }
  stop.store(true);
  for (std::thread& t : loggers) t.join();
  state.counters["logins"] = static_cast<double>(logins.load());
}
BENCHMARK(BM_AdminRequestsDuringLogins)
    ->Arg(0)
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
}  // namespace kavro

BENCHMARK_MAIN();
