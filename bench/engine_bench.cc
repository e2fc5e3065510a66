// Vending engine speed and memory.
//
// 1. Durable coins: OnCoin with the journal on disk (one append and one fsync each) against a bare
//    write()+fsync() of a line of the same size in the same directory, interleaved. Also OnCoin
//    with the journal on tmpfs, for the engine's own cost.
//    Goal: coins/s at least 0.9x the bare loop's writes/s (nothing but the flush may cost).
// 2. Tick with 1,000 live authorised sessions. Goal: well under 1 ms.
// 3. Open of one year's ledger (a snapshot of ~100k coins and 40k windows, transactions and
//    sessions, plus a 512 KiB journal): time, and the peak resident size of a fresh process that
//    does nothing but the Open.
//
// Files go to a fresh directory under $KAVRO_BENCH_DIR, or else beside this binary (the build
// directory). It must be on the storage the figures are meant for: on tmpfs fsync costs nothing.
//
// Usage: engine_bench [benchmark flags]

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/peak_rss.h"
#include "bench/snapshot_gen.h"
#include "core/atomic_file.h"
#include "engine/engine.h"
#include "ledger/snapshot.h"
#include "tests/fake_engine_deps.h"

namespace kavro::bench {
namespace {

constexpr char kChip[] = "a4cf12b8";
constexpr char kIp[] = "10.0.0.2";
constexpr char kMac[] = "02:00:00:00:00:02";
constexpr int kSessions = 1000;

std::string g_base;          // this run's directory
size_t g_coin_line = 0;      // bytes of one coin's journal line
std::string g_year_dir;      // the one-year ledger
int64_t g_year_journal = 0;  // its journal's bytes
int64_t g_year_snapshot = 0;

// A router that lets everybody through at once.
class NullRouter final : public engine::Router {
 public:
  Status Authorize(const std::string&, int64_t, int64_t, int64_t) override { return Ok(); }
  Status Disconnect(const std::string&) override { return Ok(); }
  Result<std::string> LookupMac(const std::string&) override { return std::string(kMac); }
};

class NullLink final : public engine::CoinLink {
 public:
  void Send(const std::vector<std::string>&) override {}
};

// A new, empty directory: the benchmark library calls a benchmark function more than once.
std::string NewDir(const std::string& name) {
  static int made = 0;
  std::string dir = g_base + "/" + name + "-" + std::to_string(++made);
  std::filesystem::create_directories(dir);
  return dir;
}

std::unique_ptr<engine::Engine> MustOpen(const std::string& dir, Clock* clock,
                                         engine::Router& router, engine::CoinLink* link) {
  auto e = engine::Engine::Open(
      {.dir = dir, .clock = clock, .router = &router, .link = link, .log = &Logger::Discard()});
  if (!e) {
    std::fprintf(stderr, "open %s: %s\n", dir.c_str(), e.error().text().c_str());
    std::exit(1);
  }
  return std::move(*e);
}

// An engine with the coin reader online and a window open, as during a sale.
std::unique_ptr<engine::Engine> SellingEngine(const std::string& dir, NullRouter& router,
                                              NullLink& link) {
  auto e = MustOpen(dir, nullptr, router, &link);
  e->OnDevice(kChip, {.Type = "HELLO", .ChipID = kChip, .FwVersion = "1.4"});
  if (!e->OpenWindow(kIp).OK) {
    std::fprintf(stderr, "no window\n");
    std::exit(1);
  }
  return e;
}

// ---- 1. Durable coins ----

double Micros(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// Each iteration records one coin and writes one bare line of the same size with write() and
// fsync() to a file beside the journal, timing each, in alternating order. A neighbour's load on
// the shared disk then weighs on both alike, which separate runs a minute apart would not.
void BM_DurableCoinVsRaw(benchmark::State& state) {
  NullRouter router;
  NullLink link;
  std::string dir = NewDir("coins");
  auto e = SellingEngine(dir, router, link);
  int fd = open((dir + "/raw.jsonl").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0) {
    state.SkipWithError("open failed");
    return;
  }
  std::string line(g_coin_line - 1, 'x');
  line += '\n';
  auto raw_write = [&] {
    return write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
           fsync(fd) == 0;
  };
  using Clock = std::chrono::steady_clock;
  Clock::duration coin{}, raw{};
  uint32_t seq = 0;
  const int64_t before = e->JournalSize();
  for (auto _ : state) {
    bool raw_first = seq % 2 == 0;
    Clock::time_point t0 = Clock::now();
    bool ok = raw_first ? raw_write() : (e->OnCoin(kChip, ++seq, 5), true);
    Clock::time_point t1 = Clock::now();
    ok = ok && (raw_first ? (e->OnCoin(kChip, ++seq, 5), true) : raw_write());
    Clock::time_point t2 = Clock::now();
    if (!ok) {
      state.SkipWithError("write failed");
      break;
    }
    raw += raw_first ? t1 - t0 : t2 - t1;
    coin += raw_first ? t2 - t1 : t1 - t0;
  }
  close(fd);
  if (e->JournalSize() - before < static_cast<int64_t>(seq * (g_coin_line - 2))) {
    state.SkipWithError("coins were not written");
  }
  double n = static_cast<double>(state.iterations());
  state.counters["coin_us"] = Micros(coin) / n;
  state.counters["raw_us"] = Micros(raw) / n;
  state.counters["raw_over_coin"] = Micros(raw) / Micros(coin);
}
BENCHMARK(BM_DurableCoinVsRaw)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MinTime(5)
    ->Repetitions(3);

// OnCoin with the journal in memory (tmpfs, where fsync returns at once): what the engine itself
// costs per coin, beside the flush.
void BM_OnCoinWithoutFlush(benchmark::State& state) {
  struct statfs fs {};
  if (statfs("/dev/shm", &fs) != 0 || fs.f_type != TMPFS_MAGIC) {
    state.SkipWithError("no tmpfs at /dev/shm");
    return;
  }
  std::string templ = "/dev/shm/engine-bench-XXXXXX";
  if (!mkdtemp(templ.data())) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  {
    NullRouter router;
    NullLink link;
    auto e = SellingEngine(templ, router, link);
    uint32_t seq = 0;
    for (auto _ : state) e->OnCoin(kChip, ++seq, 5);
  }
  std::filesystem::remove_all(templ);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OnCoinWithoutFlush)->Unit(benchmark::kMicrosecond);

// The size of one coin's line, from a short sale in a scratch directory.
size_t MeasureCoinLine() {
  NullRouter router;
  NullLink link;
  auto e = SellingEngine(NewDir("probe"), router, link);
  const int64_t before = e->JournalSize();
  constexpr int kCoins = 50;
  for (uint32_t seq = 1; seq <= kCoins; ++seq) e->OnCoin(kChip, seq, 5);
  return static_cast<size_t>((e->JournalSize() - before) / kCoins);
}

// ---- 2. Tick ----

// A journal with the default configuration and `kSessions` sessions, each credited for years
// and already confirmed at the router.
void WriteSessions(const std::string& dir, SysTime now) {
  std::string text;
  int64_t oseq = 0;
  auto line = [&](std::vector<ledger::Record> batch) {
    for (ledger::Record& r : batch) {
      r.At = ISO(now);
      if (r.T != ledger::kWindowOpen && r.T != ledger::kWindowClose) {
        r.OSeq = ++oseq;
        r.EventID = UUID();
      }
    }
    text += ledger::EncodeBatch(batch);
    text += '\n';
  };
  DeviceConfig def = DefaultConfig(now);
  line({{.T = ledger::kConfig, .Version = def.ConfigVersion, .Raw = EncodeConfig(def)}});
  constexpr int64_t kYears = int64_t{10} * 365 * 24 * 3600;
  for (int i = 0; i < kSessions; ++i) {
    char mac[18];
    std::snprintf(mac, sizeof mac, "02:00:00:00:%02x:%02x", i >> 8, i & 0xFF);
    std::string sid = UUID(), tx = UUID();
    line({{.T = ledger::kSessionStart, .Mac = mac, .Session = sid},
          {.T = ledger::kTx,
           .ID = tx,
           .Mac = mac,
           .Kind = "voucher",
           .Key = "voucher:" + std::to_string(i),
           .Seconds = kYears,
           .Session = sid},
          {.T = ledger::kSessionCredit, .Seconds = kYears, .Session = sid, .Tx = tx}});
    line({{.T = ledger::kTxStatus, .ID = tx, .Status = "credited"}});
  }
  if (!WriteFileAtomic(dir + "/journal.jsonl", text)) std::exit(1);
}

void BM_Tick1000Sessions(benchmark::State& state) {
  testing::FakeClock clock;
  NullRouter router;
  std::string dir = NewDir("tick");
  WriteSessions(dir, clock.Now());
  auto e = MustOpen(dir, &clock, router, nullptr);
  e->Recover();
  if (e->ActiveCount() != kSessions) {
    state.SkipWithError("sessions missing");
    return;
  }
  for (auto _ : state) {
    clock.Advance(std::chrono::seconds(1));
    e->Tick();
  }
  if (e->ActiveCount() != kSessions) state.SkipWithError("sessions ended");
  auto view = e->SessionView("02:00:00:00:00:00");
  if (!view || view->ConsumedSeconds != state.iterations()) {
    state.SkipWithError("time was not charged");
  }
}
BENCHMARK(BM_Tick1000Sessions)->Unit(benchmark::kMicrosecond);

// ---- 3. Open of a year ---

// Writes the ledger of one busy year: the snapshot of everything but the last 512 KiB of
// batches, which form the journal.
void WriteYear(const std::string& dir) {
  std::vector<ledger::Record> records;
  YearGenerator(YearShape{}).Build(&records);
  // Records with the same time stamp were written together.
  std::vector<std::string> lines;
  std::vector<size_t> starts;
  for (size_t i = 0; i < records.size();) {
    size_t j = i + 1;
    while (j < records.size() && records[j].At == records[i].At) ++j;
    lines.push_back(
        ledger::EncodeBatch(std::vector<ledger::Record>(records.begin() + i, records.begin() + j)) +
        "\n");
    starts.push_back(i);
    i = j;
  }
  size_t first = lines.size();
  int64_t bytes = 0;
  while (first > 0 && bytes < 512 * 1024) bytes += static_cast<int64_t>(lines[--first].size());
  ledger::State st;
  for (size_t i = 0; i < starts[first]; ++i) st.Apply(records[i]);
  std::string snapshot = ledger::EncodeState(st);
  std::string journal;
  for (size_t i = first; i < lines.size(); ++i) journal += lines[i];
  if (!WriteFileAtomic(dir + "/snapshot.json", snapshot) ||
      !WriteFileAtomic(dir + "/journal.jsonl", journal)) {
    std::exit(1);
  }
  g_year_snapshot = static_cast<int64_t>(snapshot.size());
  g_year_journal = static_cast<int64_t>(journal.size());
  std::printf(
      "one year: %zu coins, %zu windows, %zu transactions, %zu sessions in the snapshot "
      "(%.1f MiB); journal %zu batches, %lld bytes\n",
      st.Coins.size(), st.Windows.size(), st.Txs.size(), st.Sessions.size(),
      static_cast<double>(snapshot.size()) / (1024.0 * 1024.0), lines.size() - first,
      static_cast<long long>(g_year_journal));
}

void BM_OpenYear(benchmark::State& state) {
  NullRouter router;
  for (auto _ : state) {
    auto e = MustOpen(g_year_dir, nullptr, router, nullptr);
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_OpenYear)->Unit(benchmark::kMillisecond)->MinTime(3);

// The child's part: peak resident size before and after one Open, and the resident size with
// the engine open, in KiB.
int OpenRssChild(const std::string& dir) {
  NullRouter router;
  long start = PeakKiB();
  auto e = MustOpen(dir, nullptr, router, nullptr);
  long after = PeakKiB();
  std::printf("%ld %ld %ld %lld\n", start, after, ResidentKiB(),
              static_cast<long long>(e->JournalSize()));
  return 0;
}

// ---- Summary ----

// Keeps each run's wall and CPU time per iteration, in seconds. The wall time is the figure that
// counts (fsync waits for the device, which CPU time does not show); the CPU time shows what the
// engine adds on top of the flush, with less noise from the neighbours on a shared disk.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  struct Times {
    double real = 0;
    double cpu = 0;
    std::map<std::string, double> counters;
  };
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      std::string name = run.run_name.str();
      if (run.run_type == Run::RT_Aggregate) {
        name += "_" + run.aggregate_name;
      } else {
        name += "#" + std::to_string(run.repetition_index);
      }
      double unit = benchmark::GetTimeUnitMultiplier(run.time_unit);
      Times& t = times_[name];
      t.real = run.GetAdjustedRealTime() / unit;
      t.cpu = run.GetAdjustedCPUTime() / unit;
      for (const auto& [key, counter] : run.counters) t.counters[key] = counter.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // `name` is the run's name, then "#<repetition>" or "_<aggregate>".
  Times times(const std::string& name) const {
    auto it = times_.find(name);
    return it == times_.end() ? Times{} : it->second;
  }

 private:
  std::map<std::string, Times> times_;
};

const char* FileSystemName(const std::string& dir) {
  struct statfs fs {};
  if (statfs(dir.c_str(), &fs) != 0) return "unknown";
  switch (fs.f_type) {
    case TMPFS_MAGIC:
      return "tmpfs (fsync is free here: the coin figures mean nothing)";
    case EXT4_SUPER_MAGIC:
      return "ext4";
    case BTRFS_SUPER_MAGIC:
      return "btrfs";
    case OVERLAYFS_SUPER_MAGIC:
      return "overlayfs";
    default:
      return "other";
  }
}

}  // namespace
}  // namespace kavro::bench

