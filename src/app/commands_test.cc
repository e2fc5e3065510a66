/*
 * Tests the remote-command executor from NewExecCommand against a real engine from EngineTest, a
 * fake router that records authorisations and disconnects, and a fake HTTP client for package
 * downloads. The router's programs are shell scripts in a temporary bin directory, and each
 * appends its name and arguments to a shared calls file. Tests check each command's JSON result or
 * error text and then, through Calls(), the ledger and the fake router, which side effects did or
 * did not happen. The executor keeps its own copy of the deps, so a test that changes deps_ must
 * call Rebuild.
 */
#include "app/commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "care/test_script.h"
#include "core/base64.h"
#include "core/digest.h"
#include "core/json_reader.h"
#include "core/version.h"
#include "engine/engine_fixture.h"
#include "tests/fake_http_client.h"
#include "tests/temp_dir.h"

namespace kavro::app {
namespace {

using namespace std::chrono_literals;

// The engine's recording router with the capability report the executor also needs.
class FakeRouterAPI final : public router::RouterAPI {
 public:
  // Forwards authorisation, disconnect and MAC lookup to the engine's FakeRouter, so the tests
  // read every router call from one recorder.
  explicit FakeRouterAPI(testing::FakeRouter& router) : router_(router) {}
  Status Authorize(const std::string& mac, int64_t seconds, int64_t down_kbps,
                   int64_t up_kbps) override {
    return router_.Authorize(mac, seconds, down_kbps, up_kbps);
  }
  Status Disconnect(const std::string& mac) override { return router_.Disconnect(mac); }
  Result<std::string> LookupMac(const std::string& ip) override { return router_.LookupMac(ip); }
  // run_diagnostics embeds this text raw in its result, so it must be a JSON object as it stands.
  std::string Capabilities() override {
    return R"({"adapter":"fake","supported":{"authorizeClient":true}})";
  }

 private:
  testing::FakeRouter& router_;
};

// The executor over a real engine on the engine's fakes, with the router's programs replaced by
// scripts in `bin_` that append their name and arguments to one calls file.
class CommandsTest : public engine::EngineTest {
 protected:
  // Returned by the health function and expected verbatim inside the diagnostics result.
  static constexpr char kHealth[] = R"({"status":"ok","reasons":[]})";

  void SetUp() override {
    engine::EngineTest::SetUp();
    paths_ = {.logread = bin_.File("logread"),
              .dnsmasq = bin_.File("dnsmasq"),
              .wifi = bin_.File("wifi"),
              .opennds = bin_.File("opennds")};
    // Each service script echoes "service output for" and its arguments, so a restart's result
    // shows which command line ran.
    for (const char* name : {"dnsmasq", "wifi", "opennds"}) {
      Script(name, "echo \"service output for $*\"");
    }
    // By default the log reader succeeds with no output.
    Script("logread", "exit 0");
    deps_ = {.health = [] { return std::string(kHealth); },
             .router = &router_api_,
             .engine = engine_.get(),
             .log = &log_,
             .http = http_,
             .sysupgrade = bin_.File("sysupgrade"),
             .self_update = bin_.File("self-update"),
             .tmp_dir = tmp_.path(),
             .paths = paths_,
             .stop = stop_.get_token()};
    exec_ = NewExecCommand(deps_);
  }
  // The executor again, over `deps_` as the test has changed it.
  void Rebuild() { exec_ = NewExecCommand(deps_); }

  // A program in bin_ that logs its call and then runs `body`.
  void Script(const std::string& name, const std::string& body) {
    // The logging line goes first, so a call is recorded even when the body then fails. The calls
    // file exists only once some script has run.
    care::testing::WriteScript(bin_.File(name),
                               "echo \"" + name + " $*\" >> '" + bin_.File("calls") + "'\n" + body);
  }
  std::string Calls() {
    // No calls file means no script has run, which reads as empty.
    return std::filesystem::exists(bin_.File("calls")) ? testing::ReadFileOrDie(bin_.File("calls"))
                                                       : "";
  }

