// Opening the ledger, making records durable, recovery, checkpoints and compaction.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "core/atomic_file.h"
#include "core/digest.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "engine/engine.h"
#include "ledger/snapshot.h"

namespace kavro::engine {
namespace {

constexpr char kSnapshotFile[] = "snapshot.json";
constexpr char kJournalFile[] = "journal.jsonl";
constexpr char kUsageFile[] = "usage.json";
// WriteFileAtomic's temporary copy of the snapshot.
constexpr char kSnapshotTmpFile[] = "snapshot.json.tmp";
constexpr char kBacklogDir[] = "backlog";

// "usage.json": session id to consumed milliseconds. Anything unreadable counts as empty.
std::map<std::string, int64_t> DecodeUsage(std::string_view text) {
  std::map<std::string, int64_t> usage;
  json::Reader r(text);
  std::string key;
  if (!r.BeginObject()) return {};
  while (r.NextMember(key)) {
    int64_t ms = 0;
    if (!r.ReadInt64(ms)) return {};
    usage[key] = ms;
  }
  if (!r.ok()) return {};
  return usage;
}

// Whether `batches` hold an outbox record numbered at or below `last_oseq`: one written before
// the snapshot whose outbox numbering ends there.
bool HoldsCoveredEvent(const std::vector<ledger::Batch>& batches, int64_t last_oseq) {
  for (const ledger::Batch& batch : batches) {
    for (const ledger::Record& r : batch) {
      if (r.OSeq > 0 && r.OSeq <= last_oseq) return true;
    }
  }
  return false;
}

}  // namespace

Engine::Engine(const Options& o)
    : dir_(o.dir),
      clock_(o.clock ? o.clock : &DefaultClock()),
      router_(o.router),
      link_(o.link),
      log_(o.log ? o.log : &Logger::Stdout()),
      simulated_(o.simulated),
      files_(o.files ? o.files : &DefaultFileOps()),
      boot_id_(UUID()),
      backlog_dir_(o.dir + "/" + kBacklogDir),
      seal_at_(o.seal_at),
      backlog_max_(o.backlog_max) {}

Engine::~Engine() = default;

Result<std::unique_ptr<Engine>> Engine::Open(const Options& options) {
  std::unique_ptr<Engine> e(new Engine(options));
  std::lock_guard lock(e->mu_);

  // A compaction cut short by a power loss leaves its copy behind; never renamed, it is of no
  // use, and on a full flash it holds the space every append needs.
  (void)::unlink((e->dir_ + "/" + kSnapshotTmpFile).c_str());

  ledger::JournalMark mark;
  // Scoped so that the snapshot's text is freed before the journal is read.
  {
    Result<std::string> snap = ReadFile(e->dir_ + "/" + kSnapshotFile, *e->files_);
    if (snap) {
      e->snapshot_bytes_ = static_cast<int64_t>(snap->size());
      Result<ledger::State> st = ledger::DecodeState(*snap, &mark);
      if (!st) return Fail(st.error().Wrap("snapshot unreadable"));
      e->ledger_ = std::move(*st);
    } else if (!snap.error().NotFound()) {
      // Starting empty would let the next compaction replace the ledger with nothing.
      return Fail(snap.error().Wrap("snapshot unreadable"));
    }
  }

  const std::string journal_path = e->dir_ + "/" + kJournalFile;
  ledger::Journal::OpenResult opened = TRY(ledger::Journal::Open(journal_path, *e->files_));
  if (opened.cut && opened.cut->damaged) {
    e->log_->Error("ledger.journal_damaged", {{"path", journal_path},
                                              {"offset", opened.cut->offset},
                                              {"bytes", opened.cut->bytes},
                                              {"saved", opened.cut->saved_path},
                                              {"reason", opened.cut->reason}});
  }
  e->journal_ = std::move(opened.journal);

  // A compaction that stopped after writing the snapshot but before emptying the journal left
  // batches at the journal's head that the snapshot already holds. The snapshot names those
  // bytes by length and digest; applying them again would credit time twice.
  size_t first = 0;
  if (mark.bytes > 0) {
    auto end = std::find(opened.ends.begin(), opened.ends.end(), mark.bytes);
    if (end != opened.ends.end()) {
      Result<std::string> head = ReadFile(journal_path, *e->files_, mark.bytes);
      if (!head) return Fail(head.error());
      if (Sha256Hex(*head) == mark.sha256) {
        first = static_cast<size_t>(end - opened.ends.begin()) + 1;
        e->log_->Warn("ledger.compaction_resumed", {{"skipped", mark.bytes}});
        if (first == opened.batches.size()) TRY(e->journal_->Reset());
      }
    }
  }
  if (first == 0 && mark.bytes > 0 && opened.cut && opened.cut->damaged &&
      opened.cut->offset < mark.bytes && HoldsCoveredEvent(opened.batches, e->ledger_.LastOSeq)) {
    // The damage lies inside the head the snapshot covers, so its digest cannot match; a
    // queued event the snapshot already numbered shows that this is still that head and not a
    // journal begun after it. Everything before the damage is then in the snapshot already.
    first = opened.batches.size();
    e->log_->Warn("ledger.compaction_resumed", {{"skipped", opened.cut->offset}});
    TRY(e->journal_->Reset());
  }
  for (size_t i = first; i < opened.batches.size(); ++i) {
    for (const ledger::Record& r : opened.batches[i]) {
      // A newer build may have written it; the record stays in the outbox when it has a number.
      if (!e->ledger_.Apply(r)) e->log_->Warn("ledger.unknown_record", {{"t", r.T}});
    }
  }

  // A compaction that sealed a chunk but never wrote its snapshot leaves the chunk unlisted; its
  // events are still in the outbox.
  e->SweepBacklogLocked();

  if (!e->ledger_.Config.empty()) {
    Result<DeviceConfig> stored = DecodeConfig(e->ledger_.Config);
    if (stored) {
      FillDefaults(*stored);
      e->config_ = std::move(*stored);
    }
  }
  if (e->config_.ConfigVersion == 0) {
    DeviceConfig def = DefaultConfig(e->clock_->Now());
    std::vector<ledger::Record> batch{
        {.T = ledger::kConfig, .Version = def.ConfigVersion, .Raw = EncodeConfig(def)}};
    TRY(e->WriteLocked(batch));
    e->config_ = std::move(def);
  }
  return e;
}

Status Engine::WriteLocked(std::vector<ledger::Record>& records) {
  const std::string at = ISO(clock_->Now());
  int64_t seq = ledger_.LastOSeq;
  for (ledger::Record& r : records) {
    if (r.At.empty()) r.At = at;
    if (ledger::IsOutboxType(r.T)) {
      r.OSeq = ++seq;
      // Unique as a random id would be, and a sealed chunk stores none of them.
      r.EventID = ledger::DerivedEventID(boot_id_, r.OSeq);
    }
  }
  TRY(journal_->Append(records));
  for (const ledger::Record& r : records) ledger_.Apply(r);
  return Ok();
}

bool Engine::WriteOrLogLocked(std::vector<ledger::Record>& records, std::string_view op) {
  Status written = WriteLocked(records);
  if (!written) log_->Error("engine.journal_failed", {{"op", op}, {"err", written.error()}});
  return written.has_value();
}

void Engine::SendLocked(const std::string& line) { SendLocked(std::vector<std::string>{line}); }

void Engine::SendLocked(const std::vector<std::string>& lines) {
  if (link_) link_->Send(lines);
}

void Engine::SetStorageOK(std::function<bool(int64_t)> ok) {
  std::lock_guard lock(mu_);
  storage_ok_ = std::move(ok);
}

int64_t Engine::RoomForWindow() {
  std::lock_guard lock(mu_);
  return RoomForWindowLocked();
}

int64_t Engine::RoomForWindowLocked() {
  // The next snapshot is the last one plus what the journal added since: each journal byte adds
  // at most about one byte of detail and one of queued event to it. A window refused while that
  // still fits leaves the flash able to compact, which is what frees it again; a window opened
  // past it would take coins whose records may no longer fit.
  return snapshot_bytes_ + 2 * journal_->Size() + kWindowHeadroom;
}

void Engine::Recover() {
  std::string open_window;
  {
    std::lock_guard lock(mu_);
    open_window = ledger_.OpenWindow;
  }
  if (!open_window.empty()) FinalizeWindow(open_window, "recovered_after_restart");

  std::map<std::string, int64_t> usage;
  if (Result<std::string> text = ReadFile(dir_ + "/" + kUsageFile, *files_)) {
    usage = DecodeUsage(*text);
  }
  {
    std::lock_guard lock(mu_);
    SysTime now = clock_->Now();
    if (!open_window.empty() && ledger_.OpenWindow == open_window && !open_window_) {
      // Its settlement could not be written. Left untracked, the next customer's window would
      // replace it as the ledger's open window and its coins would never be sold; as the open
      // window, with its time already up, every Tick retries it and nobody opens another over it.
      open_window_ =
          OpenWin{.id = open_window,
                  .opened = now - std::chrono::seconds(config_.Settings.CoinWindowSeconds)};
    }
    for (const auto& [id, s] : ledger_.Sessions) {
      if (s.Status != "active") continue;
      int64_t consumed = s.ConsumedMs;
      if (auto it = usage.find(id); it != usage.end()) consumed = std::max(consumed, it->second);
      live_sessions_[id] = Live{
          .credited = s.Credited, .consumed_ms = consumed, .last = now, .held = s.PausedByCustomer};
    }
    SendLocked("DISABLE");
  }
  // The main loop compacts hourly; a device restarted more often than that would let the journal
  // grow without end. Running after the accounting is rebuilt, the snapshot carries the time
  // found in "usage.json".
  if (Status s = Compact(false); !s) log_->Error("compact_failed", {{"err", s.error()}});
  RetryUnauthorized();
}

void Engine::Checkpoint() {
  std::lock_guard lock(mu_);
  CheckpointLocked();
}

void Engine::CheckpointLocked() {
  bool dirty = false;
  json::Writer w;
  w.BeginObject();
  for (auto& [id, l] : live_sessions_) {
    w.Field(id, l.consumed_ms);
    dirty = dirty || l.dirty;
    l.dirty = false;
  }
  w.EndObject();
  if (!dirty) return;
  if (Status s = WriteFileAtomic(dir_ + "/" + kUsageFile, w.str(), *files_); !s) {
    log_->Error("usage.checkpoint_failed", {{"err", s.error()}});
  }
}

Status Engine::Compact(bool force) {
  std::lock_guard lock(mu_);
  int64_t size = journal_->Size();
  if (!force && size < kCompactAt) return Ok();
  for (const auto& [id, l] : live_sessions_) {
    if (auto it = ledger_.Sessions.find(id); it != ledger_.Sessions.end()) {
      it->second.ConsumedMs = l.consumed_ms;
    }
  }
  SealLocked();
  PruneLocked();
  TrimBacklogLocked();
  ledger::JournalMark mark{.pruned_at = ledger_.Pruning.At};
  if (size > 0) {
    std::string head = TRY(ReadFile(journal_->path(), *files_, size));
    mark.bytes = size;
    mark.sha256 = Sha256Hex(head);
  }
  std::string snapshot = ledger::EncodeSnapshotFile(ledger_, mark);
  if (snapshot.empty()) return Fail("snapshot: deflate failed");
  // The new copy stands beside the old one until the rename. Started without room, it would
  // fail at the flash's last block after filling it; the journal keeps every record either way.
  const auto need = static_cast<int64_t>(snapshot.size());
  if (storage_ok_ && !storage_ok_(need)) {
    return Fail("no room to compact: the snapshot needs " + std::to_string(need) + " bytes");
  }
  TRY(WriteFileAtomic(dir_ + "/" + kSnapshotFile, snapshot, *files_));
  snapshot_bytes_ = need;
  // The rename must be on storage before the journal is emptied, or a power loss could leave the
  // old snapshot beside an empty journal.
  TRY(SyncDir(dir_, *files_));
  SweepBacklogLocked();
  return journal_->Reset();
}

void Engine::SealLocked() {
  if (ledger_.Outbox.empty() || ledger_.OutboxBytes() < seal_at_) return;
  const std::vector<ledger::Record>& records = ledger_.Outbox;
  const std::string name = ledger::ChunkName(records.front().OSeq, records.back().OSeq);
  auto fail = [&](const Error& err) {
    log_->Error("ledger.seal_failed", {{"chunk", name}, {"err", err}});
  };
  std::string data = ledger::EncodeChunk(records, boot_id_);
  if (data.empty()) return fail(Error::Plain("deflate failed"));
  const auto bytes = static_cast<int64_t>(data.size());
  if (storage_ok_ && !storage_ok_(bytes)) return fail(Error::Plain("no room for the chunk"));
  if (Status made = files_->MkdirAll(backlog_dir_, 0750); !made) return fail(made.error());
  if (Status written = WriteFileAtomic(backlog_dir_ + "/" + name, data, *files_); !written) {
    return fail(written.error());
  }
  // The chunk must be on storage before a snapshot can list it; the data directory's entry for
  // the backlog directory itself is made durable with the snapshot's rename.
  if (Status synced = SyncDir(backlog_dir_, *files_); !synced) return fail(synced.error());
  ledger::Chunk chunk{.File = name,
                      .Bytes = bytes,
                      .First = records.front().OSeq,
                      .Last = records.back().OSeq,
                      .Count = static_cast<int64_t>(records.size()),
                      .FirstAt = records.front().At};
  const auto events = static_cast<int64_t>(records.size());
  ledger_.Seal(std::move(chunk));
  log_->Info("ledger.sealed", {{"chunk", name}, {"events", events}, {"bytes", bytes}});
}

void Engine::TrimBacklogLocked() {
  int64_t dropped = 0;
  auto total = [&] {
    int64_t n = 0;
    for (const ledger::Chunk& c : ledger_.Backlog) n += c.Bytes;
    return n;
  };
  // A chunk that could not be read holds nothing that can still be sent.
  for (size_t i = 0; i < ledger_.Backlog.size();) {
    const std::string name = ledger_.Backlog[i].File;
    if (!lost_chunks_.contains(name)) {
      ++i;
      continue;
    }
    const int64_t n = ledger_.DropFromBacklog(i, {}, nullptr);
    log_->Error("ledger.backlog_lost", {{"chunk", name}, {"events", n}});
    dropped += n;
  }
  lost_chunks_.clear();

  // Detail first: the transactions hold the money and time the cloud's records are made of.
  for (size_t i = 0; i < ledger_.Backlog.size() && total() > backlog_max_; ++i) {
    ledger::Chunk& c = ledger_.Backlog[i];
    if (c.File.ends_with("-t.z")) continue;
    Result<ChunkRecords> records = ReadChunk(c.File);
    if (!records) continue;  // goes whole below
    std::vector<ledger::Record> kept;
    std::vector<ledger::Record> gone;
    for (const ledger::Record& r : **records) {
      if (ledger::HoldsSeq(c.Acked, r.OSeq)) continue;
      (ledger::IsDetailEvent(r.T) ? gone : kept).push_back(r);
    }
    if (gone.empty()) continue;
    ledger::Chunk trimmed;
    if (!kept.empty()) {
      trimmed.File = ledger::ChunkName(kept.front().OSeq, kept.back().OSeq, true);
      std::string data = ledger::EncodeChunk(kept, boot_id_);
      if (data.empty() || !WriteFileAtomic(backlog_dir_ + "/" + trimmed.File, data, *files_) ||
          !SyncDir(backlog_dir_, *files_)) {
        break;  // no room to rewrite: whole chunks go below
      }
      trimmed.Bytes = static_cast<int64_t>(data.size());
      trimmed.First = kept.front().OSeq;
      trimmed.Last = kept.back().OSeq;
      trimmed.Count = static_cast<int64_t>(kept.size());
      trimmed.FirstAt = kept.front().At;
    }
    const size_t before = ledger_.Backlog.size();
    dropped += ledger_.DropFromBacklog(i, gone, &trimmed);
    if (ledger_.Backlog.size() < before) --i;  // nothing was left of it
  }
  while (!ledger_.Backlog.empty() && total() > backlog_max_) {
    Result<ChunkRecords> records = ReadChunk(ledger_.Backlog.front().File);
    dropped +=
        ledger_.DropFromBacklog(0, records ? **records : std::vector<ledger::Record>{}, nullptr);
  }
  if (dropped > 0) {
    log_->Warn("ledger.outbox_dropped", {{"dropped", dropped},
                                         {"total", ledger_.DroppedEvents},
                                         {"kept", ledger_.Unacknowledged()}});
  }
}

void Engine::SweepBacklogLocked() {
  std::error_code ec;
  std::filesystem::directory_iterator it(backlog_dir_, ec);
  if (ec) return;  // none yet
  std::set<std::string, std::less<>> listed;
  for (const ledger::Chunk& c : ledger_.Backlog) listed.insert(c.File);
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (listed.contains(name)) continue;
    if (::unlink(entry.path().c_str()) != 0 && errno != ENOENT) {
      log_->Warn("ledger.backlog_sweep_failed",
                 {{"file", name}, {"err", Error::Errno("unlink", errno)}});
    }
  }
}

