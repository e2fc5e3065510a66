#include "app/storage.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "tests/temp_dir.h"

namespace kavro::app {
namespace {

TEST(StorageTest, EnoughSpaceFromTheThresholdOn) {
  struct Case {
    Result<int64_t> free;
    bool ok;
  } cases[] = {
      {0, false},
      {262143, false},
      {262144, true},
      {int64_t{1} << 40, true},
      // Space that cannot be measured never stops sales.
      {Result<int64_t>(std::unexpected(Error::Errno("statvfs /x", ENOSYS))), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EnoughSpace(c.free), c.ok)
        << (c.free ? std::to_string(*c.free) : c.free.error().text());
  }
}

TEST(StorageTest, MeasuresAnExistingDirectory) {
  testing::TempDir dir;
  Result<int64_t> free = FreeBytes(dir.path());
  ASSERT_TRUE(free) << free.error().text();
  EXPECT_GE(*free, 0);
}

TEST(StorageTest, AMissingDirectoryCannotBeMeasuredAndCountsAsEnough) {
  testing::TempDir dir;
  Result<int64_t> free = FreeBytes(dir.File("missing"));
  ASSERT_FALSE(free);
  EXPECT_TRUE(free.error().NotFound());
  EXPECT_TRUE(StorageOK(dir.File("missing")));
}

}  // namespace
}  // namespace kavro::app
