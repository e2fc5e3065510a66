/*
 * Drives Client::RunOnce against the fake cloud in cloud_, which answers by path and records every
 * request, then checks what the client sent, logged and recorded. The helpers build commands
 * signed with kSecret, a heartbeat reply that delivers them, and an executor that notes each run.
 * Acks reads the acknowledgement bodies back out of the recorded requests. Tests cover the
 * heartbeat body and measured drift, configuration adoption, command outcomes and their ledger
 * records, the stop signal, acknowledgement paths and voucher paging.
 */
#include <gtest/gtest.h>

#include "core/canonical_json.h"
#include "core/digest.h"
#include "sync/sync_fixture.h"
#include "vouchers/item.h"

namespace kavro::sync {
namespace {

using std::chrono::milliseconds;

struct CycleTest : SyncTest {
  // The ack bodies sent so far, by command id.
  std::map<std::string, std::vector<std::string>> Acks() {
    std::map<std::string, std::vector<std::string>> out;
    for (const HttpRequest& r : cloud_->requests()) {
      const std::string path = testing::FakeHttpClient::PathOf(r.url);
      if (!path.ends_with("/ack")) continue;
      // 24 is the length of "/api/v1/device/commands/" and 4 that of "/ack", so the key is the id
      // as it stands in the path, percent-encoding included.
      const std::string id = path.substr(24, path.size() - 24 - 4);
      out[id].push_back(r.body);
    }
    return out;
  }
  // A command object as the cloud sends it, signed with `secret` unless `signature` is given.
  std::string CommandJson(const Command& c, const std::string& signature = "") {
    std::string sig = signature;
    // The default signature is the real HMAC over CommandSigningText, so the command passes
    // verification; tests pass their own to see it refused. issuedAt is fixed and lies outside the
    // signed text.
    if (sig.empty()) sig = HmacHex(kSecret, MUST(CommandSigningText(c)));
    json::Writer w;
    w.BeginObject().Field("id", c.ID).Field("type", c.Type);
    // An empty payload or expiry leaves the member out, which c-bare and c-endless rely on.
    if (!c.Payload.empty()) w.Key("payload").Raw(c.Payload);
    w.Field("issuedAt", "2024-12-31T23:00:00Z");
    if (!c.ExpiresAt.empty()) w.Field("expiresAt", c.ExpiresAt);
    w.Field("signature", sig).EndObject();
    return w.Take();
  }
  void Deliver(const std::vector<std::string>& commands, const std::string& extra = "") {
    std::string list;
    for (const std::string& c : commands) list += (list.empty() ? "" : ",") + c;
    // The route captures the list and extra by value, so it outlives this call; extra is spliced
    // in right after serverTime, for example ",\"desiredConfigVersion\":2".
    cloud_->Route("/api/v1/device/heartbeat", [=](const HttpRequest&) {
      return Json("{\"serverTime\":\"2025-01-01T00:00:00Z\"" + extra + ",\"commands\":[" + list +
                  "]}");
    });
  }
  std::vector<std::pair<std::string, std::string>> ran_;  // (type, payload) given to the executor
  Result<std::string> Exec(std::string_view type, std::string_view payload) {
    ran_.emplace_back(type, payload);
    // The 1000-byte error shows the acknowledgement cutting it to 300 bytes, and the empty result
    // shows it being acknowledged as {}.
    if (type == "fail") return Fail(std::string(1000, 'e'));
    if (type == "none") return std::string();
    return std::string("{\"done\":true}");
  }
  void WithExecutor() {
    MakeClient([this](std::string_view t, std::string_view p) { return Exec(t, p); });
  }
};

TEST_F(CycleTest, HeartbeatCarriesHealthVersionCapabilitiesAndTheMeasuredDrift) {
  server_time_ = "2024-12-31T23:59:58.500+00:00";
  // The first heartbeat has no measurement yet, so its drift is null. The second carries the drift
  // from the first reply: device clock 2025-01-01T00:00:00Z minus 23:59:58.500 gives 1500 ms,
  // under the five-minute threshold, so nothing is logged.
  ASSERT_TRUE(client_->RunOnce());
  ASSERT_TRUE(client_->RunOnce());
  std::vector<HttpRequest> beats = cloud_->requests("/api/v1/device/heartbeat");
  ASSERT_EQ(beats.size(), 2u);
  EXPECT_EQ(beats[0].body,
            "{\"health\":{\"status\":\"ok\"},\"appliedConfigVersion\":1,"
            "\"capabilities\":{\"auth\":true},\"clockDriftMs\":null,\"coinboxNetwork\":null}");
  EXPECT_NE(beats[1].body.find("\"clockDriftMs\":1500,"), std::string::npos) << beats[1].body;
  EXPECT_TRUE(Logged("sync.clock_far_off").empty());
  // A reply without a time keeps the last measurement.
  server_time_ = "soon";
  ASSERT_TRUE(client_->RunOnce());
  ASSERT_TRUE(client_->RunOnce());
  // Index 3 is the fourth heartbeat, sent after the unparsable "soon" reply.
  EXPECT_NE(cloud_->requests("/api/v1/device/heartbeat")[3].body.find("\"clockDriftMs\":1500,"),
            std::string::npos);
  // The cycle's order: upload, heartbeat, upload, vouchers, payments.
  std::vector<std::string> paths;
  for (const HttpRequest& r : cloud_->requests())
    paths.push_back(testing::FakeHttpClient::PathOf(r.url));
  EXPECT_EQ(std::vector<std::string>(paths.begin(), paths.begin() + 4),
            (std::vector<std::string>{"/api/v1/device/events/batch", "/api/v1/device/heartbeat",
                                      "/api/v1/device/vouchers",
                                      "/api/v1/device/payments/availability"}));
}

// A clock far from the cloud's is told once when it goes far off, again only after it came back.
TEST_F(CycleTest, AClockFarOffIsLoggedOncePerExcursion) {
  // With the device clock at 2025-01-01T00:00:00Z, 23:50 gives +600000 ms, past the 300000 ms
  // threshold, and is logged. The repeat is already far off, so it is not logged again. 00:00
  // gives 0 and resets, and 00:20 gives -1200000 and is logged again.
  const char* server_times[] = {
      "2024-12-31T23:50:00Z",  // ten minutes behind the device: logged
      "2024-12-31T23:50:00Z",  // still far off: not again
      "2025-01-01T00:00:00Z",  // back in step
      "2025-01-01T00:20:00Z",  // twenty minutes ahead: logged again
  };
  for (const char* t : server_times) {
    server_time_ = t;
    ASSERT_TRUE(client_->RunOnce());
  }
  const std::vector<std::string> told = Logged("sync.clock_far_off");
  ASSERT_EQ(told.size(), 2u);
  EXPECT_NE(told[0].find("\"driftMs\":600000"), std::string::npos) << told[0];
  EXPECT_NE(told[1].find("\"driftMs\":-1200000"), std::string::npos) << told[1];
}

// A cloud clock at either end of what a time stamp can say still gives a drift of the right sign.
TEST_F(CycleTest, AServerTimeAtTheEndsOfTimeGivesADriftOfTheRightSign) {
  struct Case {
    const char* server_time;
    bool device_ahead;
  };
  // Each time is run twice so the second heartbeat reports the drift from the first reply. The
  // check asks only for the sign and more than a century, so it holds whether DriftMs subtracted
  // ticks or took its millisecond fallback.
  const Case cases[] = {{"0001-01-01T00:00:00Z", true},
                        {"9999-12-31T23:59:59.999Z", false},
                        {"1677-09-21T00:12:44Z", true}};
  for (const Case& c : cases) {
    server_time_ = c.server_time;
    ASSERT_TRUE(client_->RunOnce());
    ASSERT_TRUE(client_->RunOnce());
    const std::string beat = cloud_->requests("/api/v1/device/heartbeat").back().body;
    const size_t at = beat.find("\"clockDriftMs\":");
    ASSERT_NE(at, std::string::npos) << beat;
    // 15 is the length of "\"clockDriftMs\":", so stoll starts at the number and stops at the
    // comma after it.
    const int64_t drift = std::stoll(beat.substr(at + 15));
    // More than a century either way.
    if (c.device_ahead) {
      EXPECT_GT(drift, 100LL * 365 * 86400 * 1000) << c.server_time;
    } else {
      EXPECT_LT(drift, -100LL * 365 * 86400 * 1000) << c.server_time;
    }
  }
}

TEST_F(CycleTest, ASignedNewerConfigurationIsAdoptedAndABadlySignedOneDropped) {
  const std::string config = ConfigJson(2);
  struct Case {
    std::string desired;  // the heartbeat's member, if any
    std::string integrity;
    bool asked;
    int64_t version_after;
  };
  // The cases run in order on one client. With no desired version, or one equal to the applied 1,
  // the config is not asked for. The "00"-prefixed integrity is fetched, fails verification, and
  // is logged and dropped while the cycle still succeeds; the matching one brings the version to
  // 2.
  const Case cases[] = {
      {"", HmacHex(kSecret, MUST(CanonicalJSON(config))), false, 1},
      {",\"desiredConfigVersion\":1", HmacHex(kSecret, MUST(CanonicalJSON(config))), false, 1},
      {",\"desiredConfigVersion\":2", "00" + HmacHex(kSecret, MUST(CanonicalJSON(config))), true,
       1},
      {",\"desiredConfigVersion\":2", HmacHex(kSecret, MUST(CanonicalJSON(config))), true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.desired + " " + c.integrity);
    cloud_->Forget();
    Deliver({}, c.desired);
    cloud_->Route("/api/v1/device/config", [&](const HttpRequest&) {
      return Json("{\"config\":" + config + ",\"integrity\":\"" + c.integrity + "\"}");
    });
    EXPECT_TRUE(client_->RunOnce());
    EXPECT_EQ(cloud_->requests("/api/v1/device/config").size(), c.asked ? 1u : 0u);
    EXPECT_EQ(engine_->Config().ConfigVersion, c.version_after);
  }
  EXPECT_EQ(Logged("sync.config_bad_signature").size(), 1u);
  // The "config" record left in the same cycle.
  EXPECT_EQ(OutboxSize(), 0);
}

TEST_F(CycleTest, AConfigurationTheEngineRefusesFailsTheCycleAsUnreached) {
  // Removing the rates makes a configuration the engine refuses. The error from ApplyConfig fails
  // the whole cycle, so the snapshot reports the cloud unreachable even though every request was
  // answered, and version 1 stays.
  const std::string config = ConfigJson(3, [](DeviceConfig& c) { c.Pricing.Rates.reset(); });
  Deliver({}, ",\"desiredConfigVersion\":3");
  cloud_->Route("/api/v1/device/config", [&](const HttpRequest&) {
    return Json("{\"config\":" + config + ",\"integrity\":\"" +
                HmacHex(kSecret, MUST(CanonicalJSON(config))) + "\"}");
  });
  EXPECT_FALSE(client_->RunOnce());
  EXPECT_FALSE(client_->Snapshot().CloudReachable);
  EXPECT_EQ(engine_->Config().ConfigVersion, 1);
}

TEST_F(CycleTest, CommandOutcomes) {
  WithExecutor();
  const std::string later = "2025-01-01T00:10:00Z";
  const std::string now = "2025-01-01T00:00:00Z";
  Command good{.ID = "c-good", .Type = "reboot", .Payload = "{\"a\": [1, 2]}", .ExpiresAt = later};
  Command bare{.ID = "c-bare", .Type = "reboot", .ExpiresAt = later};
  Command upper{.ID = "c-upper", .Type = "reboot", .ExpiresAt = later};
  Command both{.ID = "c-both", .Type = "reboot", .ExpiresAt = now};
  Command due{.ID = "c-due", .Type = "reboot", .ExpiresAt = now};
  Command endless{.ID = "c-endless", .Type = "reboot"};
  Command failing{.ID = "c-fail", .Type = "fail", .ExpiresAt = later};
  Command empty{.ID = "c-none", .Type = "none", .ExpiresAt = later};
  // An uppercased hex signature is a different byte string, so the byte comparison refuses it.
  std::string upper_sig = HmacHex(kSecret, MUST(CommandSigningText(upper)));
  for (char& ch : upper_sig) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // c-both is badly signed and due at once; the signature check comes first, so it is rejected
  // rather than expired. c-due's expiry equals the device's now, which already counts as expired.
  // c-endless has no expiry to parse and is treated as expired.
  Deliver({CommandJson(good), CommandJson(bare), CommandJson(upper, upper_sig),
           CommandJson(both, "0f"), CommandJson(due), CommandJson(endless), CommandJson(failing),
           CommandJson(empty)});
  ASSERT_TRUE(client_->RunOnce());

  const std::string err300 = std::string(300, 'e');
  const std::map<std::string, std::vector<std::string>> expected = {
      {"c-good", {"{\"status\":\"applied\",\"result\":{\"done\":true}}"}},
      {"c-bare", {"{\"status\":\"applied\",\"result\":{\"done\":true}}"}},
      {"c-upper", {"{\"status\":\"rejected\",\"error\":\"bad_signature\"}"}},
      {"c-both", {"{\"status\":\"rejected\",\"error\":\"bad_signature\"}"}},
      {"c-due", {"{\"status\":\"expired\"}"}},
      {"c-endless", {"{\"status\":\"expired\"}"}},
      {"c-fail", {"{\"status\":\"failed\",\"error\":\"" + err300 + "\"}"}},
      {"c-none", {"{\"status\":\"applied\",\"result\":{}}"}},
  };
  EXPECT_EQ(Acks(), expected);
  const std::vector<std::string> refused = Logged("command.bad_signature");
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_NE(refused[0].find("\"id\":\"c-upper\""), std::string::npos) << refused[0];
  // The log entry names the command but must not carry the device secret.
  EXPECT_EQ(refused[0].find(kSecret), std::string::npos);
  // Only the four signed, unexpired commands reach the executor, each with its payload as sent,
  // spacing included, or empty when absent.
  EXPECT_EQ(ran_, (std::vector<std::pair<std::string, std::string>>{
                      {"reboot", "{\"a\": [1, 2]}"}, {"reboot", ""}, {"fail", ""}, {"none", ""}}));
  ledger::State s = Ledger();
  // Every delivery gets a record, refused and expired ones too, and one with no result keeps
  // "null".
  EXPECT_EQ(s.Executed.size(), 8u);
  EXPECT_EQ(s.Executed.at("c-due"), "expired");
  EXPECT_EQ(s.ExecutedRes.at("c-good"), "{\"done\":true}");
  EXPECT_EQ(s.ExecutedRes.at("c-due"), "null");
  // The outcome is kept by the signed expiry, in UTC; a badly signed command's is not trusted.
  const std::string later_utc = "2025-01-01T00:10:00.000Z";
  // c-endless is missing as well, having no expiry to keep, and the stored form carries
  // milliseconds.
  EXPECT_EQ(s.ExecutedExp, (std::map<std::string, std::string>{
                               {"c-bare", later_utc},
                               {"c-due", "2025-01-01T00:00:00.000Z"},
                               {"c-fail", later_utc},
                               {"c-good", later_utc},
                               {"c-none", later_utc},
                           }));

  // Delivered again (also after its expiry): acknowledged from the record, never run again.
  cloud_->Forget();
  // An hour later every expiry has passed, yet the record is looked up before signature and
  // expiry, so each command is acknowledged with its stored status alone.
  clock_.Advance(std::chrono::hours(1));
  ASSERT_TRUE(client_->RunOnce());
  EXPECT_EQ(ran_.size(), 4u);
  EXPECT_EQ(Acks().at("c-good"), std::vector<std::string>{"{\"status\":\"applied\"}"});
  EXPECT_EQ(Acks().at("c-fail"), std::vector<std::string>{"{\"status\":\"failed\"}"});
}

// A command that the stop signal cut short leaves no outcome and no acknowledgement, so that its
// next delivery runs it again; one that finished before the stop keeps its outcome.
TEST_F(CycleTest, ACommandCutShortByTheStopSignalRunsAgainOnItsNextDelivery) {
  std::stop_source stop;
  std::vector<std::string> runs;
  MakeClient([&](std::string_view type, std::string_view) -> Result<std::string> {
    runs.emplace_back(type);
    // The second run overall is the first of c-cut: it raises the stop and fails, so the retry on
    // the next delivery, the third run, succeeds.
    if (type == "cut" && runs.size() == 2) {
      stop.request_stop();
      return Fail("cancelled");
    }
    return std::string("{\"done\":true}");
  });
  const std::string later = "2025-01-01T00:10:00Z";
  Deliver({CommandJson({.ID = "c-done", .Type = "done", .ExpiresAt = later}),
           CommandJson({.ID = "c-cut", .Type = "cut", .ExpiresAt = later})});
  (void)client_->RunOnce(stop.get_token());
  EXPECT_EQ(Acks().count("c-cut"), 0u);
  EXPECT_EQ(Ledger().Executed.count("c-cut"), 0u);
  EXPECT_EQ(Ledger().Executed.at("c-done"), "applied");
  ASSERT_EQ(Logged("command.interrupted").size(), 1u);
  EXPECT_NE(Logged("command.interrupted")[0].find(R"("id":"c-cut","type":"cut","err":"cancelled")"),
            std::string::npos)
      << Logged("command.interrupted")[0];

  // The heartbeat route still delivers both commands: c-done is answered from its record without
  // running, and c-cut runs again.
  ASSERT_TRUE(client_->RunOnce());
  EXPECT_EQ(runs, (std::vector<std::string>{"done", "cut", "cut"}));
  EXPECT_EQ(Ledger().Executed.at("c-cut"), "applied");
  EXPECT_EQ(Acks().at("c-cut"),
            std::vector<std::string>{R"({"status":"applied","result":{"done":true}})"});
}

TEST_F(CycleTest, WithoutAnExecutorCommandsFailAsUnsupported) {
  // This client has no executor, so the acknowledgement carries the unsupported-command error
  // text.
  Deliver({CommandJson({.ID = "c-1", .Type = "reboot", .ExpiresAt = "2025-01-01T00:10:00Z"})});
  ASSERT_TRUE(client_->RunOnce());
  EXPECT_EQ(
      Acks().at("c-1"),
      std::vector<std::string>{"{\"status\":\"failed\",\"error\":\"unsupported command reboot\"}"});
}

TEST_F(CycleTest, ALostAcknowledgementIsLoggedAndDoesNotFailTheCycle) {
  WithExecutor();
  Deliver({CommandJson({.ID = "c-1", .Type = "x", .ExpiresAt = "2025-01-01T00:10:00Z"})});
  // An empty 500 reply fails only the acknowledgement; it is logged with the error text http_500
  // and the cycle still succeeds.
  cloud_->Route("/api/v1/device/commands/c-1/ack",
                [](const HttpRequest&) { return Json("", 500); });
  ASSERT_TRUE(client_->RunOnce());
  ASSERT_EQ(Logged("command.ack_failed").size(), 1u);
  EXPECT_NE(Logged("command.ack_failed")[0].find("\"id\":\"c-1\",\"err\":\"http_500\""),
            std::string::npos);
}

// An id is encoded only where a path segment cannot hold it as it is, and never leaves its
// segment.
TEST_F(CycleTest, ACommandIdStaysInsideItsPathSegment) {
  // The dots in "../x?y=1 z" survive because the id is not only dots, while "/", "?" and the space
  // are encoded and "=" is kept. "." and ".." alone are fully encoded so no dot segment forms.
  // Each byte of the UTF-8 "é" is encoded in upper-case hex.
  const std::pair<std::string, std::string> cases[] = {
      {"7d9f3c1e-0b6a-4c55-9e3a-2f1d8c4b5a60", "7d9f3c1e-0b6a-4c55-9e3a-2f1d8c4b5a60"},
      {"cmd.1:a@b~c_d", "cmd.1:a@b~c_d"},
      {"!$&'()*+,;=", "!$&'()*+,;="},
      {"../x?y=1 z", "..%2Fx%3Fy=1%20z"},
      {"a/b#c%d\"e", "a%2Fb%23c%25d%22e"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"caf\xC3\xA9", "caf%C3%A9"},
  };
  std::vector<std::string> commands;
  for (const auto& [id, segment] : cases) {
    commands.push_back(
        CommandJson({.ID = id, .Type = "reboot", .ExpiresAt = "2025-01-01T00:10:00Z"}));
  }
  Deliver(commands);
  ASSERT_TRUE(client_->RunOnce());
  std::vector<std::string> urls;
  for (const HttpRequest& r : cloud_->requests()) {
    if (r.url.ends_with("/ack")) urls.push_back(r.url);
  }
  // Every command gets one acknowledgement, in delivery order, even though without an executor
  // each one fails.
  ASSERT_EQ(urls.size(), std::size(cases));
  for (size_t i = 0; i < urls.size(); ++i) {
    EXPECT_EQ(urls[i], "https://cloud.test/api/v1/device/commands/" + cases[i].second + "/ack");
  }
}

TEST_F(CycleTest, VouchersArePulledFromTheCursorForAtMostTwentyPages) {
  int page = 0;
  // The cursor is ten times the page number and more is always true, so only the twenty-page cap
  // ends the loop.
  cloud_->Route("/api/v1/device/vouchers", [&](const HttpRequest&) {
    ++page;
    const std::string item = "{\"hash\":\"" + vouchers::Hash("CODE" + std::to_string(page)) +
                             "\",\"status\":\"active\",\"seconds\":60,\"priceCentavos\":500}";
    // Every third page is empty and does not move the cursor.
    const std::string items = page % 3 == 0 ? "" : item;
    return Json("{\"items\":[" + items + "],\"cursor\":" + std::to_string(page * 10) +
                ",\"more\":true}");
  });
  ASSERT_TRUE(client_->RunOnce());
  std::vector<HttpRequest> pages = cloud_->requests("/api/v1/device/vouchers");
  ASSERT_EQ(pages.size(), 20u);
  EXPECT_TRUE(pages[0].url.ends_with("/api/v1/device/vouchers?since=0"));
  EXPECT_TRUE(pages[1].url.ends_with("?since=10"));
  // Page 3 is empty, so Apply is not called and the cursor stays at 20 for the fourth request.
  EXPECT_TRUE(pages[3].url.ends_with("?since=20"));
  // Page 20 has items, so the last cursor is 200. Six of the twenty pages (3, 6, 9, 12, 15, 18)
  // are empty, leaving 14 items.
  EXPECT_EQ(store_->Cursor(), 200);
  EXPECT_EQ(store_->Count(), 14);
}

}  // namespace
}  // namespace kavro::sync
