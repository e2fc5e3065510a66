// A vendo's life through the engine: three years on a fake clock, with the main loop's calls as
// in production (Tick every 15 s of fake time, which charges the same as every second; Checkpoint
// every minute; Compact(false) every hour). Each day: 300 coins in 120 coin sales, a third of
// them from phones never seen before (40 new MACs a day, as private addresses make them) and the
// rest from a pool of regulars; 30 vouchers (valid 30 days), 20 online payments and 5 cloud
// commands. Run twice:
// enrolled, with a cloud that acknowledges every queued event each hour through Engine::Ack but
// goes away for 31 days in the second year; and never enrolled.
//
// Reported for the whole run and for each year: data directory bytes at the end of the worst day
// and at the worst instant (when a snapshot's temporary copy stands beside the old snapshot and
// the journal), snapshot bytes, bytes written per day and events dropped; resident memory of a
// fresh process right after Open (and its peak while opening) on the final and the largest
// ledger; and, when the cloud comes back, the upload of the backlog: its events, its time, and
// the coins made durable per second meanwhile against the same coins with no upload. Goals: data
// directory at most 2 MB at every instant and no growth from the second year to the third,
// resident memory at most 24 MB, at most 5 MB written a day, no event dropped when enrolled.
//
// Writes go through a file layer that counts bytes and skips fsync (the figures are about bytes,
// and years of flushes would take hours), into a fresh directory under $KAVRO_BENCH_DIR or else
// beside this binary.
//
// Usage: year_bench [days]        (1095 by default; other arguments are ignored)
// $KAVRO_YEAR_OFFLINE_FROM moves the enrolled vendo's 31 days without the cloud (day 400).
// The 32-bit figures come from the mipsel build under qemu-mipsel: bench/year_mipsel.sh.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/peak_rss.h"
#include "core/digest.h"
#include "core/ids.h"
#include "core/logger.h"
#include "engine/engine.h"
#include "sync/events.h"
#include "tests/fake_engine_deps.h"

namespace kavro::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kChip[] = "a4cf12b8";
constexpr int kSalesPerDay = 120;
constexpr int kCoinsPerDay = 300;
constexpr int kRegulars = 400;        // the neighbourhood's phones that keep their MAC
constexpr int kNewPhonesPerDay = 40;  // every third sale: a MAC never seen before
constexpr int kVouchersPerDay = 30;
constexpr int kPaymentsPerDay = 20;
constexpr int kCommandsPerDay = 5;
constexpr int kDaysPerYear = 365;
// The enrolled vendo's cloud is away for this stretch of its second year; a shorter run can move
// it with $KAVRO_YEAR_OFFLINE_FROM (a day number).
constexpr int kOfflineFrom = 400;
constexpr int kOfflineDays = 31;

int OfflineFrom() {
  const char* env = std::getenv("KAVRO_YEAR_OFFLINE_FROM");
  return env && *env ? std::atoi(env) : kOfflineFrom;
}

bool VouchersExpire() {
  const char* env = std::getenv("KAVRO_YEAR_VOUCHERS_NEVER_EXPIRE");
  return !(env && std::string_view(env) == "1");
}

int64_t DirBytes(const std::string& dir) {
  int64_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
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
    unsigned a = 0, b = 0, c = 0;
    if (std::sscanf(ip.c_str(), "10.%u.%u.%u", &a, &b, &c) != 3) return std::string();
    char mac[18];
    std::snprintf(mac, sizeof mac, "02:00:00:%02x:%02x:%02x", a, b, c);
    return std::string(mac);
  }
};

class NullLink final : public engine::CoinLink {
 public:
  void Send(const std::vector<std::string>&) override {}
};

std::string PhoneIP(int phone) {
  return "10." + std::to_string(phone >> 16) + "." + std::to_string((phone >> 8) & 255) + "." +
         std::to_string(phone & 255);
}

std::string PhoneMac(int phone) {
  char mac[18];
  std::snprintf(mac, sizeof mac, "02:00:00:%02x:%02x:%02x", phone >> 16, (phone >> 8) & 255,
                phone & 255);
  return mac;
}

// What one year (or the whole run) came to.
struct Period {
  int64_t dir_worst = 0;  // at the end of a day
  int64_t dir_peak = 0;   // at any instant
  int64_t snapshot_worst = 0;
  int64_t written = 0;
  int64_t worst_day_written = 0;
  int64_t dropped = 0;
  int days = 0;
};

// The upload of the backlog the cloud found when it came back.
struct Upload {
  int64_t events = 0;
  double ms = 0;
  int64_t coins_during = 0;
  double coins_per_s_during = 0;
  double coins_per_s_without = 0;
};

