/*
 * Tests the route-table parser, the layered checker and the real TCP and resolver probes.
 * LinuxDefaultRoute reads temporary IPv4 and IPv6 files that each case rewrites. CheckerTest
 * builds Checkers over fakes whose answers come from the fixture fields, with a wall clock and a
 * monotonic clock moved by hand. It records every dial, lookup and on_change call so the
 * assertions can see which layers ran. The probe tests dial only loopback listeners and resolve
 * only localhost.
 */
#include "netdiag/netdiag.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <future>
#include <set>
#include <thread>

#include "core/fd.h"
#include "tests/fake_engine_deps.h"
#include "tests/temp_dir.h"

namespace kavro::netdiag {
namespace {

using namespace std::chrono_literals;

// Its columns match the IPv4 table, but the parser never reads them: the first line is thrown away
// whatever it holds.
constexpr char kHeader[] =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

// The kernel's own unreachable IPv6 default on "lo", which every table has.
constexpr char kIPv6Unreachable[] =
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
    "00000000000000000000000000000000 ffffffff 00000001 00000000 00200200       lo\n";

// Gateways are traced through KernelHexToDotted, which reads the hex pairs from the last one. For
// 0101A8C0 that is C0=192, A8=168, 01=1, 01=1, giving 192.168.1.1. In 0Z01A8C0 the Z counts as
// zero, so the pair 0Z becomes the final octet 0.
TEST(LinuxDefaultRouteTest, AnIPv4GatewayAPointToPointLinkOrAnIPv6Route) {
  // In the rejecting case, the flags 0201 carry the 0x0200 bit, so the lo route is skipped and the
  // next default wins. kIPv6Unreachable is skipped for that bit in 00200200 and for its lo
  // interface. In the IPv6-only case the fd00 route is passed over because its destination is not
  // all zeros.
  struct Case {
    const char* name;
    // Written after kHeader, so its first line is read as a route and not discarded.
    std::string table;       // the IPv4 table after its header
    // Written as it stands; an empty string gives an empty file, which is not a missing one.
    std::string ipv6_table;  // the IPv6 table (it has no header)
    std::optional<std::string> route;
  } cases[] = {
      {"only default route", "br-wan\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\n", "",
       "192.168.1.1"},
      {"no default route", "br-lan\t0058A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\n",
       kIPv6Unreachable, std::nullopt},
      {"point-to-point default without gateway", "pppoe-wan\t00000000\t00000000\t0001\n", "",
       "dev pppoe-wan"},
      {"the first default route decides",
       "tun0\t00000000\t00000000\t0001\n"
       "wan\t00000000\t0A00000A\t0003\n",
       "", "dev tun0"},
      {"a rejecting default route is none",
       "lo\t00000000\t00000000\t0201\n"
       "wan\t00000000\t0A00000A\t0003\n",
       "", "10.0.0.10"},
      {"gateway of another length skipped",
       "wan\t00000000\t0101A8C\t0003\n"
       "wan2\t00000000\t0202A8C0\t0003\n",
       "", "192.168.2.2"},
      {"non-hex characters count as 0", "wan\t00000000\t0Z01A8C0\t0003\n", "", "192.168.1.0"},
      {"IPv6-only uplink", "br-lan\t0058A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\n",
       std::string(kIPv6Unreachable) +
           "fd000000000000000000000000000000 40 00000000000000000000000000000000 00 "
           "00000000000000000000000000000000 00000100 00000001 00000000 00000001   br-lan\n"
           "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
           "fe800000000000000000000000000001 00000400 00000001 00000000 00000003     wan6\n",
       "dev wan6"},
      {"an IPv4 route comes first", "wan\t00000000\t0101A8C0\t0003\n",
       "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
       "fe800000000000000000000000000001 00000400 00000001 00000000 00000003     wan6\n",
       "192.168.1.1"},
      {"short lines skipped", "wan\n\nwan\t00000000\n", "00000000000000000000000000000000 00\n",
       std::nullopt},
      {"header only", "", "", std::nullopt},
  };
  // One directory and two paths serve every case; each case overwrites both files before parsing.
  testing::TempDir dir;
  const std::string v4 = dir.File("route"), v6 = dir.File("ipv6_route");
  for (const Case& c : cases) {
    testing::WriteFileOrDie(v4, kHeader + c.table);
    testing::WriteFileOrDie(v6, c.ipv6_table);
    // The case name is streamed so that a failure inside the loop can be told apart.
    EXPECT_EQ(LinuxDefaultRoute(v4, v6), c.route) << c.name;
  }
  // A table whose only line would be a default route is all header.
  testing::WriteFileOrDie(v4, "wan\t00000000\t0101A8C0\t0003\n");
  // With the IPv6 file empty as well, no other line can supply a route.
  testing::WriteFileOrDie(v6, "");
  EXPECT_EQ(LinuxDefaultRoute(v4, v6), std::nullopt);
  // Files that do not exist fail to open and fall through both tables to nullopt.
  EXPECT_EQ(LinuxDefaultRoute(dir.File("missing"), dir.File("missing6")), std::nullopt);
}

// A checker over fakes: a gateway that is there or not, probes whose answers the test sets, a
// resolver that works or not, a wall clock and a monotonic clock moved by hand.
class CheckerTest : public ::testing::Test {
 protected:
  // Each call builds a new Checker over the same fixture fields. A test may therefore change
  // gateway_, reachable_ or resolve_ok_ between checks, and the next check sees the change.
  std::unique_ptr<Checker> Make(int down_after = 2) {
    return std::make_unique<Checker>(Checker::Options{
        .default_gateway = [this]() -> std::optional<std::string> {
          // NoRoute clears gateway_; Check looks only at whether an address is returned, never at
          // its value.
          if (!gateway_) return std::nullopt;
          return "192.168.1.1";
        },
        .resolve =
            [this](const std::string& host, const Limit&) {
              // Recorded before answering, so tests can tell whether the lookup was attempted at
              // all.
              resolved_.push_back(host);
              return resolve_ok_ ? Ok() : Status(Fail("no such host"));
            },
        .dial = [this](const std::string& address, const Limit& limit) -> Status {
          dialed_.push_back(address);
          // Runs after the dial is recorded, so a test can act in the middle of a check, for
          // example by requesting stop.
          if (during_dial_) during_dial_();
          if (address == hang_) {
            // Moving the fake monotonic clock to the deadline makes Check's within() false from
            // here on, as a real probe that hangs until the timeout would.
            steady_ = limit.deadline;
            return Fail("timed out");
          }
          // Any probe address outside reachable_ is refused.
          return reachable_.contains(address) ? Ok() : Status(Fail("refused"));
        },
        .dns_host = "check.example",
        .probes = {"192.0.2.1:443", "192.0.2.2:53", "192.0.2.3:443"},
        .timeout = 4s,
        .clock = &clock_,
        .steady = [this] { return steady_; },
        .down_after = down_after,
        .on_change = [this](bool down,
                            const std::string& verdict) { changes_.emplace_back(down, verdict); },
    });
  }

