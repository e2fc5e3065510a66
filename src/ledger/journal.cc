#include "ledger/journal.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "core/atomic_file.h"

namespace kavro::ledger {
namespace {

constexpr size_t kReadBuffer = 64 * 1024;

// What a read of the whole file found.
struct Scan {
  std::vector<Batch> batches;
  std::vector<int64_t> ends;
  int64_t good = 0;  // end of the last accepted line
  int64_t end = 0;   // end of the file
  bool damaged = false;
  std::string reason;
};

// Reads the file from its start, line by line, keeping batches up to the first line that is
// torn (no line feed before the end) or does not decode. A line may span any number of buffers.
Result<Scan> ScanLines(File& f) {
  Scan s;
  std::vector<char> buf(kReadBuffer);
  // The start of a line that began in an earlier buffer; dropped once the line is too long to be
  // accepted, while `pending_len` keeps counting its bytes.
  std::string pending;
  int64_t pending_len = 0;
  bool stopped = false;
  while (true) {
    size_t n = TRY(f.Read(buf.data(), buf.size()));
    if (n == 0) break;
    s.end += static_cast<int64_t>(n);
    if (stopped) continue;
    std::string_view chunk(buf.data(), n);
    while (true) {
      size_t lf = chunk.find('\n');
      if (lf == std::string_view::npos) break;
      std::string_view piece = chunk.substr(0, lf + 1);
      chunk.remove_prefix(lf + 1);
      int64_t line_len = pending_len + static_cast<int64_t>(piece.size());
      Result<Batch> batch;
      if (line_len > Journal::kMaxLineBytes) {
        batch = Fail("journal line too long");
      } else if (pending_len == 0) {
        batch = DecodeBatch(piece);
      } else {
        pending.append(piece);
        batch = DecodeBatch(pending);
      }
      pending.clear();
      pending_len = 0;
      if (!batch) {
        s.damaged = true;
        s.reason = batch.error().text();
        stopped = true;
        break;
      }
      s.batches.push_back(std::move(*batch));
      s.good += line_len;
      s.ends.push_back(s.good);
    }
    if (stopped) continue;
    pending_len += static_cast<int64_t>(chunk.size());
    if (pending_len <= Journal::kMaxLineBytes) {
      pending.append(chunk);
    } else {
      std::string().swap(pending);
    }
  }
  if (!stopped && pending_len > 0) s.reason = "torn last line";
  return s;
}

std::string SidePathBase(const std::string& path) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  return path + ".cut-" + std::to_string(ms);
}

// Copies the bytes from `offset` to the end of `f` into a new side file next to the journal and
// makes it durable, directory entry included, before the caller cuts them from the journal.
// Returns the side file's path and the bytes copied.
Result<std::pair<std::string, int64_t>> SaveTail(FileOps& files, File& f, const std::string& path,
                                                 int64_t offset) {
  const std::string base = SidePathBase(path);
  std::string side = base;
  std::unique_ptr<File> out;
  // Never overwrite an earlier side file, even one made in the same millisecond.
  for (int attempt = 1;; ++attempt) {
    Result<std::unique_ptr<File>> opened = files.Open(side, O_WRONLY | O_CREAT | O_EXCL, 0640);
    if (opened) {
      out = std::move(*opened);
      break;
    }
    if (opened.error().errnum() != EEXIST || attempt >= 100) return Fail(opened.error());
    side = base + "-" + std::to_string(attempt);
  }
  TRY(f.Seek(offset));
  std::vector<char> buf(kReadBuffer);
  int64_t copied = 0;
  while (true) {
    size_t n = TRY(f.Read(buf.data(), buf.size()));
    if (n == 0) break;
    TRY(out->Write(std::string_view(buf.data(), n)));
    copied += static_cast<int64_t>(n);
  }
  TRY(out->Sync());
  TRY(out->Close());
  TRY(SyncDir(DirName(path), files));
  return std::make_pair(side, copied);
}

// Encodes one batch as its line. Only a raw member can make a line unreadable (the codec escapes
// everything else), so batches carrying one are decoded once more before anything is written:
// a line that splits or does not parse would cost every later batch at the next Open.
Result<std::string> EncodeLine(const std::vector<Record>& records) {
  std::string line = EncodeBatch(records);
  bool has_raw =
      std::any_of(records.begin(), records.end(), [](const Record& r) { return !r.Raw.empty(); });
  if (has_raw) {
    if (line.find('\n') != std::string::npos) {
      return Fail("journal record cannot be encoded: raw JSON holds a line feed");
    }
    if (Result<Batch> check = DecodeBatch(line); !check) {
      return Fail(check.error().Wrap("journal record cannot be encoded"));
    }
  }
  line += '\n';
  if (static_cast<int64_t>(line.size()) > Journal::kMaxLineBytes) {
    return Fail("journal record cannot be encoded: line too long");
  }
  return line;
}

}  // namespace

