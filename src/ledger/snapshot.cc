/*
 * Turns the ledger State and a journal mark into one JSON object, and reads such an object back.
 * Constant field tables map each record type's members to JSON keys, and members flagged
 * kOmitEmpty are left out when empty. Two local codecs handle byte strings as Base64 and sequence
 * ranges as ordered pairs. EncodeState writes the state's keys and then the mark's keys into a
 * single object, and EncodeSnapshotFile deflates that text. DecodeState inflates deflated input
 * first, reads both tables from the one object through a combined index, and then rebuilds the
 * derived state before returning it.
 */
#include "ledger/snapshot.h"

#include <zlib.h>

#include "core/base64.h"
#include "ledger/deflate.h"

namespace kavro::ledger {
namespace {

constexpr json::Field<Coin> kCoinFields[] = {
    json::Member<&Coin::ID>("id"),
    json::Member<&Coin::Chip>("chip"),
    json::Member<&Coin::SrcSeq>("srcSeq"),
    json::Member<&Coin::Pulses>("pulses"),
    json::Member<&Coin::Value>("value"),
    json::Member<&Coin::Status>("status"),
    json::Member<&Coin::Window>("window", json::kOmitEmpty),
    json::Member<&Coin::Simulated>("sim", json::kOmitEmpty),
    json::Member<&Coin::At>("at"),
};

constexpr json::Field<Window> kWindowFields[] = {
    json::Member<&Window::ID>("id"),
    json::Member<&Window::Mac>("mac"),
    json::Member<&Window::IP>("ip", json::kOmitEmpty),
    json::Member<&Window::Status>("status"),
    json::Member<&Window::Total>("total"),
    json::Member<&Window::Coins>("coins"),
    json::Member<&Window::OpenedAt>("openedAt"),
    json::Member<&Window::Tx>("tx", json::kOmitEmpty),
};

// Tx keys are short ("pid", "pver", "sid", "exp"), and the optional members are dropped when
// empty, so a written tx carries only the members that are set.
constexpr json::Field<Tx> kTxFields[] = {
    json::Member<&Tx::ID>("id"),
    json::Member<&Tx::Kind>("kind"),
    json::Member<&Tx::Key>("key"),
    json::Member<&Tx::Amount>("amount"),
    json::Member<&Tx::Seconds>("seconds"),
    json::Member<&Tx::PricingID>("pid", json::kOmitEmpty),
    json::Member<&Tx::PricingVer>("pver", json::kOmitEmpty),
    json::Member<&Tx::Mac>("mac"),
    json::Member<&Tx::Session>("sid"),
    json::Member<&Tx::Status>("status"),
    json::Member<&Tx::Reason>("reason", json::kOmitEmpty),
    json::Member<&Tx::Err>("err", json::kOmitEmpty),
    json::Member<&Tx::At>("at"),
    json::Member<&Tx::Expires>("exp", json::kOmitEmpty),
};

constexpr json::Field<Session> kSessionFields[] = {
    json::Member<&Session::ID>("id"),
    json::Member<&Session::Mac>("mac"),
    json::Member<&Session::Status>("status"),
    json::Member<&Session::Credited>("credited"),
    json::Member<&Session::ConsumedMs>("cms"),
    json::Member<&Session::StartedAt>("startedAt"),
    json::Member<&Session::EndedAt>("endedAt", json::kOmitEmpty),
    json::Member<&Session::PausedByCustomer>("pausedByCustomer", json::kOmitEmpty),
};

// The keys are those of snapshots already on routers; the C++ names of the money members say
// centavos, and the keys stay as they were.
constexpr json::Field<DayTotals> kDayFields[] = {
    json::Member<&DayTotals::Coins>("coins", json::kOmitEmpty),
    json::Member<&DayTotals::CoinCentavos>("coinCentavos", json::kOmitEmpty),
    json::Member<&DayTotals::Sales>("sales", json::kOmitEmpty),
    json::Member<&DayTotals::CoinSaleCentavos>("coinSales", json::kOmitEmpty),
    json::Member<&DayTotals::VoucherCentavos>("vouchers", json::kOmitEmpty),
    json::Member<&DayTotals::PaymentCentavos>("payments", json::kOmitEmpty),
    json::Member<&DayTotals::LocalAdjustmentCentavos>("localAdjustments", json::kOmitEmpty),
    json::Member<&DayTotals::CloudGrantCentavos>("cloudGrants", json::kOmitEmpty),
    json::Member<&DayTotals::Seconds>("seconds", json::kOmitEmpty),
    json::Member<&DayTotals::AdjustmentSeconds>("adjustmentSeconds", json::kOmitEmpty),
    json::Member<&DayTotals::Customers>("customers", json::kOmitEmpty),
    json::Member<&DayTotals::DroppedEvents>("droppedEvents", json::kOmitEmpty),
    json::Member<&DayTotals::Phones>("phones", json::kOmitEmpty),
};

constexpr json::Field<SpentKey> kSpentKeyFields[] = {
    json::Member<&SpentKey::Kind>("kind"),
    json::Member<&SpentKey::Mac>("mac", json::kOmitEmpty),
    json::Member<&SpentKey::Day>("day"),
    json::Member<&SpentKey::Expires>("exp", json::kOmitEmpty),
};

// Bytes kept as Base64 text, so that any byte survives exactly.
struct Base64Codec {
  using Value = std::string;
  // The string is decoded in full before anything is stored, so `v` is assigned only on success.
  // Text that is not valid Base64 fails the reader with a message and leaves `v` as it was.
  static bool Read(json::Reader& r, Value& v) {
    std::string text;
    if (!r.ReadString(text)) return false;
    auto bytes = Base64Decode(text);
    if (!bytes) return r.Fail("illegal base64 data");
    v = std::move(*bytes);
    return true;
  }
  static void Write(json::Writer& w, const Value& v) { w.String(Base64Encode(v)); }
  // kOmitEmpty consults this, so a config or executedRes entry with no bytes is left out rather
  // than written as an empty string.
  static bool Empty(const Value& v) { return v.empty(); }
};

// Sequence ranges as [[first, last], ...].
struct RangesCodec {
  using Value = SeqRanges;
  // A null value reads as no ranges. Each element must be exactly two integers, and ranges must
  // ascend without touching. For example, [[1,3],[5,8]] and [[1,3],[4,5]] pass, while
  // [[1,3],[3,4]] fails because 3 <= 3 and [[5,2]] fails because lo > hi.
  static bool Read(json::Reader& r, Value& v) {
    // The vector is cleared first, so the caller's previous contents never mix with the ranges
    // read here.
    v.clear();
    if (r.Peek() == json::Reader::Kind::kNull) return r.Skip();
    if (!r.BeginArray()) return false;
    while (r.NextElement()) {
      int64_t lo = 0;
      int64_t hi = 0;
      // The final NextElement must return false: a third element such as [1,2,3] makes it true and
      // fails the pair.
      if (!r.BeginArray() || !r.NextElement() || !r.ReadInt64(lo) || !r.NextElement() ||
          !r.ReadInt64(hi) || r.NextElement()) {
        return r.Fail("expected [first, last]");
      }
      // The comparison is against only the last accepted range, which is enough because each range
      // before it has already been checked to be in order.
      if (lo > hi || (!v.empty() && lo <= v.back().second)) return r.Fail("ranges out of order");
      v.emplace_back(lo, hi);
    }
    // The loop stops whenever NextElement is false, so the outcome is taken from the reader's
    // state rather than from the loop.
    return r.ok();
  }
  static void Write(json::Writer& w, const Value& v) {
    w.BeginArray();
    // Each range is written as its own two-element array, so {(1,3),(5,8)} becomes [[1,3],[5,8]],
    // the shape Read expects.
    for (const auto& [lo, hi] : v) w.BeginArray().Int(lo).Int(hi).EndArray();
    w.EndArray();
  }
  static bool Empty(const Value& v) { return v.empty(); }
};

constexpr json::Field<Chunk> kChunkFields[] = {
    json::Member<&Chunk::File>("file"),
    json::Member<&Chunk::Bytes>("bytes"),
    json::Member<&Chunk::First>("first"),
    json::Member<&Chunk::Last>("last"),
    json::Member<&Chunk::Count>("count"),
    json::Member<&Chunk::Acked, RangesCodec>("acked", json::kOmitEmpty),
    json::Member<&Chunk::FirstAt>("firstAt", json::kOmitEmpty),
};

// A map whose values are each written as an object described by kTable. The keys are written in
// ascending order.
template <class T, const auto& kTable>
using MapOf = json::MapCodec<json::ObjectCodec<T, kTable>>;

// LastTxByMac and Uncredited are not stored: Reindex rebuilds them. Fresh is empty after the
// Prune that comes before every snapshot.
constexpr json::Field<State> kStateFields[] = {
    json::Member<&State::Coins, MapOf<Coin, kCoinFields>>("coins"),
    json::Member<&State::MaxSeq>("maxSeq"),
    json::Member<&State::Windows, MapOf<Window, kWindowFields>>("windows"),
    json::Member<&State::OpenWindow>("openWindow", json::kOmitEmpty),
    json::Member<&State::Txs, MapOf<Tx, kTxFields>>("txs"),
    json::Member<&State::TxByKey>("txByKey"),
    json::Member<&State::Sessions, MapOf<Session, kSessionFields>>("sessions"),
    json::Member<&State::ActiveByMac>("activeByMac"),
    // The outbox always exists, so an empty one is written as an empty list.
    json::Member<&State::Outbox, json::ListCodec<RecordCodec>>("outbox"),
    json::Member<&State::LastOSeq>("lastOSeq"),
    json::Member<&State::Config, Base64Codec>("config", json::kOmitEmpty),
    json::Member<&State::ConfigVer>("configVer"),
    json::Member<&State::Executed>("executed"),
    json::Member<&State::ExecutedRes, json::MapCodec<Base64Codec>>("executedRes", json::kOmitEmpty),
    // Added later than the members above: left out when empty, and read as empty when absent, so
    // snapshots of either age read in both directions.
    json::Member<&State::ExecutedAt>("executedAt", json::kOmitEmpty),
    json::Member<&State::ExecutedExp>("executedExp", json::kOmitEmpty),
    json::Member<&State::Days, MapOf<DayTotals, kDayFields>>("days", json::kOmitEmpty),
    json::Member<&State::SpentKeys, MapOf<SpentKey, kSpentKeyFields>>("spentKeys",
                                                                      json::kOmitEmpty),
    json::Member<&State::CoinFloor>("coinFloor", json::kOmitEmpty),
    json::Member<&State::DroppedEvents>("droppedEvents", json::kOmitEmpty),
    json::Member<&State::LastCoinAt>("lastCoinAt", json::kOmitEmpty),
    json::Member<&State::Backlog, json::ListCodec<json::ObjectCodec<Chunk, kChunkFields>>>(
        "backlog", json::kOmitEmpty),
};

constexpr json::Field<JournalMark> kMarkFields[] = {
    json::Member<&JournalMark::bytes>("journalBytes", json::kOmitEmpty),
    json::Member<&JournalMark::sha256>("journalSha256", json::kOmitEmpty),
    json::Member<&JournalMark::pruned_at>("prunedAt", json::kOmitEmpty),
};

}  // namespace

// The state's keys come first and the mark's keys follow them in the same object. Every mark
// member is omitted when empty, so the default mark adds no keys.
std::string EncodeState(const State& s, const JournalMark& mark) {
  json::Writer w;
  w.BeginObject();
  json::WriteMembers(w, s, json::FieldTable<State>(kStateFields));
  json::WriteMembers(w, mark, json::FieldTable<JournalMark>(kMarkFields));
  w.EndObject();
  return w.Take();
}

std::string EncodeSnapshotFile(const State& s, const JournalMark& mark) {
  // The text is deflated at zlib's default level.
  return Deflate(EncodeState(s, mark), Z_DEFAULT_COMPRESSION);
}

Result<State> DecodeState(std::string_view bytes, JournalMark* mark) {
  std::string inflated;
  // Both plain text and a zlib stream are accepted. Inflation is capped at kMaxSnapshotText, and a
  // stream that is corrupt or grows past the cap returns the inflate error.
  if (IsDeflated(bytes)) {
    Result<std::string> text = Inflate(bytes, kMaxSnapshotText);
    if (!text) return Fail(text.error());
    inflated = std::move(*text);
    // `bytes` now views `inflated`, which is declared outside the if block so the view stays valid
    // while the reader uses it.
    bytes = inflated;
  }
  json::Reader r(bytes);
  State s;
  JournalMark found;
  // A snapshot that is not an object at all (e.g. the text null) is damaged, not empty.
  if (r.Peek() != json::Reader::Kind::kObject) return Fail("expected object");
  // The state's members and the journal mark share one object, and keys match across both.
  const json::FieldTable<State> state_fields(kStateFields);
  const json::FieldTable<JournalMark> mark_fields(kMarkFields);
  // Index i below n selects a state field, and any higher index selects a mark field. With the 22
  // state fields, index 22 is "journalBytes" and index 24 is "prunedAt".
  const size_t n = state_fields.size();
  bool ok = json::ReadMembers(
      r, n + mark_fields.size(),
      [&](size_t i) { return i < n ? state_fields[i].name : mark_fields[i - n].name; },
      [&](size_t i) {
        return i < n ? state_fields[i].read(r, s) : mark_fields[i - n].read(r, found);
      });
  // The error text comes from the reader, which names the fault and its offset.
  if (!ok || !r.ok()) return Fail(r.error());
  // Anything after the closing brace, including a second object, makes the snapshot fail.
  if (!r.AtEnd()) return Fail("trailing data after the snapshot");
  // Pruning has no key of its own in the state table; its time travels as the mark's "prunedAt"
  // and is copied back here.
  s.Pruning.At = found.pruned_at;
  // These members are not stored in the snapshot, so they are rebuilt from the decoded maps before
  // the state is handed out.
  s.Reindex();
  s.RebuildTotals();
  // `*mark` is written only on success; every failure path returns earlier and leaves it
  // untouched.
  if (mark) *mark = std::move(found);
  return s;
}

}  // namespace kavro::ledger
