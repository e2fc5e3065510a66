#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_reader.h"
#include "core/json_writer.h"

namespace kavro::vouchers {

// One voucher as the cloud issues it. The code itself never reaches the router: only its `Hash`.
struct Item {
  std::string Hash;  // Hash of the code, 64 lower-case hexadecimal digits; the item's identity
  // The cloud's status. "active" counts as stock, "revoked" is refused, anything else is
  // redeemable but not counted.
  std::string Status;
  int64_t Seconds = 0;        // internet time granted
  int64_t PriceCentavos = 0;  // recorded with the grant
  std::string ExpiresAt;      // RFC 3339; empty means no expiry
  std::string Batch;          // the batch made at the router; empty for the cloud's vouchers
  // ISO time the store first found the item revoked or redeemed (Store::Prune); empty while it
  // can still be redeemed. Kept in the file only: the cloud's pages never carry it.
  std::string GoneAt;

  bool operator==(const Item&) const = default;
};

// Vouchers the owner made at the router in one go; their codes were shown once and are kept
// nowhere, only their items' hashes.
struct Batch {
  std::string BatchID;        // "batchId"
  std::string CreatedAt;      // "createdAt", ISO time stamp
  int64_t Count = 0;          // "count": codes made
  int64_t Seconds = 0;        // "seconds" each code grants
  int64_t PriceCentavos = 0;  // "priceCentavos" of each code
  std::string ExpiresAt;      // "expiresAt", ISO time stamp; empty means no expiry

  bool operator==(const Batch&) const = default;
};

// Characters of codes made at the router: no 0/O, 1/I/L or other look-alikes to misread on
// paper, and all of them survive Hash unchanged.
inline constexpr std::string_view kCodeAlphabet = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";
inline constexpr size_t kCodeLength = 10;

// A new code of kCodeLength characters of kCodeAlphabet from the cryptographic random source.
std::string NewCode();

// The length of a valid `Hash` in characters.
inline constexpr size_t kHashLength = 64;

// The digest of a voucher code, as the cloud computes it too: the code is upper-cased character by
// character (Unicode simple upper-case mapping), everything but "A"-"Z" and "0"-"9" is dropped,
// and SHA-256 is taken of a fixed 14-character prefix followed by what is left. So "abcd-1234",
// "AB CD 12 34" and "Abcd1234" have the same digest. Returned as 64 lower-case hex digits.
std::string Hash(std::string_view code);

// The item's JSON form, {"hash", "status", "seconds", "priceCentavos", "expiresAt",
// "localBatch"}, the last two left out when empty. The cloud's pages carry a "batch" of their
// own, which is not ours.
extern const json::Field<Item> kItemFields[7];
using ItemCodec = json::ObjectCodec<Item, kItemFields>;

// The batch's JSON form, members in declared order, "expiresAt" left out when empty.
extern const json::Field<Batch> kBatchFields[6];
using BatchCodec = json::ObjectCodec<Batch, kBatchFields>;

void WriteItem(json::Writer& w, const Item& item);

// Reads one item object into `out`: member names match exactly or else without regard to case,
// unknown members are skipped, a null member (or a null in place of the object) leaves the
// fields as they were. False (with the reader's
// error set) on malformed text or a member of the wrong type.
bool ReadItem(json::Reader& r, Item& out);

// Reads an array of items and appends them to `out`; a null reads as no items. Used for the
// "items" of a page pulled from the cloud.
bool ReadItems(json::Reader& r, std::vector<Item>& out);

}  // namespace kavro::vouchers
