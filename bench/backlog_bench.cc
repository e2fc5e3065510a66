// What a month of unsent events costs in each form the ledger could keep them in: 31 days of a
// busy vendo (120 coin sales a day, about 300 coins; about 28,000 events), never acknowledged.
//
// For each form: bytes on storage in all, per event, and with the Base64 that a JSON snapshot
// would add; and the heap the in-memory outbox takes. The forms: the outbox records' JSON as the
// snapshot holds them today; that JSON deflated in sealed chunks (one upload batch, one day);
// the same without the event id, for a ledger that would derive event ids from its outbox
// sequence number instead of storing a random one per event; and with every id (event, coin,
// window, transaction, session) replaced by the number of the record that made it, for a ledger
// that would derive all of them from a secret of its own and a counter.
//
// Usage: backlog_bench [days]        (31 by default; other arguments are ignored)

#include <malloc.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench/snapshot_gen.h"
#include "ledger/record.h"

namespace kavro::bench {
namespace {

enum class Ids { kRandom, kNoEventId, kNumbered };

// The records' JSON lines, as the outbox would store them.
std::vector<std::string> Lines(const std::vector<ledger::Record>& records, Ids ids) {
  std::vector<std::string> lines;
  lines.reserve(records.size());
  std::map<std::string, std::string> number;  // id -> its number, given at its first use
  auto renumber = [&](std::string& id) {
    if (id.empty()) return;
    auto [it, added] = number.try_emplace(id, std::to_string(number.size() + 1));
    id = it->second;
  };
  for (ledger::Record r : records) {
    if (ids != Ids::kRandom) r.EventID.clear();
    if (ids == Ids::kNumbered) {
      renumber(r.ID);
      renumber(r.Window);
      renumber(r.Session);
      renumber(r.Tx);
      if (r.Key.starts_with(ledger::kCoinWindowKeyPrefix)) {
        std::string window = r.Key.substr(std::size(ledger::kCoinWindowKeyPrefix) - 1);
        renumber(window);
        r.Key = ledger::kCoinWindowKeyPrefix + window;
      }
    }
    json::Writer w;
    ledger::RecordCodec::Write(w, r);
    lines.push_back(w.Take() + "\n");
  }
  return lines;
}

int64_t Deflated(const std::string& text, int level) {
  uLongf out_len = compressBound(static_cast<uLong>(text.size()));
  std::string out(out_len, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &out_len,
                reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()),
                level) != Z_OK) {
    std::fprintf(stderr, "deflate failed\n");
    std::exit(1);
  }
  return static_cast<int64_t>(out_len);
}

// Bytes of all lines deflated in chunks of `per_chunk` lines, each chunk on its own.
int64_t Chunked(const std::vector<std::string>& lines, size_t per_chunk, int level) {
  int64_t total = 0;
  for (size_t i = 0; i < lines.size(); i += per_chunk) {
    std::string chunk;
    for (size_t j = i; j < lines.size() && j < i + per_chunk; ++j) chunk += lines[j];
    total += Deflated(chunk, level);
  }
  return total;
}

void Row(const char* form, int64_t bytes, size_t events) {
  std::printf("%-44s %9lld bytes  %6.1f per event  %9lld as Base64\n", form,
              static_cast<long long>(bytes),
              static_cast<double>(bytes) / static_cast<double>(events),
              static_cast<long long>((bytes + 2) / 3 * 4));
}

int Run(int days) {
  const int sales = 120 * days;
  std::vector<ledger::Record> journal;
  ledger::State built = YearGenerator({.sales = sales,
                                       .customers = 40 * days,
                                       .commands = 0,
                                       .configs = 1,
                                       .unsent_sales = sales,
                                       .active_sessions = 8})
                            .Build(&journal);
  std::vector<ledger::Record> outbox = std::move(built.Outbox);
  built = {};
  journal.clear();
  journal.shrink_to_fit();
  const size_t n = outbox.size();
  std::printf("%d days: %zu unsent events\n\n", days, n);

  for (Ids ids : {Ids::kRandom, Ids::kNoEventId, Ids::kNumbered}) {
    const std::vector<std::string> lines = Lines(outbox, ids);
    int64_t json = 0;
    for (const std::string& l : lines) json += static_cast<int64_t>(l.size());
    const char* suffix = ids == Ids::kRandom      ? ""
                         : ids == Ids::kNoEventId ? ", no event id"
                                                  : ", ids numbered";
    char name[96];
    std::snprintf(name, sizeof name, "JSON%s", suffix);
    Row(name, json, n);
    for (size_t per : {size_t{200}, size_t{900}, size_t{5000}}) {
      std::snprintf(name, sizeof name, "deflate 6, chunks of %zu%s", per, suffix);
      Row(name, Chunked(lines, per, 6), n);
    }
    std::snprintf(name, sizeof name, "deflate 9, chunks of 900%s", suffix);
    Row(name, Chunked(lines, 900, 9), n);
  }

  // The heap of the outbox as records, measured by rebuilding it.
  const size_t before = mallinfo2().uordblks;
  std::vector<ledger::Record> copy(outbox.begin(), outbox.end());
  const size_t after = mallinfo2().uordblks;
  std::printf("\nin memory as records: %zu bytes, %.0f per event\n", after - before,
              static_cast<double>(after - before) / static_cast<double>(n));
  return copy.size() == n ? 0 : 1;
}

}  // namespace
}  // namespace kavro::bench

int main(int argc, char** argv) {
  int days = argc > 1 && std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : 31;
  return kavro::bench::Run(days);
}
