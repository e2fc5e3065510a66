/*
 * Packs unacknowledged outbox records into sealed, deflated chunks and reads them back, and keeps
 * the sorted lists of acknowledged sequence numbers. EncodeChunk writes a JSON header line
 * carrying the seed and count, then one line per record, leaving out each event id that
 * DerivedEventID rebuilds from that seed, and deflates the text. DecodeChunk inflates under a size
 * cap, checks the header, parses every line and restores the ids that were left out.
 * Chunk::Pending subtracts CountSeqs of its acknowledged ranges from its count.
 */
#include "ledger/backlog.h"

#include <zlib.h>

#include <algorithm>
#include <charconv>

#include "core/digest.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "ledger/deflate.h"

namespace kavro::ledger {
namespace {

// A month of a busy vendo's events inflates to about 7 MB; past this a stream is not ours.
constexpr size_t kMaxInflated = 16u << 20;

// The chunk's first line; DecodeChunk accepts only v equal to 1.
struct Header {
  int64_t v = 0;
  std::string seed;
  int64_t count = 0;
};

}  // namespace

// Ranges are inclusive, so {3, 5} counts 3; the sum is right only while ranges stay disjoint.
int64_t CountSeqs(const SeqRanges& ranges) {
  int64_t n = 0;
  for (const auto& [lo, hi] : ranges) n += hi - lo + 1;
  return n;
}

bool HoldsSeq(const SeqRanges& ranges, int64_t seq) {
  // upper_bound finds the first range starting after seq, so only the range before it can hold
  // seq: for {{1,3},{7,9}} and seq 6 it lands on {7,9}, and {1,3} ends below 6.
  auto it = std::upper_bound(ranges.begin(), ranges.end(), seq,
                             [](int64_t s, const auto& range) { return s < range.first; });
  return it != ranges.begin() && std::prev(it)->second >= seq;
}

void AddSeqs(SeqRanges& ranges, const std::vector<int64_t>& sorted_seqs) {
  if (sorted_seqs.empty()) return;
  // The old ranges and each new number as a one-point range are sorted together, then merged in a
  // single pass.
  SeqRanges all = ranges;
  for (int64_t s : sorted_seqs) all.emplace_back(s, s);
  std::sort(all.begin(), all.end());
  SeqRanges out;
  for (const auto& [lo, hi] : all) {
    // A range that overlaps or touches the previous one joins it: {1,3} then {4,4} becomes {1,4},
    // and a repeated {5,5} inside {5,9} disappears.
    if (!out.empty() && lo <= out.back().second + 1) {
      out.back().second = std::max(out.back().second, hi);
    } else {
      out.emplace_back(lo, hi);
    }
  }
  ranges = std::move(out);
}

// Correct only because acknowledgements name numbers the chunk holds.
int64_t Chunk::Pending() const { return Count - CountSeqs(Acked); }

std::string DerivedEventID(std::string_view seed, int64_t oseq) {
  std::string h = HmacHex(seed, "event:" + std::to_string(oseq));
  // Version 4, variant 10xx, as a random UUID would carry.
  h[12] = '4';
  static constexpr char kVariant[] = "89ab";
  h[16] = kVariant[(h[16] <= '9' ? h[16] - '0' : h[16] - 'a' + 10) & 3];
  return h.substr(0, 8) + '-' + h.substr(8, 4) + '-' + h.substr(12, 4) + '-' + h.substr(16, 4) +
         '-' + h.substr(20, 12);
}

std::string EncodeChunk(const std::vector<Record>& records, std::string_view seed) {
  std::string text;
  {
    json::Writer w;
    w.BeginObject().Field("v", 1).Field("seed", seed);
    w.Field("count", static_cast<int64_t>(records.size())).EndObject();
    text = w.Take();
  }
  text += '\n';
  for (const Record& r : records) {
    json::Writer w;
    // With an empty seed every id is stored; otherwise the HMAC is recomputed per record to
    // decide.
    if (!seed.empty() && r.EventID == DerivedEventID(seed, r.OSeq)) {
      Record bare = r;
      bare.EventID.clear();
      RecordCodec::Write(w, bare);
    } else {
      RecordCodec::Write(w, r);
    }
    text += w.str();
    text += '\n';
  }

  // Written once, read at most a few times: the smallest form is worth its time.
  return Deflate(text, Z_BEST_COMPRESSION);
}

Result<std::vector<Record>> DecodeChunk(std::string_view bytes) {
  Result<std::string> inflated = Inflate(bytes, kMaxInflated);
  if (!inflated) return Fail(inflated.error().Wrap("chunk"));
  const std::string& text = *inflated;
  std::string_view rest = text;
  // Without a further newline this returns an empty view and leaves rest as it is, so an
  // unterminated last line is refused as damaged rather than read.
  auto next_line = [&]() -> std::string_view {
    const size_t end = rest.find('\n');
    if (end == std::string_view::npos) return {};
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    return line;
  };
  Header h;
  {
    json::Reader r(next_line());
    const json::BoundField fields[] = {{"v", &h.v}, {"seed", &h.seed}, {"count", &h.count}};
    if (!json::ReadBound(r, fields) || !r.ok() || h.v != 1) return Fail("chunk header damaged");
  }
  std::vector<Record> records;
  // The clamp keeps a damaged count from asking for a huge reservation; the real check comes after
  // the lines are read.
  records.reserve(static_cast<size_t>(std::clamp<int64_t>(h.count, 0, 1 << 20)));
  while (!rest.empty()) {
    std::string_view line = next_line();
    json::Reader r(line);
    Record rec;
    // Line numbers in the message start at 1 for the first record line.
    if (line.empty() || !RecordCodec::Read(r, rec) || !r.ok() || !r.AtEnd()) {
      return Fail("chunk line " + std::to_string(records.size() + 1) + " damaged");
    }
    // A stored id is kept as it is; only left-out ids come back from the seed.
    if (rec.EventID.empty()) rec.EventID = DerivedEventID(h.seed, rec.OSeq);
    records.push_back(std::move(rec));
  }
  if (static_cast<int64_t>(records.size()) != h.count) return Fail("chunk count does not match");
  return records;
}

std::string ChunkName(int64_t first, int64_t last, bool trimmed) {
  // ChunkName(1, 6) gives "1-6.z", and "1-6-t.z" when trimmed.
  return std::to_string(first) + '-' + std::to_string(last) + (trimmed ? "-t" : "") + ".z";
}

}  // namespace kavro::ledger
