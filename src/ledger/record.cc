#include "ledger/record.h"

#include <iterator>

namespace kavro::ledger {

constexpr json::Field<Record> kRecordFields[28] = {
    json::Text<&Record::T>("t"),
    json::Text<&Record::At>("at"),
    json::Text<&Record::EventID>("eid", json::kOmitEmpty),
    json::Int<&Record::OSeq>("oseq", json::kOmitEmpty),
    json::Text<&Record::ID>("id", json::kOmitEmpty),
    json::Text<&Record::Chip>("chip", json::kOmitEmpty),
    json::Uint<&Record::SrcSeq>("srcSeq", json::kOmitEmpty),
    json::Uint<&Record::Pulses>("pulses", json::kOmitEmpty),
    json::Int<&Record::Value>("value", json::kOmitEmpty),
    json::Text<&Record::Status>("status", json::kOmitEmpty),
    json::Text<&Record::Window>("window", json::kOmitEmpty),
    json::Text<&Record::Mac>("mac", json::kOmitEmpty),
    json::Text<&Record::IP>("ip", json::kOmitEmpty),
    json::Text<&Record::Kind>("kind", json::kOmitEmpty),
    json::Text<&Record::Key>("key", json::kOmitEmpty),
    json::Int<&Record::Amount>("amount", json::kOmitEmpty),
    json::Int<&Record::Seconds>("seconds", json::kOmitEmpty),
    json::Text<&Record::PricingID>("pid", json::kOmitEmpty),
    json::Int<&Record::PricingVer>("pver", json::kOmitEmpty),
    json::Text<&Record::Session>("sid", json::kOmitEmpty),
    json::Text<&Record::Tx>("tx", json::kOmitEmpty),
    json::Text<&Record::Reason>("reason", json::kOmitEmpty),
    json::Text<&Record::Err>("err", json::kOmitEmpty),
    json::Int<&Record::ConsumedMs>("cms", json::kOmitEmpty),
    json::Int<&Record::Version>("ver", json::kOmitEmpty),
    json::Raw<&Record::Raw>("raw", json::kOmitEmpty),
    json::Bool<&Record::Simulated>("sim", json::kOmitEmpty),
    json::Member<&Record::Acked, json::ListCodec<json::IntCodec>>("acked", json::kOmitEmpty),
};
// The table's size is fixed in the header; a field left out here would be an empty entry.
static_assert(!kRecordFields[std::size(kRecordFields) - 1].name.empty());

std::string EncodeBatch(const std::vector<Record>& batch) {
  json::Writer w;
  w.BeginArray();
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
      if (!RecordCodec::Read(r, rec)) break;
      batch.push_back(std::move(rec));
    }
  }
  if (!r.ok()) return Fail("bad journal line: " + r.error());
  if (!r.AtEnd()) return Fail("bad journal line: trailing data");
  if (batch.empty()) return Fail("bad journal line: empty batch");
  return batch;
}

}  // namespace kavro::ledger
