/*
 * Checks that the data directory lock admits one holder at a time, frees up when its descriptor
 * closes, and fails with NotFound when the directory is missing.
 */
#include "app/data_dir_lock.h"

#include <gtest/gtest.h>

#include "tests/temp_dir.h"

namespace kavro::app {
namespace {

TEST(DataDirLockTest, OneHolderAtATime) {
  testing::TempDir dir;
  Result<Fd> first = LockDataDir(dir.path());
  ASSERT_TRUE(first) << first.error().text();

  Result<Fd> second = LockDataDir(dir.path());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "data directory " + dir.path() + " is in use by another kavrod");

  // Reset closes the descriptor, which is what releases the lock.
  first->Reset();
  Result<Fd> again = LockDataDir(dir.path());
  EXPECT_TRUE(again) << "the lock goes with its descriptor";
}

TEST(DataDirLockTest, AMissingDirectoryIsAnError) {
  testing::TempDir dir;
  Result<Fd> lock = LockDataDir(dir.path() + "/missing");
  ASSERT_FALSE(lock);
  EXPECT_TRUE(lock.error().NotFound());
}

}  // namespace
}  // namespace kavro::app
