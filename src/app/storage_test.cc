/*
 * Checks EnoughSpace at its boundary and with a failed measure, then FreeBytes on a real temporary
 * directory and on a path that does not exist.
 */
#include "app/storage.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "tests/temp_dir.h"

namespace kavro::app {
namespace {

// A need equal to the free bytes is enough and one byte more is not, at two sizes; a measure that
// failed counts as enough.
TEST(StorageTest, EnoughSpaceFromTheNeedOn) {
  struct Case {
    Result<int64_t> free;
    int64_t need;
    bool ok;
  } cases[] = {
      {0, 262144, false},
      {262143, 262144, false},
      {262144, 262144, true},
      {int64_t{1} << 40, 262144, true},
      {1500000, 1500001, false},
      {1500000, 1500000, true},
      // Space that cannot be measured never stops sales.
      {Result<int64_t>(std::unexpected(Error::Errno("statvfs /x", ENOSYS))), 262144, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EnoughSpace(c.free, c.need), c.ok)
        << (c.free ? std::to_string(*c.free) : c.free.error().text()) << " need " << c.need;
  }
}

TEST(StorageTest, MeasuresAnExistingDirectory) {
  testing::TempDir dir;
  Result<int64_t> free = FreeBytes(dir.path());
  ASSERT_TRUE(free) << free.error().text();
  EXPECT_GE(*free, 0);
}

// statvfs on a missing path fails with not-found, yet StorageOK still lets the need through.
TEST(StorageTest, AMissingDirectoryCannotBeMeasuredAndCountsAsEnough) {
  testing::TempDir dir;
  Result<int64_t> free = FreeBytes(dir.File("missing"));
  ASSERT_FALSE(free);
  EXPECT_TRUE(free.error().NotFound());
  EXPECT_TRUE(StorageOK(dir.File("missing"), 262144));
}

}  // namespace
}  // namespace kavro::app
