// JSON reading and writing on the shapes the daemon handles most: journal batch lines (decoded at
// every start, encoded at every append) and a large document skipped or taken raw.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "ledger/record.h"

namespace {

using kavro::ledger::Record;

Record Coin(int64_t i) {
  std::string id = "c";
  id += std::to_string(i);  // not "c" + ...: g++ 12 -O3 warns falsely (-Wrestrict) on that
  return Record{.T = kavro::ledger::kCoin,
                .At = "2025-01-01T00:00:00.000Z",
                .EventID = "3f1c9a2e-8d4b-4c7a-9e21-0b5d6f7a8c9d",
                .OSeq = i,
                .ID = id,
                .Chip = "a1b2c3",
                .SrcSeq = static_cast<uint32_t>(i),
                .Pulses = 5,
                .Value = 500,
                .Status = "accepted",
                .Window = "w1",
                .Mac = "aa:bb:cc:dd:ee:ff",
                .IP = "10.0.0.2"};
}

// A batch of `n` coin records, the common journal line.
std::string BatchLine(int n) {
  std::vector<Record> batch;
  for (int i = 0; i < n; ++i) batch.push_back(Coin(i));
  return kavro::ledger::EncodeBatch(batch);
}

void BM_EncodeBatch(benchmark::State& state) {
  std::vector<Record> batch;
  for (int i = 0; i < state.range(0); ++i) batch.push_back(Coin(i));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string line = kavro::ledger::EncodeBatch(batch);
    bytes += line.size();
    benchmark::DoNotOptimize(line);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodeBatch)->Arg(1)->Arg(64);

void BM_DecodeBatch(benchmark::State& state) {
  std::string line = BatchLine(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto batch = kavro::ledger::DecodeBatch(line);
    if (!batch) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(batch);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_DecodeBatch)->Arg(1)->Arg(64);

// Skipping is what the reader does with unknown members and raw values.
void BM_SkipDocument(benchmark::State& state) {
  std::string doc = BatchLine(1000);
  for (auto _ : state) {
    kavro::json::Reader r(doc);
    if (!r.Skip()) state.SkipWithError("skip failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_SkipDocument);

void BM_AppendStringEscaped(benchmark::State& state) {
  const std::string text = "<b>\"Kape & Tinapay\"</b>\n\xe2\x82\xb1 5.00 \xe2\x80\xa8 end";
  std::string out;
  for (auto _ : state) {
    out.clear();
    kavro::json::AppendString(out, text, /*html_escape=*/true);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_AppendStringEscaped);

}  // namespace

BENCHMARK_MAIN();
