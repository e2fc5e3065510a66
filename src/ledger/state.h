#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.h"
#include "ledger/backlog.h"
#include "ledger/record.h"

namespace kavro::ledger {

// One coin reported by a coin box; fixed once recorded.
struct Coin {
  std::string ID;          // coin event UUID
  std::string Chip;        // coin box chip id
  uint32_t SrcSeq = 0;     // the coin box's own sequence number
  uint32_t Pulses = 0;     // pulses counted
  int64_t Value = 0;       // centavos
  std::string Status;      // "accepted" or "rejected_anomaly"
  std::string Window;      // the window open when it came, empty when none
  bool Simulated = false;  // came from the simulated coin box
  std::string At;

  bool operator==(const Coin&) const = default;
};

// One coin window: a client's turn at the coin box.
struct Window {
  std::string ID;
  std::string Mac;
  std::string IP;
  std::string Status;  // "open", "finalized" or "cancelled"
  int64_t Total = 0;   // centavos of accepted coins
  int64_t Coins = 0;   // number of accepted coins
  std::string OpenedAt;
  std::string Tx;  // the sale's transaction, when sold

  bool operator==(const Window&) const = default;
};

// One grant of internet time.
struct Tx {
  std::string ID;
  std::string Kind;
  std::string Key;  // idempotency key
  int64_t Amount = 0;
  int64_t Seconds = 0;
  std::string PricingID;
  int64_t PricingVer = 0;
  std::string Mac;
  std::string Session;
  // "pending_credit", "credited", "authorization_failed" or, once its session has ended without
  // the router ever taking it after a failure, kTxRefused.
  std::string Status;
  std::string Reason;
  std::string Err;
  std::string At;
  std::string Expires;  // ISO expiry of the voucher it redeemed; empty for none or another kind

  bool operator==(const Tx&) const = default;
};

// One client session: credited time and the time used of it.
struct Session {
  std::string ID;
  std::string Mac;
  std::string Status;  // "active", "expired" or "disconnected"
  int64_t Credited = 0;
  int64_t ConsumedMs = 0;
  std::string StartedAt;
  std::string EndedAt;
  bool PausedByCustomer = false;  // the customer stopped its time; the router keeps it cut

  bool operator==(const Session&) const = default;
};

// Money and time of one local day (see LocalDay), summed from the records as they are applied,
// so that they outlive the detail that compaction prunes. Money is in centavos by the kind of
// grant; an adjustment counts as local or cloud by its key.
struct DayTotals {
  int64_t Coins = 0;                    // accepted coins dropped
  int64_t CoinCentavos = 0;             // their value
  int64_t Sales = 0;                    // transactions of any kind
  int64_t CoinSaleCentavos = 0;         // kKindCoinSale
  int64_t VoucherCentavos = 0;          // kKindVoucher
  int64_t PaymentCentavos = 0;          // kKindPaymentCredit
  int64_t LocalAdjustmentCentavos = 0;  // kKindAdjustment under kLocalAdjustmentKeyPrefix
  int64_t CloudGrantCentavos = 0;       // kKindAdjustment under any other key
  int64_t Seconds = 0;                  // seconds sold, all kinds
  int64_t AdjustmentSeconds = 0;        // of those, given by adjustments (local and cloud)
  int64_t Customers = 0;                // sessions started
  int64_t DroppedEvents = 0;            // outbox events dropped by the ceiling that day
  // The phones that started a session that day, as a bitmap (see AddPhone); empty when none,
  // and again once the day is older than kKeepPhoneDays.
  std::string Phones;

  // Adds every member of `other`: the totals of a period are the sums of its days.
  DayTotals& operator+=(const DayTotals& other);

  bool operator==(const DayTotals&) const = default;
};

// An idempotency key whose transaction has left the state. Filed under KeyDigest of the key, so
// a key that comes back is still recognised without keeping its text or its transaction.
struct SpentKey {
  std::string Kind;  // the transaction's kind; kKindVoucher keys are kept for ever
  std::string Mac;   // the client that was credited, for TxMac
  std::string Day;   // local day of the transaction
  // ISO expiry of a voucher's key: past it (and kKeepVoucherKeyPastExpiry) the voucher can no
  // longer be redeemed and its key goes. Empty for a voucher without expiry, kept for ever.
  std::string Expires;

