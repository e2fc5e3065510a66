/*
 * Checks the range helpers, derived event ids, the chunk round trip and its refusal of damaged
 * streams, and how acknowledgements empty State's outbox and backlog. Records mix derived and
 * random ids so that both of EncodeChunk's paths, stored and left out, are exercised.
 */
#include "ledger/backlog.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <set>

#include "core/ids.h"
#include "ledger/state.h"

namespace kavro::ledger {
namespace {

TEST(SeqRanges, AddJoinsNeighboursAndRepeatsCountOnce) {
  struct Case {
    SeqRanges ranges;
    std::vector<int64_t> added;
    SeqRanges want;
  };
  // Third case: 4, 5 and 6 fill the gap and join both ranges; fourth: 5 and 9 already sit in {5,
  // 9}, while 1 and 11 touch nothing and stay single; last: adding nothing leaves the ranges as
  // they were.
  const Case cases[] = {
      {{}, {3, 4, 5, 9}, {{3, 5}, {9, 9}}},
      {{{1, 3}}, {4}, {{1, 4}}},
      {{{1, 3}, {7, 9}}, {4, 5, 6}, {{1, 9}}},
      {{{5, 9}}, {1, 5, 5, 9, 11}, {{1, 1}, {5, 9}, {11, 11}}},
      {{{1, 3}}, {}, {{1, 3}}},
  };
  for (const Case& c : cases) {
    SeqRanges r = c.ranges;
    AddSeqs(r, c.added);
    EXPECT_EQ(r, c.want);
  }
  const SeqRanges r{{1, 3}, {7, 9}};
  EXPECT_EQ(CountSeqs(r), 6);
  for (int64_t s : {1, 3, 7, 9}) EXPECT_TRUE(HoldsSeq(r, s)) << s;
  for (int64_t s : {0, 4, 6, 10}) EXPECT_FALSE(HoldsSeq(r, s)) << s;
}

TEST(DerivedEventID, IsAVersionFourUUIDUniquePerSeedAndNumber) {
  std::set<std::string> seen;
  // Two fresh seeds with 500 numbers each give 1000 ids that must all differ, and each must come
  // out the same when computed again.
  for (const std::string& seed : {UUID(), UUID()}) {
    for (int64_t n = 1; n <= 500; ++n) {
      const std::string id = DerivedEventID(seed, n);
      ASSERT_EQ(id.size(), 36u);
      EXPECT_EQ(id[8], '-');
      // After the hyphens, index 14 holds the version digit and index 19 the variant digit.
      EXPECT_EQ(id[14], '4');
      EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
      EXPECT_TRUE(seen.insert(id).second);
      EXPECT_EQ(DerivedEventID(seed, n), id);
    }
  }
}

std::vector<Record> Events(std::string_view seed, int64_t first, int n) {
  std::vector<Record> out;
  for (int i = 0; i < n; ++i) {
    const int64_t seq = first + i;
    Record r{.T = i % 3 == 0 ? kTx : kCoin,
             .At = "2025-01-01T00:00:00.000Z",
             .OSeq = seq,
             .ID = UUID(),
             .Amount = 500};
    // Every fourth keeps a random id, as events of an earlier boot do.
    r.EventID = i % 4 == 0 ? UUID() : DerivedEventID(seed, seq);
    out.push_back(std::move(r));
  }
  return out;
}

TEST(Chunk, RoundTripsEveryRecordWithItsEventIdAndStoresNoDerivedOne) {
  const std::string seed = UUID();
  const std::vector<Record> records = Events(seed, 100, 200);
  const std::string bytes = EncodeChunk(records, seed);
  ASSERT_FALSE(bytes.empty());
  Result<std::vector<Record>> back = DecodeChunk(bytes);
  ASSERT_TRUE(back) << back.error().text();
  // Equality includes event ids, so the stored random ids and the rebuilt derived ones must both
  // come back.
  EXPECT_EQ(*back, records);

  // The derived ids are not in the stream: a chunk of the same events all with random ids is
  // larger by about their size.
  std::vector<Record> random = records;
  for (Record& r : random) r.EventID = UUID();
  // Of 200 records, 50 (every fourth) carry random ids, so 150 derived ones are left out; giving
  // all of them random ids must add more than 16 bytes for each.
  EXPECT_GT(EncodeChunk(random, seed).size(), bytes.size() + 150 * 16);
}

TEST(Chunk, DamageIsRefusedNotMisread) {
  const std::string seed = UUID();
  const std::string good = EncodeChunk(Events(seed, 1, 50), seed);
  std::string flipped = good;
  flipped[flipped.size() / 2] ^= 0x20;
  // zlib's compress writes a valid zlib stream, so these texts get past inflating and reach the
  // header and line checks.
  auto deflated = [](std::string_view text) {
    uLongf size = compressBound(static_cast<uLong>(text.size()));
    std::string out(size, '\0');
    compress(reinterpret_cast<Bytef*>(out.data()), &size,
             reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()));
    out.resize(size);
    return out;
  };
  // "cut" loses the stream's end, "not ours" has v 2, "count" claims two records for one line,
  // "line" holds a broken record and "no header" inflates to nothing.
  const std::pair<std::string, std::string> cases[] = {
      {"empty", ""},
      {"cut", good.substr(0, good.size() - 7)},
      {"flipped", flipped},
      {"not ours", deflated("{\"v\":2,\"seed\":\"x\",\"count\":0}\n")},
      {"count", deflated("{\"v\":1,\"seed\":\"x\",\"count\":2}\n[{\"t\":\"coin\"}]\n")},
      {"line", deflated("{\"v\":1,\"seed\":\"x\",\"count\":1}\n{\"t\":\n")},
      {"no header", deflated("")},
  };
  for (const auto& [name, bytes] : cases) {
    EXPECT_FALSE(DecodeChunk(bytes)) << name;
  }
}

TEST(Chunk, AcknowledgementsEmptyAChunkAndTakeItOffTheList) {
  State s;
  for (int64_t i = 1; i <= 6; ++i) {
    s.Apply({.T = kCoin, .At = "2025-01-01T00:00:00.000Z", .EventID = "e", .OSeq = i});
  }
  // Events 1 to 6 are sealed into one chunk; event 7, applied after, stays in the outbox.
  s.Seal({.File = ChunkName(1, 6), .Bytes = 10, .First = 1, .Last = 6, .Count = 6});
  s.Apply({.T = kCoin, .At = "2025-01-01T00:00:00.000Z", .EventID = "e", .OSeq = 7});
  ASSERT_TRUE(s.Outbox.size() == 1 && s.Backlog.size() == 1);
  EXPECT_EQ(s.Unacknowledged(), 7);

  // 2 and 3 join the chunk's Acked as one range and 7 leaves the outbox: 7 minus 3 leaves 4
  // pending.
  s.Apply({.T = kAck, .At = "2025-01-01T00:00:00.000Z", .Acked = {2, 3, 7}});
  EXPECT_EQ(s.Backlog[0].Acked, (SeqRanges{{2, 3}}));
  EXPECT_EQ(s.Unacknowledged(), 4);
  EXPECT_TRUE(s.Outbox.empty());
  // Acked now counts 6, as many as the chunk holds, so it drops off the backlog list.
  s.Apply({.T = kAck, .At = "2025-01-01T00:00:00.000Z", .Acked = {1, 4, 5, 6}});
  EXPECT_TRUE(s.Backlog.empty());
  EXPECT_EQ(s.Unacknowledged(), 0);
}

}  // namespace
}  // namespace kavro::ledger