Result<Engine::ChunkRecords> Engine::ReadChunk(const std::string& name) {
  std::lock_guard lock(chunk_mu_);
  if (cached_chunk_ != name || !cached_records_) {
    cached_chunk_.clear();
    cached_records_.reset();
    std::string data = TRY(ReadFile(backlog_dir_ + "/" + name, *files_));
    Result<std::vector<ledger::Record>> records = ledger::DecodeChunk(data);
    if (!records) return Fail(records.error().Wrap(name));
    cached_records_ = std::make_shared<const std::vector<ledger::Record>>(std::move(*records));
    cached_chunk_ = name;
  }
  return cached_records_;
}

std::vector<int64_t> Engine::StillUnsentLocked(std::vector<int64_t> seqs) {
  std::sort(seqs.begin(), seqs.end());
  seqs.erase(std::unique(seqs.begin(), seqs.end()), seqs.end());
  // Records are in number order, in the outbox and in every chunk.
  auto holds = [](const std::vector<ledger::Record>& records, int64_t seq) {
    auto it = std::lower_bound(records.begin(), records.end(), seq,
                               [](const ledger::Record& r, int64_t s) { return r.OSeq < s; });
    return it != records.end() && it->OSeq == seq;
  };
  std::erase_if(seqs, [&](int64_t seq) {
    if (holds(ledger_.Outbox, seq)) return false;
    for (const ledger::Chunk& c : ledger_.Backlog) {
      if (seq < c.First || seq > c.Last) continue;
      if (ledger::HoldsSeq(c.Acked, seq)) return true;
      // The upload read this chunk a moment ago, so the cache holds it.
      Result<ChunkRecords> records = ReadChunk(c.File);
      return !records || !holds(**records, seq);
    }
    return true;
  });
  return seqs;
}

