/*
 * Checks that a saved identity ends up owner-only with the expected JSON text, and which
 * credential-load errors let setup overwrite the file.
 */
#include "setup/identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "tests/temp_dir.h"

namespace kavro::setup {
namespace {

using kavro::testing::TempDir;

TEST(SaveIdentityTest, FileIsOwnerOnlyEvenOverAWideLeftoverTemporary) {
  TempDir dir;
  const std::string path = dir.File("device-credentials.json");
  // A 0644 file already sits at the path plus ".tmp", so a save that kept that leftover's mode
  // would leave the final file readable by others.
  kavro::testing::WriteFileOrDie(path + ".tmp", "left behind");
  ASSERT_EQ(::chmod((path + ".tmp").c_str(), 0644), 0);
  ASSERT_TRUE(
      SaveIdentity(path, {.CloudURL = "https://c.example", .DeviceID = "d", .DeviceSecret = "s"})
          .has_value());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(kavro::testing::ReadFileOrDie(path),
            "{\n  \"cloudUrl\": \"https://c.example\",\n  \"deviceId\": \"d\",\n"
            "  \"deviceSecret\": \"s\"\n}\n");
}

TEST(MayReplaceCredentialsTest, OnlyAMissingFileOrOneWithoutAnIdentity) {
  // Only ENOENT and the exact invalid-file text are replaceable; permission and read errors or a
  // refused URL may hide a good identity.
  const std::pair<Error, bool> cases[] = {
      {Error::Errno("open device-credentials.json", ENOENT), true},
      {Error("invalid credentials file"), true},
      {Error::Errno("open device-credentials.json", EACCES), false},
      {Error::Errno("read device-credentials.json", EIO), false},
      {Error("cloud URL must be https://"), false},
  };
  for (const auto& [err, may] : cases) EXPECT_EQ(MayReplaceCredentials(err), may) << err.text();
}

}  // namespace
}  // namespace kavro::setup