  bool operator==(const SpentKey&) const = default;
};

// What one Prune took out of the state.
struct PruneCounts {
  int64_t coins = 0;
  int64_t windows = 0;
  int64_t txs = 0;
  int64_t sessions = 0;
  int64_t results = 0;         // executed command results
  int64_t outcomes = 0;        // executed command outcomes past kKeepCommandOutcome
  int64_t spent_keys = 0;      // digests that expired
  int64_t days = 0;            // daily totals past their keeping
  int64_t dropped_events = 0;  // unacknowledged outbox events over the ceiling
};

// The whole ledger. It changes only through Apply (and Reindex after a snapshot load), so that
// replaying the journal rebuilds exactly the state the running daemon had. It has no lock of its
// own: the engine reads and changes it only under the engine's lock, and nobody keeps references
// into it past that lock.
//
// The maps are sorted by key so the snapshot lists them in ascending key order.
struct State {
  std::map<std::string, Coin> Coins;           // by "<chip>:<srcSeq>"
  std::map<std::string, uint32_t> MaxSeq;      // highest source sequence number per chip
  std::map<std::string, Window> Windows;       // by window id
  std::string OpenWindow;                      // the open window's id, empty when none
  std::map<std::string, Tx> Txs;               // by transaction id
  std::map<std::string, std::string> TxByKey;  // idempotency key -> transaction id
  // MAC -> latest transaction id. Not part of the snapshot; Reindex rebuilds it.
  std::map<std::string, std::string> LastTxByMac;
  // Ids of the transactions still waiting for the router (TxSettled false). Not part of the
  // snapshot; Reindex
  // rebuilds it. It spares a walk over every transaction ever made on each authorisation.
  std::set<std::string> Uncredited;
  std::map<std::string, Session> Sessions;         // by session id
  std::map<std::string, std::string> ActiveByMac;  // MAC -> active session id
  std::vector<Record> Outbox;                      // unacknowledged outbox records, in OSeq order
  // Sealed chunks of older unacknowledged events, oldest first; every number in them is below
  // the outbox's. Their records live only in the chunk files.
  std::vector<Chunk> Backlog;
  int64_t LastOSeq = 0;  // highest outbox sequence number ever given
  std::string Config;    // raw JSON of the configuration in force
  int64_t ConfigVer = 0;
  std::map<std::string, std::string> Executed;     // command id -> outcome
  std::map<std::string, std::string> ExecutedRes;  // command id -> result document
  // Command id -> time stamp of its "cmd" record, for the commands whose outcome is kept.
  std::map<std::string, std::string> ExecutedAt;
  // Command id -> ISO expiry of the command, when its "cmd" record carried one.
  std::map<std::string, std::string> ExecutedExp;
  std::map<std::string, DayTotals> Days;      // local day "YYYY-MM-DD" -> its totals
  std::map<std::string, SpentKey> SpentKeys;  // KeyDigest(key) of pruned transactions
  // Chip -> highest source sequence number among its coins that have left the state: a coin at
  // or below it was recorded before, whether or not Coins still holds it.
  std::map<std::string, uint32_t> CoinFloor;
  int64_t DroppedEvents = 0;  // unacknowledged outbox events ever dropped by the ceiling
  std::string LastCoinAt;     // stamp of the latest coin record; outlives the coin's detail
  // Bookkeeping of compaction. It is not part of the ledger's value: two states holding the same
  // records compare equal however they were pruned. The snapshot carries `At` beside the journal
  // mark.
  struct PruneMarks {
    // The time the last Prune judged ages by (PruneReference); never moves back.
    std::string At;
    // Things written since the last Prune under a stamp older than `At`, by their map keys (coin
    // key, window, transaction, session and command id, local day): the clock was behind when
    // they were written, and the next Prune must not take them in the compaction that writes them.
    // Not in the snapshot: replaying the journal over it rebuilds it.
    std::set<std::string> Fresh;

    bool operator==(const PruneMarks&) const { return true; }
  };
  PruneMarks Pruning;

