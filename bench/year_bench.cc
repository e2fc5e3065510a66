// A busy year through the engine: 365 days of 300 coins and 120 coin sales a day, on a fake
// clock, with the main loop's calls as in production (Tick every 15 s of fake time, which charges
// the same as every second; Checkpoint every minute; Compact(false) every hour). Run twice: with a
// cloud that acknowledges every queued event each hour through Engine::Ack, and never enrolled.
//
// Reported, at the end and at the worst point: data directory bytes (also at the instant a
// snapshot's temporary copy stands beside the old snapshot and the journal), snapshot bytes,
// resident memory of a fresh process right after Open (and its peak while opening), the time of
// that Open, and the bytes written to the data directory per day. Goals: data directory at most
// 2 MB, resident memory at most 24 MB, at most 5 MB written a day.
//
// Writes go through a file layer that counts bytes and skips fsync (the figures are about bytes,
// and a year of flushes would take hours), into a fresh directory under $KAVRO_BENCH_DIR or else
// beside this binary.
//
// Usage: year_bench [days]        (365 by default; other arguments are ignored)
// The 32-bit figures come from the mipsel build under qemu-mipsel: bench/year_mipsel.sh.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/peak_rss.h"
#include "core/logger.h"
#include "engine/engine.h"
#include "tests/fake_engine_deps.h"

namespace kavro::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kChip[] = "a4cf12b8";
constexpr int kSalesPerDay = 120;
constexpr int kCoinsPerDay = 300;
constexpr int kPhones = 400;  // distinct customers of the neighbourhood

int64_t DirBytes(const std::string& dir) {
  int64_t total = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file()) total += static_cast<int64_t>(entry.file_size());
  }
  return total;
}

int64_t FileBytes(const std::string& path) {
  std::error_code ec;
  auto n = fs::file_size(path, ec);
  return ec ? 0 : static_cast<int64_t>(n);
}

// The POSIX file layer, counting the bytes written and skipping the flushes. When a temporary
// file of an atomic replacement is closed, the directory holds the old file and the new one side
// by side: its size then is the directory's true peak.
class CountingFileOps final : public FileOps {
 public:
  explicit CountingFileOps(std::string dir) : dir_(std::move(dir)) {}

  Result<std::unique_ptr<File>> Open(const std::string& path, int flags, mode_t mode) override {
    auto inner = DefaultFileOps().Open(path, flags, mode);
    if (!inner) return Fail(inner.error());
    std::string name = fs::path(path).filename().string();
    if (name.ends_with(".tmp")) name.resize(name.size() - 4);
    return std::unique_ptr<File>(
        new Counted(std::move(*inner), *this, written_by_file[name], path.ends_with(".tmp")));
  }
  Status MkdirAll(const std::string& path, mode_t mode) override {
    return DefaultFileOps().MkdirAll(path, mode);
  }
  Status Rename(const std::string& from, const std::string& to) override {
    return DefaultFileOps().Rename(from, to);
  }

  int64_t written = 0;
  std::map<std::string, int64_t> written_by_file;  // by file name, a temporary under its target's
  int64_t peak_dir = 0;

 private:
  class Counted final : public File {
   public:
    Counted(std::unique_ptr<File> inner, CountingFileOps& ops, int64_t& file_written,
            bool temporary)
        : inner_(std::move(inner)), ops_(ops), file_written_(file_written), temporary_(temporary) {}
    Result<size_t> Read(char* buf, size_t n) override { return inner_->Read(buf, n); }
    Status Write(std::string_view data) override {
      ops_.written += static_cast<int64_t>(data.size());
      file_written_ += static_cast<int64_t>(data.size());
      return inner_->Write(data);
    }
    Status Sync() override { return Ok(); }
    Status Truncate(int64_t size) override { return inner_->Truncate(size); }
    Status Seek(int64_t offset) override { return inner_->Seek(offset); }
    Status Close() override {
      Status s = inner_->Close();
      if (temporary_) ops_.peak_dir = std::max(ops_.peak_dir, DirBytes(ops_.dir_));
      return s;
    }

   private:
    std::unique_ptr<File> inner_;
    CountingFileOps& ops_;
    int64_t& file_written_;
    const bool temporary_;
  };

  const std::string dir_;
};

class PhoneRouter final : public engine::Router {
 public:
  Status Authorize(const std::string&, int64_t, int64_t, int64_t) override { return Ok(); }
  Status Disconnect(const std::string&) override { return Ok(); }
  Result<std::string> LookupMac(const std::string& ip) override {
    int n = std::atoi(ip.c_str() + ip.rfind('.') + 1) + 256 * std::atoi(ip.c_str() + 5);
    char mac[18];
    std::snprintf(mac, sizeof mac, "02:00:00:00:%02x:%02x", n / 256, n % 256);
    return std::string(mac);
  }
};

class NullLink final : public engine::CoinLink {
 public:
  void Send(const std::vector<std::string>&) override {}
};

std::string PhoneIP(int phone) {
  return "10.0." + std::to_string(phone / 200) + "." + std::to_string(phone % 200 + 2);
}

