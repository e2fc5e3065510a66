/*
 * Tests RunProgram by running real programs, mostly through /bin/sh -c, and checking output, exit
 * status, signal, error text and errno. Timing tests measure elapsed wall time against generous
 * upper bounds. Tests with background processes check leftover pids through kill and /proc, so
 * that both the killing of a whole process group at the deadline and the refusal to wait on stray
 * pipe holders after exit are observed.
 */
#include "core/runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "tests/temp_dir.h"

namespace kavro {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// The script goes as one argument after -c, so the shell interprets it, and error texts start with
// "/bin/sh -c <script>".
RunResult Shell(const std::string& script, RunOptions options = {}) {
  return RunProgram("/bin/sh", {"-c", script}, options);
}

// True once `pid` is gone or a zombie waiting for its new parent to reap it.
bool Dead(pid_t pid) {
  // Signal 0 only probes; ESRCH means the pid is gone, while any other failure counts as alive.
  if (kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The command name in parentheses may itself contain ')' or spaces, so the state letter is taken
  // two characters after the last ')'.
  size_t paren = line.rfind(')');
  return paren != std::string::npos && line.size() > paren + 2 && line[paren + 2] == 'Z';
}

// Waits a little for the kernel to finish off a killed process.
bool DiesSoon(pid_t pid) {
  // 200 tries 10 ms apart give the process about two seconds.
  for (int i = 0; i < 200; ++i) {
    if (Dead(pid)) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

TEST(RunProgram, CollectsStdoutAndStderrInOrder) {
  RunResult r = Shell("echo one; echo two >&2; echo three");
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_EQ(r.output, "one\ntwo\nthree\n");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.dropped, 0u);
}

TEST(RunProgram, PassesArgumentsWithoutAShell) {
  RunResult r = RunProgram("/bin/echo", {"a b", "$HOME", "*", "'q'"});
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_EQ(r.output, "a b $HOME * 'q'\n");
}

TEST(RunProgram, NonZeroExitNamesTheCommandAndCarriesTrimmedOutput) {
  RunResult r = Shell("echo '  no socket '; exit 3");
  ASSERT_FALSE(r.status);
  // The output inside the error text is trimmed of its surrounding spaces and newline, while
  // r.output keeps them.
  EXPECT_EQ(r.status.error().text(),
            "/bin/sh -c echo '  no socket '; exit 3: exit status 3: no socket");
  EXPECT_EQ(r.status.error().errnum(), 0);
  EXPECT_EQ(r.output, "  no socket \n");
  EXPECT_EQ(r.exit_status, 3);
}

TEST(RunProgram, DeathBySignalIsAFailure) {
  RunResult r = Shell("kill -TERM $$");
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_EQ(r.exit_status, -1);
  // SignalName lowers the first letter of strsignal's name; nothing was printed, so the text ends
  // in ": ".
  EXPECT_EQ(r.status.error().text(), "/bin/sh -c kill -TERM $$: signal: terminated: ");
}

TEST(RunProgram, MissingProgramKeepsErrno) {
  RunResult r = RunProgram("/nonexistent/ndsctl", {"status"});
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.status.error().NotFound());
  EXPECT_EQ(r.status.error().text(),
            "/nonexistent/ndsctl status: start /nonexistent/ndsctl: No such file or directory: ");
  EXPECT_EQ(r.exit_status, -1);
}

TEST(RunProgram, ProgramThatIsNotExecutableFails) {
  testing::TempDir dir;
  // The script is never made executable, so RunProgram's access check refuses it with EACCES
  // before anything starts.
  testing::WriteFileOrDie(dir.File("plain"), "#!/bin/sh\necho hi\n");
  RunResult r = RunProgram(dir.File("plain"), {});
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().errnum(), EACCES);
}

TEST(RunProgram, StdinIsTheNullDevice) {
  // `cat` would wait forever on an inherited terminal or pipe.
  RunResult r = Shell("cat; echo done", {.deadline = DeadlineAfter(seconds(20))});
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_EQ(r.output, "done\n");
}

TEST(RunProgram, ChildSeesOnlyStdioAndNoCopyOfOurPipeEnd) {
  // Lists every descriptor of the shell with its target: the read end of our pipe (the same
  // pipe inode as fd 1) must not have been inherited.
  RunResult r = Shell("for f in /proc/$$/fd/*; do echo \"${f##*/} $(readlink $f)\"; done");
  ASSERT_TRUE(r.status) << r.status.error().text();
  std::istringstream lines(r.output);
  std::string line;
  std::string pipe;
  std::vector<std::string> with_pipe;
  while (std::getline(lines, line)) {
    std::string fd = line.substr(0, line.find(' '));
    std::string target = line.substr(line.find(' ') + 1);
    if (fd == "0") {
      EXPECT_EQ(target, "/dev/null");
    }
    // The link target of fd 1 names the pipe, such as "pipe:[N]"; the second pass then collects
    // every fd linked to that same pipe.
    if (fd == "1") pipe = target;
  }
  ASSERT_NE(pipe.find("pipe:"), std::string::npos) << r.output;
  lines = std::istringstream(r.output);
  while (std::getline(lines, line)) {
    if (line.find(pipe) != std::string::npos) with_pipe.push_back(line.substr(0, line.find(' ')));
  }
  // An inherited copy of the read end would show the same pipe inode under another descriptor
  // number.
  EXPECT_EQ(with_pipe, (std::vector<std::string>{"1", "2"})) << r.output;
}

TEST(RunProgram, DeadlineKillsTheProgramPromptly) {
  Clock::time_point start = Clock::now();
  RunResult r = RunProgram("/bin/sleep", {"30"}, {.deadline = DeadlineAfter(milliseconds(300))});
  auto elapsed = Clock::now() - start;
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.timed_out);
  // A run stopped at its deadline is killed with SIGKILL, and that signal is still recorded
  // although the error reads "timed out".
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.status.error().errnum(), ETIMEDOUT);
  EXPECT_EQ(r.status.error().text(), "/bin/sleep 30: timed out: ");
  EXPECT_LT(elapsed, seconds(5));
}

