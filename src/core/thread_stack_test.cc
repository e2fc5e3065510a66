// The file and program helpers run on worker threads, which on the router get musl's small
// default stack: each must fit there with a realistic chain of callers above it.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/atomic_file.h"
#include "core/runner.h"
#include "tests/small_stack.h"
#include "tests/temp_dir.h"

namespace kavro {
namespace {

using testing::kRouterThreadStack;

TEST(ThreadStack, FileAndProgramHelpersFitARouterThreadBelowDeepCallers) {
  testing::TempDir dir;
  const std::string big(200 * 1024, 'k');
  testing::WriteFileOrDie(dir.File("big"), big);

  struct Case {
    const char* name;
    size_t used;  // stack already taken by the callers
    std::function<void()> run;
  };
  const Case cases[] = {
      {"ReadFile", 72 * 1024,
       [&] {
         Result<std::string> read = ReadFile(dir.File("big"));
         ASSERT_TRUE(read) << read.error().text();
         EXPECT_EQ(read->size(), big.size());
       }},
      {"RunProgram", 96 * 1024,
       [&] {
         RunResult run =
             RunProgram("/bin/sh", {"-c", "cat \"$0\"", dir.File("big")}, {.max_output = 1 << 20});
         ASSERT_TRUE(run.status) << run.status.error().text();
         EXPECT_EQ(run.output.size(), big.size());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RunOnSmallStack(kRouterThreadStack, c.used, c.run);
  }
}

}  // namespace
}  // namespace kavro