  // The gateway is present, only the first probe connects and the lookup succeeds, so a check
  // gives ok.
  void Healthy() {
    gateway_ = true;
    reachable_ = {"192.0.2.1:443"};
    resolve_ok_ = true;
  }
  void NoRoute() { gateway_ = false; }

  // Check stamps CheckedAt from this clock, and Update stamps outage times from it; it moves only
  // when a test calls Advance.
  testing::FakeClock clock_;
  // Stays at its zero value unless a hanging dial moves it, so the 4s timeout never expires on its
  // own.
  SteadyTime steady_{};
  bool gateway_ = true;
  std::set<std::string> reachable_;
  std::string hang_;  // a probe that uses up the whole limit
  std::function<void()> during_dial_;
  bool resolve_ok_ = true;
  // Every dialed address and every looked-up host, in call order, for asserting which steps ran.
  std::vector<std::string> dialed_;
  std::vector<std::string> resolved_;
  // Every on_change call as (down, verdict), in order.
  std::vector<std::pair<bool, std::string>> changes_;
};

// CheckResult fields compare in the order Verdict, Gateway, DNS, Internet. So {internet_down, ok,
// ok, fail} means the gateway and the lookup passed but no probe connected.
TEST_F(CheckerTest, VerdictFollowsTheFirstFailingLayer) {
  struct Case {
    const char* name;
    bool gateway;
    std::set<std::string> reachable;
    bool resolves;
    CheckResult want;
  } cases[] = {
      {"all good", true, {"192.0.2.1:443"}, true, {"ok", "ok", "ok", "ok"}},
      {"last probe suffices", true, {"192.0.2.3:443"}, true, {"ok", "ok", "ok", "ok"}},
      {"no probe connects", true, {}, true, {"internet_down", "ok", "ok", "fail"}},
      {"resolution fails while a probe connects",
       true,
       {"192.0.2.2:53"},
       false,
       {"dns_failure", "ok", "fail", "ok"}},
      {"nothing works", true, {}, false, {"internet_down", "ok", "fail", "fail"}},
      {"no default route", false, {"192.0.2.1:443"}, true, {"no_wan", "fail", "fail", "fail"}},
  };
  for (const Case& c : cases) {
    gateway_ = c.gateway;
    reachable_ = c.reachable;
    resolve_ok_ = c.resolves;
    // A new checker per case keeps fails_ and down_ from carrying over between cases.
    CheckResult r = Make()->Check();
    CheckResult want = c.want;
    // CheckedAt is the fake clock's unmoved starting time, printed in whole seconds.
    want.CheckedAt = "2025-01-01T00:00:00Z";
    EXPECT_EQ(r, want) << c.name;
  }
}

TEST_F(CheckerTest, WithoutARouteNothingIsProbed) {
  NoRoute();
  auto checker = Make();
  EXPECT_EQ(checker->Check().Verdict, kNoWAN);
  // Check calls neither dial nor resolve when default_gateway gives none.
  EXPECT_TRUE(dialed_.empty());
  EXPECT_TRUE(resolved_.empty());
}

// Dialing stops at the second probe, the first to connect, and the third is never tried.
// Resolution still runs after the probe loop.
TEST_F(CheckerTest, ProbesStopAtTheFirstSuccessAndTheNameIsResolvedAnyway) {
  reachable_ = {"192.0.2.2:53"};
  resolve_ok_ = false;
  Make()->Check();
  EXPECT_EQ(dialed_, (std::vector<std::string>{"192.0.2.1:443", "192.0.2.2:53"}));
  EXPECT_EQ(resolved_, std::vector<std::string>{"check.example"});
}

// The first probe pushes the monotonic clock to the deadline, so within() is false before the
// second probe and before the lookup. The reachable later probes are never dialed.
TEST_F(CheckerTest, AProbeThatUsesTheWholeLimitFailsTheRestAtOnce) {
  hang_ = "192.0.2.1:443";
  reachable_ = {"192.0.2.2:53", "192.0.2.3:443"};
  // The verdict is internet_down rather than dns_failure because Internet is checked before DNS.
  EXPECT_EQ(Make()->Check().Verdict, kInternetDown);
  EXPECT_EQ(dialed_, std::vector<std::string>{"192.0.2.1:443"});
  EXPECT_TRUE(resolved_.empty());
}

// With down_after of 1, this single failure would declare the upstream down if it were recorded.
// An empty changes_ therefore shows that Update was skipped.
TEST_F(CheckerTest, ACheckCutShortByShutdownIsNotRecorded) {
  auto checker = Make(1);
  std::stop_source stop;
  // Requesting stop inside the first dial makes within() false for the next probe and for the
  // lookup.
  during_dial_ = [&] { stop.request_stop(); };
  EXPECT_EQ(checker->Check(stop.get_token()).Verdict, kInternetDown);
  EXPECT_EQ(dialed_.size(), 1u) << "no probe is tried after the stop";
  EXPECT_TRUE(resolved_.empty());
  // Last stays empty because Check skips Update once stop has been requested.
  EXPECT_EQ(checker->Snapshot().Verdict(), "unknown");
  EXPECT_TRUE(changes_.empty());
}

TEST_F(CheckerTest, DeclaredDownAfterFailuresInARowAndUpAtTheFirstOK) {
  auto checker = Make(2);
  NoRoute();
  // First failure: fails_ is 1, below down_after of 2, so no outage opens.
  checker->Check();
  EXPECT_FALSE(checker->Snapshot().UpstreamDown);
  EXPECT_TRUE(changes_.empty());

  // The second failure opens the outage, stamped with the time of this check rather than the first
  // failure.
  clock_.Advance(30s);
  checker->Check();
  Snapshot s = checker->Snapshot();
  EXPECT_TRUE(s.UpstreamDown);
  EXPECT_EQ(s.DownSince, "2025-01-01T00:00:30Z");
  ASSERT_EQ(s.Outages.size(), 1u);
  EXPECT_EQ(s.Outages[0], (Outage{.Verdict = "no_wan", .Start = "2025-01-01T00:00:30Z"}));
  EXPECT_EQ(changes_, (std::vector<std::pair<bool, std::string>>{{true, "no_wan"}}));

  // Still down, now with another verdict: the open outage keeps the one that opened it.
  gateway_ = true;
  // The gateway is back but no probe is reachable, so the verdict is internet_down. The check
  // still fails, so no new outage opens and no callback fires.
  checker->Check();
  s = checker->Snapshot();
  EXPECT_EQ(s.Verdict(), kInternetDown);
  EXPECT_EQ(s.Outages[0].Verdict, kNoWAN);
  EXPECT_EQ(changes_.size(), 1u);

  // Advancing 95.6s after the outage opened gives Seconds of 95 after truncation by duration_cast.
  // The end time is printed in whole seconds.
  clock_.Advance(95600ms);
  Healthy();
  checker->Check();
  s = checker->Snapshot();
  EXPECT_FALSE(s.UpstreamDown);
  EXPECT_EQ(s.DownSince, "");
  EXPECT_EQ(s.Outages[0], (Outage{.Verdict = "no_wan",
                                  .Start = "2025-01-01T00:00:30Z",
                                  .End = "2025-01-01T00:02:05Z",
                                  .Seconds = 95}));
  // Recovery reports (false, ok) and resets fails_ to 0.
  EXPECT_EQ(changes_.back(), std::make_pair(false, std::string("ok")));
  EXPECT_EQ(changes_.size(), 2u);

  // An "ok" in between starts the count again.
  NoRoute();
  // This failure sets fails_ to 1. The next ok resets it, so the failure after that again reaches
  // only 1 and never meets down_after of 2.
  checker->Check();
  Healthy();
  checker->Check();
  NoRoute();
  checker->Check();
  EXPECT_FALSE(checker->Snapshot().UpstreamDown);
}

// Update compares fails_ with std::max(down_after, 1), so 0 and -3 behave like 1: the first
// failure declares the upstream down.
TEST_F(CheckerTest, DownAfterBelowOneCountsAsOne) {
  for (int down_after : {0, -3, 1}) {
    // changes_ belongs to the fixture, so it is cleared for each new checker.
    changes_.clear();
    auto checker = Make(down_after);
    NoRoute();
    checker->Check();
    EXPECT_TRUE(checker->Snapshot().UpstreamDown) << down_after;
    EXPECT_EQ(changes_.size(), 1u) << down_after;
  }
}

// An outage of 999ms truncates to 0 seconds. WriteOutage leaves out a zero seconds field but
// writes the end, since End is set.
TEST_F(CheckerTest, AnOutageShorterThanASecondHasAnEndButNoSeconds) {
  auto checker = Make(1);
  NoRoute();
  checker->Check();
  clock_.Advance(999ms);
  Healthy();
  checker->Check();
  Snapshot s = checker->Snapshot();
  ASSERT_EQ(s.Outages.size(), 1u);
  json::Writer w;
  WriteOutage(w, s.Outages[0]);
  // Start and end print the same second because both fall within it.
  EXPECT_EQ(w.str(),
            R"({"verdict":"no_wan","start":"2025-01-01T00:00:00Z","end":"2025-01-01T00:00:00Z"})");
}

// Each round opens one outage and closes it a second later, giving 25 outages and 50 changes.
// Update erases the oldest entries beyond kMaxOutages, so the first five are dropped.
TEST_F(CheckerTest, KeepsTheLastTwentyOutages) {
  auto checker = Make(1);
  for (int i = 0; i < 25; ++i) {
    clock_.Advance(1s);
    NoRoute();
    checker->Check();
    clock_.Advance(1s);
    Healthy();
    checker->Check();
  }
  Snapshot s = checker->Snapshot();
  ASSERT_EQ(s.Outages.size(), 20u);
  // Outage i starts at 2i+1 seconds, so the sixth (i=5) starts at 11s and the last (i=24) at 49s.
  EXPECT_EQ(s.Outages.front().Start, "2025-01-01T00:00:11Z");  // the sixth
  EXPECT_EQ(s.Outages.back().Start, "2025-01-01T00:00:49Z");
  EXPECT_EQ(changes_.size(), 50u);
}

TEST_F(CheckerTest, SnapshotBeforeTheFirstCheck) {
  Snapshot s = Make()->Snapshot();
  EXPECT_EQ(s.Verdict(), "unknown");
  // Last equals a default CheckResult because nothing has been recorded yet.
  EXPECT_EQ(s.Last, CheckResult{});
  EXPECT_FALSE(s.UpstreamDown);
  EXPECT_TRUE(s.Outages.empty());
  EXPECT_EQ(s.DownSince, "");
}

// No gateway is found, so the first check fails at the first layer. With down_after of 1, that
// check fires on_change.
TEST_F(CheckerTest, RunChecksAtOnceAndEndsOnStop) {
  std::promise<void> checked;
  Checker checker({
      .default_gateway = [] { return std::optional<std::string>(); },
      .clock = &clock_,
      .down_after = 1,
      .on_change = [&](bool, const std::string&) { checked.set_value(); },
  });
  std::stop_source stop;
  // With a one-hour interval, the immediate check is the only one before the stop; Run ends when
  // the stop interrupts its wait.
  std::thread runner([&] { checker.Run(1h, stop.get_token()); });
  // Waiting on the promise ensures the first check has been recorded before stop is requested.
  checked.get_future().wait();
  stop.request_stop();
  runner.join();
  // The snapshot is read after join, once the runner thread has finished with the checker.
  EXPECT_EQ(checker.Snapshot().Verdict(), kNoWAN);
}

// A listening socket on 127.0.0.1 with a free port.
struct LoopbackListener {
  Fd fd;
  uint16_t port = 0;
  // Binding port 0 on loopback lets the kernel pick a free port, which getsockname then reads back
  // into a.
  LoopbackListener() : fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd.get(), 4) != 0 ||
        getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "loopback listener";
    }
    port = ntohs(a.sin_port);
  }
};

