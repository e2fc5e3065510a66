#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/file_ops.h"
#include "core/result.h"
#include "ledger/record.h"

namespace kavro::ledger {

// One journal line: the records of one event, all-or-nothing.
using Batch = std::vector<Record>;

// The append-only journal of record batches: one compact JSON array per line, each line flushed
// to storage before Append returns (docs/journal-format.md describes the file).
//
// Thread-safe: every method takes `mu_`, so lines never interleave. The engine also calls it only
// under its own lock, which fixes the order of batches.
class Journal {
 public:
  // What Open removed from the end of the file.
  struct Cut {
    int64_t offset = 0;  // where the first rejected line began; equals Size() after Open
    int64_t bytes = 0;   // bytes removed, from `offset` to the old end of the file
    // False for a torn last line (no line feed: the normal trace of a crash during a write), which
    // is dropped silently. True for a complete line that does not decode, whatever follows it:
    // its bytes and everything after them were first saved to `saved_path`.
    bool damaged = false;
    std::string saved_path;
    std::string reason;  // why the line was rejected
  };

  struct OpenResult {
    std::unique_ptr<Journal> journal;
    std::vector<Batch> batches;  // in file order, for replay
    std::vector<int64_t> ends;   // byte offset just past each batch's line
    std::optional<Cut> cut;      // set when anything was cut; the engine logs a damaged cut
  };

  // The longest line Open accepts and Append writes, line feed included.
  static constexpr int64_t kMaxLineBytes = 4 << 20;

  // Opens the journal at `path`, creating its directory (0750) and the file (0640) when missing,
  // and reads back every complete batch. The file is cut after the last good line. A damaged
  // line is copied with everything after it to a side file "<path>.cut-<unix ms>" (0640) before
  // the cut; if that copy cannot be made, Open fails and the file is left as it was. A read
  // error also fails Open without cutting anything. `files` is used only during Open.
  static Result<OpenResult> Open(const std::string& path, FileOps& files = DefaultFileOps());

  // Closes the file if Close was not called, dropping the result.
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Writes `records` as one line and flushes it to storage. An empty list is a no-op. After
  // Close: "journal closed".
  //
  // A failed append counts as not written: whatever the failed write or flush left after the
  // last good line is cut away at once and, should that fail too, before the next Append, Reset
  // or Close (which fail while it cannot be done). So a failed batch never resurfaces with later
  // batches behind it, and the caller may reuse its sequence numbers.
  Status Append(const std::vector<Record>& records);

  // Bytes of complete, successfully flushed lines: what a later Open would accept.
  int64_t Size() const;

  // Empties the file (after the engine has written a snapshot). After Close: "journal closed".
  Status Reset();

  // Closes the file; later Appends fail with "journal closed". A second Close succeeds.
  Status Close();

  const std::string& path() const { return path_; }

 private:
  Journal(std::string path, std::unique_ptr<File> file, int64_t size);

  // Cuts the file back to `size_`, puts the position there and flushes; clears `dirty_` on
  // success.
  Status RestoreEndLocked();

  const std::string path_;

  mutable std::mutex mu_;       // guards the three fields below
  std::unique_ptr<File> file_;  // null after Close
  int64_t size_ = 0;
  // True when the file may hold bytes past `size_` or its position may be elsewhere, after a
  // failed write, flush or reset.
  bool dirty_ = false;
};

}  // namespace kavro::ledger