Journal::Journal(std::string path, std::unique_ptr<File> file, int64_t size)
    : path_(std::move(path)), file_(std::move(file)), size_(size) {}

Journal::~Journal() {
  std::lock_guard lock(mu_);
  if (file_ && dirty_) (void)RestoreEndLocked();
}

Result<Journal::OpenResult> Journal::Open(const std::string& path, FileOps& files) {
  TRY(files.MkdirAll(DirName(path), 0750));
  // Not O_APPEND: the position is kept at the end of the good lines, which may lie before the
  // end of the file after a failed write.
  std::unique_ptr<File> f = TRY(files.Open(path, O_RDWR | O_CREAT, 0640));
  // A read error stops Open without cutting: the unread part may be good.
  Scan scan = TRY(ScanLines(*f));

  OpenResult out;
  if (scan.end > scan.good) {
    Cut cut{.offset = scan.good,
            .bytes = scan.end - scan.good,
            .damaged = scan.damaged,
            .reason = std::move(scan.reason)};
    if (scan.damaged) {
      auto [side, copied] = TRY(SaveTail(files, *f, path, scan.good));
      cut.saved_path = std::move(side);
      cut.bytes = copied;
    }
    TRY(f->Truncate(scan.good));
    out.cut = std::move(cut);
  }
  TRY(f->Seek(scan.good));
  out.journal.reset(new Journal(path, std::move(f), scan.good));
  out.batches = std::move(scan.batches);
  out.ends = std::move(scan.ends);
  return out;
}

Status Journal::Append(const std::vector<Record>& records) {
  if (records.empty()) return Ok();
  std::string line = TRY(EncodeLine(records));

  std::lock_guard lock(mu_);
  if (!file_) return Fail("journal closed");
  if (dirty_) TRY(RestoreEndLocked());
  Status done = file_->Write(line);
  if (done) done = file_->Sync();
  if (!done) {
    // Neither a fragment nor an unflushed line may stay in front of the next batch.
    dirty_ = true;
    (void)RestoreEndLocked();
    return done;
  }
  size_ += static_cast<int64_t>(line.size());
  return Ok();
}

int64_t Journal::Size() const {
  std::lock_guard lock(mu_);
  return size_;
}

Status Journal::Reset() {
  std::lock_guard lock(mu_);
  if (!file_) return Fail("journal closed");
  TRY(file_->Truncate(0));
  size_ = 0;
  dirty_ = true;
  TRY(file_->Seek(0));
  dirty_ = false;
  return file_->Sync();
}

Status Journal::Close() {
  std::lock_guard lock(mu_);
  if (!file_) return Ok();
  Status restored = dirty_ ? RestoreEndLocked() : Ok();
  Status closed = file_->Close();
  file_.reset();
  if (!restored) return restored;
  return closed;
}

Status Journal::RestoreEndLocked() {
  TRY(file_->Truncate(size_));
  TRY(file_->Seek(size_));
  TRY(file_->Sync());
  dirty_ = false;
  return Ok();
}

}  // namespace kavro::ledger
