/*
 * Probes network reachability under a Limit that carries a deadline and a stop token. DialTCP
 * builds a socket address from a literal IP and port, starts a non-blocking connect and polls in
 * slices of at most kStopPollMillis. Between slices it checks the stop token and the deadline, and
 * once the socket is writable it reads SO_ERROR for the outcome. ResolveHost runs getaddrinfo on a
 * detached thread and waits on a condition variable for its result, a stop request or the
 * deadline. A wait that the limit ends fails with ECANCELED or ETIMEDOUT.
 */
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "core/fd.h"
#include "core/net.h"
#include "netdiag/netdiag.h"

namespace kavro::netdiag {
namespace {

// A stop request is noticed within this long while a connection is pending.
constexpr int64_t kStopPollMillis = 50;

// Milliseconds to wait in one poll(2): until the deadline, at most kStopPollMillis, at least 0.
int PollMillis(SteadyTime deadline) {
  // Rounded up, so 0.3 ms left polls for 1 ms rather than 0. With 120 ms left the clamp gives 50,
  // and a passed deadline gives 0, an immediate poll.
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyTime::clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, kStopPollMillis));
}

Error TimedOut(const std::string& what) {
  return Error::WithErrno(what + ": timed out", ETIMEDOUT);
}
Error Cancelled(const std::string& what) {
  return Error::WithErrno(what + ": cancelled", ECANCELED);
}

}  // namespace

Status DialTCP(const std::string& address, const Limit& limit) {
  std::optional<HostPort> hp = SplitHostPort(address);
  // Only literal IPs are accepted; no name lookup happens here.
  std::optional<IpAddress> ip = hp ? IpAddress::Parse(hp->host) : std::nullopt;
  std::optional<uint16_t> port = hp ? ParsePort(hp->port) : std::nullopt;
  if (!ip || !port) return Fail("bad probe address " + address);
  const std::string what = "connect " + address;
  if (limit.stop.stop_requested()) return Fail(Cancelled(what));
  if (SteadyTime::clock::now() >= limit.deadline) return Fail(TimedOut(what));

  sockaddr_storage ss{};
  socklen_t len = 0;
  if (ip->v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(*port);
    std::memcpy(&a->sin6_addr, ip->bytes.data(), 16);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(*port);
    std::memcpy(&a->sin_addr, ip->bytes.data(), 4);
    len = sizeof *a;
  }
  // Non-blocking, so connect returns at once with EINPROGRESS and the wait can be split into
  // slices that watch the stop token.
  Fd fd(socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return FailErrno("socket");
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) == 0) return Ok();
  if (errno != EINPROGRESS) return FailErrno(what);

  pollfd p{.fd = fd.get(), .events = POLLOUT};
  for (;;) {
    const int ready = poll(&p, 1, PollMillis(limit.deadline));
    if (ready > 0) break;
    // EINTR and an empty slice both fall through to the stop and deadline checks, then poll again.
    if (ready < 0 && errno != EINTR) return FailErrno("poll " + address);
    if (limit.stop.stop_requested()) return Fail(Cancelled(what));
    if (SteadyTime::clock::now() >= limit.deadline) return Fail(TimedOut(what));
  }
  int err = 0;
  socklen_t err_len = sizeof err;
  // POLLOUT only says the attempt finished; SO_ERROR holds its result, such as a refused
  // connection.
  if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) {
    return FailErrno("getsockopt " + address);
  }
  if (err != 0) return FailErrno(what, err);
  return Ok();
}

Status ResolveHost(const std::string& host, const Limit& limit) {
  // Shared with the lookup thread, which may outlive this call.
  struct Lookup {
    std::mutex mu;
    std::condition_variable_any done_cv;
    bool done = false;
    int rc = 0;
  };
  // Shared ownership keeps the state alive for the thread after a timed-out caller returns; the
  // lookup itself is never interrupted.
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host] {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc == 0 && !res) rc = EAI_NONAME;
    if (res) freeaddrinfo(res);
    std::lock_guard lock(lookup->mu);
    lookup->rc = rc;
    lookup->done = true;
    lookup->done_cv.notify_all();
  }).detach();

  std::unique_lock lock(lookup->mu);
  // Returns false when the stop token fires or the deadline passes before done is set.
  if (!lookup->done_cv.wait_until(lock, limit.stop, limit.deadline, [&] { return lookup->done; })) {
    const std::string what = "lookup " + host;
    return Fail(limit.stop.stop_requested() ? Cancelled(what) : TimedOut(what));
  }
  if (lookup->rc != 0) return Fail("lookup " + host + ": " + gai_strerror(lookup->rc));
  return Ok();
}

}  // namespace kavro::netdiag