  Result<std::string> Exec(std::string_view type, std::string_view payload = "") {
    return exec_(type, payload);
  }
  // The result of a command that must succeed.
  std::string MustExec(std::string_view type, std::string_view payload = "") {
    Result<std::string> r = Exec(type, payload);
    EXPECT_TRUE(r) << type << " " << payload << ": " << r.error().text();
    // On failure an empty string comes back, so the test goes on after the failed expectation is
    // reported.
    return r ? *r : "";
  }
  // The "logs" member of a "fetch_logs" result.
  static std::string LogsOf(std::string_view result) {
    std::string logs;
    json::Reader r(result);
    EXPECT_TRUE(json::ReadBound(r, {{{"logs", &logs}}})) << r.error();
    return logs;
  }
  std::string ErrorOf(std::string_view type, std::string_view payload = "") {
    Result<std::string> r = Exec(type, payload);
    // An unexpected success prints the result it produced.
    EXPECT_FALSE(r) << type << " " << payload << ": " << *r;
    return r ? "" : r.error().text();
  }

  testing::TempDir bin_;
  testing::TempDir tmp_;
  care::PlatformPaths paths_;
  CommandDeps deps_;
  // router_ belongs to the EngineTest base, so it is built before this member takes a reference to
  // it.
  FakeRouterAPI router_api_{router_};
  // Package bodies by URL; any other URL is answered 404.
  std::shared_ptr<testing::FakeHttpClient> http_ = [] {
    auto http = std::make_shared<testing::FakeHttpClient>();
    // A 404 for any unrouted URL makes every download fail unless a test routes its URL.
    http->Fallback([](const HttpRequest&) { return testing::FakeHttpClient::Reply(404); });
    return http;
  }();
  // The token is copied into deps_ in SetUp, so request_stop on this source still reaches the
  // executor afterwards.
  std::stop_source stop_;
  ExecCommand exec_;
};

// These two ignore their payload entirely: even "not json" gets the ok result, and no program
// runs.
TEST_F(CommandsTest, SyncAndRefreshOnlyAcknowledge) {
  for (std::string_view type : {"sync_now", "refresh_config"}) {
    for (std::string_view payload : {"", "null", "{\"x\":1}", "not json"}) {
      EXPECT_EQ(MustExec(type, payload), R"({"ok":true})") << type << " " << payload;
    }
  }
  EXPECT_EQ(Calls(), "");
}

TEST_F(CommandsTest, UnlistedTypesAreRefusedAndNothingRuns) {
  // Types match exactly: a different case or a trailing space is an unknown command, and nothing
  // runs for it.
  for (std::string_view type : {"reboot", "SYNC_NOW", "", "restart_service "}) {
    EXPECT_EQ(ErrorOf(type, R"({"service":"dhcp"})"), "unsupported command " + std::string(type));
  }
  EXPECT_EQ(Calls(), "");
  EXPECT_TRUE(router_.Disconnects().empty());
}

// ReadPayload needs exactly one JSON object with nothing after it, so "{} {}" fails on the end
// check. A member with the wrong kind of value fails the binding. Neither reaches any program,
// router call or download.
TEST_F(CommandsTest, MalformedPayloadsAreBadPayloads) {
  struct Case {
    std::string_view type;
    std::string_view wrong_member;  // a member of the command with a value of the wrong kind
  };
  const Case cases[] = {
      {"fetch_logs", R"({"lines":"50"})"},
      {"grant_credit", R"({"seconds":"60","kind":"adjustment","clientMac":"aa:bb:cc:dd:ee:01"})"},
      {"restart_service", R"({"service":7})"},
      {"update_software", R"({"version":{},"url":"https://cdn.example/p"})"},
      {"disconnect_client", R"({"mac":["aa:bb:cc:dd:ee:01"]})"},
  };
  const std::string_view malformed[] = {"",   "   ",      "not json", "null", "[1]",
                                        "42", "\"text\"", "{",        "{} {}"};
  for (const Case& c : cases) {
    for (std::string_view payload : malformed) {
      EXPECT_EQ(ErrorOf(c.type, payload), "bad payload") << c.type << " " << payload;
    }
    EXPECT_EQ(ErrorOf(c.type, c.wrong_member), "bad payload") << c.type;
  }
  EXPECT_EQ(Calls(), "");
  EXPECT_TRUE(router_.Disconnects().empty());
  EXPECT_TRUE(router_.Auths().empty());
  EXPECT_TRUE(http_->requests().empty());
}

// Bounds are 10 to 400 lines inclusive; the kernel line shows what filtering drops, and the
// dnsmasq line shows what masking does.
TEST_F(CommandsTest, FetchLogsKeepsTheLinesAskedForWithinBounds) {
  std::string log;
  for (int i = 0; i < 500; ++i) log += "daemon.info kavrod: line " + std::to_string(i) + "\n";
  log += "kernel: ignored\ndnsmasq-dhcp: DHCPACK 192.168.88.20 AA:BB:CC:DD:EE:FF phone\n";
  testing::WriteFileOrDie(bin_.File("log.txt"), log);
  Script("logread", "cat '" + bin_.File("log.txt") + "'");

  // 9 and 401 are one past each bound, and 10.5 is not an integer.
  EXPECT_EQ(ErrorOf("fetch_logs", R"({"lines":9})"), "bad payload");
  EXPECT_EQ(ErrorOf("fetch_logs", R"({"lines":401})"), "bad payload");
  EXPECT_EQ(ErrorOf("fetch_logs", R"({"lines":10.5})"), "bad payload");

  // The upper-case "LINES" key is accepted as "lines".
  std::string ten = MustExec("fetch_logs", R"({"LINES":10})");
  std::string want = R"({"logs":")";
  for (int i = 491; i < 500; ++i) want += "daemon.info kavrod: line " + std::to_string(i) + "\\n";
  want += R"(dnsmasq-dhcp: DHCPACK 192.168.88.20 xx:xx:xx:xx:ee:ff phone"})";
  EXPECT_EQ(ten, want);

