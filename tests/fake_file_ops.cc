/*
 * Wraps a real FileOps so that each open, mkdir and rename, and each operation on a file it
 * opened, passes through one shared State that counts the step and decides whether it fails.
 * FakeFileOps and every FakeFile hold that State through a shared_ptr, so files still work after
 * the FakeFileOps is gone. Step checks in a fixed order: the FailAtStep target first, then a
 * one-shot failure of that kind, then a standing one. A failing step skips the real call, except a
 * torn write, which first writes half its bytes.
 */
#include "tests/fake_file_ops.h"

#include <array>
#include <mutex>

namespace kavro::testing {

namespace {
// Assumes kClose is the last enumerator; kNames is indexed by the step's value, so its nine names
// must follow the enum's order.
constexpr size_t kKinds = static_cast<size_t>(FileStep::kClose) + 1;
constexpr std::array<const char*, kKinds> kNames = {"open",  "mkdir",    "rename", "read", "write",
                                                    "fsync", "truncate", "seek",   "close"};
}  // namespace

struct FakeFileOps::State {
  // What a step should do.
  struct Verdict {
    int errnum = 0;  // 0: run the real operation
    bool tear = false;
  };

  // Every call counts as a step, failing or not. The index is taken before the increment, so it is
  // the step's zero-based position: with steps at 3, FailAtStep(2) sets target 5, and the third
  // step from then fails.
  Verdict Step(FileStep step) {
    std::lock_guard lock(mu);
    size_t kind = static_cast<size_t>(step);
    int index = steps++;
    ++counts[kind];
    Verdict v;
    if (index == target) {
      // Cleared so the target fires once; a one-shot failure of the same kind stays armed for a
      // later step.
      target = -1;
      fired = true;
      v.errnum = target_errnum;
      // Only a write can tear; a target that lands on another kind simply fails.
      v.tear = target_tear && step == FileStep::kWrite;
    } else if (once[kind] != 0) {
      v.errnum = once[kind];
      v.tear = step == FileStep::kWrite && tear_once;
      once[kind] = 0;
      if (v.tear) tear_once = false;
      fired = true;
    } else if (always[kind] != 0) {
      // A standing failure leaves fired untouched, so fired() reports only one-shot and targeted
      // failures.
      v.errnum = always[kind];
    }
    return v;
  }

  static std::unexpected<Error> Failure(FileStep step, const std::string& path, int errnum) {
    // The message names the operation and then the path, e.g. "open" and the path given to Open.
    return FailErrno(std::string(kNames[static_cast<size_t>(step)]) + " " + path, errnum);
  }

  mutable std::mutex mu;  // guards everything below
  int steps = 0;
  std::array<int, kKinds> counts{};
  std::array<int, kKinds> once{};
  std::array<int, kKinds> always{};
  bool tear_once = false;
  int target = -1;
  int target_errnum = 0;
  bool target_tear = false;
  bool fired = false;
};

namespace {

class FakeFile final : public File {
 public:
  FakeFile(std::unique_ptr<File> real, std::string path, std::shared_ptr<FakeFileOps::State> state)
      : real_(std::move(real)), path_(std::move(path)), state_(std::move(state)) {}

  Result<size_t> Read(char* buf, size_t n) override {
    // A nonzero errnum skips the real read, so the file position stays where it was.
    if (int e = state_->Step(FileStep::kRead).errnum) return Failure(FileStep::kRead, e);
    return real_->Read(buf, n);
  }
  Status Write(std::string_view data) override {
    auto v = state_->Step(FileStep::kWrite);
    if (v.errnum == 0) return real_->Write(data);
    // The half is rounded down: a 9-byte write puts 4 bytes in the file. The partial write's own
    // result is ignored, and the step fails either way.
    if (v.tear) (void)real_->Write(data.substr(0, data.size() / 2));
    return Failure(FileStep::kWrite, v.errnum);
  }
  Status Sync() override {
    if (int e = state_->Step(FileStep::kSync).errnum) return Failure(FileStep::kSync, e);
    return real_->Sync();
  }
  Status Truncate(int64_t size) override {
    if (int e = state_->Step(FileStep::kTruncate).errnum) return Failure(FileStep::kTruncate, e);
    return real_->Truncate(size);
  }
  Status Seek(int64_t offset) override {
    if (int e = state_->Step(FileStep::kSeek).errnum) return Failure(FileStep::kSeek, e);
    return real_->Seek(offset);
  }
  Status Close() override {
    if (int e = state_->Step(FileStep::kClose).errnum) {
      // Like close(2), a failed close still releases the descriptor.
      (void)real_->Close();
      return Failure(FileStep::kClose, e);
    }
    return real_->Close();
  }

