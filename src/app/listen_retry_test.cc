/*
 * Tests the listen helpers against real loopback sockets. The cases cover a busy port that frees
 * after two refusals, stop requests made before and during a wait, retries without a callback, the
 * exact warning line LogListenRetry writes, address texts ListenTcp refuses, and its wildcard and
 * bracketed IPv6 forms. Helpers read back the port the kernel picked for port 0 and try a plain
 * connect to a loopback address.
 */
#include "app/listen_retry.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace kavro::app {
namespace {

using namespace std::chrono_literals;

uint16_t PortOf(const Fd& fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  EXPECT_EQ(getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  return ntohs(addr.sin_port);
}

TEST(ListenRetryTest, RetriesABusyPortUntilItFrees) {
  // Port 0 lets the kernel pick a free port, so the test depends on no fixed port.
  Result<Fd> holder = ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(holder) << holder.error().text();
  const std::string addr = "127.0.0.1:" + std::to_string(PortOf(*holder));

  std::vector<int> errnos;
  std::optional<Fd> got = ListenRetry([&] { return ListenTcp(addr); }, 1ms, std::stop_token(),
                                      [&](const Error& e) {
                                        // Each refusal carries bind's errno. Releasing the holder
                                        // inside the second callback means the third attempt, one
                                        // millisecond later, finds the port free.
                                        errnos.push_back(e.errnum());
                                        // The other owner lets go after the second refusal.
                                        if (errnos.size() == 2) holder->Reset();
                                      });
  ASSERT_TRUE(got);
  // The new listener has the very port the holder gave up.
  EXPECT_EQ("127.0.0.1:" + std::to_string(PortOf(*got)), addr);
  EXPECT_EQ(errnos, (std::vector<int>{EADDRINUSE, EADDRINUSE}));
}

TEST(ListenRetryTest, StopEndsAWaitAtOnce) {
  std::stop_source stop;
  std::promise<void> failed_once;
  // The stopper waits for the first failure, so the stop lands during the hour-long wait and not
  // before the first attempt.
  std::jthread stopper([&, done = failed_once.get_future()] {
    done.wait();
    stop.request_stop();
  });
  int attempts = 0;
  // An hour between attempts: only the stop request can end the wait within the test's time.
  std::optional<int> got = ListenRetry(
      [&]() -> Result<int> {
        ++attempts;
        // An error made from text alone; ListenRetry only passes it to the callback.
        return Fail("listen tcp 127.0.0.1:1: bind: address already in use");
      },
      1h, stop.get_token(), [&](const Error&) { failed_once.set_value(); });
  EXPECT_FALSE(got);
  // A single attempt shows the wait ended at the stop and no retry followed it.
  EXPECT_EQ(attempts, 1);
}

TEST(ListenRetryTest, AStopRequestedBeforehandMakesNoAttempt) {
  std::stop_source stop;
  // The stop comes before the call, so even a try that would succeed with 7 is never made.
  stop.request_stop();
  int attempts = 0;
  std::optional<int> got = ListenRetry(
      [&]() -> Result<int> {
        ++attempts;
        return 7;
      },
      1ms, stop.get_token(), nullptr);
  EXPECT_FALSE(got);
  EXPECT_EQ(attempts, 0);
}

TEST(ListenRetryTest, WorksWithoutAFailureCallback) {
  int attempts = 0;
  std::optional<std::string> got = ListenRetry(
      [&]() -> Result<std::string> {
        // Attempts 1 and 2 fail and the null callback is skipped; the third returns the listener.
        if (++attempts < 3) return Fail("busy");
        return std::string("listener");
      },
      1ms, std::stop_token(), nullptr);
  EXPECT_EQ(got, "listener");
  EXPECT_EQ(attempts, 3);
}

TEST(ListenRetryTest, LogsTheRetryUnderTheListenerName) {
  std::vector<std::string> lines;
  // The clock returns a default SysTime, printed as the epoch, so the whole line can be compared
  // exactly.
  Logger log([&](std::string_view line) { lines.emplace_back(line); }, [] { return SysTime(); });
  ListenFailure report = LogListenRetry(log, "portal", "127.0.0.1:8080");
  report(Error("bind: address already in use"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "{\"time\":\"1970-01-01T00:00:00.000Z\",\"level\":\"WARN\",\"msg\":"
            "\"portal.listen_retry\",\"addr\":\"127.0.0.1:8080\",\"err\":\"bind: address already "
            "in use\"}\n");
}

TEST(ListenTcpTest, RefusesAddressesItCannotRead) {
  for (const char* addr :
       {"127.0.0.1", "127.0.0.1:", "127.0.0.1:http", "127.0.0.1:65536", "127.0.0.1:-1"}) {
    // Each text fails before any socket is made: no port separator, an empty port, a service name,
    // a port past 65535 and a negative port.
    Result<Fd> fd = ListenTcp(addr);
    EXPECT_FALSE(fd) << addr;
    if (!fd) {
      EXPECT_TRUE(fd.error().text().starts_with(std::string("listen tcp ") + addr + ": "))
          << fd.error().text();
    }
  }
}

// Connects a plain socket to the loopback address of `family` at `port`.
bool Connects(int family, uint16_t port) {
  // A failed socket is not checked here; connect then fails and the helper returns false.
  Fd fd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(port);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(port);
    len = sizeof *a;
  }
  return connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) == 0;
}

uint16_t LocalPort(const Fd& fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  EXPECT_EQ(getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len), 0);
  // A wildcard listener may be an IPv6 socket, so the family decides which structure holds the
  // port.
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// ":port" means the same for the coin box listener as for the HTTP servers: IPv4 and IPv6.
TEST(ListenTcpTest, AnEmptyHostListensOnEveryAddress) {
  // ":0" takes the empty-host path: a dual-stack IPv6 socket wherever the kernel has IPv6.
  Result<Fd> fd = ListenTcp(":0");
  ASSERT_TRUE(fd) << fd.error().text();
  const uint16_t port = LocalPort(*fd);
  EXPECT_TRUE(Connects(AF_INET, port));
  // If an IPv6 socket can be made, the kernel has IPv6, and the same listener must then take IPv6
  // connections too.
  if (Fd probe(socket(AF_INET6, SOCK_STREAM, 0)); probe.get() >= 0) {
    EXPECT_TRUE(Connects(AF_INET6, port));
  }
}

TEST(ListenTcpTest, ABracketedHostListensOnThatIpv6Address) {
  if (Fd probe(socket(AF_INET6, SOCK_STREAM, 0)); probe.get() < 0) GTEST_SKIP() << "no IPv6";
  // A bracketed host goes through getaddrinfo and is bound without dual stack.
  Result<Fd> fd = ListenTcp("[::1]:0");
  ASSERT_TRUE(fd) << fd.error().text();
  const uint16_t port = LocalPort(*fd);
  EXPECT_TRUE(Connects(AF_INET6, port));
}

}  // namespace
}  // namespace kavro::app