  std::string most = MustExec("fetch_logs", R"({"lines":400})");
  EXPECT_NE(most.find("kavrod: line 101\\n"), std::string::npos);
  EXPECT_EQ(most.find("kavrod: line 100\\n"), std::string::npos);
  // The reader ran only for the two accepted requests, with no arguments; the refused payloads
  // never started it.
  EXPECT_EQ(Calls(), "logread \nlogread \n");
}

TEST_F(CommandsTest, FetchLogsCutsLongTextToItsLast60000Bytes) {
  Script("logread", "i=0; while [ $i -lt 400 ]; do printf 'kavrod %0200d\\n' $i; i=$((i+1)); done");
  // 400 lines of 207 bytes joined by "\n" are 83,199 bytes; the last 60,000 of them stay.
  std::string logs = LogsOf(MustExec("fetch_logs", R"({"lines":400})"));
  // The result is the ellipsis marker followed by exactly 60000 bytes of the tail.
  EXPECT_EQ(logs.size(), std::string("…").size() + 60000);
  EXPECT_TRUE(logs.starts_with("…")) << logs.substr(0, 10);
  // The last line is "kavrod " and then 399 zero-padded to 200 digits, which is 197 zeros followed
  // by "399".
  EXPECT_TRUE(logs.ends_with("\nkavrod " + std::string(197, '0') + "399"));
}

// A reader that exits non-zero still yields what it printed. A missing reader yields empty logs,
// not an error.
TEST_F(CommandsTest, ReadsNoLogWhenTheReaderFails) {
  Script("logread", "echo 'kavrod: partial'; exit 1");
  EXPECT_EQ(MustExec("fetch_logs", R"({"lines":10})"), R"({"logs":"kavrod: partial"})");
  std::filesystem::remove(paths_.logread);
  EXPECT_EQ(MustExec("fetch_logs", R"({"lines":10})"), R"({"logs":""})");
}

