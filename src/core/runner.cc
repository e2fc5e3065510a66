#include "core/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <span>
#include <vector>

#include "core/fd.h"
#include "core/spawn.h"
#include "core/text.h"

namespace kavro {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// How often a quiet run wakes up to see whether the program exited or a stop was requested.
constexpr milliseconds kSlice{50};
// How long output is still read after the program exited while something else holds the pipe.
constexpr milliseconds kExitGrace{100};
// What one read from the program's output pipe takes at most.
constexpr size_t kReadChunk = 16384;

// Moves `fd` above the standard descriptors (keeping close-on-exec), so that the child's dup2
// onto 0, 1 or 2 always creates a fresh descriptor without close-on-exec.
Status LiftAboveStdio(Fd& fd) {
  if (fd.get() > STDERR_FILENO) return Ok();
  int moved = fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return FailErrno("fcntl");
  fd.Reset(moved);
  return Ok();
}

// Keeps the last `max` bytes appended. It lets the text grow to twice the limit before cutting,
// so each byte is moved a bounded number of times.
class Tail {
 public:
  explicit Tail(size_t max) : max_(max) {}

  void Append(const char* data, size_t n) {
    text_.append(data, n);
    if (text_.size() / 2 > max_) Cut();
  }
  // The collected text and the number of bytes dropped in front of it.
  std::string Take(size_t& dropped) {
    Cut();
    dropped = dropped_;
    return std::move(text_);
  }

 private:
  void Cut() {
    if (text_.size() <= max_) return;
    size_t extra = text_.size() - max_;
    text_.erase(0, extra);
    dropped_ += extra;
  }

  size_t max_;
  std::string text_;
  size_t dropped_ = 0;
};

// True once the child has ended (or cannot be waited for). The child is not reaped here, so its
// pid, and with it the process group id, cannot be reused while we may still signal the group.
bool ChildEnded(pid_t pid) {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return true;
  }
  return info.si_pid != 0;
}

// Sleeps until `fd` is readable or `ms` passed; a negative fd just sleeps.
void WaitReadable(int fd, milliseconds ms) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  poll(&p, fd >= 0 ? 1 : 0, static_cast<int>(ms.count()));
}

std::string SignalName(int sig) {
  const char* name = strsignal(sig);
  std::string text = name ? name : "signal " + std::to_string(sig);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error RunError(const std::string& path, const std::vector<std::string>& args,
               const std::string& cause, int errnum, std::string_view output) {
  std::string text = path;
  text += ' ';
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) text += ' ';
    text += args[i];
  }
  text += ": ";
  text += cause;
  text += ": ";
  text += TrimSpace(output);
  return Error::WithErrno(std::move(text), errnum);
}

// Reads what the pipe holds now, without waiting for more. Bounded, since a process outside the
// program's group may still be writing to it.
void DrainWaiting(int fd, std::span<char> buf, Tail& output) {
  constexpr size_t kMaxDrain = 1 << 20;
  for (size_t drained = 0; drained < kMaxDrain;) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n > 0) {
      output.Append(buf.data(), static_cast<size_t>(n));
      drained += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}

}  // namespace