struct Figures {
  int64_t dir_end = 0, dir_worst = 0, dir_peak = 0;
  int64_t snapshot_end = 0, snapshot_worst = 0;
  int64_t written = 0, worst_day_written = 0;
  long rss_run_peak = 0;
  int64_t dropped = 0;
  int64_t outbox_end = 0;
  std::map<std::string, int64_t> written_by_file;
};

// The main loop's calls from `from` to `to` on the fake clock.
class Year {
 public:
  Year(const std::string& dir, bool cloud) : dir_(dir), files_(dir), cloud_(cloud) {
    clock_.Set(SysTime(std::chrono::sys_days(std::chrono::year(2026) / 1 / 1)) - 8h);
    auto e = engine::Engine::Open({.dir = dir,
                                   .clock = &clock_,
                                   .router = &router_,
                                   .link = &link_,
                                   .log = &Logger::Discard(),
                                   .files = &files_});
    if (!e) {
      std::fprintf(stderr, "open: %s\n", e.error().text().c_str());
      std::exit(1);
    }
    engine_ = std::move(*e);
    engine_->Recover();
    next_tick_ = clock_.Now();
  }

  // Runs the main loop's timers up to `t`.
  void RunTo(SysTime t) {
    while (next_tick_ <= t) {
      clock_.Set(next_tick_);
      engine_->Tick();
      auto since = next_tick_.time_since_epoch();
      if (since % 60s == 0s) engine_->Checkpoint();
      if (since % 1h == 0s) Hourly();
      next_tick_ += 15s;
    }
    clock_.Set(t);
  }

  void Sale(int phone, int coins, uint32_t& seq) {
    const std::string ip = PhoneIP(phone);
    SysTime t = clock_.Now();
    engine_->OnDevice(kChip, {.Type = "HB"});
    engine::OpenResult opened = engine_->OpenWindow(ip);
    if (!opened.OK) {
      std::fprintf(stderr, "window: %s\n", opened.Error.c_str());
      std::exit(1);
    }
    for (int c = 0; c < coins; ++c) {
      RunTo(t + std::chrono::seconds(5 * (c + 1)));
      engine_->OnCoin(kChip, ++seq, 5);
    }
    RunTo(t + std::chrono::seconds(5 * coins + 5));
    if (!engine_->FinishWindow(ip)) std::exit(1);
  }

  void Day(int day, uint32_t& seq) {
    const SysTime start = SysTime(std::chrono::sys_days(std::chrono::year(2026) / 1 / 1)) - 8h +
                          std::chrono::days(day);
    int64_t written_before = files_.written;
    int coins_left = kCoinsPerDay;
    for (int s = 0; s < kSalesPerDay; ++s) {
      // 06:00 to 22:00 local, one sale every eight minutes.
      RunTo(start + 6h + std::chrono::minutes(8 * s));
      int coins = coins_left / (kSalesPerDay - s);
      coins_left -= coins;
      Sale((day * 37 + s * 7) % kPhones, coins, seq);
    }
    RunTo(start + 24h);
    int64_t day_written = files_.written - written_before;
    figures.worst_day_written = std::max(figures.worst_day_written, day_written);
    int64_t dir = DirBytes(dir_);
    int64_t snapshot = FileBytes(dir_ + "/snapshot.json");
    if (snapshot > figures.snapshot_worst) {
      figures.snapshot_worst = snapshot;
      // The worst ledger is kept to measure its Open.
      fs::remove_all(dir_ + "-worst");
      fs::copy(dir_, dir_ + "-worst");
    }
    figures.dir_worst = std::max(figures.dir_worst, dir);
    figures.rss_run_peak = std::max(figures.rss_run_peak, ResidentKiB());
  }

  void Finish() {
    figures.dir_end = DirBytes(dir_);
    figures.dir_peak = std::max(files_.peak_dir, figures.dir_worst);
    figures.snapshot_end = FileBytes(dir_ + "/snapshot.json");
    figures.written = files_.written;
    figures.written_by_file = files_.written_by_file;
    figures.dropped = engine_->DroppedEvents();
    engine_->WithState([&](const ledger::State& s) {
      figures.outbox_end = static_cast<int64_t>(s.Outbox.size());
    });
    (void)engine_->Close();  // the figures are taken; a failed close changes none of them
    engine_.reset();
  }

  Figures figures;

 private:
  void Hourly() {
    if (cloud_) {
      std::vector<int64_t> seqs;
      engine_->WithState([&](const ledger::State& s) {
        for (const ledger::Record& r : s.Outbox) seqs.push_back(r.OSeq);
      });
      // The upload sends at most 200 events a call.
      for (size_t i = 0; i < seqs.size(); i += 200) {
        std::vector<int64_t> part(
            seqs.begin() + static_cast<std::ptrdiff_t>(i),
            seqs.begin() + static_cast<std::ptrdiff_t>(std::min(seqs.size(), i + 200)));
        if (!engine_->Ack(part)) std::exit(1);
      }
    }
    if (!engine_->Compact(false)) std::exit(1);
  }