// The MAC arrives padded, dashed and upper-case and is stored as kMac. The unknown member
// "ignored" is skipped, and the ledger keys each grant under "cloud:" plus its idempotency key.
TEST_F(CommandsTest, GrantCreditOfEachKindCreditsTheNormalisedClient) {
  struct Case {
    std::string kind;
    std::string key;
    int64_t amount;
  };
  const Case cases[] = {{"payment_credit", "pay-1", 2000}, {"adjustment", "adj-1", 0}};
  for (const Case& c : cases) {
    std::string result =
        MustExec("grant_credit", R"({"idempotencyKey":")" + c.key + R"(","kind":")" + c.kind +
                                     R"(","clientMac":" AA-BB-CC-DD-EE-01 ","seconds":3600,)" +
                                     R"("amountCentavos":)" + std::to_string(c.amount) +
                                     R"(,"reason":"cloud )" + c.kind + R"(","ignored":true})");
    ledger::State s = Ledger();
    ASSERT_EQ(s.TxByKey.count("cloud:" + c.key), 1u) << c.kind;
    const ledger::Tx& tx = s.Txs.at(s.TxByKey.at("cloud:" + c.key));
    EXPECT_EQ(result, R"({"duplicate":false,"sessionId":")" + tx.Session +
                          R"(","transactionId":")" + tx.ID + R"("})");
    EXPECT_EQ(tx.Kind, c.kind);
    EXPECT_EQ(tx.Mac, kMac);
    EXPECT_EQ(tx.Seconds, 3600);
    EXPECT_EQ(tx.Amount, c.amount);
    EXPECT_EQ(tx.Reason, "cloud " + c.kind);
    EXPECT_EQ(tx.Status, "credited");
  }
  // Both grants went to one session, and the router got the combined time each time.
  std::vector<testing::FakeRouter::AuthCall> auths = router_.Auths();
  ASSERT_EQ(auths.size(), 2u);
  EXPECT_EQ(auths[0].mac, kMac);
  // Both grants landed in one session, so the second authorisation carries 3600 + 3600 = 7200
  // seconds.
  EXPECT_EQ(auths[1].seconds, 7200);
}

// The second call with the same key returns the first transaction's ids flagged as duplicate. Only
// one transaction and one authorisation exist afterwards.
TEST_F(CommandsTest, GrantCreditWithARepeatedKeyCreditsOnce) {
  const std::string payload =
      R"({"idempotencyKey":"k-7","kind":"payment_credit","clientMac":"aa:bb:cc:dd:ee:02",)"
      R"("seconds":600,"amountCentavos":500})";
  std::string first = MustExec("grant_credit", payload);
  std::string second = MustExec("grant_credit", payload);
  ledger::State s = Ledger();
  ASSERT_EQ(s.Txs.size(), 1u);
  const ledger::Tx& tx = s.Txs.begin()->second;
  EXPECT_EQ(first, R"({"duplicate":false,"sessionId":")" + tx.Session + R"(","transactionId":")" +
                       tx.ID + R"("})");
  EXPECT_EQ(second, R"({"duplicate":true,"sessionId":")" + tx.Session + R"(","transactionId":")" +
                        tx.ID + R"("})");
  EXPECT_EQ(router_.Auths().size(), 1u);
}

