#include "ledger/snapshot.h"

#include "core/base64.h"

namespace kavro::ledger {
namespace {

constexpr json::Field<Coin> kCoinFields[] = {
    json::Text<&Coin::ID>("id"),
    json::Text<&Coin::Chip>("chip"),
    json::Uint<&Coin::SrcSeq>("srcSeq"),
    json::Uint<&Coin::Pulses>("pulses"),
    json::Int<&Coin::Value>("value"),
    json::Text<&Coin::Status>("status"),
    json::Text<&Coin::Window>("window", json::kOmitEmpty),
    json::Bool<&Coin::Simulated>("sim", json::kOmitEmpty),
    json::Text<&Coin::At>("at"),
};

constexpr json::Field<Window> kWindowFields[] = {
    json::Text<&Window::ID>("id"),
    json::Text<&Window::Mac>("mac"),
    json::Text<&Window::IP>("ip", json::kOmitEmpty),
    json::Text<&Window::Status>("status"),
    json::Int<&Window::Total>("total"),
    json::Int<&Window::Coins>("coins"),
    json::Text<&Window::OpenedAt>("openedAt"),
    json::Text<&Window::Tx>("tx", json::kOmitEmpty),
};

constexpr json::Field<Tx> kTxFields[] = {
    json::Text<&Tx::ID>("id"),
    json::Text<&Tx::Kind>("kind"),
    json::Text<&Tx::Key>("key"),
    json::Int<&Tx::Amount>("amount"),
    json::Int<&Tx::Seconds>("seconds"),
    json::Text<&Tx::PricingID>("pid", json::kOmitEmpty),
    json::Int<&Tx::PricingVer>("pver", json::kOmitEmpty),
    json::Text<&Tx::Mac>("mac"),
    json::Text<&Tx::Session>("sid"),
    json::Text<&Tx::Status>("status"),
    json::Text<&Tx::Reason>("reason", json::kOmitEmpty),
    json::Text<&Tx::Err>("err", json::kOmitEmpty),
    json::Text<&Tx::At>("at"),
};

constexpr json::Field<Session> kSessionFields[] = {
    json::Text<&Session::ID>("id"),
    json::Text<&Session::Mac>("mac"),
    json::Text<&Session::Status>("status"),
    json::Int<&Session::Credited>("credited"),
    json::Int<&Session::ConsumedMs>("cms"),
    json::Text<&Session::StartedAt>("startedAt"),
    json::Text<&Session::EndedAt>("endedAt", json::kOmitEmpty),
};

// Bytes kept as Base64 text, so that any byte survives exactly.
struct Base64Codec {
  using Value = std::string;
  static bool Read(json::Reader& r, Value& v) {
    std::string text;
    if (!r.ReadString(text)) return false;
    auto bytes = Base64Decode(text);
    if (!bytes) return r.Fail("illegal base64 data");
    v = std::move(*bytes);
    return true;
  }
  static void Write(json::Writer& w, const Value& v) { w.String(Base64Encode(v)); }
  static bool Empty(const Value& v) { return v.empty(); }
};

template <class T, const auto& kTable>
using MapOf = json::MapCodec<json::ObjectCodec<T, kTable>>;
using TextMap = json::MapCodec<json::TextCodec>;

// LastTxByMac and Uncredited are not stored: Reindex rebuilds them.
constexpr json::Field<State> kStateFields[] = {
    json::Member<&State::Coins, MapOf<Coin, kCoinFields>>("coins"),
    json::Member<&State::MaxSeq, json::MapCodec<json::UintCodec>>("maxSeq"),
    json::Member<&State::Windows, MapOf<Window, kWindowFields>>("windows"),
    json::Text<&State::OpenWindow>("openWindow", json::kOmitEmpty),
    json::Member<&State::Txs, MapOf<Tx, kTxFields>>("txs"),
    json::Member<&State::TxByKey, TextMap>("txByKey"),
    json::Member<&State::Sessions, MapOf<Session, kSessionFields>>("sessions"),
    json::Member<&State::ActiveByMac, TextMap>("activeByMac"),
    // The outbox always exists, so an empty one is written as an empty list.
    json::Member<&State::Outbox, json::ListCodec<RecordCodec>>("outbox"),
    json::Int<&State::LastOSeq>("lastOSeq"),
    json::Member<&State::Config, Base64Codec>("config", json::kOmitEmpty),
    json::Int<&State::ConfigVer>("configVer"),
    json::Member<&State::Executed, TextMap>("executed"),
    json::Member<&State::ExecutedRes, json::MapCodec<Base64Codec>>("executedRes",
                                                                   json::kOmitEmpty),
};

constexpr json::Field<JournalMark> kMarkFields[] = {
    json::Int<&JournalMark::bytes>("journalBytes", json::kOmitEmpty),
    json::Text<&JournalMark::sha256>("journalSha256", json::kOmitEmpty),
};

}  // namespace

std::string EncodeState(const State& s, const JournalMark& mark) {
  json::Writer w;
  w.BeginObject();
  json::WriteMembers(w, s, json::FieldTable<State>(kStateFields));
  json::WriteMembers(w, mark, json::FieldTable<JournalMark>(kMarkFields));
  w.EndObject();
  return w.Take();
}

Result<State> DecodeState(std::string_view text, JournalMark* mark) {
  json::Reader r(text);
  State s;
  JournalMark found;
  // A snapshot that is not an object at all (e.g. the text null) is damaged, not empty.
  if (r.Peek() != json::Reader::Kind::kObject) return Fail("expected object");
  // The state's members and the journal mark share one object, and keys match across both.
  const json::FieldTable<State> state_fields(kStateFields);
  const json::FieldTable<JournalMark> mark_fields(kMarkFields);
  const size_t n = state_fields.size();
  bool ok = json::ReadMembers(
      r, n + mark_fields.size(),
      [&](size_t i) { return i < n ? state_fields[i].name : mark_fields[i - n].name; },
      [&](size_t i) {
        return i < n ? state_fields[i].read(r, s) : mark_fields[i - n].read(r, found);
      });
  if (!ok || !r.ok()) return Fail(r.error());
  if (!r.AtEnd()) return Fail("trailing data after the snapshot");
  s.Reindex();
  if (mark) *mark = std::move(found);
  return s;
}

}  // namespace kavro::ledger
