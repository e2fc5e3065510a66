#include "ledger/state.h"

#include <algorithm>
#include <charconv>

namespace kavro::ledger {
namespace {

void ApplyCoin(State& s, const Record& r) {
  Coin& c = s.Coins.insert_or_assign(CoinKey(r.Chip, r.SrcSeq), Coin{}).first->second;
  c.ID = r.ID;
  c.Chip = r.Chip;
  c.SrcSeq = r.SrcSeq;
  c.Pulses = r.Pulses;
  c.Value = r.Value;
  c.Status = r.Status;
  c.Window = r.Window;
  c.Simulated = r.Simulated;
  c.At = r.At;

  // Rejected coins count too: their numbers are used up at the coin box all the same.
  auto [seq, inserted] = s.MaxSeq.try_emplace(r.Chip, r.SrcSeq);
  if (!inserted && seq->second < r.SrcSeq) seq->second = r.SrcSeq;

  if (r.Status != "accepted") return;
  auto w = s.Windows.find(r.Window);
  if (w != s.Windows.end() && w->second.Status == "open") {
    w->second.Total += r.Value;
    w->second.Coins += 1;
  }
}

void ApplyWindowOpen(State& s, const Record& r) {
  s.Windows.insert_or_assign(
      r.ID, Window{.ID = r.ID, .Mac = r.Mac, .IP = r.IP, .Status = "open", .OpenedAt = r.At});
  s.OpenWindow = r.ID;
}

void ApplyWindowClose(State& s, const Record& r) {
  if (auto w = s.Windows.find(r.ID); w != s.Windows.end()) {
    w->second.Status = r.Status;
    w->second.Tx = r.Tx;
  }
  if (s.OpenWindow == r.ID) s.OpenWindow.clear();
}

void ApplyTx(State& s, const Record& r) {
  // A new transaction always starts unconfirmed; only "tx_status" moves it on.
  s.Txs.insert_or_assign(r.ID, Tx{.ID = r.ID,
                                  .Kind = r.Kind,
                                  .Key = r.Key,
                                  .Amount = r.Amount,
                                  .Seconds = r.Seconds,
                                  .PricingID = r.PricingID,
                                  .PricingVer = r.PricingVer,
                                  .Mac = r.Mac,
                                  .Session = r.Session,
                                  .Status = "pending_credit",
                                  .Reason = r.Reason,
                                  .At = r.At});
  s.TxByKey.insert_or_assign(r.Key, r.ID);
  if (!r.Mac.empty()) s.LastTxByMac.insert_or_assign(r.Mac, r.ID);
  s.Uncredited.insert(r.ID);
}

void ApplyTxStatus(State& s, const Record& r) {
  auto t = s.Txs.find(r.ID);
  if (t == s.Txs.end()) return;
  t->second.Status = r.Status;
  t->second.Err = r.Err;
  if (r.Status == "credited") {
    s.Uncredited.erase(r.ID);
  } else {
    s.Uncredited.insert(r.ID);
  }
}

void ApplySessionStart(State& s, const Record& r) {
  s.Sessions.insert_or_assign(
      r.Session, Session{.ID = r.Session, .Mac = r.Mac, .Status = "active", .StartedAt = r.At});
  s.ActiveByMac.insert_or_assign(r.Mac, r.Session);
}

void ApplySessionCredit(State& s, const Record& r) {
  auto it = s.Sessions.find(r.Session);
  if (it == s.Sessions.end()) return;
  Session& session = it->second;
  session.Credited += r.Seconds;
  // Time already used stays paid for: credit never falls below the whole seconds consumed.
  int64_t used = (session.ConsumedMs + 999) / 1000;
  if (session.Credited < used) session.Credited = used;
}

void ApplySessionEnd(State& s, const Record& r) {
  auto it = s.Sessions.find(r.Session);
  if (it == s.Sessions.end()) return;
  Session& session = it->second;
  session.Status = r.Status;
  session.ConsumedMs = r.ConsumedMs;
  session.EndedAt = r.At;
  // The client may already have a newer session; that one stays active.
  auto active = s.ActiveByMac.find(session.Mac);
  if (active != s.ActiveByMac.end() && active->second == session.ID) s.ActiveByMac.erase(active);
}

void ApplyAck(State& s, const Record& r) {
  if (r.Acked.empty() || s.Outbox.empty()) return;
  // One pass over the outbox whatever its length: the acknowledged numbers are sorted once and
  // each record is looked up among them.
  std::vector<int64_t> acked = r.Acked;
  std::sort(acked.begin(), acked.end());
  std::erase_if(s.Outbox, [&](const Record& queued) {
    return std::binary_search(acked.begin(), acked.end(), queued.OSeq);
  });
}

void ApplyConfig(State& s, const Record& r) {
  s.Config = r.Raw;
  s.ConfigVer = r.Version;
}

void ApplyCmd(State& s, const Record& r) {
  s.Executed.insert_or_assign(r.ID, r.Status);
  if (!r.Raw.empty()) s.ExecutedRes.insert_or_assign(r.ID, r.Raw);
}

struct Handler {
  std::string_view type;
  void (*apply)(State&, const Record&);
};

constexpr Handler kHandlers[] = {
    {kCoin, ApplyCoin},
    {kWindowOpen, ApplyWindowOpen},
    {kWindowClose, ApplyWindowClose},
    {kTx, ApplyTx},
    {kTxStatus, ApplyTxStatus},
    {kSessionStart, ApplySessionStart},
    {kSessionCredit, ApplySessionCredit},
    {kSessionEnd, ApplySessionEnd},
    {kConfig, ApplyConfig},
    {kAck, ApplyAck},
    {kCmd, ApplyCmd},
};

}  // namespace

std::string CoinKey(std::string_view chip, uint32_t src_seq) {
  char digits[16];
  auto res = std::to_chars(digits, digits + sizeof digits, src_seq);
  std::string key;
  key.reserve(chip.size() + 1 + static_cast<size_t>(res.ptr - digits));
  key.append(chip);
  key += ':';
  key.append(digits, res.ptr);
  return key;
}

bool State::Apply(const Record& r) {
  if (r.OSeq > 0) {
    if (LastOSeq < r.OSeq) LastOSeq = r.OSeq;
    Outbox.push_back(r);
  }

  // A type this binary does not know, such as one a later version wrote, is kept in the outbox
  // above and otherwise left alone: refusing it would stop a downgraded daemon from starting.
  for (const Handler& h : kHandlers) {
    if (h.type == r.T) {
      h.apply(*this, r);
      return true;
    }
  }
  return false;
}

void State::Reindex() {
  LastTxByMac.clear();
  Uncredited.clear();
  for (const auto& [id, tx] : Txs) {
    if (tx.Status != "credited") Uncredited.insert(Uncredited.end(), id);
  }
  // The index holds the keys of Txs, which is what callers look transactions up by.
  std::map<std::string_view, const std::pair<const std::string, Tx>*> latest;
  for (const auto& entry : Txs) {
    const Tx& tx = entry.second;
    if (tx.Mac.empty()) continue;
    auto [it, inserted] = latest.try_emplace(tx.Mac, &entry);
    if (!inserted && it->second->second.At < tx.At) it->second = &entry;
  }
  for (const auto& [mac, entry] : latest) {
    LastTxByMac.emplace_hint(LastTxByMac.end(), mac, entry->first);
  }
}

}  // namespace kavro::ledger
