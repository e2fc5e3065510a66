/*
 * Tests the engine's read-only views, outbox acknowledgements, configuration changes and command
 * records through the EngineTest fixture. Tests set the time with At, make router authorization or
 * a file write fail, and read journal batches and ledger state back. ViewsTest adds helpers that
 * grant voucher credit and render views to JSON, so whole outputs can be compared as strings. Most
 * tests note Batches().size() before an action and use BatchesSince to show exactly what was
 * journaled, then close and reopen the engine to check that journaled state comes back. Standalone
 * tests check TxRef and the JSON writers without an engine.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/engine_fixture.h"

namespace kavro::engine {
namespace {

using testing::FileStep;

class ViewsTest : public EngineTest {
 protected:
  // Passes "voucher" as both the first and the last argument. A failed grant is recorded as a test
  // failure and yields a default GrantResult, so the test can go on and report further mismatches.
  GrantResult Grant(const std::string& key, int64_t seconds, int64_t amount = 0,
                    const std::string& mac = kMac) {
    Result<GrantResult> g = engine_->GrantCredit("voucher", key, mac, seconds, amount, "voucher");
    EXPECT_TRUE(g) << g.error().text();
    return g ? *g : GrantResult{};
  }
  // Returns "none" when there is no session, so an absent view can be compared like any other
  // output.
  std::string SessionJson(const std::string& mac) {
    auto v = engine_->SessionView(mac);
    if (!v) return "none";
    json::Writer w;
    WriteSessionInfo(w, *v);
    return w.Take();
  }
  // Uses the same "none" convention as SessionJson for a client with no last transaction.
  std::string LastTxJson(const std::string& mac) {
    auto v = engine_->LastTx(mac);
    if (!v) return "none";
    json::Writer w;
    WriteLastTxInfo(w, *v);
    return w.Take();
  }
  // The "config" records in the journal.
  std::vector<ledger::Record> ConfigRecords() {
    std::vector<ledger::Record> out;
    for (const ledger::Batch& b : Batches()) {
      for (const ledger::Record& r : b) {
        if (r.T == ledger::kConfig) out.push_back(r);
      }
    }
    return out;
  }
};

// Cases cover a full id, short ids, empty and all-dash ids, dashes that do not count toward the
// eight, a long id cut at eight characters, and mixed case.
TEST(TxRefTest, FirstEightCharactersWithoutDashesInUpperCase) {
  struct Case {
    const char* id;
    const char* want;
  };
  for (const Case& c : {
           Case{"3f2a9c1e-5b7d-4e21-9a0c-1d2e3f4a5b6c", "TX-3F2A9C1E"},
           Case{"ab-c", "TX-ABC"},
           Case{"", "TX-"},
           Case{"----", "TX-"},
           Case{"12-34-56-78-9a", "TX-12345678"},
           Case{"abcdefghij", "TX-ABCDEFGH"},
           Case{"AbC-dEf", "TX-ABCDEF"},
       }) {
    EXPECT_EQ(TxRef(c.id), c.want) << c.id;
  }
}

// With router authorization failing, the session still exists and counts as active but reports
// routerAuthorized false. The 1234 ms set by At shows up as the milliseconds of startedAt.
TEST_F(ViewsTest, FreshSessionIsNotYetThroughTheRouter) {
  router_.FailAuthorize();
  At(1234ms);
  GrantResult g = Grant("voucher:a", 60);
  EXPECT_EQ(
      SessionJson(kMac),
      R"({"clientMac":"aa:bb:cc:dd:ee:01","consumedSeconds":0,"creditedSeconds":60,"id":")" +
          g.SessionID +
          R"(","paused":false,"pausedByCustomer":false,"remainingSeconds":60,"routerAuthorized":false,"startedAt":"2025-01-01T00:00:01.234Z","status":"active"})");
  EXPECT_EQ(SessionJson(kMac2), "none");
  EXPECT_EQ(engine_->ActiveCount(), 1) << "counted before the router lets it through";
}

// At 59999 ms into a 60 s grant, consumed truncates to 59 s and remaining shows 1 s rather than 0,
// so the session is not reported as over early.
TEST_F(ViewsTest, SessionWithOneMillisecondLeft) {
  Grant("voucher:a", 60);
  At(59999ms);
  engine_->Tick();
  auto v = engine_->SessionView(kMac);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->CreditedSeconds, 60);
  EXPECT_EQ(v->ConsumedSeconds, 59);
  EXPECT_EQ(v->RemainingSeconds, 1);
  EXPECT_TRUE(v->RouterAuthorized);
  EXPECT_FALSE(v->Paused);

  // Paused follows SetUpstream: true shows the session as paused, and false clears it.
  engine_->SetUpstream(true);
  EXPECT_TRUE(engine_->SessionView(kMac)->Paused);
  engine_->SetUpstream(false);
  EXPECT_FALSE(engine_->SessionView(kMac)->Paused);
}

// After a reopen without recovery there is no live accounting, so the view falls back to the
// ledger. The 10 s of use is not shown, and the session is neither authorized nor counted as
// active.
TEST_F(ViewsTest, SessionWithoutRunningAccountingShowsTheLedger) {
  GrantResult g = Grant("voucher:a", 60);
  At(10s);
  engine_->Tick();
  CloseEngine();
  OpenEngine();  // not recovered yet: no time accounting
  auto v = engine_->SessionView(kMac);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->ID, g.SessionID);
  EXPECT_EQ(v->CreditedSeconds, 60);
  EXPECT_EQ(v->ConsumedSeconds, 0) << "the ledger stores consumption only at the end";
  EXPECT_FALSE(v->RouterAuthorized);
  EXPECT_EQ(engine_->ActiveCount(), 0);
}

// The second grant fails at the router but still becomes the client's last transaction, with
// status authorization_failed and its own time.
TEST_F(ViewsTest, LastTransactionOfAClient) {
  EXPECT_EQ(LastTxJson(kMac), "none");
  At(2s);
  GrantResult first = Grant("voucher:a", 3600, 500);
  EXPECT_EQ(LastTxJson(kMac),
            R"({"amountCentavos":500,"at":"2025-01-01T00:00:02.000Z","kind":"voucher","ref":")" +
                TxRef(first.TxID) + R"(","seconds":3600,"status":"credited"})");
  At(3s);
  router_.FailAuthorize();
  GrantResult second = Grant("voucher:b", 600, 100);
  auto v = engine_->LastTx(kMac);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Ref, TxRef(second.TxID));
  EXPECT_EQ(v->Status, "authorization_failed");
  EXPECT_EQ(v->At, "2025-01-01T00:00:03.000Z");
  EXPECT_EQ(LastTxJson(kMac2), "none");
}

// An unknown key and the empty key both give the empty string, which is TxMac's not-found answer.
TEST_F(ViewsTest, TxMacNamesTheClientOfAKey) {
  Grant("voucher:abc", 60, 0, kMac2);
  EXPECT_EQ(engine_->TxMac("voucher:abc"), kMac2);
  EXPECT_EQ(engine_->TxMac("voucher:abd"), "");
  EXPECT_EQ(engine_->TxMac(""), "");
}

// ---- Acknowledgements ----

TEST_F(ViewsTest, AckRemovesAcknowledgedEventsFromTheOutbox) {
  Grant("voucher:a", 60);  // session_start, tx, session_credit, tx_status after the config
  ledger::State st = Ledger();
  // The initial configuration event plus the grant's four events, numbered 1 to 5.
  ASSERT_EQ(st.Outbox.size(), 5u);
  ASSERT_EQ(st.LastOSeq, 5);

  size_t before = Batches().size();
  ASSERT_TRUE(engine_->Ack({}));
  EXPECT_EQ(BatchesSince(before).size(), 0u) << "an empty list writes nothing";

  // Acking 1, 3 and 4 journals one ack record and leaves 2 and 5 waiting. LastOSeq stays at 5
  // because an ack takes no outbox number.
  ASSERT_TRUE(engine_->Ack({1, 3, 4}));
  auto added = BatchesSince(before);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(NoEid(added[0]),
            (ledger::Batch{{.T = ledger::kAck, .At = Stamp(), .Acked = {1, 3, 4}}}))
      << "an ack is not itself an event";
  st = Ledger();
  std::vector<int64_t> left;
  for (const ledger::Record& r : st.Outbox) left.push_back(r.OSeq);
  EXPECT_EQ(left, (std::vector<int64_t>{2, 5}));
  EXPECT_EQ(st.LastOSeq, 5);

  // An acknowledgement names only events still waiting, so that it can tell a backlog chunk
  // exactly when all it holds is acknowledged.
  before = Batches().size();
  // 1 and 3 are already acknowledged and 99 never existed, so no record is written at all.
  ASSERT_TRUE(engine_->Ack({1, 3, 99}));
  EXPECT_EQ(BatchesSince(before).size(), 0u) << "numbers of no waiting event write nothing";
  // The duplicate 5 and the already-acked 1 drop out, leaving one record that names only 5.
  ASSERT_TRUE(engine_->Ack({5, 1, 5}));
  added = BatchesSince(before);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0][0].Acked, (std::vector<int64_t>{5}));
  EXPECT_EQ(Ledger().Outbox.size(), 1u);
}

// At this point the outbox holds only the initial configuration event, numbered 1. A failed write
// must leave it waiting.
TEST_F(ViewsTest, AckThatCannotBeWrittenKeepsTheOutbox) {
  files_.FailNext(FileStep::kWrite);
  EXPECT_FALSE(engine_->Ack({1}));
  EXPECT_EQ(Ledger().Outbox.size(), 1u);
}

// ---- Configuration ----

TEST_F(ViewsTest, OnlyANewerConfigurationIsApplied) {
  // Version 3 is newer than the initial version 1, so it is applied.
  Result<bool> applied = engine_->ApplyConfig(ConfigJson(3));
  ASSERT_TRUE(applied);
  EXPECT_TRUE(*applied);
  EXPECT_EQ(engine_->Config().ConfigVersion, 3);

  size_t before = Batches().size();
  // Equal and older versions return false rather than an error. They neither journal anything nor
  // change the coin window, which stays at version 3's 45 s.
  for (int64_t version : {3, 2, 1}) {
    applied = engine_->ApplyConfig(
        ConfigJson(version, [](DeviceConfig& c) { c.Settings.CoinWindowSeconds = 90; }));
    ASSERT_TRUE(applied) << version;
    EXPECT_FALSE(*applied) << version;
  }
  EXPECT_EQ(BatchesSince(before).size(), 0u);
  EXPECT_EQ(engine_->Config().Settings.CoinWindowSeconds, 45);

  const std::string v4 = ConfigJson(4, [](DeviceConfig& c) { c.Settings.CoinWindowSeconds = 90; });
  applied = engine_->ApplyConfig(v4);
  ASSERT_TRUE(applied);
  EXPECT_TRUE(*applied);
  auto added = BatchesSince(before);
  ASSERT_EQ(added.size(), 1u);
  ASSERT_EQ(added[0].size(), 1u);
  EXPECT_EQ(added[0][0].T, ledger::kConfig);
  EXPECT_EQ(added[0][0].Version, 4);
  // The record keeps exactly the text that was passed in and takes an outbox number.
  EXPECT_EQ(added[0][0].Raw, v4);
  EXPECT_GT(added[0][0].OSeq, 0) << "a configuration is an event";
  EXPECT_EQ(engine_->Config().Settings.CoinWindowSeconds, 90);

  // Windows follow the new configuration.
  Heartbeat();
  // Lines() is called once to clear earlier output, so the next comparison sees only the line
  // written for the new window.
  Lines();
  EXPECT_EQ(engine_->OpenWindow(kIP).ClosesIn, 90);
  EXPECT_EQ(Lines(), std::vector<std::string>{"ENABLE 90"});
}

TEST_F(ViewsTest, OmittedSettingsAreFilledButJournaledAsReceived) {
  // Removes the coinIdleSeconds member from the document. The configuration in force still gets 20
  // from defaults, while the journal and the ledger keep the shortened text.
  std::string raw = ConfigJson(2);
  const std::string member = R"("coinIdleSeconds":20,)";
  ASSERT_NE(raw.find(member), std::string::npos);
  raw.erase(raw.find(member), member.size());

  ASSERT_TRUE(*engine_->ApplyConfig(raw));
  EXPECT_EQ(engine_->Config().Settings.CoinIdleSeconds, 20);
  EXPECT_EQ(engine_->Config().ConfigVersion, 2);
  auto configs = ConfigRecords();
  // Two config records: the initial one and this one.
  ASSERT_EQ(configs.size(), 2u);
  EXPECT_EQ(configs[1].Raw, raw);
  EXPECT_EQ(Ledger().Config, raw);

  // And a restart reads the same configuration back.
  DeviceConfig before = engine_->Config();
  CloseEngine();
  OpenEngine();
  EXPECT_EQ(engine_->Config(), before);
}

TEST_F(ViewsTest, PrettyPrintedConfigurationIsJournaledOnOneLine) {
  // Builds a pretty-printed document with indentation, a newline escaped inside a string value and
  // a trailing CRLF, to check that flattening keeps the value intact.
  DeviceConfig cfg = DefaultConfig(clock_.Now());
  cfg.ConfigVersion = 5;
  cfg.Issuer = "cloud";
  cfg.Settings.Portal.BusinessName = "Line\nFeed Café";  // escaped inside the string
  json::Writer w({.indent = 2});
  WriteConfig(w, cfg);
  std::string pretty = w.Take() + "\r\n";
  ASSERT_NE(pretty.find('\n'), std::string::npos);

  Result<bool> applied = engine_->ApplyConfig(pretty);
  ASSERT_TRUE(applied) << applied.error().text();
  EXPECT_TRUE(*applied);
  EXPECT_EQ(engine_->Config(), cfg);

  auto configs = ConfigRecords();
  ASSERT_EQ(configs.size(), 2u);
  const std::string& journaled = configs[1].Raw;
  EXPECT_EQ(journaled.find('\n'), std::string::npos);
  // Repeats ApplyConfig's replacement by hand, so the trailing CRLF becomes two spaces at the end.
  std::string flattened = pretty;
  std::replace(flattened.begin(), flattened.end(), '\n', ' ');
  std::replace(flattened.begin(), flattened.end(), '\r', ' ');
  // The record keeps the JSON value; white space after it is not part of the value.
  EXPECT_EQ(journaled, flattened.substr(0, flattened.find_last_not_of(' ') + 1));

  // Reopening reads the one-line record back to the same configuration.
  CloseEngine();
  OpenEngine();
  EXPECT_EQ(engine_->Config(), cfg);
}

TEST_F(ViewsTest, InvalidConfigurationIsRefusedWithItsError) {
  struct Case {
    const char* name;
    std::string raw;
    std::string error;
  };
  // Cases fail at different stages: decoding, the header check, coin settings or pricing. Only the
  // prefix of each error text is compared.
  const Case cases[] = {
      {"not_json", "{\"configVersion\":", "invalid config"},
      {"not_an_object", "[1,2]", "invalid config"},
      {"version_0", ConfigJson(0), "invalid config header"},
      {"bad_issuer", ConfigJson(6, [](DeviceConfig& c) { c.Issuer = "me"; }),
       "invalid config header"},
      {"window_too_short", ConfigJson(6, [](DeviceConfig& c) { c.Settings.CoinWindowSeconds = 9; }),
       "invalid coin settings"},
      {"negative_pulse_value",
       ConfigJson(6, [](DeviceConfig& c) { c.Settings.CentavosPerPulse = -1; }),
       "invalid coin settings"},
      {"no_rates", ConfigJson(6, [](DeviceConfig& c) { c.Pricing.Rates->clear(); }),
       "pricing needs 1..30 rates"},
  };
  const size_t before = Batches().size();
  const DeviceConfig in_force = engine_->Config();
  for (const Case& c : cases) {
    Result<bool> applied = engine_->ApplyConfig(c.raw);
    ASSERT_FALSE(applied) << c.name;
    EXPECT_EQ(applied.error().text().substr(0, c.error.size()), c.error) << c.name;
  }
  // No failing document journals anything or changes the configuration in force.
  EXPECT_EQ(BatchesSince(before).size(), 0u);
  EXPECT_EQ(engine_->Config(), in_force);
}

// A failed journal write leaves version 1 in force, so trying version 2 again is accepted.
TEST_F(ViewsTest, ConfigurationThatCannotBeWrittenIsNotApplied) {
  files_.FailNext(FileStep::kWrite);
  Result<bool> applied = engine_->ApplyConfig(ConfigJson(2));
  EXPECT_FALSE(applied);
  EXPECT_EQ(engine_->Config().ConfigVersion, 1);
  EXPECT_TRUE(*engine_->ApplyConfig(ConfigJson(2))) << "the same version later is still new";
}

// Cases run in order, each editing the configuration left by the one before, so pricing versions
// build up. They start at 1, become 2 after a new rate and 3 after new bandwidth, and stay at 3
// while only settings, the ignored version or the empty header fields change.
TEST_F(ViewsTest, LocalConfigurationIsNumberedValidatedAndJournaled) {
  // Each case edits the configuration in force when it runs.
  using Edit = std::function<void(DeviceConfig&)>;
  struct Case {
    const char* name;
    Edit edit;
    std::string error;        // empty: applied
    int64_t pricing_version;  // when applied
  } cases[] = {
      {"same prices", [](DeviceConfig& c) { c.Settings.Portal.BusinessName = "Tindahan"; }, "", 1},
      {"new rate",
       [](DeviceConfig& c) {
         c.Pricing.Rates->push_back({3000, 36000, ""});
       },
       "", 2},
      {"new bandwidth",
       [](DeviceConfig& c) {
         c.Pricing.Bandwidth = Bandwidth{1000, 500};
       },
       "", 3},
      {"given version is not trusted", [](DeviceConfig& c) { c.Pricing.Version = 77; }, "", 3},
      {"empty header kept",
       [](DeviceConfig& c) {
         // The cleared header fields are refilled from the profile in force, so the id stays
         // "default" and the currency stays "PHP".
         c.Pricing.ID.clear();
         c.Pricing.Currency.clear();
         c.Pricing.CreditType.clear();
       },
       "", 3},
      {"duplicate amount",
       [](DeviceConfig& c) {
         // A second rate with amount 100 repeats an amount already present, so validation refuses
         // it.
         c.Pricing.Rates->push_back({100, 60, ""});
       },
       "duplicate rate amount", 0},
      {"coin window", [](DeviceConfig& c) { c.Settings.CoinWindowSeconds = 301; },
       "invalid coin settings", 0},
      {"no rates", [](DeviceConfig& c) { c.Pricing.Rates.reset(); }, "pricing needs 1..30 rates",
       0},
  };
  // Each case sets the clock from the current version number, so each case's IssuedAt is
  // different.
  int64_t version = engine_->Config().ConfigVersion;
  for (Case& c : cases) {
    At(std::chrono::seconds(version));
    const DeviceConfig before = engine_->Config();
    DeviceConfig body = before;
    c.edit(body);
    const size_t batches = Batches().size();
    // Only pricing and settings are passed; the engine supplies the version, issuer and time.
    Result<DeviceConfig> set = engine_->SetLocalConfig(body.Pricing, body.Settings);
    if (!c.error.empty()) {
      ASSERT_FALSE(set) << c.name;
      EXPECT_EQ(set.error().text(), c.error) << c.name;
      EXPECT_EQ(engine_->Config(), before) << c.name;
      EXPECT_EQ(BatchesSince(batches).size(), 0u) << c.name;
      continue;
    }
    ASSERT_TRUE(set) << c.name << ": " << set.error().text();
    ++version;
    EXPECT_EQ(set->ConfigVersion, version) << c.name;
    EXPECT_EQ(set->Issuer, "local") << c.name;
    EXPECT_EQ(set->IssuedAt, Stamp()) << c.name;
    EXPECT_EQ(set->Pricing.Version, c.pricing_version) << c.name;
    EXPECT_EQ(set->Pricing.ID, "default") << c.name;
    EXPECT_EQ(set->Pricing.Currency, "PHP") << c.name;
    EXPECT_EQ(*set, engine_->Config()) << c.name;
    auto added = BatchesSince(batches);
    ASSERT_EQ(added.size(), 1u) << c.name;
    EXPECT_EQ(added[0][0].T, ledger::kConfig) << c.name;
    EXPECT_EQ(added[0][0].Version, version) << c.name;
    EXPECT_GT(added[0][0].OSeq, 0) << c.name << ": the cloud hears of it once enrolled";
    EXPECT_EQ(added[0][0].Raw, EncodeConfig(*set)) << c.name;
  }

  // In force at once for sales and the router, and after a restart.
  DeviceConfig cheap = engine_->Config();
  cheap.Settings.CoinWindowSeconds = 60;
  cheap.Settings.CustomerPause = "off";
  ASSERT_TRUE(engine_->SetLocalConfig(cheap.Pricing, cheap.Settings));
  Grant("voucher:a", 60);
  ASSERT_FALSE(router_.Auths().empty());
  EXPECT_EQ(router_.Auths().back().down_kbps, 1000);
  Heartbeat();
  EXPECT_EQ(engine_->OpenWindow(kIP2).ClosesIn, 60);
  const DeviceConfig in_force = engine_->Config();
  CloseEngine();
  OpenEngine();
  EXPECT_EQ(engine_->Config(), in_force);

  // A failed write leaves the configuration as it was.
  files_.FailNext(FileStep::kWrite);
  EXPECT_FALSE(engine_->SetLocalConfig(cheap.Pricing, cheap.Settings));
  EXPECT_EQ(engine_->Config(), in_force);
}

// ---- Commands ----

TEST_F(ViewsTest, RecordCommandFilesStatusAndResult) {
  const size_t before = Batches().size();
  // Each command writes one record and adds no outbox event. An empty result is kept out of
  // ExecutedRes, while its status still reaches Executed.
  ASSERT_TRUE(engine_->RecordCommand("cmd-1", "ok", R"({"restarted":["opennds"]})"));
  ASSERT_TRUE(engine_->RecordCommand("cmd-2", "failed", ""));
  auto added = BatchesSince(before);
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(NoEid(added[0]), (ledger::Batch{{.T = ledger::kCmd,
                                             .At = Stamp(),
                                             .ID = "cmd-1",
                                             .Status = "ok",
                                             .Raw = R"({"restarted":["opennds"]})"}}));
  ledger::State st = Ledger();
  EXPECT_EQ(st.Executed,
            (std::map<std::string, std::string>{{"cmd-1", "ok"}, {"cmd-2", "failed"}}));
  EXPECT_EQ(st.ExecutedRes,
            (std::map<std::string, std::string>{{"cmd-1", R"({"restarted":["opennds"]})"}}));
  EXPECT_EQ(st.Outbox.size(), 1u) << "only the default configuration is an event";

  // A command whose record cannot be written leaves no trace in the ledger.
  files_.FailNext(FileStep::kWrite);
  EXPECT_FALSE(engine_->RecordCommand("cmd-3", "ok", ""));
  EXPECT_FALSE(Ledger().Executed.contains("cmd-3"));
}

// ---- JSON texts ----

TEST(OpenResultJsonTest, LeavesOutEmptyMembersButNeverOk) {
  struct Case {
    OpenResult r;
    const char* want;
  };
  // Covers a default result, an error alone, an error with a retry time, a new window and a reused
  // one. Empty or zero members are left out, but "ok" is always written.
  for (const Case& c : {
           Case{{}, R"({"ok":false})"},
           Case{{.Error = "coin_reader_offline"}, R"({"ok":false,"error":"coin_reader_offline"})"},
           Case{{.Error = "busy", .RetryIn = 12},
                R"({"ok":false,"error":"busy","retryInSeconds":12})"},
           Case{{.OK = true, .WindowID = "w-1", .ClosesIn = 45},
                R"({"ok":true,"windowId":"w-1","closesInSeconds":45})"},
           Case{{.OK = true, .WindowID = "w-1", .ClosesIn = 3, .Reused = true},
                R"({"ok":true,"windowId":"w-1","closesInSeconds":3,"reused":true})"},
       }) {
    json::Writer w;
    WriteOpenResult(w, c.r);
    EXPECT_EQ(w.str(), c.want);
  }
}

TEST(ViewJsonTest, SessionAndLastTransactionKeysAreSorted) {
  json::Writer s;
  // A default SessionInfo still writes every key in sorted order, with empty strings, zeros and
  // false.
  WriteSessionInfo(s, {});
  EXPECT_EQ(
      s.str(),
      R"({"clientMac":"","consumedSeconds":0,"creditedSeconds":0,"id":"","paused":false,"pausedByCustomer":false,"remainingSeconds":0,"routerAuthorized":false,"startedAt":"","status":""})");
  json::Writer t;
  // Values are written exactly as given, including a negative amount.
  WriteLastTxInfo(t, {.Ref = "TX-1",
                      .Kind = "coin_sale",
                      .AmountCentavos = -5,
                      .Seconds = 7,
                      .Status = "credited",
                      .At = "x"});
  EXPECT_EQ(
      t.str(),
      R"({"amountCentavos":-5,"at":"x","kind":"coin_sale","ref":"TX-1","seconds":7,"status":"credited"})");
}

}  // namespace
}  // namespace kavro::engine
