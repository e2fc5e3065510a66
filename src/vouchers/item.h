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

  bool operator==(const Item&) const = default;
};

// The length of a valid `Hash` in characters.
inline constexpr size_t kHashLength = 64;

// The digest of a voucher code, as the cloud computes it too: the code is upper-cased character by
// character (Unicode simple upper-case mapping), everything but "A"-"Z" and "0"-"9" is dropped,
// and SHA-256 is taken of a fixed 14-character prefix followed by what is left. So "abcd-1234",
// "AB CD 12 34" and "Abcd1234" have the same digest. Returned as 64 lower-case hex digits.
std::string Hash(std::string_view code);

// The item's JSON form, {"hash", "status", "seconds", "priceCentavos", "expiresAt"}, with
// "expiresAt" left out when empty.
extern const json::Field<Item> kItemFields[5];
using ItemCodec = json::ObjectCodec<Item, kItemFields>;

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
