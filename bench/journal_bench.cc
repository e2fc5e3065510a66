// Journal costs: an Append of a typical coin batch against the floor of one write() and one
// fsync() of a line of the same size on the same file system, and the replay of a 512 KiB journal
// at start.
//
// Files go to a fresh directory under $KAVRO_BENCH_DIR, or under the current directory when it is
// not set; run it from the build directory so it measures the disk the tests use.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ledger/journal.h"

namespace kavro::ledger {
namespace {

// A fresh directory for one benchmark, removed afterwards.
class BenchDir {
 public:
  BenchDir() {
    const char* base = std::getenv("KAVRO_BENCH_DIR");
    std::string templ = std::string(base && *base ? base : ".") + "/journal-bench-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    path_ = templ;
  }
  ~BenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;

  std::string File(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

Record Coin(int64_t n) {
  return Record{.T = kCoin,
                .At = "2025-03-01T08:05:09.120Z",
                .EventID = "7d3f1c2e-9b4a-4e6f-8a21-3c4d5e6f7a8b",
                .OSeq = n,
                .ID = "0b6e9f5a-2c1d-4f3e-9a8b-7c6d5e4f3a2b",
                .Chip = "a1b2c3",
                .SrcSeq = static_cast<uint32_t>(n),
                .Pulses = 5,
                .Value = 500,
                .Status = "accepted",
                .Window = "5c0d8e7f-3a2b-4c1d-8e9f-0a1b2c3d4e5f"};
}

// The batch that finalises a coin window: about four times a coin batch.
Batch Finalise(int64_t n) {
  const std::string mac = "aa:bb:cc:dd:ee:ff";
  const std::string sid = "9e8d7c6b-5a4f-4e3d-8c2b-1a0f9e8d7c6b";
  const std::string tx = "3f2e1d0c-9b8a-4f7e-8d6c-5b4a3f2e1d0c";
  const std::string at = "2025-03-01T08:05:30.004Z";
  return {
      Record{.T = kSessionStart, .At = at, .EventID = "e1", .OSeq = n, .Mac = mac, .Session = sid},
      Record{.T = kTx,
             .At = at,
             .EventID = "e2",
             .OSeq = n + 1,
             .ID = tx,
             .Mac = mac,
             .Kind = "coin_sale",
             .Key = "coinwin:5c0d8e7f-3a2b-4c1d-8e9f-0a1b2c3d4e5f",
             .Amount = 2000,
             .Seconds = 7200,
             .PricingID = "default",
             .PricingVer = 1,
             .Session = sid},
      Record{.T = kSessionCredit,
             .At = at,
             .EventID = "e3",
             .OSeq = n + 2,
             .Seconds = 7200,
             .Session = sid,
             .Tx = tx},
      Record{.T = kWindowClose,
             .At = at,
             .ID = "5c0d8e7f-3a2b-4c1d-8e9f-0a1b2c3d4e5f",
             .Status = "finalized",
             .Tx = tx,
             .Reason = "done"}};
}

// write() and fsync() of one line: the least any durable append can cost.
class RawAppender {
 public:
  explicit RawAppender(const std::string& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0640)) {
    if (fd_ < 0) {
      std::perror("open");
      std::abort();
    }
  }
  ~RawAppender() { ::close(fd_); }
  RawAppender(const RawAppender&) = delete;
  RawAppender& operator=(const RawAppender&) = delete;

  void Append(const std::string& line) {
    if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
        ::fsync(fd_) != 0) {
      std::perror("write/fsync");
      std::abort();
    }
  }

 private:
  int fd_;
};

std::unique_ptr<Journal> OpenJournal(const std::string& path) {
  auto opened = Journal::Open(path);
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().text().c_str());
    std::abort();
  }
  return std::move(opened->journal);
}

void BM_JournalAppend(benchmark::State& state) {
  BenchDir dir;
  std::unique_ptr<Journal> journal = OpenJournal(dir.File("journal.jsonl"));
  Batch batch = {Coin(1)};
  for (auto _ : state) {
    if (!journal->Append(batch)) state.SkipWithError("append failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["line_bytes"] = static_cast<double>(EncodeBatch(batch).size() + 1);
}
BENCHMARK(BM_JournalAppend)->UseRealTime();

void BM_RawWriteFsync(benchmark::State& state) {
  BenchDir dir;
  RawAppender raw(dir.File("raw.jsonl"));
  const std::string line = EncodeBatch({Coin(1)}) + "\n";
  for (auto _ : state) raw.Append(line);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawWriteFsync)->UseRealTime();

// Both in turn on the same disk, so that a slow stretch of the device hits both alike.
// "ratio" is appends per second divided by raw write+fsync per second.
void BM_AppendVsRaw(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  BenchDir dir;
  std::unique_ptr<Journal> journal = OpenJournal(dir.File("journal.jsonl"));
  RawAppender raw(dir.File("raw.jsonl"));
  Batch batch = {Coin(1)};
  const std::string line = EncodeBatch(batch) + "\n";
  Clock::duration in_journal{}, in_raw{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (!journal->Append(batch)) state.SkipWithError("append failed");
    auto t1 = Clock::now();
    raw.Append(line);
    auto t2 = Clock::now();
    in_journal += t1 - t0;
    in_raw += t2 - t1;
  }
  double n = static_cast<double>(state.iterations());
  double append_per_s = n / std::chrono::duration<double>(in_journal).count();
  double raw_per_s = n / std::chrono::duration<double>(in_raw).count();
  state.counters["append_per_s"] = append_per_s;
  state.counters["raw_per_s"] = raw_per_s;
  state.counters["ratio"] = append_per_s / raw_per_s;
}
BENCHMARK(BM_AppendVsRaw)->UseRealTime();

// Replay at start of a journal at the compaction threshold: coin batches and window finalising
// batches, five coins to a sale.
void BM_JournalOpenReplay(benchmark::State& state) {
  BenchDir dir;
  const std::string path = dir.File("journal.jsonl");
  std::string content;
  int64_t records = 0;
  for (int64_t n = 1; content.size() < 512 * 1024; n += 8) {
    for (int64_t c = 0; c < 5; ++c) content += EncodeBatch({Coin(n + c)}) + "\n";
    content += EncodeBatch(Finalise(n + 5)) + "\n";
    records += 9;
  }
  {
    RawAppender raw(path);
    raw.Append(content);
  }
  size_t batches = 0;
  for (auto _ : state) {
    auto opened = Journal::Open(path);
    if (!opened || opened->cut) state.SkipWithError("open failed");
    batches = opened->batches.size();
    benchmark::DoNotOptimize(opened->batches.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(content.size()));
  state.counters["batches"] = static_cast<double>(batches);
  state.counters["records"] = static_cast<double>(records);
}
BENCHMARK(BM_JournalOpenReplay)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kavro::ledger

BENCHMARK_MAIN();