TEST(ProbesTest, DialsLoopbackOnly) {
  // Four seconds from now; the stop token is left empty, so only the deadline limits these dials.
  const Limit limit{.deadline = DeadlineAfter(4s)};
  // The open listener comes first, so the closed one cannot be given its port.
  LoopbackListener open;
  uint16_t closed_port;
  {
    LoopbackListener gone;
    // Only the port number outlives the socket; closing the socket leaves that port refusing
    // connections.
    closed_port = gone.port;
  }
  const std::string open_address = "127.0.0.1:" + std::to_string(open.port);
  EXPECT_TRUE(DialTCP(open_address, limit));
  EXPECT_FALSE(DialTCP("127.0.0.1:" + std::to_string(closed_port), limit));
  EXPECT_FALSE(DialTCP(open_address, {})) << "a limit already past fails";
  std::stop_source stopped;
  stopped.request_stop();
  // The deadline is still ahead, so only the requested stop can make this dial fail.
  EXPECT_FALSE(DialTCP(open_address, {.deadline = limit.deadline, .stop = stopped.get_token()}));
  // A host name, a missing port, a service name as the port and an empty string all fail, because
  // DialTCP takes only a numeric address and port.
  for (const char* bad : {"localhost:80", "127.0.0.1", "127.0.0.1:http", ""}) {
    EXPECT_FALSE(DialTCP(bad, limit)) << bad;
  }
}

// Needs a working system resolver; the 4s deadline bounds the wait.
TEST(ProbesTest, ResolvesTheLocalHostName) {
  // "localhost" comes from the hosts file: no query leaves the machine.
  EXPECT_TRUE(ResolveHost("localhost", {.deadline = DeadlineAfter(4s)}));
}

}  // namespace
}  // namespace kavro::netdiag
