#include "ledger/state.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "core/digest.h"
#include "core/rfc3339.h"
#include "core/text.h"

namespace kavro::ledger {
namespace {

using std::chrono::days;
using std::chrono::sys_days;

constexpr auto kLocalOffset = std::chrono::hours(8);

// Reads `n` decimal digits at `at` of `text`; false when they are not all there.
bool Digits(std::string_view text, size_t at, size_t n, int& out) {
  if (text.size() < at + n) return false;
  auto res = std::from_chars(text.data() + at, text.data() + at + n, out);
  return res.ec == std::errc() && res.ptr == text.data() + at + n;
}

// The calendar date "YYYY-MM-DD" at the start of `text`.
bool ParseDay(std::string_view text, sys_days& out) {
  int y = 0, m = 0, d = 0;
  if (!Digits(text, 0, 4, y) || text.size() < 10 || text[4] != '-' || text[7] != '-' ||
      !Digits(text, 5, 2, m) || !Digits(text, 8, 2, d)) {
    return false;
  }
  std::chrono::year_month_day ymd{std::chrono::year(y),
                                  std::chrono::month(static_cast<unsigned>(m)),
                                  std::chrono::day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return false;
  out = sys_days(ymd);
  return true;
}

std::string FormatDay(sys_days day) {
  std::chrono::year_month_day ymd(day);
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return text;
}

DayTotals& DayOf(State& s, std::string_view at) { return s.Days[LocalDay(at)]; }

// The bytes a record takes in the outbox's JSON.
int64_t EncodedBytes(const Record& r) {
  json::Writer w;
  RecordCodec::Write(w, r);
  return static_cast<int64_t>(w.str().size()) + 1;
}

// Drops the oldest unacknowledged events until the outbox's JSON fits in `max_bytes`, detail
// before transactions, and counts them in the totals (of all time and of each event's day).
// Returns how many went.
int64_t DropOverCeiling(State& s, int64_t max_bytes) {
  std::vector<int64_t> bytes;
  bytes.reserve(s.Outbox.size());
  int64_t total = 0;
  for (const Record& r : s.Outbox) total += bytes.emplace_back(EncodedBytes(r));
  if (total <= max_bytes) return 0;

  std::vector<bool> drop(s.Outbox.size(), false);
  for (bool detail_pass : {true, false}) {
    for (size_t i = 0; i < s.Outbox.size() && total > max_bytes; ++i) {
      if (drop[i] || (detail_pass && !IsDetailEvent(s.Outbox[i].T))) continue;
      drop[i] = true;
      total -= bytes[i];
    }
  }
  int64_t dropped = 0;
  size_t kept = 0;
  for (size_t i = 0; i < s.Outbox.size(); ++i) {
    if (drop[i]) {
      DayOf(s, s.Outbox[i].At).DroppedEvents += 1;
      ++dropped;
    } else {
      if (kept != i) s.Outbox[kept] = std::move(s.Outbox[i]);
      ++kept;
    }
  }
  s.Outbox.resize(kept);
  s.DroppedEvents += dropped;
  return dropped;
}

// Counts one transaction in its day's totals.
void AddSale(DayTotals& day, std::string_view kind, std::string_view key, int64_t amount,
             int64_t seconds) {
  day.Sales += 1;
  day.Seconds += seconds;
  if (kind == kKindCoinSale) {
    day.CoinSaleCentavos += amount;
  } else if (kind == kKindVoucher) {
    day.VoucherCentavos += amount;
  } else if (kind == kKindPaymentCredit) {
    day.PaymentCentavos += amount;
  } else if (kind == kKindAdjustment && key.starts_with(kLocalAdjustmentKeyPrefix)) {
    day.LocalAdjustmentCentavos += amount;
    day.AdjustmentSeconds += seconds;
  } else if (kind == kKindAdjustment) {
    day.CloudGrantCentavos += amount;
    day.AdjustmentSeconds += seconds;
  }
}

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
  // Stamps are fixed-width UTC, so the text order is the time order.
  if (r.At > s.LastCoinAt) s.LastCoinAt = r.At;

  if (r.Status != "accepted") return;
  DayTotals& day = DayOf(s, r.At);
  day.Coins += 1;
  day.CoinCentavos += r.Value;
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
                                  .At = r.At,
                                  .Expires = r.Expires});
  s.TxByKey.insert_or_assign(r.Key, r.ID);
  if (!r.Mac.empty()) s.LastTxByMac.insert_or_assign(r.Mac, r.ID);
  s.Uncredited.insert(r.ID);

