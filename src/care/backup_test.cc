/*
 * Runs BackupConfig against shell scripts that stand in for sysupgrade, most of them archiving a
 * small router tree with the build machine's tar, and unpacks each result with that tar to check
 * what it holds. The cases cover which entries go in across gnu, posix and ustar archives, the
 * size bounds and malformed archives, settings blanking, cancellation, tool failure and timeout,
 * injected file errors and a missing temporary base. Most cases also check that the temporary base
 * is left empty.
 */
#include "care/backup.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stop_token>
#include <string>

#include "care/test_script.h"
#include "core/base64.h"
#include "core/digest.h"
#include "tests/fake_file_ops.h"
#include "tests/temp_dir.h"

namespace kavro::care {
namespace {

using namespace std::chrono_literals;
using kavro::testing::ReadFileOrDie;
using kavro::testing::WriteFileOrDie;

// Paths with this piece exceed the 100-byte tar name field, so gnu and posix archives name them
// through long-name or pax headers.
const std::string kLongPiece(120, 'n');

// A router's file tree under root_, archived by a stand-in firmware tool the way the firmware
// does it (gzip-compressed tar, names relative to "/"); the fake tool sits in one directory and
// the temporary base in another, so that the test can see that nothing is left behind in the
// base.
class BackupTest : public ::testing::Test {
 protected:
  void Put(const std::string& name, const std::string& data) {
    std::filesystem::create_directories(std::filesystem::path(root_.File(name)).parent_path());
    WriteFileOrDie(root_.File(name), data);
  }
  std::string Tool(const std::string& body) {
    return testing::WriteScript(bin_.File("sysupgrade"), body);
  }
  // A tool that archives the whole tree in the tar `format` of the build machine's tar.
  std::string TreeTool(const std::string& format = "gnu") {
    // The script insists on exactly "-b" and one path, exiting 9 otherwise, and archives "*" from
    // the tree root so names carry no leading "/" or "./".
    return Tool("[ \"$1\" = -b ] && [ $# -eq 2 ] || exit 9\ncd '" + root_.path() +
                "' && tar --format=" + format + " -czf \"$2\" *");
  }
  Result<Backup> Run(const std::string& tool, std::stop_token stop = {},
                     FileOps& files = DefaultFileOps()) {
    return BackupConfig(tool, 60s, temp_.path(), scope_, std::move(stop), files);
  }
  // Unpacks the backup with the build machine's tar into a fresh directory and returns it.
  std::string Unpack(const Backup& backup) {
    // Also checks that the reported digest and size describe the decoded bytes.
    const std::string archive = *Base64Decode(backup.archive_b64);
    EXPECT_EQ(backup.sha256, Sha256Hex(archive));
    EXPECT_EQ(backup.size_bytes, static_cast<int64_t>(archive.size()));
    // A fresh numbered directory per call keeps one unpack from mixing with another in the same
    // test.
    const std::string dir = out_.File("unpacked" + std::to_string(++unpacked_));
    std::filesystem::create_directories(dir);
    WriteFileOrDie(out_.File("backup.tar.gz"), archive);
    const std::string cmd = "tar -xzf '" + out_.File("backup.tar.gz") + "' -C '" + dir + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return dir;
  }
  bool TempBaseEmpty() { return std::filesystem::is_empty(temp_.path()); }