std::vector<ledger::Record> Engine::Unsent(size_t max) {
  std::vector<ledger::Chunk> chunks;
  std::string last_listed;
  {
    std::lock_guard lock(mu_);
    for (const ledger::Chunk& c : ledger_.Backlog) {
      if (!lost_chunks_.contains(c.File)) chunks.push_back(c);
    }
    if (!ledger_.Backlog.empty()) last_listed = ledger_.Backlog.back().File;
  }
  std::vector<ledger::Record> out;
  for (const ledger::Chunk& c : chunks) {
    if (out.size() >= max) return out;
    Result<ChunkRecords> records = ReadChunk(c.File);
    if (!records) {
      std::lock_guard lock(mu_);
      // A compaction may have replaced or removed it since it was listed above.
      const bool listed = std::any_of(ledger_.Backlog.begin(), ledger_.Backlog.end(),
                                      [&](const ledger::Chunk& l) { return l.File == c.File; });
      if (!listed) return out;
      log_->Error("ledger.backlog_unreadable", {{"chunk", c.File}, {"err", records.error()}});
      lost_chunks_.insert(c.File);
      continue;
    }
    for (const ledger::Record& r : **records) {
      if (out.size() >= max) return out;
      if (!ledger::HoldsSeq(c.Acked, r.OSeq)) out.push_back(r);
    }
  }
  std::lock_guard lock(mu_);
  // A compaction that sealed the outbox meanwhile made a chunk this call has not read: the
  // outbox's events wait for the next call, so that events still go in number order.
  if (!ledger_.Backlog.empty() && ledger_.Backlog.back().File != last_listed) return out;
  for (const ledger::Record& r : ledger_.Outbox) {
    if (out.size() >= max) break;
    out.push_back(r);
  }
  return out;
}

void Engine::PruneLocked() {
  ledger::PruneCounts n = ledger_.Prune(clock_->Now());
  if (n.coins + n.windows + n.txs + n.sessions + n.results + n.outcomes + n.spent_keys + n.days >
      0) {
    log_->Info("ledger.pruned", {{"coins", n.coins},
                                 {"windows", n.windows},
                                 {"txs", n.txs},
                                 {"sessions", n.sessions},
                                 {"results", n.results},
                                 {"outcomes", n.outcomes},
                                 {"keys", n.spent_keys},
                                 {"days", n.days}});
  }
  if (n.dropped_events > 0) {
    log_->Warn("ledger.outbox_dropped", {{"dropped", n.dropped_events},
                                         {"total", ledger_.DroppedEvents},
                                         {"kept", static_cast<int64_t>(ledger_.Outbox.size())}});
  }
}

Status Engine::Close() {
  std::lock_guard lock(mu_);
  CheckpointLocked();
  return journal_->Close();
}

int64_t Engine::JournalSize() {
  std::lock_guard lock(mu_);
  return journal_->Size();
}

}  // namespace kavro::engine
