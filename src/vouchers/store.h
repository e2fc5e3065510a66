#pragma once

#include <cstdint>
#include <functional>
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

// How long an item that can no longer be redeemed stays in the store: a customer who finds a
// voucher refused still hears why ("voucher_expired", or the same device "alreadyRedeemed") for a
// month, and the owner sees a batch's redeemed codes that long. It is shorter than the ledger's
// keeping of a spent voucher key past its expiry (ledger::kKeepVoucherKeyPastExpiry), so an
// expired item leaves the store before its key leaves the ledger; a voucher without expiry keeps
// its key for ever. So a redeemed code never credits twice, even if the cloud sends it again.
inline constexpr std::chrono::days kKeepGoneItem{31};

// The router's copy of the vouchers issued in the cloud, kept in "vouchers.json":
//   {"cursor":41,"items":{"<hash>":{"hash":"<hash>","status":"active","seconds":3600,
//    "priceCentavos":2000,"expiresAt":"2025-03-01T08:05:09+08:00"}}}
// Items are added or replaced whole by Apply and leave through Prune a while after they can no
// longer be redeemed; redemption does not change the store (the ledger remembers which vouchers
// were used).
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

  // Adds a batch made at the router: one "active" item per hash in `hashes`, each granting the
  // batch's seconds for its price until its expiry. Saved like Apply, but a batch that cannot be
  // saved is taken out of memory again and the error returned, so that no code the owner never
  // saw stays redeemable.
  Status AddBatch(const Batch& batch, const std::vector<std::string>& hashes);

  // A batch made at the router with the hashes of its items that are still "active".
  struct BatchState {
    vouchers::Batch Batch;
    std::vector<std::string> Active;
  };
  // Every batch made at the router, oldest first.
  std::vector<BatchState> Batches();

  // Revokes every "active" item of batch `batch_id` whose hash is not in `keep` (the codes
  // already redeemed), then saves the file. Returns the number revoked; fails with "not_found"
  // when there is no such batch, or with the write's error (the revocation stays in force in
  // memory, as with Apply).
  Result<int64_t> Revoke(const std::string& batch_id, const std::vector<std::string>& keep);

  // Drops the items that can no longer be redeemed once kKeepGoneItem has passed since: an
  // expired item after its expiry, a revoked or redeemed one (`redeemed` says which hashes the
  // ledger holds a grant for) after the first Prune that found it so; then every batch made at the
  // router whose items have all gone. Saves the file when anything changed; a write failure is
  // returned with the drop in force in memory, as with Apply. Returns the items dropped.
  Result<int64_t> Prune(SysTime now, const std::function<bool(const std::string&)>& redeemed);

  const std::string& path() const { return path_; }

  // The content of "vouchers.json".
  struct File {
    using Items = std::map<std::string, Item>;
    using Batches = std::map<std::string, Batch>;
    int64_t cursor = 0;  // the cloud's position after the last applied page
    // By hash, in ascending order; always present in a store, absent only in a file that holds
    // no item table.
    std::optional<Items> items;
    Batches batches;  // by batch id; left out of the file when empty
  };

 private:
  explicit Store(const Options& options);

  // Moves the file that Open could not use out of the way of the first write.
  Status SetAsideLocked();
  // Replaces the file with `text`; expects write_mu_ held.
  Status SaveLocked(const std::string& text);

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