  // The trailing "/" on the data directory checks that it still matches entries under "srv/data".
  BackupScope scope_{.left_out = {"/srv/data/", "/srv/creds.json"}};
  kavro::testing::TempDir root_;
  kavro::testing::TempDir bin_;
  kavro::testing::TempDir temp_;
  kavro::testing::TempDir out_;
  int unpacked_ = 0;
};

TEST_F(BackupTest, HoldsTheRouterConfigurationAndNoneOfTheDaemonsSecrets) {
  const std::string env =
      "# Bearer token the local admin API accepts.\n"
      "KAVRO_ROUTER=opennds\n"
      "KAVRO_LOCAL_ADMIN_TOKEN=admintoken123\n"
      "#KAVRO_COINBOX_PSK=oldpsk99\n"
      "KAVRO_COINBOX_PSK=\"coin box psk\"\n"
      "KAVRO_NETDIAG_PROBES=1.1.1.1:443\n";
  const std::string blanked =
      "# Bearer token the local admin API accepts.\n"
      "KAVRO_ROUTER=opennds\n"
      "KAVRO_LOCAL_ADMIN_TOKEN=\n"
      "#KAVRO_COINBOX_PSK=\n"
      "KAVRO_COINBOX_PSK=\n"
      "KAVRO_NETDIAG_PROBES=1.1.1.1:443\n";
  struct Case {
    std::string path;
    bool in;
  };
  // Each path with whether it must be in the backup; the last two share a prefix with left-out
  // paths but not a whole path piece.
  const Case cases[] = {
      {"etc/config/network", true},
      {"etc/config/wireless", true},
      {"etc/config/" + kLongPiece + "/" + kLongPiece, true},  // needs a long-name header
      {"etc/passwd", true},
      {"etc/kavro/device-credentials.json", false},
      {"etc/kavro/data/journal.log", false},
      {"etc/kavro/data/owner.json", false},
      {"etc/kavro/data/bindings.json", false},
      {"etc/kavro/data/setup.json", false},
      {"etc/kavro/data/" + kLongPiece + "/" + kLongPiece, false},
      {"etc/kavro/anything-else", false},
      {"tmp/kavro-cfg-a1b2c3/backup.tar.gz", false},  // an earlier backup
      {"srv/data/journal.log", false},                // a data directory moved elsewhere
      {"srv/creds.json", false},
      {"srv/data-old/kept", true},  // a neighbour whose name merely starts alike
      {"srv/creds.json.txt", true},
  };
  for (const Case& c : cases) Put(c.path, "content of " + c.path);
  Put("etc/kavro/kavrod.env", env);
  // A ledger larger than any backup must not make the backup fail.
  Put("etc/kavro/data/journal.big", std::string(kMaxBackupUnpackedBytes * 3, 'j'));

  // Each format archives the tree afresh, so the filter meets each header style.
  for (const std::string format : {"gnu", "posix", "ustar"}) {
    SCOPED_TRACE(format);
    if (format == "ustar") {  // ustar cannot name the deeper long paths
      std::filesystem::remove_all(root_.File("etc/config/" + kLongPiece));
      std::filesystem::remove_all(root_.File("etc/kavro/data/" + kLongPiece));
      // 11 + 60 + 1 + 60 = 132 bytes do not fit the 100-byte name field, so ustar must split this
      // path into prefix and name.
      Put("etc/config/" + std::string(60, 'p') + "/" + std::string(60, 'q'), "in the prefix");
    }
    Result<Backup> backup = Run(TreeTool(format));
    ASSERT_TRUE(backup) << backup.error().text();
    EXPECT_TRUE(TempBaseEmpty());
    const std::string dir = Unpack(*backup);
    for (const Case& c : cases) {
      // Skips the paths removed for the ustar run.
      if (!std::filesystem::exists(root_.File(c.path))) continue;
      const bool there = std::filesystem::exists(dir + "/" + c.path);
      EXPECT_EQ(there, c.in) << c.path;
      if (there && c.in) {
        EXPECT_EQ(ReadFileOrDie(dir + "/" + c.path), "content of " + c.path);
      }
    }
    if (format == "ustar") {
      EXPECT_EQ(
          ReadFileOrDie(dir + "/etc/config/" + std::string(60, 'p') + "/" + std::string(60, 'q')),
          "in the prefix");
    }
    EXPECT_EQ(ReadFileOrDie(dir + "/etc/kavro/kavrod.env"), blanked);
    // The data directory is not even present as an empty directory.
    EXPECT_FALSE(std::filesystem::exists(dir + "/etc/kavro/data"));
  }
}

TEST_F(BackupTest, BoundsWhatGoesInAndWhatIsUnpacked) {
  // A fixed seed makes the noise repeat between runs; random bytes hardly compress, so
  // kMaxBackupBytes + 4096 of them exceed the packed bound while staying far under the unpacked
  // one.
  std::mt19937 random(7);
  std::string noise(kMaxBackupBytes + 4096, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  struct Case {
    std::string name;
    std::string tool;   // body of the stand-in; empty: archive the tree
    std::string error;  // the start of the error; empty when the backup succeeds
  };
  // The oversized archive unpacks to 70,000,000 bytes against 67,108,864; the damaged header is
  // 1024 "x" bytes, whose checksum field is not octal; the cut tar stops at 700 bytes, partway
  // into the second header.
  const Case cases[] = {
      {"compressible data within both bounds", "", ""},
      {"packed result over the bound", "", "backup size "},
      {"unpacked result over the bound", "", "backup size "},
      {"the tool's archive unpacks beyond reason", "head -c 70000000 /dev/zero | gzip -1 > \"$2\"",
       "backup archive unreadable: over 67108864 bytes unpacked"},
      {"not gzip", "echo plain > \"$2\"", "backup archive unreadable: not gzip data"},
      {"empty", ": > \"$2\"", "backup archive unreadable: cut short"},
      {"a tar cut short",
       "cd '" + root_.path() + "' && tar -cf - etc | head -c 700 | gzip > \"$2\"",
       "backup archive unreadable: cut short"},
      {"a damaged header", "head -c 1024 /dev/zero | tr '\\0' x | gzip > \"$2\"",
       "backup archive unreadable: bad header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root_.File("etc"));
    Put("etc/config/network", "config interface 'lan'\n");
    if (c.name == "compressible data within both bounds") {
      // 64 KiB under the unpacked bound leaves room for the headers and end blocks, and one
      // repeated byte compresses far below the packed bound.
      Put("etc/config/big", std::string(kMaxBackupUnpackedBytes - 64 * 1024, 'c'));
    } else if (c.name == "packed result over the bound") {
      Put("etc/config/noise", noise);
    } else if (c.name == "unpacked result over the bound") {
      // Exactly kMaxBackupUnpackedBytes of data plus its header and the end blocks is over the
      // unpacked bound.
      Put("etc/config/big", std::string(kMaxBackupUnpackedBytes, 'c'));
    }
    Result<Backup> backup = Run(c.tool.empty() ? TreeTool() : Tool(c.tool));
    // The scratch directory goes on failure as on success.
    EXPECT_TRUE(TempBaseEmpty());
    if (c.error.empty()) {
      ASSERT_TRUE(backup) << backup.error().text();
      EXPECT_LE(backup->size_bytes, kMaxBackupBytes);
      continue;
    }
    ASSERT_FALSE(backup);
    EXPECT_TRUE(backup.error().text().starts_with(c.error)) << backup.error().text();
    // The two size errors differ only by "unpacked", so each is told apart here.
    if (c.name == "packed result over the bound") {
      EXPECT_TRUE(backup.error().text().ends_with(" out of range")) << backup.error().text();
      EXPECT_EQ(backup.error().text().find("unpacked"), std::string::npos);
    }
    if (c.name == "unpacked result over the bound") {
      EXPECT_TRUE(backup.error().text().ends_with(" unpacked out of range"));
    }
  }
}

// Covers quoted values, commented lines, a "\r\n" ending whose "\r" goes with the value,
// lower-case names, names that only look similar, a comment whose would-be name holds spaces, and
// lines with no name or no "=".
TEST(BlankSecretSettingsTest, EmptiesTheValuesOfSecretSettingsOnly) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"KAVRO_LOCAL_ADMIN_TOKEN=abc\n", "KAVRO_LOCAL_ADMIN_TOKEN=\n"},
      {"KAVRO_COINBOX_PSK='a b c'", "KAVRO_COINBOX_PSK="},
      {"# KAVRO_CLOUD_SECRET=s\r\n", "# KAVRO_CLOUD_SECRET=\n"},
      {"api_key=1\nMY_PASSWORD=2\n", "api_key=\nMY_PASSWORD=\n"},
      {"KAVRO_COINBOX_SSID=Shop\n", "KAVRO_COINBOX_SSID=Shop\n"},
      {"KAVRO_CREDENTIALS_FILE=/etc/kavro/c.json\n", "KAVRO_CREDENTIALS_FILE=/etc/kavro/c.json\n"},
      {"# Bearer token the API accepts: token=see below\n",
       "# Bearer token the API accepts: token=see below\n"},
      {"=token\nno equals token\n", "=token\nno equals token\n"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(BlankSecretSettings(c.in), c.out) << c.in;
}

// Opening the archive stands for the moment the daemon is told to stop.
class StopOnOpen final : public FileOps {
 public:
  // Asking to stop when the archive is opened lets the tool finish and makes the rewriting see the
  // request on its first chunk.
  explicit StopOnOpen(std::stop_source& stop) : stop_(stop) {}
  Result<std::unique_ptr<File>> Open(const std::string& path, int flags, mode_t mode) override {
    stop_.request_stop();
    return DefaultFileOps().Open(path, flags, mode);
  }
  // The other operations pass straight to the default ones.
  Status MkdirAll(const std::string& path, mode_t mode) override {
    return DefaultFileOps().MkdirAll(path, mode);
  }
  Status Rename(const std::string& from, const std::string& to) override {
    return DefaultFileOps().Rename(from, to);
  }

 private:
  std::stop_source& stop_;
};

TEST_F(BackupTest, StopWhileRewritingTheArchiveCancels) {
  Put("etc/config/network", "config interface 'lan'\n");
  std::stop_source stop;
  StopOnOpen files(stop);
  Result<Backup> backup = Run(TreeTool(), stop.get_token(), files);
  ASSERT_FALSE(backup);
  EXPECT_EQ(backup.error().text(), "cancelled");
  EXPECT_TRUE(TempBaseEmpty());
}

// 400 bytes of "x" then a line with a key and an address: the error shows the exit status, a "…"
// and the last 300 bytes, with the key's value and the address masked.
TEST_F(BackupTest, ToolFailureCarriesTheRedactedEndOfItsOutput) {
  Result<Backup> backup =
      Run(Tool("printf 'x%.0s' $(seq 1 400); echo ' key=abc at 8.8.8.8'; exit 2"));
  ASSERT_FALSE(backup);
  const std::string tail = " key=[hidden] at 8.x.x.x\n";
  EXPECT_EQ(backup.error().text(),
            "sysupgrade -b: exit status 2 …" + std::string(300 - tail.size(), 'x') + tail);
  EXPECT_TRUE(TempBaseEmpty());
}

TEST_F(BackupTest, ToolThatWritesNoArchiveFailsWithTheReadError) {
  // A tool that succeeds without writing the archive makes the archive's open fail with not-found.
  Result<Backup> backup = Run(Tool("exit 0"));
  ASSERT_FALSE(backup);
  EXPECT_TRUE(backup.error().NotFound()) << backup.error().text();
  EXPECT_TRUE(TempBaseEmpty());
}

TEST_F(BackupTest, ToolPastItsLimitIsStopped) {
  // The limit leaves the tool time to start and print on a loaded machine before it is stopped.
  Result<Backup> backup =
      BackupConfig(Tool("echo working; exec sleep 30"), 2s, temp_.path(), scope_);
  ASSERT_FALSE(backup);
  // The reported text is the timeout followed by the tool's output so far.
  EXPECT_EQ(backup.error().text(), "sysupgrade -b: timed out working\n");
  EXPECT_TRUE(TempBaseEmpty());
}

TEST_F(BackupTest, AnArchiveThatCannotBeReadIsReportedLeavesNothingAndTheNextBackupWorks) {
  Put("etc/config/network", std::string(50000, 'n'));
  const std::string tool = TreeTool();
  kavro::testing::FakeFileOps files;
  // Fails the k-th file operation, raising k until a run passes with no failure fired; each failed
  // run must report EIO and leave nothing behind, and the next run on healed operations must
  // succeed.
  for (int k = 0;; ++k) {
    SCOPED_TRACE(k);
    files.FailAtStep(k);
    Result<Backup> backup = Run(tool, {}, files);
    const bool fired = files.fired();
    files.Heal();
    EXPECT_TRUE(TempBaseEmpty());
    if (!fired) {
      ASSERT_TRUE(backup) << backup.error().text();
      ASSERT_GE(k, 3);  // at least an open, a read and a close
      break;
    }
    ASSERT_FALSE(backup);
    EXPECT_EQ(backup.error().errnum(), EIO) << backup.error().text();
    Result<Backup> next = Run(tool, {}, files);
    ASSERT_TRUE(next) << next.error().text();
    EXPECT_EQ(ReadFileOrDie(Unpack(*next) + "/etc/config/network"), std::string(50000, 'n'));
  }
}

TEST_F(BackupTest, MissingTemporaryBaseFails) {
  // mkdtemp under a base that does not exist fails before any tool runs.
  Result<Backup> backup = BackupConfig(TreeTool(), 60s, temp_.File("absent"), scope_);
  ASSERT_FALSE(backup);
  EXPECT_TRUE(backup.error().NotFound()) << backup.error().text();
}

}  // namespace
}  // namespace kavro::care