int main(int argc, char** argv) {
  using namespace kavro::bench;
  if (argc == 3 && std::strcmp(argv[1], "--open-rss") == 0) return OpenRssChild(argv[2]);
  benchmark::Initialize(&argc, argv);

  std::string parent;
  if (const char* env = std::getenv("KAVRO_BENCH_DIR"); env && *env) {
    parent = env;
  } else {
    parent = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  }
  std::string templ = parent + "/engine-bench-XXXXXX";
  if (!mkdtemp(templ.data())) {
    std::perror(templ.c_str());
    return 1;
  }
  g_base = templ;
  std::printf("files in %s (%s)\n", g_base.c_str(), FileSystemName(g_base));

  g_coin_line = MeasureCoinLine();
  std::printf("one coin's journal line: %zu bytes\n", g_coin_line);
  g_year_dir = NewDir("year");
  WriteYear(g_year_dir);

  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::string rss = RunSelf(argv[0], {"--open-rss", g_year_dir});
  long start = 0, after = 0, kept = 0;
  long long journal = 0;
  std::sscanf(rss.c_str(), "%ld %ld %ld %lld", &start, &after, &kept, &journal);

  std::printf("\nsummary\n");
  const std::string coins = "BM_DurableCoinVsRaw/min_time:5.000/repeats:3/real_time";
  if (SummaryReporter::Times median = reporter.times(coins + "_median"); median.real > 0) {
    std::printf(
        "  durable coins: %.0f coins/s (%.0f us each), bare write+fsync %.0f/s (%.0f us): "
        "%.2fx (repetitions:",
        1e6 / median.counters["coin_us"], median.counters["coin_us"],
        1e6 / median.counters["raw_us"], median.counters["raw_us"],
        median.counters["raw_over_coin"]);
    for (int i = 0; i < 3; ++i) {
      std::printf(" %.2f",
                  reporter.times(coins + "#" + std::to_string(i)).counters["raw_over_coin"]);
    }
    std::printf("), goal >= 0.9x\n");
  }
  if (double coin = reporter.times("BM_OnCoinWithoutFlush#0").real; coin > 0) {
    std::printf("  OnCoin with the journal on tmpfs (no flush): %.1f us\n", coin * 1e6);
  }
  if (double tick = reporter.times("BM_Tick1000Sessions#0").real; tick > 0) {
    std::printf("  Tick, %d live sessions: %.1f us, goal well under 1 ms\n", kSessions, tick * 1e6);
  }
  if (SummaryReporter::Times open = reporter.times("BM_OpenYear/min_time:3.000#0"); open.real > 0) {
    std::printf("  Open of one year (snapshot %.1f MiB, journal %.0f KiB): %.0f ms (CPU %.0f ms)\n",
                static_cast<double>(g_year_snapshot) / (1024.0 * 1024.0),
                static_cast<double>(g_year_journal) / 1024.0, open.real * 1e3, open.cpu * 1e3);
  }
  std::printf(
      "  Open peak resident size: %.1f MiB (%.1f MiB before the Open, %.1f MiB once open)%s\n",
      static_cast<double>(after) / 1024.0, static_cast<double>(start) / 1024.0,
      static_cast<double>(kept) / 1024.0,
      journal == g_year_journal ? "" : "; Open wrote to the journal");

  std::filesystem::remove_all(g_base);
  benchmark::Shutdown();
  return 0;
}
