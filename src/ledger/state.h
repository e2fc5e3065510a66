#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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
  std::string Status;  // "pending_credit", "credited" or "authorization_failed"
  std::string Reason;
  std::string Err;
  std::string At;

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

  bool operator==(const Session&) const = default;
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
  // Ids of the transactions whose status is not "credited". Not part of the snapshot; Reindex
  // rebuilds it. It spares a walk over every transaction ever made on each authorisation.
  std::set<std::string> Uncredited;
  std::map<std::string, Session> Sessions;         // by session id
  std::map<std::string, std::string> ActiveByMac;  // MAC -> active session id
  std::vector<Record> Outbox;                      // unacknowledged outbox records, in OSeq order
  int64_t LastOSeq = 0;                            // highest outbox sequence number ever given
  std::string Config;                              // raw JSON of the configuration in force
  int64_t ConfigVer = 0;
  std::map<std::string, std::string> Executed;     // command id -> outcome
  std::map<std::string, std::string> ExecutedRes;  // command id -> result document

  // Applies one record. Never fails: a record about a window, transaction or session that is not
  // here changes nothing but the outbox, and an unknown type is only queued when it has an OSeq.
  // Returns false for a type that is not one of the record type constants, so that a replay can
  // report it rather than pass over it unseen. The engine checks that records make sense before
  // it writes them.
  bool Apply(const Record& r);

  // Rebuilds LastTxByMac from Txs: for each MAC the transaction with the greatest At.
  void Reindex();

  bool operator==(const State&) const = default;
};

// The coin key: chip id, ":", source sequence number in decimal.
std::string CoinKey(std::string_view chip, uint32_t src_seq);

}  // namespace kavro::ledger