RunResult RunProgram(const std::string& path, const std::vector<std::string>& args,
                     const RunOptions& options) {
  RunResult result;
  auto fail = [&](const std::string& cause, int errnum) {
    result.status = std::unexpected(RunError(path, args, cause, errnum, result.output));
    return std::move(result);
  };
  auto start_error = [&](const Error& e) { return fail(e.text(), e.errnum()); };

  if (options.stop.stop_requested()) {
    result.cancelled = true;
    return fail("cancelled", ECANCELED);
  }
  if (Clock::now() >= options.deadline) {
    result.timed_out = true;
    return fail("timed out", ETIMEDOUT);
  }

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return start_error(Error::Errno("pipe", errno));
  Fd out_read(fds[0]);
  Fd out_write(fds[1]);
  if (auto s = LiftAboveStdio(out_read); !s) return start_error(s.error());
  if (auto s = LiftAboveStdio(out_write); !s) return start_error(s.error());
  // Only our end is non-blocking; the program writes to a normal pipe.
  if (fcntl(out_read.get(), F_SETFL, O_NONBLOCK) != 0) {
    return start_error(Error::Errno("fcntl", errno));
  }

  // Some spawn implementations (and emulators) report a program that cannot be executed only as
  // exit status 127 from the child; checking first gives every platform the same clear error.
  if (access(path.c_str(), X_OK) != 0) return start_error(Error::Errno("start " + path, errno));
  Result<pid_t> spawned = SpawnProgram(path, args, {.output = out_write.get()});
  // Our copy of the write end must go, or the pipe never reports the end of the output.
  out_write.Reset();
  if (!spawned) return start_error(spawned.error());
  const pid_t pid = *spawned;

  Tail output(options.max_output);
  bool reading = true;
  bool ended = false;
  int stopped_by = 0;  // ETIMEDOUT or ECANCELED when we kill the program
  Clock::time_point ended_at;
  milliseconds idle{1};
  // On the heap: programs are run from worker threads, whose stacks are small on the router.
  std::vector<char> buf(kReadChunk);
  for (;;) {
    if (!ended && ChildEnded(pid)) {
      ended = true;
      ended_at = Clock::now();
    }
    if (ended && !reading) break;
    Clock::time_point now = Clock::now();
    Clock::time_point wake;
    if (ended) {
      // Whatever still holds the pipe is not ours to wait for; what the program wrote before it
      // exited is already in the pipe and is kept, however late this thread got here.
      if (now >= ended_at + kExitGrace) {
        if (reading) DrainWaiting(out_read.get(), buf, output);
        break;
      }
      wake = ended_at + kExitGrace;
    } else {
      if (options.stop.stop_requested()) {
        stopped_by = ECANCELED;
        break;
      }
      if (now >= options.deadline) {
        stopped_by = ETIMEDOUT;
        break;
      }
      wake = options.deadline - now < kSlice ? options.deadline : now + kSlice;
    }
    milliseconds wait = std::chrono::ceil<milliseconds>(wake - now);
    if (!reading) {
      // The program closed its output but runs on: back off from 1 ms, since it usually is just
      // about to exit.
      wait = std::min(wait, idle);
      idle = std::min(idle * 2, kSlice);
      WaitReadable(-1, wait);
      continue;
    }
    WaitReadable(out_read.get(), wait);
    ssize_t n = read(out_read.get(), buf.data(), buf.size());
    if (n > 0) {
      output.Append(buf.data(), static_cast<size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      reading = false;
    }
  }

  if (stopped_by != 0) {
    // The group includes anything the program started that did not leave it; killing it also
    // ends their hold on the pipe, but we stop reading now in case something outside holds it.
    if (kill(-pid, SIGKILL) != 0) kill(pid, SIGKILL);
  }
  out_read.Reset();

  int wstatus = 0;
  pid_t waited;
  do {
    waited = waitpid(pid, &wstatus, 0);
  } while (waited < 0 && errno == EINTR);
  int wait_errno = waited < 0 ? errno : 0;

  result.output = output.Take(result.dropped);
  if (waited >= 0 && WIFEXITED(wstatus)) result.exit_status = WEXITSTATUS(wstatus);
  if (waited >= 0 && WIFSIGNALED(wstatus)) result.signal = WTERMSIG(wstatus);

  if (stopped_by == ETIMEDOUT) {
    result.timed_out = true;
    return fail("timed out", ETIMEDOUT);
  }
  if (stopped_by == ECANCELED) {
    result.cancelled = true;
    return fail("cancelled", ECANCELED);
  }
  if (waited < 0) return fail(Error::Errno("wait", wait_errno).text(), wait_errno);
  if (result.signal != 0) return fail("signal: " + SignalName(result.signal), 0);
  if (result.exit_status != 0) return fail("exit status " + std::to_string(result.exit_status), 0);
  return result;
}

}  // namespace kavro
