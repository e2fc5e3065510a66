// Snapshot load speed and memory on a one-year ledger of a busy vendo.
//
// Timings (Google Benchmark): DecodeState of the snapshot bytes against a plain Boost.JSON
// parse of the same bytes into a DOM; EncodeState; Apply of a 512 KiB journal. Goal: decode at
// most 2x the Boost.JSON parse.
//
// Memory: each figure comes from a fresh child process (this binary run with --rss=MODE FILE)
// that reads the file, notes its peak resident size, runs one operation and notes the peak
// again. Goal: the decode's peak growth at most 2x the file size.
//
// Usage: snapshot_bench [--keep=PATH] [benchmark flags]

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parser.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/peak_rss.h"
#include "bench/snapshot_gen.h"
#include "ledger/snapshot.h"

extern char** environ;

namespace kavro::bench {
namespace {

std::string g_file;                     // path of the snapshot file
std::string g_bytes;                    // its content
std::vector<ledger::Record> g_journal;  // records of a 512 KiB journal
size_t g_journal_bytes = 0;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::perror(path.c_str());
    std::exit(1);
  }
  in.seekg(0, std::ios::end);
  std::string data(static_cast<size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  return data;
}

bool BoostParse(std::string_view text, boost::json::storage_ptr sp = {}) {
  boost::json::parser p;
  p.reset(std::move(sp));
  boost::json::error_code ec;
  p.write(text.data(), text.size(), ec);
  if (ec) return false;
  boost::json::value v = p.release();
  benchmark::DoNotOptimize(v);
  return true;
}

void BM_DecodeState(benchmark::State& state) {
  for (auto _ : state) {
    auto st = ledger::DecodeState(g_bytes);
    if (!st) state.SkipWithError(st.error().text().c_str());
    benchmark::DoNotOptimize(st);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(g_bytes.size()));
}
BENCHMARK(BM_DecodeState)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_BoostJsonParse(benchmark::State& state) {
  for (auto _ : state) {
    if (!BoostParse(g_bytes)) state.SkipWithError("parse failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(g_bytes.size()));
}
BENCHMARK(BM_BoostJsonParse)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_BoostJsonParseMonotonic(benchmark::State& state) {
  for (auto _ : state) {
    if (!BoostParse(g_bytes, boost::json::make_shared_resource<boost::json::monotonic_resource>()))
      state.SkipWithError("parse failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(g_bytes.size()));
}
BENCHMARK(BM_BoostJsonParseMonotonic)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_EncodeState(benchmark::State& state) {
  ledger::State st = *ledger::DecodeState(g_bytes);
  for (auto _ : state) benchmark::DoNotOptimize(ledger::EncodeState(st));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(g_bytes.size()));
}
BENCHMARK(BM_EncodeState)->Unit(benchmark::kMillisecond)->MinTime(3);

// The replay at start: every record of a full (512 KiB) journal applied in order.
void BM_ApplyJournal(benchmark::State& state) {
  for (auto _ : state) {
    ledger::State st;
    for (const ledger::Record& r : g_journal) st.Apply(r);
    benchmark::DoNotOptimize(st);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(g_journal.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(g_journal_bytes));
}
BENCHMARK(BM_ApplyJournal)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's CPU time per iteration for the summary. CPU time, because the machines
// this runs on are often shared and wall time then measures the neighbours.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration) {
        ms_[run.run_name.function_name] = run.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double ms(const std::string& name) const {
    auto it = ms_.find(name);
    return it == ms_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> ms_;
};

// ---- Peak memory, measured in a fresh process ----

int RssChild(const std::string& mode, const std::string& path) {
  long start = bench::PeakKiB();
  std::string bytes = ReadFile(path);
  long loaded = bench::PeakKiB();
  bool ok = true;
  if (mode == "decode") {
    auto st = ledger::DecodeState(bytes);
    ok = st.has_value();
    benchmark::DoNotOptimize(st);
    std::printf("%ld %ld %ld\n", start, loaded, bench::PeakKiB());
    return ok ? 0 : 1;
  }
  if (mode == "boost") ok = BoostParse(bytes);
  std::printf("%ld %ld %ld\n", start, loaded, bench::PeakKiB());
  return ok ? 0 : 1;
}

struct Rss {
  long start = 0, loaded = 0, peak = 0;
};

Rss MeasureInChild(const char* self, const std::string& mode) {
  std::string out = bench::RunSelf(self, {"--rss=" + mode, g_file});
  Rss r;
  if (std::sscanf(out.c_str(), "%ld %ld %ld", &r.start, &r.loaded, &r.peak) != 3) {
    std::fprintf(stderr, "rss child %s failed\n", mode.c_str());
    std::exit(1);
  }
  return r;
}

void Generate(const std::string& keep) {
  {
    ledger::State year = YearGenerator(YearShape{}).Build();
    std::printf("one year: %zu coins, %zu windows, %zu transactions, %zu sessions, %zu queued\n",
                year.Coins.size(), year.Windows.size(), year.Txs.size(), year.Sessions.size(),
                year.Outbox.size());
    g_bytes = ledger::EncodeState(year);
  }
  if (keep.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/snapshot-bench-XXXXXX";
    int fd = mkstemp(templ.data());
    if (fd < 0) std::exit(1);
    close(fd);
    g_file = templ;
  } else {
    g_file = keep;
  }
  std::ofstream(g_file, std::ios::binary)
      .write(g_bytes.data(), static_cast<std::streamsize>(g_bytes.size()));
  g_bytes = ReadFile(g_file);

  // A journal as long as the one compaction waits for: batches of a smaller year until 512 KiB.
  YearShape small;
  small.sales = 2000;
  std::vector<ledger::Record> records;
  YearGenerator(small).Build(&records);
  for (ledger::Record& r : records) {
    if (g_journal_bytes >= 512 * 1024) break;
    g_journal_bytes += ledger::EncodeBatch({r}).size() + 1;
    g_journal.push_back(std::move(r));
  }
}

}  // namespace
}  // namespace kavro::bench

int main(int argc, char** argv) {
  using namespace kavro::bench;
  if (argc == 3 && std::strncmp(argv[1], "--rss=", 6) == 0) return RssChild(argv[1] + 6, argv[2]);

  std::string keep;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--keep=", 7) == 0) {
      keep = argv[i] + 7;
    } else {
      args.push_back(argv[i]);
    }
  }
  int bench_argc = static_cast<int>(args.size());
  benchmark::Initialize(&bench_argc, args.data());

  Generate(keep);
  double mib = static_cast<double>(g_bytes.size()) / (1024.0 * 1024.0);
  std::printf("snapshot: %s, %.1f MiB; journal for replay: %zu records, %zu bytes\n",
              g_file.c_str(), mib, g_journal.size(), g_journal_bytes);

  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  Rss dec = MeasureInChild(argv[0], "decode");
  Rss boost = MeasureInChild(argv[0], "boost");
  auto grow = [](const Rss& r) { return static_cast<double>(r.peak - r.loaded) / 1024.0; };
  double decode_ms = reporter.ms("BM_DecodeState");
  double boost_ms = reporter.ms("BM_BoostJsonParse");
  double mono_ms = reporter.ms("BM_BoostJsonParseMonotonic");
  std::printf("\nsummary (file %.1f MiB)\n", mib);
  if (decode_ms > 0 && boost_ms > 0) {
    std::printf(
        "  time:   DecodeState %.1f ms, Boost.JSON parse %.1f ms (monotonic %.1f ms): "
        "%.2fx (%.2fx), goal <= 2x\n",
        decode_ms, boost_ms, mono_ms, decode_ms / boost_ms,
        mono_ms > 0 ? decode_ms / mono_ms : 0.0);
  }
  std::printf("  memory: process %.1f MiB at start, %.1f MiB with the file read\n",
              static_cast<double>(dec.start) / 1024.0, static_cast<double>(dec.loaded) / 1024.0);
  std::printf("          DecodeState peak %.1f MiB (+%.1f MiB = %.3fx the file), goal <= 2x\n",
              static_cast<double>(dec.peak) / 1024.0, grow(dec), grow(dec) / mib);
  std::printf("          Boost.JSON peak  %.1f MiB (+%.1f MiB = %.2fx the file)\n",
              static_cast<double>(boost.peak) / 1024.0, grow(boost), grow(boost) / mib);

  if (keep.empty()) std::remove(g_file.c_str());
  benchmark::Shutdown();
  return 0;
}