  // Applies one record. Never fails: a record about a window, transaction or session that is not
  // here changes nothing but the outbox, and an unknown type is only queued when it has an OSeq.
  // Returns false for a type that is not one of the record type constants, so that a replay can
  // report it rather than pass over it unseen. The engine checks that records make sense before
  // it writes them.
  bool Apply(const Record& r);

  // Rebuilds LastTxByMac from Txs: for each MAC the transaction with the greatest At.
  void Reindex();

  // For a snapshot of a build that kept no daily totals: sums the totals (and LastCoinAt) from the
  // coins, transactions and sessions it holds, which is all that is left of its history. Does
  // nothing to a state that has any of the members that came with the totals.
  void RebuildTotals();

  // Takes settled detail older than kKeepDetail (coins and windows: kKeepCoinDetail) before
  // PruneReference(now) out of the state, drops daily totals, spent keys and command outcomes past
  // their keeping, and drops the oldest unacknowledged outbox events beyond kOutboxMaxBytes,
  // coin and session events before transaction events. What
  // must outlive the detail stays: per-chip sequence maxima and coin floors, the digests of
  // idempotency keys that can come back, every active session with its transactions, the open
  // window with its coins, outcomes of commands that can still arrive, the outbox numbering, and
  // whatever is in Fresh. A client's last transaction goes like any other once its session has
  // ended: kept for ever, it would grow the state by every private MAC address a phone ever used.
  // Called only when the state is about to become the snapshot, so that replay (snapshot, then
  // journal) rebuilds exactly the pruned state.
  PruneCounts Prune(SysTime now);

  // The time Prune judges ages by when the clock says `now`: `now`, but never behind Pruning.At (a
  // clock set back would only age less, and stamps behind it are not to be trusted) and at most
  // kMaxPruneStep past it, so that a clock jumping years ahead takes effect a month per compaction
  // instead of emptying the state at once. The clock rather than the newest record: a quiet
  // router writes nothing for weeks and must still let its old detail go.
  SysTime PruneReference(SysTime now) const;

  // Whether a transaction under `key` was made, here or before its detail was pruned; fills
  // `mac` with the client credited.
  bool KeyUsed(const std::string& key, std::string* mac = nullptr) const;

  // Events not yet acknowledged: the outbox's and the backlog's.
  int64_t Unacknowledged() const;
  // The outbox's records as JSON lines, in bytes: what they cost the snapshot.
  int64_t OutboxBytes() const;
  // Moves every outbox record into the backlog as `chunk`, whose file already holds them durably.
  void Seal(Chunk chunk);
  // Drops the events `gone` of backlog chunk `index` (those still pending count as dropped, in
  // DroppedEvents and their days) and puts `replacement` in its place, or removes the chunk when
  // it is null or holds nothing pending. An empty `gone` stands for a chunk that could not be read:
  // all it still held is dropped, counted on the day of its first event. Returns how many were
  // dropped.
  int64_t DropFromBacklog(size_t index, const std::vector<Record>& gone, const Chunk* replacement);

