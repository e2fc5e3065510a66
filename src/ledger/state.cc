#include "ledger/state.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "core/digest.h"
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
                                  .At = r.At});
  s.TxByKey.insert_or_assign(r.Key, r.ID);
  if (!r.Mac.empty()) s.LastTxByMac.insert_or_assign(r.Mac, r.ID);
  s.Uncredited.insert(r.ID);

  DayTotals& day = DayOf(s, r.At);
  day.Sales += 1;
  day.Seconds += r.Seconds;
  if (r.Kind == kKindCoinSale) {
    day.CoinSaleCentavos += r.Amount;
  } else if (r.Kind == kKindVoucher) {
    day.VoucherCentavos += r.Amount;
  } else if (r.Kind == kKindPaymentCredit) {
    day.PaymentCentavos += r.Amount;
  } else if (r.Kind == kKindAdjustment && r.Key.starts_with(kLocalAdjustmentKeyPrefix)) {
    day.LocalAdjustmentCentavos += r.Amount;
    day.AdjustmentSeconds += r.Seconds;
  } else if (r.Kind == kKindAdjustment) {
    day.CloudGrantCentavos += r.Amount;
    day.AdjustmentSeconds += r.Seconds;
  }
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
  if (!r.Raw.empty()) {
    s.ExecutedRes.insert_or_assign(r.ID, r.Raw);
    s.ExecutedAt.insert_or_assign(r.ID, r.At);
  }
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

PruneCounts State::Prune(SysTime now) {
  PruneCounts n;
  // ISO stamps of one form order as text, so the age test is a comparison of strings.
  const std::string cutoff = ISO(now - kKeepDetail);
  const std::string coin_cutoff = ISO(now - kKeepCoinDetail);
  const std::string oldest_day = DayBefore(LocalDay(now), kKeepDays);

  n.sessions = static_cast<int64_t>(std::erase_if(Sessions, [&](const auto& entry) {
    const Session& s = entry.second;
    return s.Status != "active" && (s.EndedAt.empty() ? s.StartedAt : s.EndedAt) < cutoff;
  }));

  for (auto it = Txs.begin(); it != Txs.end();) {
    const Tx& tx = it->second;
    auto session = Sessions.find(tx.Session);
    auto last = LastTxByMac.find(tx.Mac);
    // A transaction of a running session can still change; a client's last one is what the
    // portal shows it.
    if (tx.At >= cutoff || (session != Sessions.end() && session->second.Status == "active") ||
        (last != LastTxByMac.end() && last->second == tx.ID)) {
      ++it;
      continue;
    }
    // A coin window's key cannot come back: a window is sold only while open, and a closed one
    // never opens again. Every other key can be sent again by whoever holds it.
    if (!tx.Key.starts_with(kCoinWindowKeyPrefix)) {
      SpentKeys.insert_or_assign(KeyDigest(tx.Key),
                                 SpentKey{.Kind = tx.Kind, .Mac = tx.Mac, .Day = LocalDay(tx.At)});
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
    return w.Status != "open" && w.ID != OpenWindow && w.OpenedAt < coin_cutoff;
  }));

  for (auto it = Coins.begin(); it != Coins.end();) {
    const Coin& c = it->second;
    auto window = Windows.find(c.Window);
    if (c.At >= coin_cutoff || (window != Windows.end() && window->second.Status == "open")) {
      ++it;
      continue;
    }
    auto [floor, inserted] = CoinFloor.try_emplace(c.Chip, c.SrcSeq);
    if (!inserted && floor->second < c.SrcSeq) floor->second = c.SrcSeq;
    it = Coins.erase(it);
    ++n.coins;
  }

  // The outcome of a command stays for ever (commands are few, and a command sent again must be
  // answered as done); only its result document goes.
  for (auto it = ExecutedRes.begin(); it != ExecutedRes.end();) {
    auto at = ExecutedAt.find(it->first);
    if (at != ExecutedAt.end() && at->second >= cutoff) {
      ++it;
      continue;
    }
    if (at != ExecutedAt.end()) ExecutedAt.erase(at);
    it = ExecutedRes.erase(it);
    ++n.results;
  }

  int64_t kept_bytes = 0;
  size_t keep_from = Outbox.size();
  while (keep_from > 0) {
    int64_t bytes = EncodedBytes(Outbox[keep_from - 1]);
    if (kept_bytes + bytes > kOutboxMaxBytes) break;
    kept_bytes += bytes;
    --keep_from;
  }
  for (size_t i = 0; i < keep_from; ++i) DayOf(*this, Outbox[i].At).DroppedEvents += 1;
  Outbox.erase(Outbox.begin(), Outbox.begin() + static_cast<std::ptrdiff_t>(keep_from));
  n.dropped_events = static_cast<int64_t>(keep_from);
  DroppedEvents += n.dropped_events;

  n.days = static_cast<int64_t>(
      std::erase_if(Days, [&](const auto& entry) { return entry.first < oldest_day; }));
  const std::string oldest_phone_day = DayBefore(LocalDay(now), kKeepPhoneDays);
  for (auto& [day, totals] : Days) {
    if (day >= oldest_phone_day) break;
    totals.Phones.clear();
  }
  // A voucher may be typed again at any time (vouchers need not expire, and the voucher store
  // keeps every one), so its key stays for ever. The cloud and the owner page send a grant again
  // only while they wait for its answer, which is hours, not a year.
  n.spent_keys = static_cast<int64_t>(std::erase_if(SpentKeys, [&](const auto& entry) {
    return entry.second.Kind != kKindVoucher && entry.second.Day < oldest_day;
  }));
  return n;
}

}  // namespace kavro::ledger