TEST_F(CommandsTest, GrantCreditRefusesWhatItMustNotGrant) {
  struct Case {
    std::string payload;
    std::string error;
  };
  // Payload checks come before the MAC check: a wrong or mis-cased kind, a missing or empty key,
  // seconds of 0 or less or above 31 days (2678401 is 31 × 86400 + 1), and amounts of -1 or the
  // largest int64 are all bad payloads. Only a valid payload with an unparsable or missing MAC
  // gets "invalid MAC".
  const Case cases[] = {
      {R"({"idempotencyKey":"a","kind":"adjustment","clientMac":"aa:bb:cc:dd:ee:01","seconds":0})",
       "bad payload"},
      {R"({"idempotencyKey":"a","kind":"adjustment","clientMac":"aa:bb:cc:dd:ee:01","seconds":-5})",
       "bad payload"},
      {R"({"idempotencyKey":"a","kind":"voucher","clientMac":"aa:bb:cc:dd:ee:01","seconds":60})",
       "bad payload"},
      {R"({"idempotencyKey":"a","kind":"Adjustment","clientMac":"aa:bb:cc:dd:ee:01","seconds":60})",
       "bad payload"},
      {R"({"idempotencyKey":"a","clientMac":"aa:bb:cc:dd:ee:01","seconds":60})", "bad payload"},
      {R"({"kind":"adjustment","clientMac":"aa:bb:cc:dd:ee:01","seconds":60})", "bad payload"},
      {R"({"idempotencyKey":"","kind":"adjustment","clientMac":"aa:bb:cc:dd:ee:01","seconds":60})",
       "bad payload"},
      // More than 31 days, or an amount beyond what one conversion accepts.
      {R"({"idempotencyKey":"a","kind":"adjustment","clientMac":"aa:bb:cc:dd:ee:01",)"
       R"("seconds":2678401})",
       "bad payload"},
      {R"({"idempotencyKey":"a","kind":"adjustment","clientMac":"aa:bb:cc:dd:ee:01",)"
       R"("seconds":9223372036854775807})",
       "bad payload"},
      {R"({"idempotencyKey":"a","kind":"payment_credit","clientMac":"aa:bb:cc:dd:ee:01",)"
       R"("seconds":60,"amountCentavos":9223372036854775807})",
       "bad payload"},
      {R"({"idempotencyKey":"a","kind":"payment_credit","clientMac":"aa:bb:cc:dd:ee:01",)"
       R"("seconds":60,"amountCentavos":-1})",
       "bad payload"},
      {R"({"idempotencyKey":"a","kind":"adjustment","clientMac":"aabb.ccdd.ee01","seconds":60})",
       "invalid MAC"},
      {R"({"idempotencyKey":"a","kind":"adjustment","seconds":60})", "invalid MAC"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorOf("grant_credit", c.payload), c.error) << c.payload;
  EXPECT_TRUE(Ledger().Txs.empty());
  EXPECT_TRUE(router_.Auths().empty());

  // The bounds themselves are grantable.
  MustExec("grant_credit",
           R"({"idempotencyKey":"b","kind":"payment_credit","clientMac":"aa:bb:cc:dd:ee:01",)"
           R"("seconds":2678400,"amountCentavos":1000000})");
  EXPECT_EQ(router_.Auths().size(), 1u);
}

TEST_F(CommandsTest, GrantCreditReportsAnEngineFailure) {
  // Every file write fails with ENOSPC, and the error that reaches the caller keeps that errno.
  files_.FailAlways(testing::FileStep::kWrite, ENOSPC);
  Result<std::string> r = Exec(
      "grant_credit",
      R"({"idempotencyKey":"a","kind":"adjustment","clientMac":"aa:bb:cc:dd:ee:01","seconds":60})");
  // Healing comes before the checks, so the file operations that follow run normally.
  files_.Heal();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().errnum(), ENOSPC) << r.error().text();
  EXPECT_TRUE(Ledger().Txs.empty());
}

// Each service name maps to one fixed program and verb, and the key is matched as "Service". The
// verb is cut from the recorded call: for "dnsmasq restart\n" the space is at 7, so the substring
// from 8 with length 16 − 7 − 2 = 7 is "restart".
TEST_F(CommandsTest, RestartServiceRunsOnlyTheFixedCommandLines) {
  struct Case {
    std::string service;
    std::string call;
  };
  const Case cases[] = {
      {"dhcp", "dnsmasq restart\n"}, {"wifi", "wifi reload\n"}, {"portal", "opennds restart\n"}};
  std::string calls;
  for (const Case& c : cases) {
    std::string result = MustExec("restart_service", R"({"Service":")" + c.service + R"("})");
    calls += c.call;
    EXPECT_EQ(Calls(), calls);
    const std::string verb =
        c.call.substr(c.call.find(' ') + 1, c.call.size() - c.call.find(' ') - 2);
    EXPECT_EQ(result, R"({"output":"service output for )" + verb + R"(\n","service":")" +
                          c.service + R"("})");
  }
  // Unknown names, including a path, are refused before any script runs, so the calls stay as they
  // were.
  EXPECT_EQ(ErrorOf("restart_service", R"({"service":"firewall"})"),
            R"(unknown service "firewall")");
  EXPECT_EQ(ErrorOf("restart_service", R"({"service":"/bin/sh"})"), R"(unknown service "/bin/sh")");
  EXPECT_EQ(Calls(), calls);
}

