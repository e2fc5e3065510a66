/*
 * Checks Logger's line layout, its encoding of attribute values, and that concurrent callers get
 * whole lines, using a sink and clock passed in. It then checks the default constructor by
 * pointing file descriptor 1 at a temporary file. The fixture stores each sink call as one string,
 * so each stored string must be exactly one complete line.
 */
#include "core/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#include "tests/temp_dir.h"

namespace kavro {
namespace {

using namespace std::chrono;

// 2025-03-01T08:05:09.120Z plus 987 microseconds, which the log cuts.
SysTime FixedTime() {
  // The log writes .120; the 987 extra microseconds are cut, not rounded up to .121.
  return sys_days{year{2025} / March / 1} + hours(8) + minutes(5) + seconds(9) +
         microseconds(120987);
}

class LoggerTest : public ::testing::Test {
 protected:
  // lines_ is declared before log_, so it is constructed before the sink that appends to it and
  // destroyed after it.
  LoggerTest()
      : log_([this](std::string_view line) { lines_.emplace_back(line); },
             [] { return FixedTime(); }) {}

  std::vector<std::string> lines_;
  Logger log_;
};

TEST_F(LoggerTest, LineLayout) {
  // The std::string temporary lives until the end of the statement, which is as long as the
  // LogValue that refers to it is used.
  log_.Info("kavrod.started", {{"version", "kavrod-0.2.8"},
                               {"portal", std::string("0.0.0.0:8080")},
                               {"simulated", true},
                               {"cloud", false}});
  log_.Warn("router.mock");
  log_.Error("compact_failed", {{"err", Error("journal closed")}});
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_EQ(lines_[0],
            "{\"time\":\"2025-03-01T08:05:09.120Z\",\"level\":\"INFO\",\"msg\":\"kavrod.started\","
            "\"version\":\"kavrod-0.2.8\",\"portal\":\"0.0.0.0:8080\",\"simulated\":true,"
            "\"cloud\":false}\n");
  EXPECT_EQ(lines_[1],
            "{\"time\":\"2025-03-01T08:05:09.120Z\",\"level\":\"WARN\",\"msg\":\"router.mock\"}\n");
  EXPECT_EQ(lines_[2],
            "{\"time\":\"2025-03-01T08:05:09.120Z\",\"level\":\"ERROR\",\"msg\":\"compact_failed\","
            "\"err\":\"journal closed\"}\n");
}

TEST_F(LoggerTest, AttributeOrderIsCallOrderEvenForRepeatedKeys) {
  // Keys are neither sorted nor deduplicated: "a" appears twice, in call order.
  log_.Info("e", {{"z", 1}, {"a", 2}, {"m", 3}, {"a", 4}});
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find(",\"z\":1,\"a\":2,\"m\":3,\"a\":4}\n"), std::string::npos) << lines_[0];
}

TEST_F(LoggerTest, NumbersAndEscapes) {
  int32_t small = -7;
  uint32_t seq = 4294967295u;
  size_t size = 524288;
  log_.Info("e", {{"i64", std::numeric_limits<int64_t>::min()},
                  {"u64", std::numeric_limits<uint64_t>::max()},
                  {"i32", small},
                  {"u32", seq},
                  {"size", size},
                  {"ratio", 0.25},
                  {"nan", std::nan("")},
                  {"text", std::string_view("a\"b\\c\n\x01<\xff")}});
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("\"i64\":-9223372036854775808,\"u64\":18446744073709551615,"
                           "\"i32\":-7,\"u32\":4294967295,\"size\":524288,\"ratio\":0.25,"
                           "\"nan\":null,\"text\":\"a\\\"b\\\\c\\n\\u0001<\\ufffd\"}"),
            std::string::npos)
      << lines_[0];
  // Every line is one valid JSON object, whatever the message and attribute bytes hold.
  log_.Warn("bad\xc3 msg\n", {{"k\"ey", "\x80"}});
  for (const std::string& line : lines_) {
    boost::json::parser p;
    boost::system::error_code ec;
    // The trailing newline is left out of the parse.
    p.write(line.data(), line.size() - 1, ec);
    EXPECT_FALSE(ec) << line;
    EXPECT_EQ(line.back(), '\n');
  }
}

// Concurrent callers must each get whole lines: the sink below would see a torn or interleaved
// line as a call that does not hold exactly one complete line.
TEST(Logger, ConcurrentWritesProduceWholeLines) {
  std::string out;
  int calls = 0;
  Logger log(
      [&](std::string_view line) {
        out.append(line);
        ++calls;
      },
      [] { return SysTime(); });
  constexpr int kThreads = 8;
  constexpr int kPerThread = 500;
  {
    // The jthreads join when this block ends, so every log call has finished before the results
    // are checked.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&log, t] {
        // Each thread's payload has its own length, 64 + 10t, so a line carrying another thread's
        // bytes fails the size check below.
        std::string payload(64 + t * 10, static_cast<char>('a' + t));
        for (int i = 0; i < kPerThread; ++i) log.Info("load", {{"t", t}, {"i", i}, {"p", payload}});
      });
    }
  }
  // Each Log call reaches the sink exactly once.
  EXPECT_EQ(calls, kThreads * kPerThread);
  std::set<std::pair<int64_t, int64_t>> seen;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    boost::json::parser p;
    boost::system::error_code ec;
    p.write(out.data() + start, end - start, ec);
    ASSERT_FALSE(ec) << out.substr(start, end - start);
    boost::json::object obj = p.release().as_object();
    int64_t t = obj.at("t").as_int64();
    EXPECT_EQ(obj.at("p").as_string().size(), static_cast<size_t>(64 + t * 10));
    seen.emplace(t, obj.at("i").as_int64());
    start = end + 1;
  }
  // Every (t, i) pair appears, so no line was lost or merged with another.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kPerThread));
}

TEST(Logger, DefaultLoggerWritesLinesToStandardOutput) {
  testing::TempDir dir;
  std::string path = dir.File("stdout");
  int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  // Flushing first keeps output already buffered in stdio from landing in the file.
  std::fflush(stdout);
  int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::dup2(file, STDOUT_FILENO), STDOUT_FILENO);
  {
    Logger log;
    log.Info("one", {{"n", 1}});
    log.Warn("two");
  }
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(file);
  std::string out = testing::ReadFileOrDie(path);
  size_t first = out.find('\n');
  ASSERT_NE(first, std::string::npos);
  // The second newline is the last byte, so exactly two lines were written.
  EXPECT_EQ(out.substr(first + 1).find('\n'), out.size() - first - 2);
  EXPECT_NE(out.find("\"level\":\"INFO\",\"msg\":\"one\",\"n\":1}\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\"level\":\"WARN\",\"msg\":\"two\"}\n"), std::string::npos) << out;
  // The stamp is the current UTC time to the millisecond.
  EXPECT_EQ(out.substr(0, 9), "{\"time\":\"");
  // "{\"time\":\"" is 9 characters, followed by 23 characters of date, time and milliseconds, so
  // "Z\"" starts at 32.
  EXPECT_EQ(out.substr(9 + 23, 2), "Z\"");
}

}  // namespace
}  // namespace kavro