 private:
  std::unexpected<Error> Failure(FileStep step, int errnum) const {
    return FakeFileOps::State::Failure(step, path_, errnum);
  }

  std::unique_ptr<File> real_;
  std::string path_;
  std::shared_ptr<FakeFileOps::State> state_;
};

}  // namespace

FakeFileOps::FakeFileOps(FileOps& real) : real_(real), state_(std::make_shared<State>()) {}

FakeFileOps::~FakeFileOps() = default;

// Replaces any one-shot failure already armed for this kind, and resets fired so that it reflects
// only what happens after arming.
void FakeFileOps::FailNext(FileStep step, int errnum) {
  std::lock_guard lock(state_->mu);
  state_->once[static_cast<size_t>(step)] = errnum;
  state_->fired = false;
}

void FakeFileOps::FailAlways(FileStep step, int errnum) {
  std::lock_guard lock(state_->mu);
  state_->always[static_cast<size_t>(step)] = errnum;
}

void FakeFileOps::TearNextWrite(int errnum) {
  std::lock_guard lock(state_->mu);
  state_->once[static_cast<size_t>(FileStep::kWrite)] = errnum;
  state_->tear_once = true;
  state_->fired = false;
}

// Counted from the steps seen so far, so n = 0 targets the very next step.
void FakeFileOps::FailAtStep(int n, bool tear, int errnum) {
  std::lock_guard lock(state_->mu);
  state_->target = state_->steps + n;
  state_->target_errnum = errnum;
  state_->target_tear = tear;
  state_->fired = false;
}

// Leaves fired and the counts as they are, so fired() can still be read after Heal, as the loop in
// the header does.
void FakeFileOps::Heal() {
  std::lock_guard lock(state_->mu);
  state_->once = {};
  state_->always = {};
  state_->tear_once = false;
  state_->target = -1;
}

bool FakeFileOps::fired() const {
  std::lock_guard lock(state_->mu);
  return state_->fired;
}

int FakeFileOps::steps() const {
  std::lock_guard lock(state_->mu);
  return state_->steps;
}

int FakeFileOps::count(FileStep step) const {
  std::lock_guard lock(state_->mu);
  return state_->counts[static_cast<size_t>(step)];
}

Result<std::unique_ptr<File>> FakeFileOps::Open(const std::string& path, int flags, mode_t mode) {
  // The step is counted before the real open; a failure of the real open is passed on unchanged.
  if (int e = state_->Step(FileStep::kOpen).errnum) return State::Failure(FileStep::kOpen, path, e);
  std::unique_ptr<File> real = TRY(real_.Open(path, flags, mode));
  return std::make_unique<FakeFile>(std::move(real), path, state_);
}

Status FakeFileOps::MkdirAll(const std::string& path, mode_t mode) {
  if (int e = state_->Step(FileStep::kMkdirAll).errnum) {
    return State::Failure(FileStep::kMkdirAll, path, e);
  }
  return real_.MkdirAll(path, mode);
}

Status FakeFileOps::Rename(const std::string& from, const std::string& to) {
  if (int e = state_->Step(FileStep::kRename).errnum) {
    return State::Failure(FileStep::kRename, from + " to " + to, e);
  }
  return real_.Rename(from, to);
}

}  // namespace kavro::testing