  AddSale(DayOf(s, r.At), r.Kind, r.Key, r.Amount, r.Seconds);
}

void ApplyTxStatus(State& s, const Record& r) {
  auto t = s.Txs.find(r.ID);
  if (t == s.Txs.end()) return;
  t->second.Status = r.Status;
  t->second.Err = r.Err;
  if (TxSettled(r.Status)) {
    s.Uncredited.erase(r.ID);
  } else {
    s.Uncredited.insert(r.ID);
  }
}

void ApplySessionStart(State& s, const Record& r) {
  s.Sessions.insert_or_assign(
      r.Session, Session{.ID = r.Session, .Mac = r.Mac, .Status = "active", .StartedAt = r.At});
  s.ActiveByMac.insert_or_assign(r.Mac, r.Session);
  DayTotals& day = DayOf(s, r.At);
  day.Customers += 1;
  AddPhone(day.Phones, r.Mac);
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

// A pause or resume of an active session; the time used so far comes with it, so that a restart
// neither charges the pause nor gives back time used before it.
void ApplySessionHold(State& s, const Record& r, bool paused) {
  auto it = s.Sessions.find(r.Session);
  if (it == s.Sessions.end() || it->second.Status != "active") return;
  it->second.PausedByCustomer = paused;
  it->second.ConsumedMs = r.ConsumedMs;
}
void ApplySessionPause(State& s, const Record& r) { ApplySessionHold(s, r, true); }
void ApplySessionResume(State& s, const Record& r) { ApplySessionHold(s, r, false); }

void ApplyAck(State& s, const Record& r) {
  if (r.Acked.empty() || (s.Outbox.empty() && s.Backlog.empty())) return;
  // One pass over the outbox whatever its length: the acknowledged numbers are sorted once and
  // each record is looked up among them.
  std::vector<int64_t> acked = r.Acked;
  std::sort(acked.begin(), acked.end());
  std::erase_if(s.Outbox, [&](const Record& queued) {
    return std::binary_search(acked.begin(), acked.end(), queued.OSeq);
  });
  // A chunk whose every event is acknowledged is done; its file goes after the next snapshot.
  std::erase_if(s.Backlog, [&](Chunk& c) {
    auto lo = std::lower_bound(acked.begin(), acked.end(), c.First);
    auto hi = std::upper_bound(lo, acked.end(), c.Last);
    if (lo != hi) AddSeqs(c.Acked, std::vector<int64_t>(lo, hi));
    return c.Pending() <= 0;
  });
}

void ApplyConfig(State& s, const Record& r) {
  s.Config = r.Raw;
  s.ConfigVer = r.Version;
}

void ApplyCmd(State& s, const Record& r) {
  s.Executed.insert_or_assign(r.ID, r.Status);
  s.ExecutedAt.insert_or_assign(r.ID, r.At);
  if (r.Expires.empty()) {
    s.ExecutedExp.erase(r.ID);
  } else {
    s.ExecutedExp.insert_or_assign(r.ID, r.Expires);
  }
  if (!r.Raw.empty()) s.ExecutedRes.insert_or_assign(r.ID, r.Raw);
}

// Notes what a record stamped before the last Prune's reference wrote, so that the next Prune
// leaves it: such a stamp comes from a clock that was behind (a router without a real-time clock
// boots with an old time), and judged by it the record would leave in the compaction that writes
// it, taking its day's totals along.
void MarkFresh(State& s, const Record& r) {
  s.Pruning.Fresh.insert(LocalDay(r.At));
  if (r.T == kCoin) s.Pruning.Fresh.insert(CoinKey(r.Chip, r.SrcSeq));
  if (!r.ID.empty()) s.Pruning.Fresh.insert(r.ID);
  if (!r.Session.empty()) s.Pruning.Fresh.insert(r.Session);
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
    {kSessionPause, ApplySessionPause},
    {kSessionResume, ApplySessionResume},
};

}  // namespace

