/*
 * Checks the SetupPhones admission limit under concurrent callers, its memory-only mode with an
 * empty path, and that a failed read of the file starts from an empty set.
 */
#include "web/setup_phones.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/fake_file_ops.h"
#include "tests/temp_dir.h"

namespace kavro::web {
namespace {

TEST(SetupPhones, ConcurrentPhonesNeverPassTheLimit) {
  testing::TempDir dir;
  testing::FakeFileOps files;
  SetupPhones phones(dir.File("setup-phones"), files);
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      // Each thread offers a distinct MAC, ending in 10 through 25.
      if (phones.Admit("aa:00:00:00:00:" + std::to_string(10 + i))) ++admitted;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(admitted.load(), 5);
  std::string text = testing::ReadFileOrDie(dir.File("setup-phones"));
  // Five 17-character MACs joined by four line feeds make 89 bytes.
  EXPECT_EQ(text.size(), 5 * 17u + 4) << text;
  // Each admitted phone rewrites the file once; the eleven refused ones write nothing.
  EXPECT_EQ(files.count(testing::FileStep::kRename), 5);
}

TEST(SetupPhones, WithoutAFileTheSetLivesInMemory) {
  testing::FakeFileOps files;
  SetupPhones phones("", files);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(phones.Admit("m" + std::to_string(i)));
  EXPECT_FALSE(phones.Admit("m5"));
  EXPECT_TRUE(phones.Admit("m0"));
  // With an empty path, neither the first load nor any admission touches the file operations.
  EXPECT_EQ(files.steps(), 0);
}

TEST(SetupPhones, AnUnreadableFileStartsEmpty) {
  testing::TempDir dir;
  testing::WriteFileOrDie(dir.File("setup-phones"), "a b c d e");
  testing::FakeFileOps files;
  // The failed read discards the five names on disk, so "f" is admitted and its rewrite replaces
  // them.
  files.FailNext(testing::FileStep::kRead);
  SetupPhones phones(dir.File("setup-phones"), files);
  EXPECT_TRUE(phones.Admit("f"));
  EXPECT_EQ(testing::ReadFileOrDie(dir.File("setup-phones")), "f");
}

}  // namespace
}  // namespace kavro::web
