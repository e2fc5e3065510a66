#include "ledger/snapshot.h"

#include <array>

#include "core/base64.h"

namespace kavro::ledger {
namespace {

using json::Reader;
using json::Writer;

// ---- Encoding ----

void WriteCoin(Writer& w, const Coin& c) {
  w.BeginObject();
  w.Field("id", c.ID);
  w.Field("chip", c.Chip);
  w.Field("srcSeq", c.SrcSeq);
  w.Field("pulses", c.Pulses);
  w.Field("value", c.Value);
  w.Field("status", c.Status);
  w.OptField("window", c.Window);
  w.OptField("sim", c.Simulated);
  w.Field("at", c.At);
  w.EndObject();
}

void WriteWindow(Writer& w, const Window& win) {
  w.BeginObject();
  w.Field("id", win.ID);
  w.Field("mac", win.Mac);
  w.OptField("ip", win.IP);
  w.Field("status", win.Status);
  w.Field("total", win.Total);
  w.Field("coins", win.Coins);
  w.Field("openedAt", win.OpenedAt);
  w.OptField("tx", win.Tx);
  w.EndObject();
}

void WriteTx(Writer& w, const Tx& tx) {
  w.BeginObject();
  w.Field("id", tx.ID);
  w.Field("kind", tx.Kind);
  w.Field("key", tx.Key);
  w.Field("amount", tx.Amount);
  w.Field("seconds", tx.Seconds);
  w.OptField("pid", tx.PricingID);
  w.OptField("pver", tx.PricingVer);
  w.Field("mac", tx.Mac);
  w.Field("sid", tx.Session);
  w.Field("status", tx.Status);
  w.OptField("reason", tx.Reason);
  w.OptField("err", tx.Err);
  w.Field("at", tx.At);
  w.EndObject();
}

void WriteSession(Writer& w, const Session& s) {
  w.BeginObject();
  w.Field("id", s.ID);
  w.Field("mac", s.Mac);
  w.Field("status", s.Status);
  w.Field("credited", s.Credited);
  w.Field("cms", s.ConsumedMs);
  w.Field("startedAt", s.StartedAt);
  w.OptField("endedAt", s.EndedAt);
  w.EndObject();
}

template <class V, class WriteValue>
void WriteMap(Writer& w, std::string_view key, const std::map<std::string, V>& map,
              WriteValue write_value) {
  w.Key(key).BeginObject();
  for (const auto& [k, v] : map) {
    w.Key(k);
    write_value(w, v);
  }
  w.EndObject();
}

void WriteText(Writer& w, const std::string& v) { w.String(v); }

// ---- Decoding ----

// Key tables: the index of a key is the field it fills.
constexpr std::array<std::string_view, 9> kCoinKeys = {
    "id", "chip", "srcSeq", "pulses", "value", "status", "window", "sim", "at"};
constexpr std::array<std::string_view, 8> kWindowKeys = {"id",    "mac",   "ip",       "status",
                                                         "total", "coins", "openedAt", "tx"};
constexpr std::array<std::string_view, 13> kTxKeys = {"id",     "kind", "key", "amount", "seconds",
                                                      "pid",    "pver", "mac", "sid",    "status",
                                                      "reason", "err",  "at"};
constexpr std::array<std::string_view, 7> kSessionKeys = {"id",  "mac",       "status", "credited",
                                                          "cms", "startedAt", "endedAt"};
constexpr std::array<std::string_view, 16> kStateKeys = {
    "coins",    "maxSeq",      "windows",      "openWindow",   "txs",    "txByKey",
    "sessions", "activeByMac", "outbox",       "lastOSeq",     "config", "configVer",
    "executed", "executedRes", "journalBytes", "journalSha256"};

// Reads the members of one object through `field`, which is given the index of the matched key
// (or -1) and reads the value. A null instead of the object leaves the target as it is.
// `key` is scratch space owned by the caller, reused across objects to spare allocations.
template <size_t N, class ReadField>
bool ReadObject(Reader& r, const std::array<std::string_view, N>& keys, std::string& key,
                ReadField field) {
  if (r.Peek() == Reader::Kind::kNull) return r.Skip();
  if (!r.BeginObject()) return false;
  while (r.NextMember(key)) {
    if (!field(json::MatchField(key, keys))) return false;
  }
  return r.ok();
}

bool ReadCoin(Reader& r, Coin& c, std::string& key) {
  return ReadObject(r, kCoinKeys, key, [&](int f) {
    switch (f) {
      case 0:
        return r.ReadString(c.ID);
      case 1:
        return r.ReadString(c.Chip);
      case 2:
        return r.ReadUint32(c.SrcSeq);
      case 3:
        return r.ReadUint32(c.Pulses);
      case 4:
        return r.ReadInt64(c.Value);
      case 5:
        return r.ReadString(c.Status);
      case 6:
        return r.ReadString(c.Window);
      case 7:
        return r.ReadBool(c.Simulated);
      case 8:
        return r.ReadString(c.At);
      default:
        return r.Skip();
    }
  });
}

bool ReadWindow(Reader& r, Window& win, std::string& key) {
  return ReadObject(r, kWindowKeys, key, [&](int f) {
    switch (f) {
      case 0:
        return r.ReadString(win.ID);
      case 1:
        return r.ReadString(win.Mac);
      case 2:
        return r.ReadString(win.IP);
      case 3:
        return r.ReadString(win.Status);
      case 4:
        return r.ReadInt64(win.Total);
      case 5:
        return r.ReadInt64(win.Coins);
      case 6:
        return r.ReadString(win.OpenedAt);
      case 7:
        return r.ReadString(win.Tx);
      default:
        return r.Skip();
    }
  });
}

bool ReadTx(Reader& r, Tx& tx, std::string& key) {
  return ReadObject(r, kTxKeys, key, [&](int f) {
    switch (f) {
      case 0:
        return r.ReadString(tx.ID);
      case 1:
        return r.ReadString(tx.Kind);
      case 2:
        return r.ReadString(tx.Key);
      case 3:
        return r.ReadInt64(tx.Amount);
      case 4:
        return r.ReadInt64(tx.Seconds);
      case 5:
        return r.ReadString(tx.PricingID);
      case 6:
        return r.ReadInt64(tx.PricingVer);
      case 7:
        return r.ReadString(tx.Mac);
      case 8:
        return r.ReadString(tx.Session);
      case 9:
        return r.ReadString(tx.Status);
      case 10:
        return r.ReadString(tx.Reason);
      case 11:
        return r.ReadString(tx.Err);
      case 12:
        return r.ReadString(tx.At);
      default:
        return r.Skip();
    }
  });
}

bool ReadSession(Reader& r, Session& s, std::string& key) {
  return ReadObject(r, kSessionKeys, key, [&](int f) {
    switch (f) {
      case 0:
        return r.ReadString(s.ID);
      case 1:
        return r.ReadString(s.Mac);
      case 2:
        return r.ReadString(s.Status);
      case 3:
        return r.ReadInt64(s.Credited);
      case 4:
        return r.ReadInt64(s.ConsumedMs);
      case 5:
        return r.ReadString(s.StartedAt);
      case 6:
        return r.ReadString(s.EndedAt);
      default:
        return r.Skip();
    }
  });
}

// Reads a JSON object into `map`, each value through `read_value(reader, value, scratch_key)`.
// Snapshots list keys in ascending order, so each entry goes in at the end without a search; a
// key given twice keeps its last value.
template <class V, class ReadValue>
bool ReadMap(Reader& r, std::map<std::string, V>& map, std::string& map_key, std::string& key,
             ReadValue read_value) {
  map.clear();
  if (r.Peek() == Reader::Kind::kNull) return r.Skip();
  if (!r.BeginObject()) return false;
  while (r.NextMember(map_key)) {
    size_t before = map.size();
    auto it = map.emplace_hint(map.end(), map_key, V{});
    if (map.size() == before) it->second = V{};
    if (!read_value(r, it->second, key)) return false;
  }
  return r.ok();
}

bool ReadText(Reader& r, std::string& out, std::string&) { return r.ReadString(out); }
bool ReadSeq(Reader& r, uint32_t& out, std::string&) { return r.ReadUint32(out); }

bool ReadBase64(Reader& r, std::string& out, std::string& text, std::string_view what) {
  text.clear();
  if (!r.ReadString(text)) return false;
  auto bytes = Base64Decode(text);
  if (!bytes) return r.Fail("illegal base64 data in \"" + std::string(what) + "\"");
  out = std::move(*bytes);
  return true;
}

bool ReadOutbox(Reader& r, std::vector<Record>& outbox) {
  outbox.clear();
  if (r.Peek() == Reader::Kind::kNull) return r.Skip();
  if (!r.BeginArray()) return false;
  while (r.NextElement()) {
    Record& rec = outbox.emplace_back();
    if (!ReadRecord(r, rec)) return false;
  }
  return r.ok();
}

}  // namespace

std::string EncodeState(const State& s, const JournalMark& mark) {
  Writer w;
  w.BeginObject();
  WriteMap(w, "coins", s.Coins, WriteCoin);
  WriteMap(w, "maxSeq", s.MaxSeq, [](Writer& w, uint32_t v) { w.Uint(v); });
  WriteMap(w, "windows", s.Windows, WriteWindow);
  w.OptField("openWindow", s.OpenWindow);
  WriteMap(w, "txs", s.Txs, WriteTx);
  WriteMap(w, "txByKey", s.TxByKey, WriteText);
  WriteMap(w, "sessions", s.Sessions, WriteSession);
  WriteMap(w, "activeByMac", s.ActiveByMac, WriteText);
  // The outbox always exists, so an empty one is written as an empty list.
  w.Key("outbox").BeginArray();
  for (const Record& r : s.Outbox) WriteRecord(w, r);
  w.EndArray();
  w.Field("lastOSeq", s.LastOSeq);
  if (!s.Config.empty()) w.Field("config", Base64Encode(s.Config));
  w.Field("configVer", s.ConfigVer);
  WriteMap(w, "executed", s.Executed, WriteText);
  if (!s.ExecutedRes.empty()) {
    WriteMap(w, "executedRes", s.ExecutedRes,
             [](Writer& w, const std::string& v) { w.String(Base64Encode(v)); });
  }
  w.OptField("journalBytes", mark.bytes);
  w.OptField("journalSha256", mark.sha256);
  w.EndObject();
  return w.Take();
}

Result<State> DecodeState(std::string_view text, JournalMark* mark) {
  Reader r(text);
  State s;
  JournalMark found;
  // Scratch keys, one per nesting level, so that their buffers are reused throughout.
  std::string top_key, map_key, key, scratch;
  // A snapshot that is not an object at all (e.g. the text null) is damaged, not empty.
  if (r.Peek() != Reader::Kind::kObject) return Fail("expected object");
  bool ok = ReadObject(r, kStateKeys, top_key, [&](int f) {
    switch (f) {
      case 0:
        return ReadMap(r, s.Coins, map_key, key, ReadCoin);
      case 1:
        return ReadMap(r, s.MaxSeq, map_key, key, ReadSeq);
      case 2:
        return ReadMap(r, s.Windows, map_key, key, ReadWindow);
      case 3:
        return r.ReadString(s.OpenWindow);
      case 4:
        return ReadMap(r, s.Txs, map_key, key, ReadTx);
      case 5:
        return ReadMap(r, s.TxByKey, map_key, key, ReadText);
      case 6:
        return ReadMap(r, s.Sessions, map_key, key, ReadSession);
      case 7:
        return ReadMap(r, s.ActiveByMac, map_key, key, ReadText);
      case 8:
        return ReadOutbox(r, s.Outbox);
      case 9:
        return r.ReadInt64(s.LastOSeq);
      case 10:
        return ReadBase64(r, s.Config, scratch, "config");
      case 11:
        return r.ReadInt64(s.ConfigVer);
      case 12:
        return ReadMap(r, s.Executed, map_key, key, ReadText);
      case 13:
        return ReadMap(r, s.ExecutedRes, map_key, key,
                       [&](Reader& r, std::string& out, std::string&) {
                         return ReadBase64(r, out, scratch, "executedRes");
                       });
      case 14:
        return r.ReadInt64(found.bytes);
      case 15:
        return r.ReadString(found.sha256);
      default:
        return r.Skip();
    }
  });
  if (!ok || !r.ok()) return Fail(r.error());
  if (!r.AtEnd()) return Fail("trailing data after the snapshot");
  s.Reindex();
  if (mark) *mark = std::move(found);
  return s;
}

}  // namespace kavro::ledger
