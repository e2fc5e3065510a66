/*
 * Tests two helpers. ServiceCommand turns a service name and a PlatformPaths into a fixed command
 * line. RunFixed runs such a command line with a time limit and returns its status and output. The
 * programs RunFixed runs are shell scripts that the ScriptTest fixture writes into its temporary
 * directory, so each test sets the program's output, exit status and timing itself. The output
 * checks rely on RunFixed merging both streams, passing them through Redact and cutting them with
 * KeepTail.
 */
#include "care/programs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "care/test_script.h"
#include "tests/temp_dir.h"

namespace kavro::care {
namespace {

using namespace std::chrono_literals;

// Each of the three accepted names maps to a program path from a default-built PlatformPaths plus
// one fixed argument.
TEST(ServiceCommandTest, MapsTheThreeServicesToFixedCommandLines) {
  const PlatformPaths paths;
  struct Case {
    std::string name;
    CommandLine want;
  };
  const Case cases[] = {
      {"dhcp", {"/etc/init.d/dnsmasq", "restart"}},
      {"wifi", {"/sbin/wifi", "reload"}},
      {"portal", {"/etc/init.d/opennds", "restart"}},
  };
  for (const Case& c : cases) {
    Result<CommandLine> line = ServiceCommand(c.name, paths);
    ASSERT_TRUE(line) << c.name;
    EXPECT_EQ(*line, c.want) << c.name;
  }
}

TEST(ServiceCommandTest, RefusesEveryOtherNameQuoted) {
  const PlatformPaths paths;
  struct Case {
    std::string name;
    std::string want;
  };
  const Case cases[] = {
      {"firewall", R"(unknown service "firewall")"},
      {"", R"(unknown service "")"},
      {"DHCP", R"(unknown service "DHCP")"},
      {"a\"b\\c\nd\x01", R"(unknown service "a\"b\\c\nd\u0001")"},
      {"../../bin/sh", R"(unknown service "../../bin/sh")"},
  };
  for (const Case& c : cases) {
    Result<CommandLine> line = ServiceCommand(c.name, paths);
    ASSERT_FALSE(line) << c.name;
    EXPECT_EQ(line.error().text(), c.want);
  }
}

// The program path is read from the PlatformPaths field, so setting that field is enough to point
// the command at a fake program.
TEST(ServiceCommandTest, UsesTheInjectedProgramPlaces) {
  PlatformPaths paths;
  paths.wifi = "/tmp/x/wifi";
  EXPECT_EQ(*ServiceCommand("wifi", paths), (CommandLine{"/tmp/x/wifi", "reload"}));
}

class RunFixedTest : public testing::ScriptTest {
 protected:
  std::string Prog(const std::string& body) { return Script("prog", body); }
};

// Output holds stdout and stderr together after redaction: the psk value is hidden and the public
// address keeps only its first number. The "args restart" line shows that the extra argument
// reaches the program.
TEST_F(RunFixedTest, ReturnsRedactedOutputOfBothStreams) {
  FixedRun run =
      RunFixed({Prog("echo \"args $*\"; echo 'psk=abc from 8.8.4.4' >&2"), "restart"}, 60s);
  ASSERT_TRUE(run.status) << run.status.error().text();
  EXPECT_EQ(run.output, "args restart\npsk=[hidden] from 8.x.x.x\n");
}

// A non-zero exit becomes the error text "exit status 3". Output is still returned, redacted, so
// the caller can decide whether to show it.
TEST_F(RunFixedTest, ReportsTheFailureWithoutTheOutput) {
  FixedRun run = RunFixed({Prog("echo 'token=leak'; exit 3"), "restart"}, 60s);
  ASSERT_FALSE(run.status);
  EXPECT_EQ(run.status.error().text(), "exit status 3");
  EXPECT_EQ(run.output, "token=[hidden]\n");
}

TEST_F(RunFixedTest, KillsAProgramPastItsLimit) {
  const std::string marker = dir_.File("finished");
  // The limit leaves the program time to start and print on a loaded machine before it is killed.
  FixedRun run = RunFixed({Prog("echo started; sleep 30; touch '" + marker + "'")}, 2s);
  // Past the 2 s limit the status fails with ETIMEDOUT. The output keeps what was printed before
  // the kill, and the missing marker shows that the program was stopped before its last command.
  ASSERT_FALSE(run.status);
  EXPECT_EQ(run.status.error().text(), "timed out");
  EXPECT_EQ(run.status.error().errnum(), ETIMEDOUT);
  EXPECT_EQ(run.output, "started\n");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// A program that cannot be started fails with "start ", its path, and the system error text.
TEST_F(RunFixedTest, ReportsAProgramThatCannotStart) {
  FixedRun run = RunFixed({dir_.File("missing"), "restart"}, 60s);
  ASSERT_FALSE(run.status);
  EXPECT_EQ(run.status.error().text(),
            "start " + dir_.File("missing") + ": No such file or directory");
}

TEST_F(RunFixedTest, KeepsTheLast4000BytesOfLongOutput) {
  FixedRun run = RunFixed({Prog("i=0; while [ $i -lt 1000 ]; do printf '%09d\\n' $i; "
                                "i=$((i+1)); done")},
                          60s);
  ASSERT_TRUE(run.status) << run.status.error().text();
  ASSERT_EQ(run.output.size(), std::string("…").size() + 4000);
  EXPECT_TRUE(run.output.starts_with("…000000600\n")) << run.output.substr(0, 20);
  EXPECT_TRUE(run.output.ends_with("000000999\n"));
}

}  // namespace
}  // namespace kavro::care
