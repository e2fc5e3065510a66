#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/file_ops.h"

namespace kavro::web {

// The phones that were let through the captive portal while the router is being claimed. At
// most kLimit distinct MACs are ever admitted, counted across restarts through the file, and the
// set is never cleared, so a stranger cannot keep the setup route open as a free hotspot.
//
// The file holds the MACs joined with one line feed (no line feed at the end) and is replaced
// whole with permission 0600. It is read on first use, split on any white space.
//
// Thread-safe; `mu_` is held while the file is read or rewritten, so rewrites never interleave.
class SetupPhones {
 public:
  static constexpr size_t kLimit = 5;

  // `path` empty keeps the set in memory only. `files` must outlive the set.
  SetupPhones(std::string path, FileOps& files);

  // Admits `mac` when it is already in the set or the set holds fewer than kLimit MACs; a newly
  // admitted MAC is written to the file at once. A failed write is not reported: the phone is
  // admitted and counted in memory all the same, since refusing the owner's phone over a flash
  // error would stop the setup, and the next admission rewrites the whole set. False when the
  // set is full and `mac` is not in it.
  bool Admit(const std::string& mac);

 private:
  void LoadLocked();

  const std::string path_;
  FileOps& files_;

  std::mutex mu_;                              // guards macs_ and the file
  std::optional<std::set<std::string>> macs_;  // loaded on first use
};

}  // namespace kavro::web
