/*
 * Keeps the router's table of voucher items and router-made batches in memory and in
 * "vouchers.json", and answers code lookups from it. Every change follows one pattern: take
 * `write_mu_`, edit `file_` and `active_` under `mu_`, encode the whole file to text while still
 * holding `mu_`, then release `mu_` and write that text through SaveLocked. Because `write_mu_` is
 * held from edit to write, the file always ends with the newest snapshot, while Lookup, Count and
 * Cursor only ever wait for `mu_`. Open must build the store first; a file it could not use sets
 * `keep_old_`, which makes the first save move that file aside.
 */
#include "vouchers/store.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/atomic_file.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/pricing.h"
#include "core/rfc3339.h"

namespace kavro::vouchers {
namespace {

// The item table holds only digests, but nothing outside the daemon needs to read it.
constexpr mode_t kFileMode = 0600;

// Encode and Decode share this table, so the members written are exactly the ones read back;
// "items" is optional, so a missing or null table decodes to nullopt instead of failing.
constexpr json::Field<Store::File> kFileFields[] = {
    json::Member<&Store::File::cursor>("cursor"),
    json::Member<&Store::File::items, json::OptionalCodec<json::MapCodec<ItemCodec>>>("items"),
    json::Member<&Store::File::batches, json::MapCodec<BatchCodec>>("batches", json::kOmitEmpty),
};

std::string Encode(const Store::File& file) {
  json::Writer w;
  json::WriteObject(w, file, json::FieldTable<Store::File>(kFileFields));
  std::string out = w.Take();
  out += '\n';
  return out;
}

// Reads the file's text. A document whose "items" is missing or null decodes to an empty store:
// nothing was pulled into it, so starting over from cursor 0 loses nothing.
Result<Store::File> Decode(std::string_view text) {
  json::Reader r(text);
  Store::File file;
  if (!json::ReadObject(r, file, json::FieldTable<Store::File>(kFileFields))) {
    return Fail(r.error());
  }
  // The fresh File also drops any cursor the text held, so a file with "cursor":41 and no items
  // restarts at cursor 0 and the cloud resends everything.
  if (!file.items) return Store::File{.items = Store::File::Items(), .batches = {}};
  // The key is the identity Lookup goes by; the member only repeats it.
  for (auto& [hash, item] : *file.items) item.Hash = hash;
  return file;
}

}  // namespace

Store::Store(const Options& o)
    : path_(o.dir + "/" + kFileName),
      log_(o.log ? o.log : &Logger::Stdout()),
      files_(o.files ? o.files : &DefaultFileOps()) {}

// Each path returns a usable store; only a read or decode error, and not a missing file, sets
// `keep_old_`, because a missing file leaves nothing to preserve.
std::unique_ptr<Store> Store::Open(const Options& options) {
  std::unique_ptr<Store> s(new Store(options));
  Result<std::string> text = ReadFile(s->path_, *s->files_);
  if (!text) {
    if (text.error().NotFound()) return s;
    s->log_->Error("vouchers.file_unreadable", {{"path", s->path_}, {"err", text.error()}});
    s->keep_old_ = true;
    return s;
  }
  Result<File> file = Decode(*text);
  if (!file) {
    s->log_->Error("vouchers.file_unreadable", {{"path", s->path_}, {"err", file.error()}});
    s->keep_old_ = true;
    return s;
  }
  s->file_ = std::move(*file);
  // Adding a bool counts 1 for each "active" item and 0 otherwise, so `active_` matches the table
  // loaded.
  for (const auto& [hash, item] : *s->file_.items) s->active_ += item.Status == "active";
  return s;
}

int64_t Store::Cursor() {
  std::lock_guard lock(mu_);
  return file_.cursor;
}

int64_t Store::Count() {
  std::lock_guard lock(mu_);
  return active_;
}

Status Store::Apply(const std::vector<Item>& items, int64_t cursor) {
  std::lock_guard write_lock(write_mu_);
  std::string text;
  {
    std::lock_guard lock(mu_);
    for (const Item& item : items) {
      // A hash of the wrong length is skipped before `operator[]` can create an empty slot for it.
      if (item.Hash.size() != kHashLength) continue;
      Item& slot = (*file_.items)[item.Hash];
      // Subtracting the old status and adding the new keeps `active_` exact: an active item
      // replaced by a revoked one gives -1 + 0, and a brand-new slot starts with an empty status
      // and gives 0.
      active_ -= slot.Status == "active";
      slot = item;
      // Only the router makes batches; the owner revokes them by this mark.
      slot.Batch.clear();
      active_ += slot.Status == "active";
    }
    // A page with an older cursor still merges its items but leaves the cursor alone: Apply(items,
    // 1) after cursor 41 keeps 41.
    if (cursor > file_.cursor) file_.cursor = cursor;
    text = Encode(file_);
  }
  return SaveLocked(text);
}

Status Store::SaveLocked(const std::string& text) {
  // If the rename fails, TRY returns before the write, so the unusable file is never overwritten;
  // `keep_old_` is cleared only once it has been moved.
  if (keep_old_) TRY(SetAsideLocked());
  return WriteFileAtomic(path_, text, *files_, kFileMode);
}

Status Store::AddBatch(const Batch& batch, const std::vector<std::string>& hashes) {
  std::lock_guard write_lock(write_mu_);
  std::string text;
  std::vector<std::string> added;
  {
    std::lock_guard lock(mu_);
    for (const std::string& hash : hashes) {
      // try_emplace leaves an existing item untouched, and only the hashes it really inserted go
      // into `added`, so a rollback never erases an item the batch did not create.
      auto [it, fresh] = file_.items->try_emplace(hash, Item{.Hash = hash,
                                                             .Status = "active",
                                                             .Seconds = batch.Seconds,
                                                             .PriceCentavos = batch.PriceCentavos,
                                                             .ExpiresAt = batch.ExpiresAt,
                                                             .Batch = batch.BatchID});
      // A hash already held belongs to another voucher, which must not change hands.
      if (!fresh) continue;
      added.push_back(hash);
      ++active_;
    }
    file_.batches[batch.BatchID] = batch;
    text = Encode(file_);
  }
  Status saved = SaveLocked(text);
  // A failed save takes out only what this call added; the file still holds the text written
  // before.
  if (!saved) {
    std::lock_guard lock(mu_);
    for (const std::string& hash : added) file_.items->erase(hash);
    active_ -= static_cast<int64_t>(added.size());
    file_.batches.erase(batch.BatchID);
  }
  return saved;
}

std::vector<Store::BatchState> Store::Batches() {
  std::lock_guard lock(mu_);
  std::map<std::string, BatchState> by_id;
  // Collecting by id first means an item whose Batch names no recorded batch is left out of the
  // result.
  for (const auto& [id, batch] : file_.batches) by_id[id].Batch = batch;
  for (const auto& [hash, item] : *file_.items) {
    if (item.Batch.empty() || item.Status != "active") continue;
    if (auto it = by_id.find(item.Batch); it != by_id.end()) it->second.Active.push_back(hash);
  }
  std::vector<BatchState> out;
  for (auto& [id, state] : by_id) out.push_back(std::move(state));
  // Ordering by CreatedAt compares the strings; batches with equal stamps keep their ascending id
  // order because the sort is stable.
  std::stable_sort(out.begin(), out.end(), [](const BatchState& a, const BatchState& b) {
    return a.Batch.CreatedAt < b.Batch.CreatedAt;
  });
  return out;
}

Result<int64_t> Store::Revoke(const std::string& batch_id, const std::vector<std::string>& keep) {
  std::lock_guard write_lock(write_mu_);
  std::string text;
  int64_t revoked = 0;
  {
    std::lock_guard lock(mu_);
    // The unknown-id check comes before any item is touched, so a "not_found" result changes
    // nothing.
    if (!file_.batches.contains(batch_id)) return Fail("not_found");
    for (auto& [hash, item] : *file_.items) {
      if (item.Batch != batch_id || item.Status != "active") continue;
      if (std::find(keep.begin(), keep.end(), hash) != keep.end()) continue;
      item.Status = "revoked";
      --active_;
      ++revoked;
    }
    text = Encode(file_);
  }
  TRY(SaveLocked(text));
  return revoked;
}

Result<int64_t> Store::Prune(SysTime now, const std::function<bool(const std::string&)>& redeemed) {
  std::lock_guard write_lock(write_mu_);
  // The ledger is asked with no lock of the store held, so a long list of vouchers never holds
  // up redemptions and the status page; write_mu_ keeps the items as they are meanwhile.
  std::vector<std::string> unmarked;
  {
    std::lock_guard lock(mu_);
    for (const auto& [hash, item] : *file_.items) {
      // Only items that are neither marked gone nor revoked need asking; revoked items are marked
      // gone without the ledger.
      if (item.GoneAt.empty() && item.Status != "revoked") unmarked.push_back(hash);
    }
  }
  std::set<std::string> spent;
  for (std::string& hash : unmarked) {
    if (redeemed(hash)) spent.insert(std::move(hash));
  }
  std::string text;
  int64_t dropped = 0;
  {
    std::lock_guard lock(mu_);
    bool changed = false;
    const std::string stamp = ISO(now);
    for (auto it = file_.items->begin(); it != file_.items->end();) {
      Item& item = it->second;
      std::optional<SysTime> gone;
      // An item's gone time starts as its parseable expiry; an empty or unparseable expiry leaves
      // it unset.
      if (std::optional<SysTime> expires = ParseRFC3339(item.ExpiresAt)) gone = *expires;
      if (!item.GoneAt.empty()) {
        // The earlier of the recorded GoneAt and the expiry counts, so a voucher marked gone after
        // it expired still leaves by its expiry.
        if (std::optional<SysTime> at = ParseRFC3339(item.GoneAt); at && (!gone || *at < *gone)) {
          gone = *at;
        }
      } else if ((item.Status == "revoked" || spent.contains(item.Hash)) &&
                 (!gone || now < *gone)) {
        item.GoneAt = stamp;
        changed = true;
        gone = now;
      }
      // An item is dropped only when more than kKeepGoneItem has passed: gone on 1 March and
      // pruned on 2 April is 32 days, so it goes; an item with no gone time stays.
      if (!gone || now - *gone <= kKeepGoneItem) {
        ++it;
        continue;
      }
      active_ -= item.Status == "active";
      it = file_.items->erase(it);
      ++dropped;
    }
    // A batch survives while any remaining item, in any status, still names it.
    std::set<std::string> in_use;
    for (const auto& [hash, item] : *file_.items) {
      if (!item.Batch.empty()) in_use.insert(item.Batch);
    }
    changed |= std::erase_if(file_.batches,
                             [&](const auto& entry) { return !in_use.contains(entry.first); }) > 0;
    // Returning before encoding leaves the file unwritten when nothing changed.
    if (!changed && dropped == 0) return int64_t{0};
    text = Encode(file_);
  }
  TRY(SaveLocked(text));
  return dropped;
}

Status Store::SetAsideLocked() {
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  const std::string side = path_ + ".bad-" + std::to_string(ms);
  // A NotFound error from the rename counts as done, since nothing is left at `path_` to protect.
  if (Status moved = files_->Rename(path_, side); !moved) {
    if (!moved.error().NotFound()) return moved;
  } else {
    log_->Warn("vouchers.file_kept", {{"path", side}});
  }
  keep_old_ = false;
  return Ok();
}

Result<Item> Store::Lookup(std::string_view code, SysTime now) {
  const std::string hash = Hash(code);
  std::optional<Item> item;
  {
    std::lock_guard lock(mu_);
    // Only a copy of the item leaves the lock, so the checks below run without holding `mu_`.
    if (auto it = file_.items->find(hash); it != file_.items->end()) item = it->second;
  }
  // Any status other than "revoked", not only "active", passes this check.
  if (!item || item->Status == "revoked") return Fail(kInvalidVoucher);
  // An item that would grant no time, or take time or money back, is a fault in the issued
  // data; crediting it would cut a customer's paid time or the owner's takings. So is one beyond
  // the bounds of a single grant, whose sums would run past 64 bits.
  if (item->Seconds <= 0 || item->Seconds > kMaxGrantSeconds || item->PriceCentavos < 0 ||
      item->PriceCentavos > kMaxCreditAmount) {
    return Fail(kInvalidVoucher);
  }
  if (!item->ExpiresAt.empty()) {
    std::optional<SysTime> expires = ParseRFC3339(item->ExpiresAt);
    // Expiry is strict: a lookup at exactly the expiry instant still succeeds, and an unparseable
    // expiry never refuses.
    if (expires && now > *expires) return Fail(kVoucherExpired);
  }
  return *item;
}

}  // namespace kavro::vouchers
