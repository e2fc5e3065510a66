#include "care/backup.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>

#include "care/test_script.h"
#include "core/base64.h"
#include "core/digest.h"
#include "tests/fake_file_ops.h"
#include "tests/temp_dir.h"

namespace kavro::care {
namespace {

using namespace std::chrono_literals;

// A fake firmware tool in one directory and the temporary base in another, so that the test can
// see that nothing is left behind in the base.
class BackupTest : public ::testing::Test {
 protected:
  std::string Tool(const std::string& body) {
    return testing::WriteScript(bin_.File("sysupgrade"), body);
  }
  // A tool that checks its first argument and writes `bytes` bytes of "z" to the archive path.
  std::string ArchiveTool(int64_t bytes) {
    return Tool("[ \"$1\" = -b ] || exit 9\nhead -c " + std::to_string(bytes) +
                " /dev/zero | tr '\\0' z > \"$2\"");
  }
  bool TempBaseEmpty() { return std::filesystem::is_empty(temp_.path()); }

  kavro::testing::TempDir bin_;
  kavro::testing::TempDir temp_;
};

TEST_F(BackupTest, ReturnsTheArchiveAndRemovesItsDirectory) {
  const std::string archive = "\x1f\x8b binary\n\xff archive with psk=secret";
  kavro::testing::WriteFileOrDie(bin_.File("archive"), archive);
  const std::string tool = Tool("case \"$2\" in '" + temp_.path() +
                                "'/kavro-cfg-*/backup.tar.gz) ;; *) exit 9;; esac\n"
                                "[ \"$1\" = -b ] && [ $# -eq 2 ] || exit 9\ncp '" +
                                bin_.File("archive") + "' \"$2\"");
  Result<Backup> backup = BackupConfig(tool, 60s, temp_.path());
  ASSERT_TRUE(backup) << backup.error().text();
  EXPECT_EQ(*Base64Decode(backup->archive_b64), archive);
  EXPECT_EQ(backup->sha256, Sha256Hex(archive));
  EXPECT_EQ(backup->size_bytes, static_cast<int64_t>(archive.size()));
  EXPECT_TRUE(TempBaseEmpty());
}

TEST_F(BackupTest, AcceptsArchiveSizesWithinTheBounds) {
  struct Case {
    int64_t bytes;
    std::string error;  // empty when accepted
  };
  const Case cases[] = {
      {1, ""},
      {kMaxBackupBytes, ""},
      {kMaxBackupBytes + 1, "backup size 524289 out of range"},
      {3 * kMaxBackupBytes, "backup size 1572864 out of range"},
      {0, "backup size 0 out of range"},
  };
  for (const Case& c : cases) {
    Result<Backup> backup = BackupConfig(ArchiveTool(c.bytes), 60s, temp_.path());
    if (c.error.empty()) {
      ASSERT_TRUE(backup) << c.bytes << ": " << backup.error().text();
      EXPECT_EQ(backup->size_bytes, c.bytes);
    } else {
      ASSERT_FALSE(backup) << c.bytes;
      EXPECT_EQ(backup.error().text(), c.error);
    }
    EXPECT_TRUE(TempBaseEmpty()) << c.bytes;
  }
}

TEST_F(BackupTest, ToolFailureCarriesTheRedactedEndOfItsOutput) {
  Result<Backup> backup = BackupConfig(
      Tool("printf 'x%.0s' $(seq 1 400); echo ' key=abc at 8.8.8.8'; exit 2"), 60s, temp_.path());
  ASSERT_FALSE(backup);
  const std::string tail = " key=[hidden] at 8.x.x.x\n";
  EXPECT_EQ(backup.error().text(),
            "sysupgrade -b: exit status 2 …" + std::string(300 - tail.size(), 'x') + tail);
  EXPECT_TRUE(TempBaseEmpty());
}

TEST_F(BackupTest, ToolThatWritesNoArchiveFailsWithTheReadError) {
  Result<Backup> backup = BackupConfig(Tool("exit 0"), 60s, temp_.path());
  ASSERT_FALSE(backup);
  EXPECT_TRUE(backup.error().NotFound()) << backup.error().text();
  EXPECT_TRUE(TempBaseEmpty());
}

TEST_F(BackupTest, ToolPastItsLimitIsStopped) {
  // The limit leaves the tool time to start and print on a loaded machine before it is stopped.
  Result<Backup> backup = BackupConfig(Tool("echo working; exec sleep 30"), 2s, temp_.path());
  ASSERT_FALSE(backup);
  EXPECT_EQ(backup.error().text(), "sysupgrade -b: timed out working\n");
  EXPECT_TRUE(TempBaseEmpty());
}

TEST_F(BackupTest, AnArchiveThatCannotBeReadIsReportedLeavesNothingAndTheNextBackupWorks) {
  const std::string tool = ArchiveTool(5000);
  kavro::testing::FakeFileOps files;
  for (int k = 0;; ++k) {
    SCOPED_TRACE(k);
    files.FailAtStep(k);
    Result<Backup> backup = BackupConfig(tool, 60s, temp_.path(), {}, files);
    const bool fired = files.fired();
    files.Heal();
    EXPECT_TRUE(TempBaseEmpty());
    if (!fired) {
      ASSERT_TRUE(backup) << backup.error().text();
      EXPECT_EQ(backup->size_bytes, 5000);
      ASSERT_GE(k, 3);  // at least an open, a read and a close
      break;
    }
    ASSERT_FALSE(backup);
    EXPECT_EQ(backup.error().errnum(), EIO) << backup.error().text();
    Result<Backup> next = BackupConfig(tool, 60s, temp_.path(), {}, files);
    ASSERT_TRUE(next) << next.error().text();
    EXPECT_EQ(*Base64Decode(next->archive_b64), std::string(5000, 'z'));
  }
}

TEST_F(BackupTest, MissingTemporaryBaseFails) {
  Result<Backup> backup = BackupConfig(ArchiveTool(10), 60s, temp_.File("absent"));
  ASSERT_FALSE(backup);
  EXPECT_TRUE(backup.error().NotFound()) << backup.error().text();
}

}  // namespace
}  // namespace kavro::care
