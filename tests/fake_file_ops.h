#pragma once

#include <cerrno>
#include <memory>
#include <string>

#include "core/file_ops.h"

namespace kavro::testing {

// The operations a FakeFileOps counts and can fail.
enum class FileStep { kOpen, kMkdirAll, kRename, kRead, kWrite, kSync, kTruncate, kSeek, kClose };

// A FileOps over the real file system (use it on a TempDir) whose operations fail on command, for
// fault tests. Each operation of the FakeFileOps and of every File it opened is one step. A failed
// step does nothing, except a torn write, which writes the first half of its bytes and then fails.
//
// Thread-safe. Files it opened may outlive it.
//
// The usual loop reruns one case with the failure at step 0, 1, 2 ... until the case succeeds:
//   for (int k = 0;; ++k) {
//     fake.FailAtStep(k);
//     bool ok = RunCase(fake).has_value();
//     bool fired = fake.fired();
//     fake.Heal();
//     // ... check what must hold after a failure, or after success ...
//     if (!fired) break;  // the case took fewer than k + 1 steps and ran untouched
//   }
class FakeFileOps final : public FileOps {
 public:
  explicit FakeFileOps(FileOps& real = DefaultFileOps());
  ~FakeFileOps() override;

  // The next operation of kind `step` fails with `errnum`, once.
  void FailNext(FileStep step, int errnum = EIO);
  // Every operation of kind `step` fails from now until Heal.
  void FailAlways(FileStep step, int errnum = EIO);
  // The next write puts the first half of its bytes in the file and then fails.
  void TearNextWrite(int errnum = EIO);
  // The operation `n` steps from now (0: the very next) fails whatever its kind; when it is a
  // write and `tear` is set, it is a torn write.
  void FailAtStep(int n, bool tear = false, int errnum = EIO);
  // Disarms every failure.
  void Heal();

  // Whether a failure armed by FailNext, TearNextWrite or FailAtStep has fired since it was armed.
  bool fired() const;
  // Operations seen since construction, in total and of one kind.
  int steps() const;
  int count(FileStep step) const;

  Result<std::unique_ptr<File>> Open(const std::string& path, int flags, mode_t mode) override;
  Status MkdirAll(const std::string& path, mode_t mode) override;
  Status Rename(const std::string& from, const std::string& to) override;

  struct State;

 private:
  FileOps& real_;
  std::shared_ptr<State> state_;
};

}  // namespace kavro::testing