TEST_F(CommandsTest, RestartServiceFailureHidesTheOutput) {
  Script("dnsmasq", "echo 'psk=secret'; exit 1");
  // The error carries only the exit status; the script's printed output is not passed on.
  EXPECT_EQ(ErrorOf("restart_service", R"({"service":"dhcp"})"), "exit status 1");
  EXPECT_EQ(Calls(), "dnsmasq restart\n");
}

// The stop signal ends every command that runs a router program, and each reports it as a
// failure, which the sync cycle does not record.
TEST_F(CommandsTest, StopSignalCancelsEveryProgramRun) {
  Script("logread", "echo 'kavrod: a'");
  Script("sysupgrade", "printf 'archive' > \"$2\"");
  // The stop is requested before any command, so no program starts. Calls stays empty and nothing
  // is left in the temporary directory.
  stop_.request_stop();
  EXPECT_EQ(ErrorOf("restart_service", R"({"service":"wifi"})"), "cancelled");
  EXPECT_EQ(ErrorOf("fetch_logs", R"({"lines":10})"), "cancelled");
  // The backup error begins with the tool's name and option.
  EXPECT_TRUE(ErrorOf("backup_config").starts_with("sysupgrade -b: cancelled"));
  EXPECT_EQ(Calls(), "");
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.path()));
}

TEST_F(CommandsTest, BackupConfigRunsTheConfiguredTool) {
  // The firmware tool archives the router's configuration and the daemon's directory.
  Script("sysupgrade",
         "d=\"$(dirname \"$2\")/tree\"; mkdir -p \"$d/etc/config\" \"$d/etc/kavro\"\n"
         "echo lan > \"$d/etc/config/network\"\n"
         "echo secret > \"$d/etc/kavro/device-credentials.json\"\n"
         "cd \"$d\" && tar -czf \"$2\" etc");
  std::string archive_b64, sha256;
  int64_t size = 0;
  const std::string result = MustExec("backup_config");
  json::Reader r(result);
  ASSERT_TRUE(json::ReadBound(
      r, {{{"archiveB64", &archive_b64}, {"sha256", &sha256}, {"sizeBytes", &size}}}))
      << result;
  const std::string archive = *Base64Decode(archive_b64);
  // Digest and size describe the decoded archive bytes.
  EXPECT_EQ(sha256, Sha256Hex(archive));
  EXPECT_EQ(size, static_cast<int64_t>(archive.size()));
  const std::string file = bin_.File("backup.tar.gz");
  kavro::testing::WriteFileOrDie(file, archive);
  const std::string list = bin_.File("list");
  ASSERT_EQ(std::system(("tar -tzf '" + file + "' > '" + list + "'").c_str()), 0);
  // The listing keeps etc/kavro/ but not the credentials file inside it, so the default backup
  // scope drops that file.
  EXPECT_EQ(kavro::testing::ReadFileOrDie(list),
            "etc/\netc/config/\netc/config/network\netc/kavro/\n");
  // The backup leaves no file of its own behind in the temporary directory.
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.path()));

  Script("other-sysupgrade", "echo 'no space at 8.8.8.8'; exit 1");
  deps_.sysupgrade = bin_.File("other-sysupgrade");
  Rebuild();
  // After the exit status, the tool's output is passed on with its address masked.
  EXPECT_EQ(ErrorOf("backup_config"), "sysupgrade -b: exit status 1 no space at 8.x.x.x\n");
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.path()));
}

