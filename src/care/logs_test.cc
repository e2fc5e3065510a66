/*
 * Checks FilterLogs on fixed texts: matching ignores case, only the last n matches are kept, and
 * the result is redacted. ReadLog is run against shell scripts standing in for the log reader: a
 * normal exit, a failure, a time-out, a missing program, and output longer than the runner keeps.
 */
#include "care/logs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "care/test_script.h"
#include "tests/temp_dir.h"

namespace kavro::care {
namespace {

using namespace std::chrono_literals;

TEST(FilterLogsTest, KeepsTheLastMatchingLinesRedacted) {
  struct Case {
    std::string text;
    size_t n;
    std::string want;
  };
  // In the first case the kernel line is dropped, and the expected text shows addresses redacted.
  // The line ending in "\n" yields no empty last line, and n = 0 keeps nothing.
  const Case cases[] = {
      {"daemon.info kavrod[1]: start\nkernel: eth0 up\nDNSMASQ-dhcp: ack 10.0.0.5 "
       "AA:BB:CC:DD:EE:01\nopenNDS: auth from 8.8.8.8",
       10,
       "daemon.info kavrod[1]: start\nDNSMASQ-dhcp: ack 10.0.0.5 xx:xx:xx:xx:ee:01\nopenNDS: "
       "auth from 8.x.x.x"},
      {"kavro a\nkavro b\nkavro c\n", 2, "kavro b\nkavro c"},
      {"kernel: one\nkernel: two", 400, ""},
      {"", 10, ""},
      {"kavro only", 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FilterLogs(c.text, c.n), c.want) << c.text;
  }
}

TEST(FilterLogsTest, ThousandMatchingLinesGiveTheLastFifty) {
  std::string text;
  // 2000 lines alternate a match with noise; only matches 950 to 999 survive.
  for (int i = 0; i < 1000; ++i) text += "kavrod: line " + std::to_string(i) + "\nnoise\n";
  std::string want;
  for (int i = 950; i < 1000; ++i) {
    if (i > 950) want += '\n';
    want += "kavrod: line " + std::to_string(i);
  }
  EXPECT_EQ(FilterLogs(text, 50), want);
}

class ReadLogTest : public testing::ScriptTest {
 protected:
  std::string Logread(const std::string& body) { return Script("logread", body); }
};

TEST_F(ReadLogTest, ReturnsWhatTheReaderPrintedWhateverBecameOfIt) {
  EXPECT_EQ(ReadLog(Logread("echo 'kavrod: a'; echo 'kavrod: b'"), 20s), "kavrod: a\nkavrod: b\n");
  EXPECT_EQ(ReadLog(Logread("echo partial; exit 1"), 20s), "partial\n");
  // The limit leaves the reader time to start and print on a loaded machine before it is killed.
  EXPECT_EQ(ReadLog(Logread("echo before; exec sleep 30"), 2s), "before\n");
  // A reader that cannot be started yields empty text, not an error.
  EXPECT_EQ(ReadLog(dir_.File("missing"), 20s), "");
}

TEST_F(ReadLogTest, OfALogLongerThanTheRunnerKeepsReturnsWholeLinesOnly) {
  const std::string line = "kavrod: password=0123456789abcdef";
  // Since 34 does not divide the runner's kept size, its cut lands inside a line. The checks then
  // show that the partial first line was dropped, the output was cut, and what remains starts
  // whole.
  const size_t with_newline = line.size() + 1;  // 34, which 2^20 bytes of output do not divide
  std::string log = ReadLog(Logread("yes '" + line + "' | head -n 60000"), 20s);
  ASSERT_GT(log.size(), 1000000u);
  EXPECT_LT(log.size(), 60000u * with_newline);
  EXPECT_EQ(log.size() % with_newline, 0u);
  EXPECT_TRUE(log.starts_with(line + "\n"));
}

}  // namespace
}  // namespace kavro::care
