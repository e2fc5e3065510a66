/*
 * Socket plumbing for coin box connections. LineBuffer splits bytes into lines of capped length.
 * Conn reads and writes a non-blocking descriptor, retrying the system call and waiting in poll
 * until one deadline fixed at the start of each call, so EINTR or partial sends never extend the
 * time. The deadlines hold only on a non-blocking descriptor, which MakeNonBlocking sets.
 * PeerAddress formats the remote end, and PrepareAccepted readies a freshly accepted descriptor.
 */
#include "coinlink/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace kavro::coinlink {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Waits until `fd` is ready for `events` or `deadline` passes; false on time-out.
Result<bool> WaitReady(int fd, short events, steady_clock::time_point deadline) {
  while (true) {
    // Rounding up makes a deadline 0.3 ms away wait 1 ms instead of spinning with a zero timeout.
    auto left = std::chrono::ceil<milliseconds>(deadline - steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{.fd = fd, .events = events, .revents = 0};
    // Each poll is capped at 60 s to fit its int timeout. The loop then recomputes the time left.
    int n = poll(&p, 1, left > 60000 ? 60000 : static_cast<int>(left));
    // Any event counts as ready, including an error or hang-up. The following recv or send reports
    // it.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return FailErrno("poll");
  }
}

}  // namespace

LineBuffer::Next LineBuffer::Take(std::string& line) {
  size_t end = buf_.find('\n');
  // With no line feed yet, 98 buffered bytes already rule out a line of at most 98 bytes. So 97
  // bytes give kMore and 98 give kTooLong.
  if (end == std::string::npos) return buf_.size() >= kMaxLineBytes ? Next::kTooLong : Next::kMore;
  // A line feed at index 98 makes a 99-byte line. It is refused and left in the buffer.
  if (end + 1 > kMaxLineBytes) return Next::kTooLong;
  line.assign(buf_, 0, end + 1);
  buf_.erase(0, end + 1);
  return Next::kLine;
}

// The descriptor is closed only here, so its number cannot be reused while any owner still holds
// the Conn.
Conn::~Conn() { close(fd_); }

void Conn::Shutdown() {
  // The flag is set before the shutdown, so a reader woken by it already sees shut() true.
  shut_.store(true);
  shutdown(fd_, SHUT_RDWR);
}

Result<size_t> Conn::Read(char* buf, size_t n, milliseconds timeout) {
  auto deadline = steady_clock::now() + timeout;
  while (true) {
    ssize_t got = recv(fd_, buf, n, 0);
    // Zero means the peer closed its side.
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return FailErrno("read");
    // TRY passes a poll error up. False means the deadline passed.
    if (!TRY(WaitReady(fd_, POLLIN, deadline)))
      return Fail(Error::WithErrno("read timeout", ETIMEDOUT));
  }
}

kavro::Status Conn::Write(std::string_view data, milliseconds timeout) {
  // The lock is held across every partial send, so another writer's bytes cannot land in the
  // middle.
  std::lock_guard lock(write_mu_);
  auto deadline = steady_clock::now() + timeout;
  while (!data.empty()) {
    // MSG_NOSIGNAL turns writing to a closed peer into EPIPE instead of a SIGPIPE.
    ssize_t put = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (put >= 0) {
      // After a partial send, only the unsent rest is retried.
      data.remove_prefix(static_cast<size_t>(put));
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return FailErrno("write");
    if (!TRY(WaitReady(fd_, POLLOUT, deadline))) {
      return Fail(Error::WithErrno("write timeout", ETIMEDOUT));
    }
  }
  return Ok();
}

std::string PeerAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    if (!inet_ntop(AF_INET, &in->sin_addr, host, sizeof host)) return "";
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (!inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host)) return "";
    // The brackets keep the port apart from the colons inside an IPv6 address.
    std::string out = "[";
    out += host;
    out += "]:";
    out += std::to_string(ntohs(in6->sin6_port));
    return out;
  }
  return "";
}

kavro::Status MakeNonBlocking(int fd) {
  int fl = fcntl(fd, F_GETFL);
  // The flags are read first, so setting O_NONBLOCK keeps the others.
  if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) return FailErrno("fcntl");
  int fd_flags = fcntl(fd, F_GETFD);
  // FD_CLOEXEC keeps the connection out of programs the process starts with exec.
  if (fd_flags < 0 || fcntl(fd, F_SETFD, fd_flags | FD_CLOEXEC) != 0) return FailErrno("fcntl");
  return Ok();
}

kavro::Status PrepareAccepted(int fd) {
  TRY(MakeNonBlocking(fd));
  int one = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return Ok();
}

}  // namespace kavro::coinlink