DayTotals& DayTotals::operator+=(const DayTotals& other) {
  // A member added to DayTotals must be added here too, or a period would leave it out.
  static_assert(sizeof(DayTotals) == 12 * sizeof(int64_t) + sizeof(std::string));
  Coins += other.Coins;
  CoinCentavos += other.CoinCentavos;
  Sales += other.Sales;
  CoinSaleCentavos += other.CoinSaleCentavos;
  VoucherCentavos += other.VoucherCentavos;
  PaymentCentavos += other.PaymentCentavos;
  LocalAdjustmentCentavos += other.LocalAdjustmentCentavos;
  CloudGrantCentavos += other.CloudGrantCentavos;
  Seconds += other.Seconds;
  AdjustmentSeconds += other.AdjustmentSeconds;
  Customers += other.Customers;
  DroppedEvents += other.DroppedEvents;
  MergePhones(Phones, other.Phones);
  return *this;
}

bool TxSettled(std::string_view status) { return status == "credited" || status == kTxRefused; }

namespace {

constexpr size_t kPhoneDigits = kPhoneBits / 4;
constexpr char kHexDigits[] = "0123456789abcdef";

bool IsPhoneBitmap(std::string_view bitmap) {
  return bitmap.size() == kPhoneDigits &&
         std::all_of(bitmap.begin(), bitmap.end(), [](char c) { return HexDigitValue(c) >= 0; });
}

}  // namespace

void AddPhone(std::string& bitmap, std::string_view mac) {
  if (!IsPhoneBitmap(bitmap)) bitmap.assign(kPhoneDigits, '0');
  uint32_t hash = 0;
  for (char c : Sha256Hex(mac).substr(0, 8))
    hash = hash * 16 + static_cast<uint32_t>(HexDigitValue(c));
  const uint32_t bit = hash % kPhoneBits;
  char& digit = bitmap[bit / 4];
  digit = kHexDigits[HexDigitValue(digit) | (1 << (bit % 4))];
}

void MergePhones(std::string& into, std::string_view other) {
  // A bitmap that is not one (a damaged snapshot) adds nothing.
  if (!IsPhoneBitmap(other)) return;
  if (!IsPhoneBitmap(into)) {
    into.assign(other);
    return;
  }
  for (size_t i = 0; i < kPhoneDigits; ++i) {
    into[i] = kHexDigits[HexDigitValue(into[i]) | HexDigitValue(other[i])];
  }
}

int64_t CountPhones(std::string_view bitmap) {
  if (!IsPhoneBitmap(bitmap)) return 0;
  int clear = 0;
  for (char c : bitmap) clear += 4 - std::popcount(static_cast<unsigned>(HexDigitValue(c)));
  // A full bitmap says only "very many"; it counts as if one bit were still clear.
  const double m = kPhoneBits;
  return std::llround(-m * std::log(std::max(clear, 1) / m));
}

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

int64_t State::Unacknowledged() const {
  int64_t n = static_cast<int64_t>(Outbox.size());
  for (const Chunk& c : Backlog) n += c.Pending();
  return n;
}

int64_t State::OutboxBytes() const {
  int64_t n = 0;
  for (const Record& r : Outbox) n += EncodedBytes(r);
  return n;
}

void State::Seal(Chunk chunk) {
  Outbox.clear();
  if (chunk.Pending() > 0) Backlog.push_back(std::move(chunk));
}

int64_t State::DropFromBacklog(size_t index, const std::vector<Record>& gone,
                               const Chunk* replacement) {
  if (index >= Backlog.size()) return 0;
  Chunk& c = Backlog[index];
  int64_t dropped = 0;
  for (const Record& r : gone) {
    if (HoldsSeq(c.Acked, r.OSeq)) continue;
    DayOf(*this, r.At).DroppedEvents += 1;
    ++dropped;
  }
  if (gone.empty()) {
    // The chunk could not be read: what it still held counts on the day it began.
    dropped = c.Pending();
    DayOf(*this, c.FirstAt).DroppedEvents += dropped;
  }
  DroppedEvents += dropped;
  if (replacement && replacement->Pending() > 0) {
    c = *replacement;
  } else {
    Backlog.erase(Backlog.begin() + static_cast<std::ptrdiff_t>(index));
  }
  return dropped;
}

bool IsDetailEvent(std::string_view type) {
  return type == kCoin || type == kSessionStart || type == kSessionCredit || type == kSessionEnd;
}