  bool operator==(const State&) const = default;
};

// The status of a transaction whose session ended while the router refused its time: settled, so
// it no longer counts as pending for its phone, and never to be taken for a credited one, by the
// owner or by the cloud, which reads it in the "tx_status" event.
inline constexpr char kTxRefused[] = "refused";

// Coin and session events tell how a sale came about; the money and the time sold are in the
// transaction events, which the cloud's revenue records are made of. So when events must go, the
// oldest detail goes first, and transactions only when detail alone cannot make room.
bool IsDetailEvent(std::string_view type);

// Whether a transaction with `status` is done with the router: "credited" or kTxRefused.
bool TxSettled(std::string_view status);

// The coin key: chip id, ":", source sequence number in decimal.
std::string CoinKey(std::string_view chip, uint32_t src_seq);

// Settled transactions, sessions and command results stay this long, so a customer's "TX-..."
// reference can still be looked up, with the time the session used, when a complaint comes in a
// few days later; what is older lives on only in the daily totals.
inline constexpr std::chrono::hours kKeepDetail{72};
// Coins and closed windows stay a day: once a window is sold its transaction holds the amount
// that a complaint is about, and coins and windows are two thirds of a busy day's detail. With
// them kept as long as transactions, the data directory of a busy vendo would pass 2 MB while a
// snapshot's new copy stands beside the old one.
inline constexpr std::chrono::hours kKeepCoinDetail{24};
// Daily totals are kept this long: a year and a month, so a year can be compared with the last.
inline constexpr int kKeepDays = 400;
// Spent keys other than vouchers' are kept this long. Their senders send a grant again only while
// they wait for its answer: the owner page for a request, the cloud until the router acknowledges
// the event, which an enrolled router keeps for at least 31 days offline. Past that the sender has
// had its answer or given up, and the digest would only grow the snapshot (about 4 MB at a
// payment's rate over the 400 days the totals keep).
inline constexpr int kKeepResendableKeyDays = 31;
// A voucher's spent key stays this long past the voucher's expiry. Once expired the voucher is
// refused by its expiry; the margin outlasts the voucher store's own keeping of expired items
// (vouchers::kKeepGoneItem, 31 days), so while a clock set back could still take an expired item
// for a valid one, the item is either gone from the store or its key is still here.
inline constexpr std::chrono::days kKeepVoucherKeyPastExpiry{62};
// A command's outcome whose record carries no expiry (an older build's, or a command whose
// signature failed) is kept this long after it was recorded. Commands come in heartbeat replies
// with an expiry of minutes or hours; one delivered again this much later is past it and refused
// as expired, so the outcome has nothing left to answer.
inline constexpr std::chrono::days kKeepCommandOutcome{31};
// A command's outcome is kept this long past the command's own expiry. Until then a delivery is
// answered from the outcome and never run twice, even by a router whose clock trails the cloud's
// by days; past it the command is refused as expired by any clock that is not a week behind. It
// also keeps an outcome as long as a command with a distant expiry can still be delivered.
inline constexpr std::chrono::days kKeepCommandOutcomePastExpiry{7};
// How far one Prune's reference may move past the last one's (see PruneReference). At least the
// longest gap between compactions of a working router, so that retention keeps up with the clock.
inline constexpr std::chrono::days kMaxPruneStep{31};
// A day's phone bitmap is kept this long: the owner's summary counts phones over 30 days at most.
inline constexpr int kKeepPhoneDays = 31;
// Bits of a day's phone bitmap: 512 hexadecimal digits, whatever the number of phones.
inline constexpr int kPhoneBits = 2048;

// Marks `mac` in the phone bitmap `bitmap`: kPhoneBits bits as lower-case hexadecimal digits,
// empty for none. Each MAC sets one bit chosen by its SHA-256, so a phone seen again changes
// nothing and the bitmaps of several days merge by OR (MergePhones) into the phones of them all.
void AddPhone(std::string& bitmap, std::string_view mac);
void MergePhones(std::string& into, std::string_view other);
// How many distinct phones `bitmap` holds, estimated from its bits still clear (linear
// counting): exact for a handful, off by about one in a hundred up to a thousand or so.
int64_t CountPhones(std::string_view bitmap);
// Unacknowledged outbox events are kept up to about this many bytes of JSON (a busy day makes
// about 250 KB of events; a cloud that acknowledges hourly keeps the outbox far below it). Beyond
// it the oldest are dropped, coin and session events before transaction events, and counted, in
// DroppedEvents and in their day's totals, whose money and time stay. A vendo never enrolled would
// otherwise keep every event for ever.
inline constexpr int64_t kOutboxMaxBytes = 256 * 1024;

// The local day of an ISO time stamp, "YYYY-MM-DD". The daemon carries no time zone database
// and a day must come out the same at every replay, so local time is a fixed UTC+08:00
// (Philippine time, "Asia/Manila", the configured default; it has no daylight saving). A stamp
// that does not parse gives its first ten characters.
std::string LocalDay(std::string_view at);
std::string LocalDay(SysTime t);
// The day `days` before (negative: after) local day `day`; `day` itself when it does not parse.
std::string DayBefore(std::string_view day, int days);

// The compact digest under which a pruned idempotency key is kept: the first 16 hexadecimal
// digits of its SHA-256. Two keys sharing one would make the later one count as used (a refusal,
// never a second credit); among a million keys the chance is below one in ten million.
std::string KeyDigest(std::string_view key);

}  // namespace kavro::ledger
