#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/result.h"

namespace kavro::ledger {

// The record types. A journal outlives the binary that wrote it, so these texts never change.
inline constexpr char kCoin[] = "coin";
inline constexpr char kWindowOpen[] = "window_open";
inline constexpr char kWindowClose[] = "window_close";
inline constexpr char kTx[] = "tx";
inline constexpr char kTxStatus[] = "tx_status";
inline constexpr char kSessionStart[] = "session_start";
inline constexpr char kSessionCredit[] = "session_credit";
inline constexpr char kSessionEnd[] = "session_end";
inline constexpr char kConfig[] = "config";
inline constexpr char kAck[] = "ack";
inline constexpr char kCmd[] = "cmd";
// A customer stopped (or restarted) their own session's time; "cms" holds the time used so far.
// Journal records only: the cloud's event contract has no such event.
inline constexpr char kSessionPause[] = "session_pause";
inline constexpr char kSessionResume[] = "session_resume";

// The kinds of transaction. The daily totals file a sale's money by its kind, so a kind that
// changed its text would be counted nowhere, without an error; and a journal outlives the binary
// that wrote it.
inline constexpr char kKindCoinSale[] = "coin_sale";            // a coin window sold
inline constexpr char kKindVoucher[] = "voucher";               // a voucher redeemed
inline constexpr char kKindPaymentCredit[] = "payment_credit";  // a payment the cloud confirmed
inline constexpr char kKindAdjustment[] = "adjustment";         // time given by the owner or cloud

// Prefixes of the idempotency keys, one per origin of a grant. The daily totals tell an owner's
// adjustment from the cloud's by the key alone, and a stored key must still match the one a
// retried grant builds after an upgrade.
inline constexpr char kCoinWindowKeyPrefix[] = "coinwin:";         // + the window id
inline constexpr char kLocalAdjustmentKeyPrefix[] = "local-adj:";  // + the owner page's key
inline constexpr char kCloudKeyPrefix[] = "cloud:";                // + the cloud's key
inline constexpr char kVoucherKeyPrefix[] = "voucher:";            // + the voucher's hash

// The idempotency key `prefix` + `id`.
std::string IdempotencyKey(std::string_view prefix, std::string_view id);

// True for the types that are numbered and queued for the cloud when written: coin, tx,
// tx_status, session_start, session_credit, session_end and config.
bool IsOutboxType(std::string_view type);

// One journal entry; also one queued outbox event. Field names follow the ledger's vocabulary;
// the JSON keys are the short ones of the journal. Every field but T and At is left out of the
// JSON when it is empty, zero or false.
struct Record {
  std::string T;               // "t": record type
  std::string At;              // "at": ISO time stamp, stamped by the engine
  std::string EventID;         // "eid": cloud event UUID (outbox records only)
  int64_t OSeq = 0;            // "oseq": outbox sequence number (outbox records only)
  std::string ID;              // "id"
  std::string Chip;            // "chip"
  uint32_t SrcSeq = 0;         // "srcSeq"
  uint32_t Pulses = 0;         // "pulses"
  int64_t Value = 0;           // "value": centavos
  std::string Status;          // "status"
  std::string Window;          // "window"
  std::string Mac;             // "mac"
  std::string IP;              // "ip"
  std::string Kind;            // "kind"
  std::string Key;             // "key"
  int64_t Amount = 0;          // "amount": centavos
  int64_t Seconds = 0;         // "seconds"
  std::string PricingID;       // "pid"
  int64_t PricingVer = 0;      // "pver"
  std::string Session;         // "sid"
  std::string Tx;              // "tx"
  std::string Reason;          // "reason"
  std::string Err;             // "err"
  int64_t ConsumedMs = 0;      // "cms"
  int64_t Version = 0;         // "ver"
  std::string Raw;             // "raw": a JSON document, embedded inline byte for byte
  bool Simulated = false;      // "sim"
  std::vector<int64_t> Acked;  // "acked"
  // "exp": ISO time stamp after which what the record is about can no longer come back (a
  // voucher's expiry on its "tx", a command's on its "cmd"); empty when it never expires or is
  // not known, as in every record written before it was added.
  std::string Expires;

  bool operator==(const Record&) const = default;
};

// The record's JSON form: its fields in declared order, every one but "t" and "at" left out when
// empty. Reading refuses a null in place of a record.
extern const json::Field<Record> kRecordFields[29];
using RecordCodec = json::ObjectCodec<Record, kRecordFields, json::kNullRefused>;

// One batch: a compact JSON array of records, without a line feed.
std::string EncodeBatch(const std::vector<Record>& batch);
// Decodes a batch line (surrounding white space allowed). Fails on anything but a non-empty
// array of record objects.
Result<std::vector<Record>> DecodeBatch(std::string_view line);

}  // namespace kavro::ledger