TEST_F(CommandsTest, RunDiagnosticsReportsHealthAndCapabilities) {
  EXPECT_EQ(MustExec("run_diagnostics"), R"({"capabilities":{"adapter":"fake","supported":)"
                                         R"({"authorizeClient":true}},"health":)" +
                                             std::string(kHealth) + "}");
}

// A valid MAC is normalised before reaching the router. A five-octet one is refused without a
// router call. A router failure still counts as an attempt, which gives two recorded disconnects.
TEST_F(CommandsTest, DisconnectClientNormalisesTheMac) {
  EXPECT_EQ(MustExec("disconnect_client", R"({"mac":"AA-BB-CC-DD-EE-09"})"), R"({"ok":true})");
  EXPECT_EQ(router_.Disconnects(), std::vector<std::string>{"aa:bb:cc:dd:ee:09"});
  EXPECT_EQ(ErrorOf("disconnect_client", R"({"mac":"aa:bb:cc:dd:ee"})"), "invalid MAC");
  router_.FailDisconnect();
  EXPECT_EQ(ErrorOf("disconnect_client", R"({"mac":"aa:bb:cc:dd:ee:09"})"), "disconnect failed");
  EXPECT_EQ(router_.Disconnects().size(), 2u);
}

class UpdateSoftwareTest : public CommandsTest {
 protected:
  static constexpr char kURL[] = "https://cdn.example/kavrod-0.3.0.ipk";

  void SetUp() override {
    CommandsTest::SetUp();
    // Only this URL serves the package; any other falls to the 404 fallback.
    http_->Route("GET", kURL, [this](const HttpRequest&) {
      return testing::FakeHttpClient::Reply(200, package_);
    });
    // The updater reports its arguments once it runs; it is not waited for by the daemon.
    Script("self-update", "echo \"$@\" > '" + bin_.File("report.tmp") + "'; mv '" +
                              bin_.File("report.tmp") + "' '" + bin_.File("report") + "'");
  }
  // A payload whose digest and size match package_, so only the version and URL vary between
  // cases.
  std::string Payload(const std::string& version, const std::string& url = kURL) {
    return R"({"version":")" + version + R"(","url":")" + url + R"(","sha256":")" +
           Sha256Hex(package_) + R"(","sizeBytes":)" + std::to_string(package_.size()) + "}";
  }
  std::string AwaitUpdaterReport() {
    const std::string report = bin_.File("report");
    // Polls for at most 400 × 25 ms = 10 seconds and returns empty if no report appears.
    for (int i = 0; i < 400 && !std::filesystem::exists(report); ++i) {
      std::this_thread::sleep_for(25ms);
    }
    return std::filesystem::exists(report) ? testing::ReadFileOrDie(report) : "";
  }

  // 4096 + 7 = 4103 bytes, the sizeBytes used by the wrong-digest case.
  const std::string package_ = std::string(4096, 'k') + "package";
};

TEST_F(UpdateSoftwareTest, VersionContainedInTheRunningOneIsAlreadyInstalled) {
  // The check is a substring search in the running version text, so "0.2", "0.2.8", "kavrod-0.2.8"
  // and even "kavrod" all count as installed and nothing is downloaded.
  for (std::string version : {"0.2", "0.2.8", "kavrod-0.2.8", "kavrod"}) {
    EXPECT_EQ(MustExec("update_software", Payload(version)), R"({"alreadyInstalled":true})");
  }
  EXPECT_TRUE(http_->requests().empty());
  EXPECT_EQ(Calls(), "");
}

TEST_F(UpdateSoftwareTest, NewVersionIsDownloadedAndHandedToTheUpdater) {
  EXPECT_EQ(MustExec("update_software", Payload("0.3.0")),
            R"({"from":"kavrod-0.2.8","scheduled":true,"to":"0.3.0"})");
  // The package is written into tmp_dir under a fixed name, and the updater gets that path and the
  // version.
  const std::string package_path = tmp_.File("kavro-update.ipk");
  std::vector<HttpRequest> requests = http_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].url, kURL);
  EXPECT_EQ(AwaitUpdaterReport(), package_path + " 0.3.0\n");
  EXPECT_EQ(testing::ReadFileOrDie(package_path), package_);
  std::vector<std::string> logged = Logged("update.scheduled");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find(R"("level":"INFO","msg":"update.scheduled","from":"kavrod-0.2.8",)"
                           R"("to":"0.3.0"})"),
            std::string::npos)
      << logged[0];
}

