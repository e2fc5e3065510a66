#include "care/detach.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "care/test_script.h"
#include "tests/temp_dir.h"

namespace kavro::care {
namespace {

using namespace std::chrono_literals;

class StartUpdateTest : public ::testing::Test {
 protected:
  // Waits for the detached program's report; it runs on its own, so there is nothing to join.
  std::string AwaitReport() {
    const std::string done = dir_.File("done");
    for (int i = 0; i < 400 && !std::filesystem::exists(done); ++i) {
      std::this_thread::sleep_for(25ms);
    }
    return std::filesystem::exists(done) ? kavro::testing::ReadFileOrDie(dir_.File("report")) : "";
  }
  kavro::testing::TempDir dir_;
};

TEST_F(StartUpdateTest, StartsTheProgramDetachedWithTwoArguments) {
  const std::string program = dir_.File("self-update");
  const std::string report = dir_.File("report");
  // Reports its arguments, whether it leads a session of its own, and where its output goes.
  testing::WriteScript(program,
                       "sid=$(cut -d')' -f2 /proc/$$/stat | cut -d' ' -f5)\n"
                       "fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
                       "{ echo \"$#|$1|$2\"; [ \"$sid\" = $$ ] && echo leader;"
                       " echo \"$fds\"; } > '" +
                           report + "'\ntouch '" + dir_.File("done") + "'");
  ASSERT_TRUE(StartUpdate(program, "/tmp/kavro-update.ipk", "0.3.0"));
  EXPECT_EQ(AwaitReport(),
            "2|/tmp/kavro-update.ipk|0.3.0\nleader\n/dev/null\n/dev/null\n/dev/null\n");
}

TEST_F(StartUpdateTest, MissingProgramIsReported) {
  Status s = StartUpdate(dir_.File("self-update"), "/tmp/p.ipk", "0.3.0");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "self-update script missing: stat " + dir_.File("self-update") +
                                  ": No such file or directory");
}

}  // namespace
}  // namespace kavro::care