struct Figures {
  std::vector<Period> years;
  std::optional<Upload> upload;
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
    day_ = day;
    const size_t year = static_cast<size_t>(day / kDaysPerYear);
    if (figures.years.size() <= year) {
      figures.years.resize(year + 1);
      files_.peak_dir = 0;  // each year's worst instant is its own
    }
    Period& period = figures.years[year];
    const int64_t written_before = files_.written;
    const int64_t dropped_before = engine_->DroppedEvents();
    int coins_left = kCoinsPerDay;
    for (int s = 0; s < kSalesPerDay; ++s) {
      // 06:00 to 22:00 local, one sale every eight minutes.
      RunTo(start + 6h + std::chrono::minutes(8 * s));
      int coins = coins_left / (kSalesPerDay - s);
      coins_left -= coins;
      const int phone =
          s % 3 == 0 ? kRegulars + day * kNewPhonesPerDay + s / 3 : (day * 37 + s * 7) % kRegulars;
      Sale(phone, coins, seq);
      // The other grants and commands, spread over the day among the sales.
      const int regular = (day * 11 + s * 13) % kRegulars;
      const std::string n = std::to_string(day) + "-" + std::to_string(s);
      if (s % (kSalesPerDay / kVouchersPerDay) == 1) {
        // Sold valid for 30 days: a voucher without expiry keeps its key for ever, which
        // KAVRO_YEAR_VOUCHERS_NEVER_EXPIRE=1 measures.
        Grant("voucher", "voucher:" + Sha256Hex("v" + n), regular, 3600, 0,
              VouchersExpire() ? ISO(clock_.Now() + std::chrono::days(30)) : std::string());
      }
      if (s % (kSalesPerDay / kPaymentsPerDay) == 2) {
        Grant("payment_credit", "cloud:pay-" + n, regular, 7200, 2000);
      }
      if (s % (kSalesPerDay / kCommandsPerDay) == 3) {
        if (!engine_->RecordCommand(UUID(), "applied", R"({"ok":true,"output":"done"})")) {
          std::exit(1);
        }
      }
    }
    RunTo(start + 24h);
    const int64_t day_written = files_.written - written_before;
    const int64_t dir = DirBytes(dir_);
    const int64_t snapshot = FileBytes(dir_ + "/snapshot.json");
    for (Period* p : {&period, &total_}) {
      p->days += 1;
      p->written += day_written;
      p->worst_day_written = std::max(p->worst_day_written, day_written);
      p->dir_worst = std::max(p->dir_worst, dir);
      p->dir_peak = std::max({p->dir_peak, files_.peak_dir, dir});
      p->dropped += engine_->DroppedEvents() - dropped_before;
    }
    period.snapshot_worst = std::max(period.snapshot_worst, snapshot);
    if (snapshot > figures.snapshot_worst) {
      figures.snapshot_worst = snapshot;
      // The worst ledger is kept to measure its Open.
      fs::remove_all(dir_ + "-worst");
      fs::copy(dir_, dir_ + "-worst", fs::copy_options::recursive);
    }
    figures.dir_worst = std::max(figures.dir_worst, dir);
    figures.rss_run_peak = std::max(figures.rss_run_peak, ResidentKiB());
  }

  void Finish() {
    figures.dir_end = DirBytes(dir_);
    figures.dir_peak = total_.dir_peak;
    figures.snapshot_end = FileBytes(dir_ + "/snapshot.json");
    figures.written = files_.written;
    figures.worst_day_written = total_.worst_day_written;
    figures.written_by_file = files_.written_by_file;
    figures.dropped = engine_->DroppedEvents();
    engine_->WithState([&](const ledger::State& s) { figures.outbox_end = s.Unacknowledged(); });
    (void)engine_->Close();  // the figures are taken; a failed close changes none of them
    engine_.reset();
  }

  Figures figures;

 private:
  bool Offline() const { return day_ >= offline_from_ && day_ < offline_from_ + kOfflineDays; }

  void Hourly() {
    if (cloud_ && !Offline()) {
      if (day_ >= offline_from_ && !figures.upload) {
        figures.upload = UploadBacklog();
      } else {
        AckAll();
      }
    }
    if (!engine_->Compact(false)) std::exit(1);
  }

  // The upload sends at most 200 events a call.
  void AckAll() {
    for (;;) {
      std::vector<ledger::Record> batch = engine_->Unsent(sync::kBatchSize);
      if (batch.empty()) return;
      std::vector<int64_t> seqs;
      for (const ledger::Record& r : batch) seqs.push_back(r.OSeq);
      if (!engine_->Ack(seqs)) std::exit(1);
    }
  }

  void Grant(const std::string& kind, const std::string& key, int phone, int64_t seconds,
             int64_t centavos, const std::string& expires = {}) {
    if (!engine_->GrantCredit(kind, key, PhoneMac(phone), seconds, centavos, kind, expires)) {
      std::exit(1);
    }
  }

  // Coins into one open window of `e`, as fast as it makes them durable, until `stop`.
  static int64_t SellCoins(engine::Engine& e, uint32_t& seq, const std::atomic<bool>& stop,
                           int64_t at_most) {
    const std::string ip = PhoneIP(kRegulars - 1);
    e.OnDevice(kChip, {.Type = "HB"});
    if (!e.OpenWindow(ip).OK) std::exit(1);
    int64_t coins = 0;
    while (!stop.load() && coins < at_most) {
      e.OnCoin(kChip, ++seq, 1);
      ++coins;
    }
    if (!e.FinishWindow(ip)) std::exit(1);
    return coins;
  }

  // The upload the sync loop makes when the cloud is back: batches of 200 events, each read from
  // the backlog's chunks (or copied from the outbox under the engine's lock), turned into cloud
  // events and acknowledged, while a customer keeps dropping coins on another thread; then the same
  // customer without an upload, for comparison. Measured on a copy of the ledger, so that the
  // thousands of coins of the measure do not swell the vendo's own; the vendo's ledger then
  // acknowledges its backlog as usual.
  Upload UploadBacklog() {
    const std::string copy = dir_ + "-upload";
    fs::remove_all(copy);
    fs::copy(dir_, copy, fs::copy_options::recursive);
    auto opened = engine::Engine::Open({.dir = copy,
                                        .clock = &clock_,
                                        .router = &router_,
                                        .link = &link_,
                                        .log = &Logger::Discard()});
    if (!opened) std::exit(1);
    engine::Engine& e = **opened;
    uint32_t seq = *seq_;
    Upload u;
    int64_t backlog_last = 0;
    e.WithState([&](const ledger::State& s) { backlog_last = s.LastOSeq; });
    std::atomic<bool> done{false};
    int64_t coins = 0;
    auto start = std::chrono::steady_clock::now();
    std::thread customer([&] { coins = SellCoins(e, seq, done, INT64_MAX); });
    for (;;) {
      std::vector<ledger::Record> batch = e.Unsent(sync::kBatchSize);
      // Only the backlog: the coins sold meanwhile are not part of it.
      std::erase_if(batch, [&](const ledger::Record& r) { return r.OSeq > backlog_last; });
      if (batch.empty()) break;
      std::string body;
      std::vector<int64_t> seqs;
      for (const ledger::Record& r : batch) {
        if (auto event = sync::ToSyncEvent(r, e.BootID())) body += *event;
        seqs.push_back(r.OSeq);
      }
      if (!e.Ack(seqs)) std::exit(1);
      u.events += static_cast<int64_t>(seqs.size());
    }
    auto end = std::chrono::steady_clock::now();
    done = true;
    customer.join();
    u.ms = std::chrono::duration<double, std::milli>(end - start).count();
    u.coins_during = coins;
    u.coins_per_s_during = static_cast<double>(coins) / std::max(u.ms / 1000, 1e-9);

    std::atomic<bool> never{false};
    start = std::chrono::steady_clock::now();
    const int64_t alone = SellCoins(e, seq, never, std::max<int64_t>(coins, 1000));
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    u.coins_per_s_without = static_cast<double>(alone) / std::max(ms / 1000, 1e-9);
    (void)e.Close();  // a copy, thrown away
    opened->reset();
    fs::remove_all(copy);
    AckAll();
    return u;
  }

  std::string dir_;
  testing::FakeClock clock_;
  PhoneRouter router_;
  NullLink link_;
  CountingFileOps files_;
  std::unique_ptr<engine::Engine> engine_;
  SysTime next_tick_{};
  bool cloud_;
  int day_ = 0;
  const int offline_from_ = OfflineFrom();
  Period total_;
  uint32_t* seq_ = nullptr;

 public:
  void Begin(uint32_t& seq) { seq_ = &seq; }
  const Period& Total() const { return total_; }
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
  std::printf(
      "by year                data dir worst day / worst instant, snapshot worst,"
      " written a day (average / worst), events dropped\n");
  for (size_t y = 0; y < f.years.size(); ++y) {
    const Period& p = f.years[y];
    std::printf("  year %zu (%3d days)    %lld / %lld, %lld, %lld / %lld, %lld\n", y + 1, p.days,
                static_cast<long long>(p.dir_worst), static_cast<long long>(p.dir_peak),
                static_cast<long long>(p.snapshot_worst),
                static_cast<long long>(p.written / std::max(p.days, 1)),
                static_cast<long long>(p.worst_day_written), static_cast<long long>(p.dropped));
  }
  if (f.upload) {
    const Upload& u = *f.upload;
    std::printf(
        "backlog upload         %lld events after %d days offline in %.1f ms; durable coins a"
        " second: %.0f during it (%lld coins), %.0f without it\n",
        static_cast<long long>(u.events), kOfflineDays, u.ms, u.coins_per_s_during,
        static_cast<long long>(u.coins_during), u.coins_per_s_without);
  }
  std::fflush(stdout);
}

int RunScenario(const char* self, const std::string& base, bool cloud, int days) {
  const std::string dir = base + (cloud ? "/cloud" : "/alone");
  fs::create_directories(dir);
  Year year(dir, cloud);
  uint32_t seq = 0;
  year.Begin(seq);
  for (int d = 0; d < days; ++d) year.Day(d, seq);
  year.Finish();
  Report(self, cloud ? "enrolled, cloud acknowledging hourly, 31 days away" : "never enrolled", dir,
         year.figures, days);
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
                       days ? std::max(std::atoi(days), 1) : 3 * kDaysPerYear);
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