  std::string dir_;
  testing::FakeClock clock_;
  PhoneRouter router_;
  NullLink link_;
  CountingFileOps files_;
  std::unique_ptr<engine::Engine> engine_;
  SysTime next_tick_{};
  bool cloud_;
};

// The child's part: opens the ledger in `dir` and prints the open time in ms, the resident size
// after it and the peak while opening, in KiB.
int OpenChild(const std::string& dir) {
  PhoneRouter router;
  auto start = std::chrono::steady_clock::now();
  auto e = engine::Engine::Open({.dir = dir, .router = &router, .log = &Logger::Discard()});
  auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
  if (!e) return 1;
  std::printf("%.1f %ld %ld\n", ms.count(), ResidentKiB(), PeakKiB());
  return 0;
}

void Report(const char* self, const char* name, const std::string& dir, const Figures& f,
            int days) {
  std::string end = RunSelf(self, {"--open", dir});
  std::string worst = RunSelf(self, {"--open", dir + "-worst"});
  double end_ms = 0, worst_ms = 0;
  long end_rss = 0, end_peak = 0, worst_rss = 0, worst_peak = 0;
  std::sscanf(end.c_str(), "%lf %ld %ld", &end_ms, &end_rss, &end_peak);
  std::sscanf(worst.c_str(), "%lf %ld %ld", &worst_ms, &worst_rss, &worst_peak);
  std::printf("\n== %s, %d days ==\n", name, days);
  std::printf("data directory bytes   end %lld, worst end of day %lld, worst instant %lld\n",
              static_cast<long long>(f.dir_end), static_cast<long long>(f.dir_worst),
              static_cast<long long>(f.dir_peak));
  std::printf("snapshot bytes         end %lld, worst %lld\n",
              static_cast<long long>(f.snapshot_end), static_cast<long long>(f.snapshot_worst));
  std::printf(
      "open (fresh process)   end: %.1f ms, RSS %ld KiB, peak %ld KiB;"
      " worst: %.1f ms, RSS %ld KiB, peak %ld KiB\n",
      end_ms, end_rss, end_peak, worst_ms, worst_rss, worst_peak);
  std::printf("simulation process     RSS worst %ld KiB, peak %ld KiB\n", f.rss_run_peak,
              PeakKiB());
  if (Emulated()) {
    std::printf(
        "  (emulated: RSS counts the program's own mappings; a peak is the emulator's whole"
        " process)\n");
  }
  std::printf("bytes written          %lld total, %lld a day on average, %lld on the worst day\n",
              static_cast<long long>(f.written), static_cast<long long>(f.written / days),
              static_cast<long long>(f.worst_day_written));
  for (const auto& [file, bytes] : f.written_by_file) {
    std::printf("  %-20s %lld a day\n", file.c_str(), static_cast<long long>(bytes / days));
  }
  std::printf("outbox                 %lld events kept at the end, %lld dropped by the ceiling\n",
              static_cast<long long>(f.outbox_end), static_cast<long long>(f.dropped));
  std::fflush(stdout);
}

int RunScenario(const char* self, const std::string& base, bool cloud, int days) {
  const std::string dir = base + (cloud ? "/cloud" : "/alone");
  fs::create_directories(dir);
  Year year(dir, cloud);
  uint32_t seq = 0;
  for (int d = 0; d < days; ++d) year.Day(d, seq);
  year.Finish();
  Report(self, cloud ? "cloud acknowledging hourly" : "never enrolled", dir, year.figures, days);
  return 0;
}

}  // namespace
}  // namespace kavro::bench

int main(int argc, char** argv) {
  using namespace kavro::bench;
  if (argc == 3 && std::strcmp(argv[1], "--open") == 0) return OpenChild(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "--scenario") == 0) {
    // Each scenario in its own process, so that one's peak memory is not the other's.
    const char* days = std::getenv("KAVRO_YEAR_DAYS");
    return RunScenario(argv[0], argv[2], std::strcmp(argv[3], "cloud") == 0,
                       days ? std::max(std::atoi(days), 1) : 365);
  }
  // scripts/bench.sh gives every benchmark its flags; only a plain number is a count of days.
  if (argc > 1 && std::atoi(argv[1]) > 0) setenv("KAVRO_YEAR_DAYS", argv[1], 1);
  std::string parent;
  if (const char* env = std::getenv("KAVRO_BENCH_DIR"); env && *env) {
    parent = env;
  } else {
    parent = fs::read_symlink("/proc/self/exe").parent_path();
  }
  std::string templ = parent + "/year-bench-XXXXXX";
  if (!mkdtemp(templ.data())) {
    std::perror(templ.c_str());
    return 1;
  }
  std::printf("files in %s\n", templ.c_str());
  std::fputs(RunSelf(argv[0], {"--scenario", templ, "cloud"}).c_str(), stdout);
  std::fputs(RunSelf(argv[0], {"--scenario", templ, "alone"}).c_str(), stdout);
  return 0;
}
