/*
 * Checks the health report in three layers. First, HealthReasons, HealthDocument and NetSnapshot
 * run on hand-built HealthFacts. Then GatherHealth and BuildHealthReport run over a real engine
 * fixture, with the daemon's other parts injected through HealthSources. Last, OnUpstreamChange is
 * checked for pausing and resuming customers' time. The table test copies Healthy, applies one
 * edit per case and checks both the reasons and the document's status. The fixture's sources read
 * its members sync_ and free_, so a test can change them between gathers.
 */
#include "app/health.h"

#include <gtest/gtest.h>

#include <functional>

#include "engine/engine_fixture.h"

namespace kavro::app {
namespace {

using namespace std::chrono_literals;
using Reasons = std::vector<std::string>;

// A router in good health: reader online, plenty of space, nothing pending, everything monitored
// and well.
HealthFacts Healthy() {
  // No reason fires here. The reader is online, 8 << 20 = 8388608 free bytes is far above the
  // 1048576 threshold, the last check is all "ok" and not UpstreamDown, and both services are
  // default (not down). ServiceReasons stays empty, and Sync stays empty, so no sync reason can
  // fire.
  return {
      .BootID = "b00t",
      .Now = SysTime(std::chrono::sys_days{std::chrono::January / 1 / 2025}),
      .ConfigVersion = 3,
      .PricingID = "std",
      .PricingVersion = 2,
      .ReaderOnline = true,
      .FreeBytes = int64_t{8} << 20,
      .Network = netdiag::Snapshot{.Last = {"ok", "ok", "ok", "ok", "2025-01-01T00:00:00Z"}},
      .Services = std::vector<watchdog::ServiceState>{{.Name = "opennds"}, {.Name = "dnsmasq"}},
  };
}

// Only ConsecutiveFailures is set, so AuthRejected stays false and just the failure threshold is
// tested: 4 gives nothing, 5 gives "sync_failing".
sync::SyncSnapshot FailingSync(int64_t failures) { return {.ConsecutiveFailures = failures}; }

TEST(HealthReasonsTest, ConditionsAndTheirOrder) {
  // UpstreamDown is what makes the verdict a reason. The "internet_down" case below keeps
  // UpstreamDown false and yields nothing, so a single failing check does not degrade the router.
  const netdiag::Snapshot no_wan{.Last = {.Verdict = "no_wan"}, .UpstreamDown = true};
  // The storage cases pin a strict less-than: 1048575 free bytes is low, exactly 1048576 is not,
  // and an unmeasured FreeBytes raises nothing.
  struct Case {
    const char* name;
    std::function<void(HealthFacts&)> edit;
    Reasons want;
  } cases[] = {
      {"healthy", [](HealthFacts&) {}, {}},
      {"reader offline", [](HealthFacts& f) { f.ReaderOnline = false; }, {"coin_reader_offline"}},
      {"coin box server absent",
       [](HealthFacts& f) { f.CoinBoxUnavailable = true; },
       {"coinbox_unavailable"}},
      {"one byte short of 1 MiB", [](HealthFacts& f) { f.FreeBytes = 1048575; }, {"storage_low"}},
      {"exactly 1 MiB", [](HealthFacts& f) { f.FreeBytes = 1048576; }, {}},
      {"space not measured", [](HealthFacts& f) { f.FreeBytes.reset(); }, {}},
      {"services down",
       [](HealthFacts& f) {
         // Service reasons come only from ServiceReasons, passed through verbatim and in order.
         // The Services entries stay "up", so their Down flags play no part in the reasons.
         f.ServiceReasons = {"portal_service_down", "dhcp_service_down"};
       },
       {"portal_service_down", "dhcp_service_down"}},
      {"upstream down", [&](HealthFacts& f) { f.Network = no_wan; }, {"no_wan"}},
      {"a failing check before the upstream is declared down",
       [](HealthFacts& f) { f.Network->Last.Verdict = "internet_down"; },
       {}},
      {"not monitored", [](HealthFacts& f) { f.Network.reset(); }, {}},
      {"pending credit", [](HealthFacts& f) { f.PendingCredit = 1; }, {"pending_credit"}},
      {"four failed cycles", [](HealthFacts& f) { f.Sync = FailingSync(4); }, {}},
      {"five failed cycles", [](HealthFacts& f) { f.Sync = FailingSync(5); }, {"sync_failing"}},
      {"auth rejected",
       [](HealthFacts& f) { f.Sync = sync::SyncSnapshot{.AuthRejected = true}; },
       {"cloud_auth_rejected"}},
      {"portal down without a default route",
       [&](HealthFacts& f) {
         // The service reason precedes the network verdict whatever order the facts are set in.
         f.ServiceReasons = {"portal_service_down"};
         f.Network = no_wan;
       },
       {"portal_service_down", "no_wan"}},
      {"everything at once",
       [&](HealthFacts& f) {
         // The edits run in the reverse of the expected order, so the result shows HealthReasons
         // imposing its fixed order. Nine failures plus AuthRejected yields both sync reasons.
         f.Sync = sync::SyncSnapshot{.ConsecutiveFailures = 9, .AuthRejected = true};
         f.PendingCredit = 2;
         f.Network = no_wan;
         f.ServiceReasons = {"dhcp_service_down"};
         // Zero free bytes counts as low, since 0 < 1048576.
         f.FreeBytes = 0;
         f.ReaderOnline = false;
         f.CoinBoxUnavailable = true;
       },
       {"coin_reader_offline", "coinbox_unavailable", "storage_low", "dhcp_service_down", "no_wan",
        "pending_credit", "sync_failing", "cloud_auth_rejected"}},
  };
  for (const Case& c : cases) {
    HealthFacts f = Healthy();
    c.edit(f);
    EXPECT_EQ(HealthReasons(f), c.want) << c.name;
    // A degraded document holds "status":"degraded", so this substring search tells the two states
    // apart.
    const std::string doc = HealthDocument(f);
    const bool ok = doc.find(R"("status":"ok")") != std::string::npos;
    EXPECT_EQ(ok, c.want.empty()) << c.name << ": " << doc;
  }
}

// Absent parts show placeholders: "network" is not_monitored with timePaused, "services" is
// {"monitored":false}, and "sync" has mode "local-only" with only the queue fields. Empty reader
// strings and an empty LastResetAt become null. The expected string also fixes the ascending key
// order at each object level.
TEST(HealthDocumentTest, AHealthyRouterWithoutMonitoringOrCloud) {
  HealthFacts f = Healthy();
  f.Network.reset();
  f.Services.reset();
  f.QueueDepth = 0;
  EXPECT_EQ(HealthDocument(f),
            R"({"arch":"mipsel_24kc","bootId":"b00t",)"
            R"("coinReader":{"chipId":null,"fwVersion":null,"lastError":null,"online":true,)"
            R"("protocolErrors":0,"simulated":false},)"
            R"("config":{"pricingId":"std","pricingVersion":2,"version":3},)"
            R"("ledger":{"droppedEvents":0},)"
            R"("network":{"timePaused":false,"verdict":"not_monitored"},)"
            R"("now":"2025-01-01T00:00:00.000Z",)"
            R"("owner":{"lastButtonResetAt":null,"passwordSet":false},)"
            R"("pendingCreditTransactions":0,"reasons":[],"services":{"monitored":false},)"
            R"("sessions":{"active":0},"softwareVersion":"kavrod-0.2.8","status":"ok",)"
            R"("storage":{"freeBytes":8388608,"low":false},)"
            R"("sync":{"mode":"local-only","oldestPendingAt":null,"queueDepth":0}})");
}

// Every optional section is present. Two details show in the output: services are keyed by name,
// so dnsmasq sorts before opennds, and outage objects keep the order verdict, start, end, seconds.
// An outage with no end omits both end and seconds.
TEST(HealthDocumentTest, EverySectionFilled) {
  HealthFacts f = Healthy();
  f.ChipID = "c0ffee01";
  f.FwVersion = "1.4.2";
  f.ReaderError = "JAM";
  f.ProtocolErrors = 4;
  f.Simulated = true;
  f.ActiveSessions = 2;
  f.Owner = {.PasswordSet = true, .LastResetAt = "2024-12-31T10:00:00.000Z"};
  f.PendingCredit = 1;
  const SysTime new_year = SysTime(std::chrono::sys_days{std::chrono::January / 1 / 2025});
  // The times render with milliseconds: 60s before midnight gives "2024-12-31T23:59:00.000Z" and
  // 15s before gives "23:59:45.000Z". A present snapshot makes the mode "hybrid".
  f.Sync = sync::SyncSnapshot{.LastSuccess = new_year - 60s,
                              .LastAttempt = new_year - 15s,
                              .LastError = "cloud: 503",
                              .ConsecutiveFailures = 1,
                              .CloudReachable = true};
  f.QueueDepth = 7;
  f.OldestPendingAt = "2024-12-31T23:00:00.000Z";
  // The dropped count appears unchanged under "ledger".
  f.DroppedEvents = 19900;
  f.FreeBytes.reset();
  // The network reason is the last check's verdict, "internet_down", not the earlier "no_wan"
  // outage, because UpstreamDown is set.
  f.Network =
      netdiag::Snapshot{.Last = {"internet_down", "ok", "ok", "fail", "2025-01-01T00:00:00Z"},
                        .UpstreamDown = true,
                        .Outages = {{.Verdict = "no_wan",
                                     .Start = "2024-12-31T20:00:00Z",
                                     .End = "2024-12-31T20:01:35Z",
                                     .Seconds = 95},
                                    {.Verdict = "internet_down", .Start = "2024-12-31T23:59:30Z"}},
                        .DownSince = "2024-12-31T23:59:30Z"};
  f.TimePaused = true;
  f.Services = {{.Name = "opennds",
                 .Down = true,
                 .RestartsLastHour = 1,
                 .Last = "restarted 2024-12-31T23:59:00Z"},
                {.Name = "dnsmasq"}};
  // The reasons come out as portal_service_down, internet_down, pending_credit. One sync failure
  // stays below 5, and the unmeasured space gives freeBytes null with low false.
  f.ServiceReasons = {"portal_service_down"};
  EXPECT_EQ(HealthDocument(f),
            R"({"arch":"mipsel_24kc","bootId":"b00t",)"
            R"("coinReader":{"chipId":"c0ffee01","fwVersion":"1.4.2","lastError":"JAM",)"
            R"("online":true,"protocolErrors":4,"simulated":true},)"
            R"("config":{"pricingId":"std","pricingVersion":2,"version":3},)"
            R"("ledger":{"droppedEvents":19900},)"
            R"("network":{"checkedAt":"2025-01-01T00:00:00Z","dns":"ok",)"
            R"("downSince":"2024-12-31T23:59:30Z","gateway":"ok","internet":"fail",)"
            R"("outages":[{"verdict":"no_wan","start":"2024-12-31T20:00:00Z",)"
            R"("end":"2024-12-31T20:01:35Z","seconds":95},)"
            R"({"verdict":"internet_down","start":"2024-12-31T23:59:30Z"}],)"
            R"("timePaused":true,"upstreamDown":true,"verdict":"internet_down"},)"
            R"("now":"2025-01-01T00:00:00.000Z",)"
            R"("owner":{"lastButtonResetAt":"2024-12-31T10:00:00.000Z","passwordSet":true},)"
            R"("pendingCreditTransactions":1,)"
            R"("reasons":["portal_service_down","internet_down","pending_credit"],)"
            R"("services":{"dnsmasq":{"down":false,"gaveUp":false,"last":"","restartsLastHour":0},)"
            R"("opennds":{"down":true,"gaveUp":false,"last":"restarted 2024-12-31T23:59:00Z",)"
            R"("restartsLastHour":1}},)"
            R"("sessions":{"active":2},"softwareVersion":"kavrod-0.2.8","status":"degraded",)"
            R"("storage":{"freeBytes":null,"low":false},)"
            R"("sync":{"authRejected":false,"cloudReachable":true,"consecutiveFailures":1,)"
            R"("lastAttemptAt":"2024-12-31T23:59:45.000Z","lastError":"cloud: 503",)"
            R"("lastSuccessAt":"2024-12-31T23:59:00.000Z","mode":"hybrid",)"
            R"("oldestPendingAt":"2024-12-31T23:00:00.000Z","queueDepth":7}})");
}

// A default snapshot renders empty check strings, "outages" as null, upstreamDown false and the
// verdict "unknown".
TEST(NetSnapshotTest, BeforeTheFirstCheck) {
  json::Writer w;
  NetSnapshot(w, netdiag::Snapshot{}, false);
  EXPECT_EQ(w.str(), R"({"checkedAt":"","dns":"","gateway":"","internet":"","outages":null,)"
                     R"("timePaused":false,"upstreamDown":false,"verdict":"unknown"})");
}

// The report over a real engine and the daemon's other parts as fakes.
struct HealthReportTest : engine::EngineTest {
  // The lambdas capture this, so later changes to sync_ and free_ show in the next gather. The
  // watchdog and checker stay null, and free_bytes also asserts it is asked about the fixture's
  // data directory.
  HealthSources Sources() {
    return {
        .engine = engine_.get(),
        .data_dir = dir_.path(),
        .sync = [this] { return sync_; },
        .coin_box = [] { return CoinBoxStatus{.ProtocolErrors = 3}; },
        .owner = [] { return OwnerStatus{.PasswordSet = true}; },
        .clock = &clock_,
        .free_bytes = [this](const std::string& dir) -> Result<int64_t> {
          EXPECT_EQ(dir, dir_.path());
          return free_;
        },
    };
  }
  HealthFacts Gather() { return GatherHealth(Sources()); }

