/*
 * Maps a journal record to and from its JSON form, and joins records into the one-array batch
 * lines a journal holds. RecordCodec is driven by the kRecordFields table, so that table alone
 * decides which JSON key belongs to which field. EncodeBatch writes a batch with that codec.
 * DecodeBatch reads a batch back and keeps it only if the whole line is a clean, non-empty array.
 */
#include "ledger/record.h"

#include <iterator>

namespace kavro::ledger {

// Writing follows this table's order, so the keys come out in this order. "t" and "at" carry no
// kOmitEmpty flag, so they are always written. "raw" goes through RawCodec, which embeds its text
// inline rather than as a quoted string.
constexpr json::Field<Record> kRecordFields[29] = {
    json::Member<&Record::T>("t"),
    json::Member<&Record::At>("at"),
    json::Member<&Record::EventID>("eid", json::kOmitEmpty),
    json::Member<&Record::OSeq>("oseq", json::kOmitEmpty),
    json::Member<&Record::ID>("id", json::kOmitEmpty),
    json::Member<&Record::Chip>("chip", json::kOmitEmpty),
    json::Member<&Record::SrcSeq>("srcSeq", json::kOmitEmpty),
    json::Member<&Record::Pulses>("pulses", json::kOmitEmpty),
    json::Member<&Record::Value>("value", json::kOmitEmpty),
    json::Member<&Record::Status>("status", json::kOmitEmpty),
    json::Member<&Record::Window>("window", json::kOmitEmpty),
    json::Member<&Record::Mac>("mac", json::kOmitEmpty),
    json::Member<&Record::IP>("ip", json::kOmitEmpty),
    json::Member<&Record::Kind>("kind", json::kOmitEmpty),
    json::Member<&Record::Key>("key", json::kOmitEmpty),
    json::Member<&Record::Amount>("amount", json::kOmitEmpty),
    json::Member<&Record::Seconds>("seconds", json::kOmitEmpty),
    json::Member<&Record::PricingID>("pid", json::kOmitEmpty),
    json::Member<&Record::PricingVer>("pver", json::kOmitEmpty),
    json::Member<&Record::Session>("sid", json::kOmitEmpty),
    json::Member<&Record::Tx>("tx", json::kOmitEmpty),
    json::Member<&Record::Reason>("reason", json::kOmitEmpty),
    json::Member<&Record::Err>("err", json::kOmitEmpty),
    json::Member<&Record::ConsumedMs>("cms", json::kOmitEmpty),
    json::Member<&Record::Version>("ver", json::kOmitEmpty),
    json::Member<&Record::Raw, json::RawCodec>("raw", json::kOmitEmpty),
    json::Member<&Record::Simulated>("sim", json::kOmitEmpty),
    json::Member<&Record::Acked>("acked", json::kOmitEmpty),
    json::Member<&Record::Expires>("exp", json::kOmitEmpty),
};
// The table's size is fixed in the header; a field left out here would be an empty entry.
static_assert(!kRecordFields[std::size(kRecordFields) - 1].name.empty());

bool IsOutboxType(std::string_view type) {
  // Matching is exact. Window, ack, cmd, pause and resume records are journal-only and return
  // false here.
  return type == kCoin || type == kTx || type == kTxStatus || type == kSessionStart ||
         type == kSessionCredit || type == kSessionEnd || type == kConfig;
}

std::string IdempotencyKey(std::string_view prefix, std::string_view id) {
  std::string key;
  // The reserve sizes the buffer once for both parts. An empty id yields the prefix alone, for
  // example "cloud:".
  key.reserve(prefix.size() + id.size());
  key.append(prefix).append(id);
  return key;
}

std::string EncodeBatch(const std::vector<Record>& batch) {
  json::Writer w;
  w.BeginArray();
  // Every record goes through the same field table, so each element of the array has the key order
  // and omissions of RecordCodec.
  for (const Record& r : batch) RecordCodec::Write(w, r);
  w.EndArray();
  return w.Take();
}

Result<std::vector<Record>> DecodeBatch(std::string_view line) {
  json::Reader r(line);
  std::vector<Record> batch;
  if (r.BeginArray()) {
    while (r.NextElement()) {
      Record rec;
      // Stopping at the first bad record leaves the reader in error or short of the end. The
      // checks below then refuse the whole line instead of returning a partial batch.
      if (!RecordCodec::Read(r, rec)) break;
      batch.push_back(std::move(rec));
    }
  }
  // The reader's own error is checked before AtEnd, so its message is the one reported.
  if (!r.ok()) return Fail("bad journal line: " + r.error());
  // For example, a valid array followed by " junk" fails here.
  if (!r.AtEnd()) return Fail("bad journal line: trailing data");
  // An input of "[]" parses cleanly but is refused here.
  if (batch.empty()) return Fail("bad journal line: empty batch");
  return batch;
}

}  // namespace kavro::ledger
