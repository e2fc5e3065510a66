#include "care/backup.h"

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "care/programs.h"
#include "care/redact.h"
#include "core/atomic_file.h"
#include "core/base64.h"
#include "core/digest.h"

namespace kavro::care {
namespace {

constexpr size_t kMaxFailureOutput = 300;

// A directory made by mkdtemp and removed with everything in it when the owner goes.
class ScratchDir {
 public:
  static Result<ScratchDir> Make(const std::string& base) {
    std::string templ = base + "/kavro-cfg-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) {
      const int err = errno;
      return FailErrno("mkdtemp " + base, err);
    }
    return ScratchDir(std::move(templ));
  }
  ScratchDir(ScratchDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ScratchDir& operator=(ScratchDir&&) = delete;
  ~ScratchDir() {
    if (path_.empty()) return;
    std::error_code ignored;  // nothing is left to tell about a scratch directory that stays
    std::filesystem::remove_all(path_, ignored);
  }

  const std::string& path() const { return path_; }

 private:
  explicit ScratchDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace

Result<Backup> BackupConfig(const std::string& sysupgrade, std::chrono::milliseconds limit,
                            const std::string& temp_base, std::stop_token stop, FileOps& files) {
  ScratchDir dir = TRY(ScratchDir::Make(temp_base));
  const std::string archive_path = dir.path() + "/backup.tar.gz";
  FixedRun run = RunFixed({sysupgrade, "-b", archive_path}, limit, std::move(stop));
  if (!run.status) {
    return Fail("sysupgrade -b: " + run.status.error().text() + " " +
                KeepTail(run.output, kMaxFailureOutput));
  }
  // One byte past the limit is enough to refuse an archive without loading all of it.
  std::string archive = TRY(ReadFile(archive_path, files, kMaxBackupBytes + 1));
  int64_t size = static_cast<int64_t>(archive.size());
  if (size > kMaxBackupBytes) {
    std::error_code ec;
    const auto whole = std::filesystem::file_size(archive_path, ec);
    if (!ec) size = static_cast<int64_t>(whole);
  }
  if (size == 0 || size > kMaxBackupBytes) {
    return Fail("backup size " + std::to_string(size) + " out of range");
  }
  return Backup{
      .archive_b64 = Base64Encode(archive), .sha256 = Sha256Hex(archive), .size_bytes = size};
}

}  // namespace kavro::care
