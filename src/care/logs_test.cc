#include "care/logs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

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
  for (int i = 0; i < 1000; ++i) text += "kavrod: line " + std::to_string(i) + "\nnoise\n";
  std::string want;
  for (int i = 950; i < 1000; ++i) {
    if (i > 950) want += '\n';
    want += "kavrod: line " + std::to_string(i);
  }
  EXPECT_EQ(FilterLogs(text, 50), want);
}

class ReadLogTest : public ::testing::Test {
 protected:
  std::string Script(const std::string& body) {
    const std::string path = dir_.File("logread");
    testing::WriteFileOrDie(path, "#!/bin/sh\n" + body + "\n");
    EXPECT_EQ(chmod(path.c_str(), 0755), 0);
    return path;
  }
  testing::TempDir dir_;
};

TEST_F(ReadLogTest, ReturnsWhatTheReaderPrintedWhateverBecameOfIt) {
  EXPECT_EQ(ReadLog(Script("echo 'kavrod: a'; echo 'kavrod: b'"), 20s), "kavrod: a\nkavrod: b\n");
  EXPECT_EQ(ReadLog(Script("echo partial; exit 1"), 20s), "partial\n");
  EXPECT_EQ(ReadLog(Script("echo before; exec sleep 30"), 200ms), "before\n");
  EXPECT_EQ(ReadLog(dir_.File("missing"), 20s), "");
}

}  // namespace
}  // namespace kavro::care