TEST(RunProgram, DeadlineKillsGrandchildrenHoldingThePipe) {
  testing::TempDir dir;
  std::string pid_file = dir.File("bg.pid");
  Clock::time_point start = Clock::now();
  // The script has until the deadline to start its child and print, even on a loaded machine;
  // returning well before the children's 30 s shows they did not hold the return up.
  RunResult r = Shell("sleep 30 & echo $! > " + pid_file + "; echo started; sleep 30",
                      {.deadline = DeadlineAfter(seconds(2))});
  auto elapsed = Clock::now() - start;
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.timed_out);
  EXPECT_LT(elapsed, seconds(10));
  // Output is read until the deadline, so "started" appears in the error text even though the
  // script was killed.
  EXPECT_TRUE(r.status.error().text().ends_with(": timed out: started")) << r.status.error().text();
  pid_t bg = std::stoi(testing::ReadFileOrDie(pid_file));
  // The background sleep shares the shell's process group, so the group kill must end it too.
  EXPECT_TRUE(DiesSoon(bg)) << "background child " << bg << " survived";
}

TEST(RunProgram, ExitedProgramDoesNotWaitForABackgroundChildHoldingThePipe) {
  Clock::time_point start = Clock::now();
  RunResult r = Shell("sleep 30 & echo $!", {.deadline = DeadlineAfter(seconds(20))});
  auto elapsed = Clock::now() - start;
  ASSERT_TRUE(r.status) << r.status.error().text();
  // The output is just the background pid and a newline; stoi stops at the newline.
  pid_t bg = std::stoi(r.output);
  // Only the deadline may kill what the program left behind; clean up here.
  EXPECT_FALSE(Dead(bg));
  kill(bg, SIGKILL);
  EXPECT_LT(elapsed, seconds(5));
}

TEST(RunProgram, ProgramThatClosedItsOutputIsStillKilledAtTheDeadline) {
  Clock::time_point start = Clock::now();
  // Closing both outputs ends reading early, which exercises the back-off loop that must still
  // watch the deadline.
  RunResult r = Shell("exec >&- 2>&-; sleep 30", {.deadline = DeadlineAfter(milliseconds(300))});
  EXPECT_TRUE(r.timed_out);
  EXPECT_LT(Clock::now() - start, seconds(5));
}

TEST(RunProgram, ExpiredDeadlineStartsNothing) {
  testing::TempDir dir;
  RunResult r = Shell("touch " + dir.File("ran"), {.deadline = Clock::now() - milliseconds(1)});
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.status.error().errnum(), ETIMEDOUT);
  struct stat st;
  EXPECT_NE(stat(dir.File("ran").c_str(), &st), 0);
}

TEST(RunProgram, StopRequestKillsTheProgram) {
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(milliseconds(200));
    // Waiting 200 ms gives the program time to start, so this normally exercises the stop check
    // inside the read loop rather than the one before spawning.
    stop.request_stop();
  });
  Clock::time_point start = Clock::now();
  RunResult r = RunProgram("/bin/sleep", {"30"}, {.stop = stop.get_token()});
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(r.status.error().errnum(), ECANCELED);
  EXPECT_EQ(r.status.error().text(), "/bin/sleep 30: cancelled: ");
  EXPECT_LT(Clock::now() - start, seconds(5));
}

TEST(RunProgram, OutputKeepsTheLastBytesUpToTheCap) {
  // 3,000,000 bytes of "y\n" and a final marker; the program must run to its end, not block on
  // a full pipe.
  RunResult r = Shell("yes | head -c 3000000; echo END", {.max_output = 1000});
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_EQ(r.output.size(), 1000u);
  EXPECT_EQ(r.output.substr(r.output.size() - 6), "y\nEND\n");
  EXPECT_EQ(r.dropped, 3000004u - 1000u);
}

TEST(RunProgram, DefaultCapIsOneMebibyte) {
  RunResult r = Shell("head -c 1100000 /dev/zero");
  ASSERT_TRUE(r.status) << r.status.error().text();
  // 1,100,000 bytes exceed the 1,048,576-byte default, so 51,424 are dropped.
  EXPECT_EQ(r.output.size(), kMaxRunOutput);
  EXPECT_EQ(r.dropped, 1100000u - kMaxRunOutput);
}

TEST(RunProgram, ConcurrentRunsGetTheirOwnOutputAndStatus) {
  constexpr int kThreads = 8;
  std::vector<RunResult> results(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([i, &results] {
        results[i] = Shell("echo " + std::to_string(i) + "; exit " + std::to_string(i));
      });
    }
  }
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(results[i].output, std::to_string(i) + "\n");
    EXPECT_EQ(results[i].exit_status, i);
    // Exit status i makes only thread 0 succeed, and each result's own output shows no mixing
    // between concurrent runs.
    EXPECT_EQ(results[i].status.has_value(), i == 0);
  }
}

}  // namespace
}  // namespace kavro