TEST_F(UpdateSoftwareTest, FailuresStopBeforeTheUpdater) {
  struct Case {
    std::string name;
    std::string payload;
    std::string error;
  };
  // Each failure comes before the updater runs, so no package file is left, no call is recorded
  // and nothing is logged. "bad size" sends 0 against the real size, and "wrong digest" sends the
  // right size, 4103, with a wrong digest.
  const Case cases[] = {
      {"no version", Payload(""), "bad payload"},
      {"no url", Payload("0.3.0", ""), "bad payload"},
      {"not found", Payload("0.3.0", "https://cdn.example/none"), "download: HTTP 404"},
      {"bad size",
       R"({"version":"0.3.0","url":"https://cdn.example/kavrod-0.3.0.ipk","sha256":")" +
           Sha256Hex(package_) + R"(","sizeBytes":0})",
       "bad size"},
      {"wrong digest",
       R"({"version":"0.3.0","url":"https://cdn.example/kavrod-0.3.0.ipk","sha256":")" +
           std::string(64, '0') + R"(","sizeBytes":4103})",
       "sha256 mismatch"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorOf("update_software", c.payload), c.error) << c.name;
    EXPECT_FALSE(std::filesystem::exists(tmp_.File("kavro-update.ipk"))) << c.name;
  }
  EXPECT_EQ(Calls(), "");
  EXPECT_TRUE(Logged("update.scheduled").empty());
}

// A build older than the ledger's retention guards is installed only when the command asks.
TEST_F(UpdateSoftwareTest, DowngradeBelowTheLedgerGuardsNeedsConsent) {
  struct Case {
    std::string payload;
    bool scheduled;
  } cases[] = {
      {Payload("0.2.6"), false},
      {Payload("0.2.7"), false},  // reads no deflated snapshot
      {Payload("kavrod-0.1.9"), false},
      {Payload("0.2.6").insert(1, R"("allowDowngrade":false,)"), false},
      {Payload("0.2.6").insert(1, R"("allowDowngrade":true,)"), true},
      {Payload("0.3.0"), true},
      {Payload("nightly"), true},  // no number to judge by
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    Result<std::string> result = exec_("update_software", c.payload);
    EXPECT_EQ(result.has_value(), c.scheduled) << (result ? *result : result.error().text());
    if (!c.scheduled) {
      EXPECT_NE(result.error().text().find("downgrade refused"), std::string::npos);
    }
  }
  // Three scheduled updates: the consented 0.2.6, 0.3.0 and "nightly".
  EXPECT_EQ(Logged("update.scheduled").size(), 3u);
  // The updaters run on their own; the test's directories outlive them.
  auto started = [this] {
    std::string calls = Calls();
    size_t n = 0;
    for (size_t at = calls.find("self-update"); at != std::string::npos;
         at = calls.find("self-update", at + 1)) {
      ++n;
    }
    return n;
  };
  // Waits up to 10 seconds until all three updater starts have appeared in the calls file.
  for (int i = 0; i < 400 && started() < 3; ++i) std::this_thread::sleep_for(25ms);
  AwaitUpdaterReport();
}

// The updater is checked before it runs. Its absence fails the command with the stat error text,
// and since that happens before the log line, nothing is logged.
TEST_F(UpdateSoftwareTest, MissingUpdaterFailsTheCommand) {
  deps_.self_update = bin_.File("absent");
  Rebuild();
  EXPECT_EQ(
      ErrorOf("update_software", Payload("0.3.0")),
      "self-update script missing: stat " + bin_.File("absent") + ": No such file or directory");
  EXPECT_TRUE(Logged("update.scheduled").empty());
}

}  // namespace
}  // namespace kavro::app