bool State::Apply(const Record& r) {
  // Stamps are fixed-width UTC, so the text order is the time order.
  if (!Pruning.At.empty() && r.At < Pruning.At) MarkFresh(*this, r);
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
    if (!TxSettled(tx.Status)) Uncredited.insert(Uncredited.end(), id);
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

void State::RebuildTotals() {
  // Only a snapshot written before the totals has detail but none of what came with them: the
  // totals, the spent keys, the coin floors, the outcome stamps and the pruning reference.
  if (!Days.empty() || !SpentKeys.empty() || !CoinFloor.empty() || !ExecutedAt.empty() ||
      !LastCoinAt.empty() || !Pruning.At.empty()) {
    return;
  }
  for (const auto& [key, c] : Coins) {
    if (c.At > LastCoinAt) LastCoinAt = c.At;
    if (c.Status != "accepted") continue;
    DayTotals& day = DayOf(*this, c.At);
    day.Coins += 1;
    day.CoinCentavos += c.Value;
  }
  for (const auto& [id, tx] : Txs)
    AddSale(DayOf(*this, tx.At), tx.Kind, tx.Key, tx.Amount, tx.Seconds);
  for (const auto& [id, session] : Sessions) {
    DayTotals& day = DayOf(*this, session.StartedAt);
    day.Customers += 1;
    AddPhone(day.Phones, session.Mac);
  }
}

std::string LocalDay(std::string_view at) {
  sys_days day;
  int hour = 0;
  if (!ParseDay(at, day) || at.size() < 13 || at[10] != 'T' || !Digits(at, 11, 2, hour)) {
    return std::string(at.substr(0, 10));
  }
  return FormatDay(std::chrono::floor<days>(day + std::chrono::hours(hour) + kLocalOffset));
}

std::string LocalDay(SysTime t) { return FormatDay(std::chrono::floor<days>(t + kLocalOffset)); }

std::string DayBefore(std::string_view day, int n) {
  sys_days d;
  if (!ParseDay(day, d)) return std::string(day);
  return FormatDay(d - days(n));
}

std::string KeyDigest(std::string_view key) { return Sha256Hex(key).substr(0, 16); }

bool State::KeyUsed(const std::string& key, std::string* mac) const {
  if (auto it = TxByKey.find(key); it != TxByKey.end()) {
    if (mac) {
      auto tx = Txs.find(it->second);
      *mac = tx == Txs.end() ? std::string() : tx->second.Mac;
    }
    return true;
  }
  auto spent = SpentKeys.find(KeyDigest(key));
  if (spent == SpentKeys.end()) return false;
  if (mac) *mac = spent->second.Mac;
  return true;
}

SysTime State::PruneReference(SysTime now) const {
  SysTime ref = now;
  if (auto pruned = ParseRFC3339(Pruning.At)) {
    if (ref > *pruned + kMaxPruneStep) ref = *pruned + kMaxPruneStep;
    // Behind the last reference the clock lies; judging by it would only age less.
    if (ref < *pruned) ref = *pruned;
  }
  return ref;
}

PruneCounts State::Prune(SysTime clock_now) {
  PruneCounts n;
  const SysTime now = PruneReference(clock_now);
  // ISO stamps of one form order as text, so the age test is a comparison of strings.
  const std::string cutoff = ISO(now - kKeepDetail);
  const std::string coin_cutoff = ISO(now - kKeepCoinDetail);
  const std::string outcome_cutoff = ISO(now - kKeepCommandOutcome);
  const std::string outcome_exp_cutoff = ISO(now - kKeepCommandOutcomePastExpiry);
  const std::string oldest_day = DayBefore(LocalDay(now), kKeepDays);
  const std::string oldest_key_day = DayBefore(LocalDay(now), kKeepResendableKeyDays);
  const std::string voucher_cutoff = ISO(now - kKeepVoucherKeyPastExpiry);

  n.sessions = static_cast<int64_t>(std::erase_if(Sessions, [&](const auto& entry) {
    const Session& s = entry.second;
    return s.Status != "active" && (s.EndedAt.empty() ? s.StartedAt : s.EndedAt) < cutoff &&
           !Pruning.Fresh.contains(s.ID);
  }));

  for (auto it = Txs.begin(); it != Txs.end();) {
    const Tx& tx = it->second;
    auto session = Sessions.find(tx.Session);
    // A transaction of a running session can still change.
    if (tx.At >= cutoff || (session != Sessions.end() && session->second.Status == "active") ||
        Pruning.Fresh.contains(tx.ID)) {
      ++it;
      continue;
    }
    // The portal shows a phone its last transaction; once that is past the detail's keeping and
    // the phone has no session, the phone has nothing left to ask about.
    if (auto last = LastTxByMac.find(tx.Mac); last != LastTxByMac.end() && last->second == tx.ID) {
      LastTxByMac.erase(last);
    }
    // A coin window's key cannot come back: a window is sold only while open, and a closed one
    // never opens again. Every other key can be sent again by whoever holds it.
    if (!tx.Key.starts_with(kCoinWindowKeyPrefix)) {
      SpentKeys.insert_or_assign(
          KeyDigest(tx.Key),
          SpentKey{.Kind = tx.Kind, .Mac = tx.Mac, .Day = LocalDay(tx.At), .Expires = tx.Expires});
    }
    if (auto key = TxByKey.find(tx.Key); key != TxByKey.end() && key->second == tx.ID) {
      TxByKey.erase(key);
    }
    Uncredited.erase(tx.ID);
    it = Txs.erase(it);
    ++n.txs;
  }

  n.windows = static_cast<int64_t>(std::erase_if(Windows, [&](const auto& entry) {
    const Window& w = entry.second;
    return w.Status != "open" && w.ID != OpenWindow && w.OpenedAt < coin_cutoff &&
           !Pruning.Fresh.contains(w.ID);
  }));

  for (auto it = Coins.begin(); it != Coins.end();) {
    const Coin& c = it->second;
    auto window = Windows.find(c.Window);
    if (c.At >= coin_cutoff || (window != Windows.end() && window->second.Status == "open") ||
        Pruning.Fresh.contains(it->first)) {
      ++it;
      continue;
    }
    auto [floor, inserted] = CoinFloor.try_emplace(c.Chip, c.SrcSeq);
    if (!inserted && floor->second < c.SrcSeq) floor->second = c.SrcSeq;
    it = Coins.erase(it);
    ++n.coins;
  }

  // A command's result document goes with the detail; its outcome, which answers the command
  // sent again as done, stays until kKeepCommandOutcome. An outcome without a stamp was recorded
  // by an older build and stays.
  for (auto it = ExecutedRes.begin(); it != ExecutedRes.end();) {
    auto at = ExecutedAt.find(it->first);
    if ((at != ExecutedAt.end() && at->second >= cutoff) || Pruning.Fresh.contains(it->first)) {
      ++it;
      continue;
    }
    it = ExecutedRes.erase(it);
    ++n.results;
  }
  for (auto it = ExecutedAt.begin(); it != ExecutedAt.end();) {
    auto exp = ExecutedExp.find(it->first);
    const bool kept =
        exp != ExecutedExp.end() ? exp->second >= outcome_exp_cutoff : it->second >= outcome_cutoff;
    if (kept || Pruning.Fresh.contains(it->first)) {
      ++it;
      continue;
    }
    Executed.erase(it->first);
    ExecutedRes.erase(it->first);
    if (exp != ExecutedExp.end()) ExecutedExp.erase(exp);
    it = ExecutedAt.erase(it);
    ++n.outcomes;
  }

  n.dropped_events = DropOverCeiling(*this, kOutboxMaxBytes);

  n.days = static_cast<int64_t>(std::erase_if(Days, [&](const auto& entry) {
    return entry.first < oldest_day && !Pruning.Fresh.contains(entry.first);
  }));
  const std::string oldest_phone_day = DayBefore(LocalDay(now), kKeepPhoneDays);
  for (auto& [day, totals] : Days) {
    if (day >= oldest_phone_day) break;
    if (!Pruning.Fresh.contains(day)) totals.Phones.clear();
  }
  // A voucher may be typed again for as long as it has not expired: a key without expiry (or
  // written by a build that did not record it) stays for ever, bounded by the vouchers the store
  // ever held. Other keys stay as long as their senders may still send them
  // (kKeepResendableKeyDays).
  n.spent_keys = static_cast<int64_t>(std::erase_if(SpentKeys, [&](const auto& entry) {
    const SpentKey& key = entry.second;
    if (key.Kind == kKindVoucher) return !key.Expires.empty() && key.Expires < voucher_cutoff;
    return key.Day < oldest_key_day;
  }));

  if (const std::string ref = ISO(now); ref > Pruning.At) Pruning.At = ref;
  Pruning.Fresh.clear();
  return n;
}

}  // namespace kavro::ledger