  // Empty means no sync client: the mode is "local-only" and no sync reason can fire.
  std::optional<sync::SyncSnapshot> sync_;
  // 1 << 30 is 1073741824 bytes, far above the low-storage threshold.
  Result<int64_t> free_ = int64_t{1} << 30;
};

// Before any Hello the reader is offline, so "coin_reader_offline" is the only reason. The coin
// box fake's count of 3 and the owner fake's status come through unchanged.
TEST_F(HealthReportTest, ReadsTheEngineAndTheInjectedParts) {
  HealthFacts f = Gather();
  EXPECT_EQ(f.BootID, engine_->BootID());
  EXPECT_EQ(f.Now, clock_.Now());
  EXPECT_EQ(f.ConfigVersion, engine_->Config().ConfigVersion);
  EXPECT_FALSE(f.ReaderOnline);
  EXPECT_EQ(f.ProtocolErrors, 3);
  EXPECT_TRUE(f.Owner.PasswordSet);
  EXPECT_EQ(f.FreeBytes, int64_t{1} << 30);
  EXPECT_FALSE(f.Network);
  EXPECT_FALSE(f.Services);
  EXPECT_FALSE(f.Sync);
  EXPECT_EQ(HealthReasons(f), Reasons{"coin_reader_offline"});

  // Hello(1) brings the reader online, with kChip and firmware "1.4.2".
  Hello(1);
  // A failed measurement leaves FreeBytes empty instead of failing the gather. It raises no
  // "storage_low" and renders as null.
  free_ = Fail(Error::Errno("statvfs", ENOSYS));
  f = Gather();
  EXPECT_TRUE(f.ReaderOnline);
  EXPECT_EQ(f.ChipID, kChip);
  EXPECT_EQ(f.FwVersion, "1.4.2");
  EXPECT_FALSE(f.FreeBytes);
  EXPECT_EQ(HealthReasons(f), Reasons{});
  // The unavailable flag passes straight into CoinBoxUnavailable, giving exactly one reason.
  HealthSources without_server = Sources();
  without_server.coin_box_unavailable = true;
  EXPECT_EQ(HealthReasons(GatherHealth(without_server)), Reasons{"coinbox_unavailable"});
  const std::string doc = BuildHealthReport(Sources());
  EXPECT_NE(doc.find(R"("storage":{"freeBytes":null,"low":false})"), std::string::npos) << doc;
}

TEST_F(HealthReportTest, APendingCreditStaysAReasonUntilCredited) {
  Hello(1);
  // With the router fake failing authorization, the granted credit stays uncredited and counts as
  // pending.
  router_.FailAuthorize(-1);
  ASSERT_TRUE(engine_->GrantCredit("adjustment", "local-adj:1", kMac, 600, 0, "gift"));
  HealthFacts f = Gather();
  EXPECT_EQ(f.PendingCredit, 1);
  EXPECT_EQ(HealthReasons(f), Reasons{"pending_credit"});
  const ledger::State state = Ledger();
  ASSERT_FALSE(state.Outbox.empty());
  // The queue facts mirror the ledger's outbox: its size, and the time of its front record.
  EXPECT_EQ(f.QueueDepth, static_cast<int64_t>(state.Outbox.size()));
  EXPECT_EQ(f.OldestPendingAt, state.Outbox.front().At);
  EXPECT_EQ(f.ActiveSessions, 1);

  // Once the router heals and the retry credits the transaction, the pending count, and so the
  // reason, goes away.
  router_.Heal();
  engine_->RetryUnauthorized();
  EXPECT_EQ(HealthReasons(Gather()), Reasons{});
}

TEST_F(HealthReportTest, EventsTheLedgerDroppedAreCounted) {
  EXPECT_EQ(Gather().DroppedEvents, 0);
  // Grants whose events are large enough that a few pass the outbox's ceiling.
  const std::string reason(20000, 'r');
  // The loop runs kOutboxMaxBytes / 20000 + 1 times, so the 20000-byte reasons together exceed the
  // outbox's ceiling.
  for (int64_t i = 0; i <= ledger::kOutboxMaxBytes / 20000; ++i) {
    ASSERT_TRUE(engine_->GrantCredit("adjustment", "local-adj:" + std::to_string(i), kMac, 60, 100,
                                     reason));
  }
  // With no room for the backlog's chunk, the outbox's ceiling applies.
  files_.FailNext(testing::FileStep::kMkdirAll);
  // Making the directory creation fail leaves no room for the backlog's chunk, so compaction must
  // drop events to stay within the ceiling.
  ASSERT_TRUE(engine_->Compact(true));
  const int64_t dropped = engine_->DroppedEvents();
  ASSERT_GT(dropped, 0);
  // The gathered count and the document's "ledger" member both match the engine's own count.
  EXPECT_EQ(Gather().DroppedEvents, dropped);
  EXPECT_NE(BuildHealthReport(Sources()).find(R"("ledger":{"droppedEvents":)" +
                                              std::to_string(dropped) + "}"),
            std::string::npos);
}

TEST_F(HealthReportTest, SyncReasonsOnlyWithAClient) {
  Hello(1);
  EXPECT_NE(BuildHealthReport(Sources()).find(R"("sync":{"mode":"local-only",)"),
            std::string::npos);
  // Once a client snapshot exists, five failures and a rejected auth give both sync reasons, in
  // that order.
  sync_ = sync::SyncSnapshot{.ConsecutiveFailures = 5, .AuthRejected = true};
  EXPECT_EQ(HealthReasons(Gather()), (Reasons{"sync_failing", "cloud_auth_rejected"}));
}

TEST_F(HealthReportTest, TheWatchdogAndTheCheckerShowTheirState) {
  Hello(1);
  // The fake runner fails only the check program "c", so one CheckOnce finds opennds down, runs
  // its fix and counts one restart.
  watchdog::Watchdog dog({
      .services =
          {{.Name = "opennds", .Reason = "portal_service_down", .Check = {"c"}, .Fix = {"f"}}},
      .run = [](auto, auto, const std::string& program, const auto&) -> Status {
        return program == "c" ? Status(Fail("not running")) : Ok();
      },
      .clock = &clock_,
  });
  dog.CheckOnce();
  // With no default gateway and down_after 1, a single check declares the upstream down with the
  // verdict "no_wan".
  netdiag::Checker checker({.default_gateway = [] { return std::optional<std::string>(); },
                            .clock = &clock_,
                            .down_after = 1});
  checker.Check();
  HealthSources src = Sources();
  src.watchdog = &dog;
  src.checker = &checker;
  HealthFacts f = GatherHealth(src);
  EXPECT_EQ(HealthReasons(f), (Reasons{"portal_service_down", "no_wan"}));
  ASSERT_TRUE(f.Services);
  EXPECT_EQ(f.Services->at(0).RestartsLastHour, 1);
  ASSERT_TRUE(f.Network);
  EXPECT_TRUE(f.Network->UpstreamDown);
}

TEST_F(HealthReportTest, UpstreamChangesPauseAndResumeCustomersTime) {
  ASSERT_TRUE(engine_->GrantCredit("adjustment", "local-adj:1", kMac, 600, 0, "gift"));
  // Going down pauses the engine's time, the pause shows in TimePaused, and one WARN line logs the
  // verdict, the active sessions and the paused state.
  OnUpstreamChange(*engine_, log_, true, "no_wan");
  EXPECT_TRUE(engine_->Paused());
  EXPECT_TRUE(Gather().TimePaused);
  std::vector<std::string> lines = Logged("network.upstream");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("level":"WARN","msg":"network.upstream","down":true,)"
                          R"("verdict":"no_wan","activeSessions":1,"paused":true})"),
            std::string::npos)
      << lines[0];

  // Coming back up resumes time and authorizes the session once more at the router.
  const size_t auths = router_.Auths().size();
  OnUpstreamChange(*engine_, log_, false, "ok");
  EXPECT_FALSE(engine_->Paused());
  EXPECT_EQ(router_.Auths().size(), auths + 1) << "the session is granted its time again";
  lines = Logged("network.upstream");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find(R"("down":false,"verdict":"ok","activeSessions":1,"paused":false})"),
            std::string::npos)
      << lines[1];
}

}  // namespace
}  // namespace kavro::app
