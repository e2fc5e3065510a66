#include "core/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

#include "core/fd.h"

namespace kavro {
namespace {

// What the program wrote until it closed its output, and how it ended.
struct Ended {
  std::string output;
  int wstatus = 0;
};

Ended ReadAndReap(Fd& out_read, pid_t pid) {
  Ended ended;
  char buf[4096];
  for (;;) {
    ssize_t n = read(out_read.get(), buf, sizeof buf);
    if (n > 0) {
      ended.output.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  while (waitpid(pid, &ended.wstatus, 0) < 0 && errno == EINTR) {
  }
  return ended;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Starts `/bin/sh -c script sh args...` with its output on a pipe and waits for it.
Ended RunShell(const std::string& script, const std::vector<std::string>& args, bool detach) {
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  Fd out_read(fds[0]);
  Fd out_write(fds[1]);
  std::vector<std::string> argv = {"-c", script, "sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  Result<pid_t> pid = SpawnProgram("/bin/sh", argv, {.output = out_write.get(), .detach = detach});
  out_write.Reset();
  if (!pid) {
    ADD_FAILURE() << pid.error().text();
    return {};
  }
  return ReadAndReap(out_read, *pid);
}

TEST(SpawnProgramTest, NewGroupOrNewSession) {
  // Prints its arguments, its pid, its process group and session (fields 5 and 6 of its stat
  // line, the 3rd and 4th after the command name), its standard input, then writes to standard
  // error, which shares the output.
  const std::string script =
      "echo \"$#|$1|$2\"; echo $$; s=$(cat /proc/$$/stat); set -- ${s##*) }; echo \"$3 $4\";"
      " readlink /proc/$$/fd/0; echo err >&2";
  for (bool detach : {false, true}) {
    Ended e = RunShell(script, {"a b", "c"}, detach);
    ASSERT_TRUE(WIFEXITED(e.wstatus) && WEXITSTATUS(e.wstatus) == 0) << e.output;
    const std::vector<std::string> lines = Lines(e.output);
    ASSERT_EQ(lines.size(), 5u) << e.output;
    const std::string& pid = lines[1];
    const std::string session = detach ? pid : std::to_string(getsid(0));
    EXPECT_EQ(lines[0], "2|a b|c");
    EXPECT_EQ(lines[2], pid + " " + session) << "detach=" << detach;
    EXPECT_EQ(lines[3], "/dev/null");
    EXPECT_EQ(lines[4], "err");
  }
}

TEST(SpawnProgramTest, SignalsStartAtTheirDefaults) {
  // The caller ignores and blocks SIGUSR2; the program must still die of it.
  struct sigaction ignore {};
  struct sigaction before {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGUSR2, &ignore, &before), 0);
  sigset_t usr2;
  sigset_t mask_before;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr2, &mask_before), 0);

  Ended e = RunShell("kill -USR2 $$; echo survived", {}, /*detach=*/false);

  pthread_sigmask(SIG_SETMASK, &mask_before, nullptr);
  sigaction(SIGUSR2, &before, nullptr);
  EXPECT_TRUE(WIFSIGNALED(e.wstatus) && WTERMSIG(e.wstatus) == SIGUSR2) << e.output;
}

TEST(SpawnProgramTest, OutputOnTheNullDeviceWhenNoneIsGiven) {
  Result<pid_t> pid =
      SpawnProgram("/bin/sh", {"-c",
                               "[ \"$(readlink /proc/$$/fd/1)$(readlink /proc/$$/fd/2)\" = "
                               "/dev/null/dev/null ]"});
  ASSERT_TRUE(pid) << pid.error().text();
  int wstatus = 0;
  while (waitpid(*pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
}

TEST(SpawnProgramTest, AMissingProgramDoesNotStart) {
  Result<pid_t> pid = SpawnProgram("/nonexistent/program", {});
  if (!pid) {
    EXPECT_EQ(pid.error().text(), "start /nonexistent/program: No such file or directory");
    EXPECT_EQ(pid.error().errnum(), ENOENT);
    return;
  }
  // Where the platform can only report it from the child.
  int wstatus = 0;
  while (waitpid(*pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 127);
}

}  // namespace
}  // namespace kavro
