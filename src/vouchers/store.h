#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_ops.h"
#include "core/ids.h"
#include "core/logger.h"
#include "core/result.h"
#include "vouchers/item.h"

namespace kavro::vouchers {

// The name of the store's file in the data directory.
inline constexpr char kFileName[] = "vouchers.json";

// Lookup's failures; the portal replies with the same codes.
inline constexpr char kInvalidVoucher[] = "invalid_voucher";
inline constexpr char kVoucherExpired[] = "voucher_expired";

// The router's copy of the vouchers issued in the cloud, kept in "vouchers.json":
//   {"cursor":41,"items":{"<hash>":{"hash":"<hash>","status":"active","seconds":3600,
//    "priceCentavos":2000,"expiresAt":"2025-03-01T08:05:09+08:00"}}}
// Items are added or replaced whole by Apply, never removed; redemption does not change the
// store (the ledger remembers which vouchers were used).
//
// Thread-safe: Apply runs on the sync task while Lookup, Count and Cursor serve portal requests.
// `mu_` is held only for in-memory work, never while the file is written, so a slow flash does
// not hold up redemptions.
class Store {
 public:
  struct Options {
    std::string dir;           // data directory
    Logger* log = nullptr;     // standard output when null
    FileOps* files = nullptr;  // the POSIX file layer when null
  };

  // Loads "vouchers.json" from the data directory. Never fails: a missing file gives an empty
  // store with cursor 0. So does a file that cannot be read or decoded (logged as
  // "vouchers.file_unreadable"), because the cloud sends every voucher again from cursor 0; such a
  // file is never overwritten but moved aside to "vouchers.json.bad-<unix ms>" by the first Apply.
  // Everything given must outlive the store.
  static std::unique_ptr<Store> Open(const Options& options);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The cloud's position after the last applied page; 0 when nothing was pulled yet.
  int64_t Cursor();

  // Merges a pulled page: each item whose hash has exactly 64 characters replaces any earlier
  // item with that hash whole, in the order given; others are skipped. The cursor only moves
  // forward. Then the whole file is replaced atomically (permission 0600). A write failure is
  // returned, but the merged items stay in force in memory. Calls are serialised.
  Status Apply(const std::vector<Item>& items, int64_t cursor);

  // The number of items whose status is exactly "active".
  int64_t Count();

  // The item for a typed code, or kInvalidVoucher (unknown, revoked, or granting no time) or
  // kVoucherExpired (`now` strictly after a parseable "expiresAt"; an unparseable one is no
  // expiry).
  Result<Item> Lookup(std::string_view code, SysTime now);

  const std::string& path() const { return path_; }

  // The content of "vouchers.json".
  struct File {
    using Items = std::map<std::string, Item>;
    int64_t cursor = 0;  // the cloud's position after the last applied page
    // By hash, in ascending order; always present in a store, absent only in a file that holds
    // no item table.
    std::optional<Items> items;
  };

 private:
  explicit Store(const Options& options);

  // Moves the file that Open could not use out of the way of the first write.
  Status SetAsideLocked();

  const std::string path_;
  Logger* log_;
  FileOps* files_;

  std::mutex write_mu_;    // serialises Apply's writes, so the newest content is written last
  bool keep_old_ = false;  // the file found at Open is unusable and still at `path_`

  std::mutex mu_;  // guards the fields below
  File file_{.items = File::Items()};
  int64_t active_ = 0;  // items whose status is "active"
};

}  // namespace kavro::vouchers
