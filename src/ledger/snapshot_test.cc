/*
 * Tests how a ledger State is written to snapshot text and read back: the exact JSON form, exact
 * round trips, lenient reading, refusal of damaged or cut text, and the deflated snapshot file.
 * Script stamps and numbers records the way the engine writes them. History builds a record
 * sequence that touches every record type, and ApplyAll folds records through State::Apply. Most
 * tests compare a decoded State, or its re-encoding, with the State it was written from.
 * SnapshotThenReplayEqualsLive also checks that a snapshot taken after any record, followed by
 * replay of the rest, ends where live application does.
 */
#include "ledger/snapshot.h"

#include <gtest/gtest.h>

#include <set>

#include "core/base64.h"

namespace kavro::ledger {
namespace {

// Builds records the way the engine writes them: stamped with a rising time, and numbered with
// an OSeq and an event id when they are outbox records.
class Script {
 public:
  // Each call advances the clock by one second, so stamps are unique and rise in call order.
  void Add(Record r) {
    ++clock_;
    char at[32];
    // The counter is split into day, hour, minute and second. For example, the 3661st record is
    // stamped 01:01:01 on day 1, and day 2 begins at the 86400th record.
    std::snprintf(at, sizeof at, "2025-03-%02dT%02d:%02d:%02d.000Z", 1 + clock_ / 86400,
                  clock_ / 3600 % 24, clock_ / 60 % 60, clock_ % 60);
    r.At = at;
    // Outbox records are numbered 1, 2, 3… in the order added, and the event id is built from that
    // number. Since State::Apply queues only records with OSeq above zero, this numbering is what
    // puts them in the outbox.
    if (IsOutboxType(r.T)) {
      r.OSeq = ++oseq_;
      r.EventID = "eid-" + std::to_string(r.OSeq);
    }
    records_.push_back(std::move(r));
  }
  const std::vector<Record>& records() const { return records_; }

 private:
  // Seconds elapsed since the first stamp; the first record gets 1.
  int clock_ = 0;
  // Last OSeq handed out; 0 means no outbox record yet.
  int64_t oseq_ = 0;
  std::vector<Record> records_;
};

// A small but complete history: every record type, sold and cancelled windows, a failed
// authorisation, sessions ended and still active, acknowledgements and commands.
std::vector<Record> History() {
  Script s;
  // The uneven spacing in Raw is kept so the round trip can show raw documents are not
  // re-serialised.
  s.Add({.T = kConfig, .Version = 1, .Raw = R"({"pricing" : {"rate": 1.0 ,"x":[ ]}})"});
  for (int n = 0; n < 6; ++n) {
    // Session ids cycle through s0 to s3. Window 4 stops before any session step, so only n == 5
    // reuses an id: it credits s1, which ended at n == 1.
    std::string w = "w" + std::to_string(n), tx = "t" + std::to_string(n),
                sid = "s" + std::to_string(n % 4);
    // Three MACs for six windows, so n and n + 3 share a MAC. LastTxByMac then has to keep the
    // later transaction.
    std::string mac = "aa:bb:cc:dd:ee:0" + std::to_string(n % 3);
    // Only odd windows carry an IP, so both forms of a window appear.
    s.Add({.T = kWindowOpen, .ID = w, .Mac = mac, .IP = n % 2 ? "10.0.0.9" : ""});
    // Window w4 is cancelled with no coins, tx or session.
    if (n == 4) {
      s.Add({.T = kWindowClose, .ID = w, .Status = "cancelled", .Reason = "timeout"});
      continue;
    }
    // An accepted coin adds its value to the open window's total and count in ApplyCoin.
    s.Add({.T = kCoin,
           .ID = "c" + std::to_string(2 * n),
           .Chip = "a1b2c3",
           .SrcSeq = static_cast<uint32_t>(2 * n),
           .Pulses = 5,
           .Value = 500,
           .Status = "accepted",
           .Window = w,
           .Simulated = n == 1});
    // A rejected coin leaves the window's total alone but still raises MaxSeq for the chip.
    s.Add({.T = kCoin,
           .ID = "c" + std::to_string(2 * n + 1),
           .Chip = "a1b2c3",
           .SrcSeq = static_cast<uint32_t>(2 * n + 1),
           .Pulses = 3,
           .Value = 300,
           .Status = "rejected_anomaly",
           .Window = w});
    // The session is started only for the first four windows.
    if (n < 4) s.Add({.T = kSessionStart, .Mac = mac, .Session = sid});
    // The quotes inside Reason check that string escaping survives the round trip.
    s.Add({.T = kTx,
           .ID = tx,
           .Mac = mac,
           .Kind = "coin_sale",
           .Key = "coinwin:" + w,
           .Amount = 500,
           .Seconds = 600,
           .PricingID = "p1",
           .PricingVer = 2,
           .Session = sid,
           .Reason = "coin window \"done\""});
    s.Add({.T = kSessionCredit, .Seconds = 600, .Session = sid, .Tx = tx});
    s.Add({.T = kWindowClose, .ID = w, .Status = "finalized", .Tx = tx, .Reason = "done"});
    // Transaction t2 gets a failure status with an error text; every other transaction is marked
    // credited.
    if (n == 2) {
      s.Add({.T = kTxStatus, .ID = tx, .Status = "authorization_failed", .Err = "ndsctl: 1"});
    } else {
      s.Add({.T = kTxStatus, .ID = tx, .Status = "credited"});
    }
    // ConsumedMs of 600001 means a later credit to s1 can never leave it below 601 seconds, which
    // is (600001 + 999) / 1000.
    if (n == 1) {
      s.Add({.T = kSessionEnd,
             .Status = "expired",
             .Session = sid,
             .Reason = "used",
             .ConsumedMs = 600001});
    }
    // ApplyAck removes outbox records with these OSeq values; 1000 matches none and is ignored.
    if (n == 3) s.Add({.T = kAck, .Acked = {2, 4, 5, 7, 1000}});
  }
  // The command's raw result keeps its odd spacing and "1.50" so byte-for-byte keeping is visible.
  s.Add({.T = kCmd, .ID = "cmd1", .Status = "applied", .Raw = R"({"rebooted": false, "n":1.50})"});
  s.Add({.T = kCmd, .ID = "cmd2", .Status = "rejected", .Raw = "null"});
  // A coin with no window on another chip, at SrcSeq 0, so MaxSeq gets a second chip and no window
  // total changes.
  s.Add({.T = kCoin,
         .ID = "late",
         .Chip = "ff00",
         .SrcSeq = 0,
         .Pulses = 1,
         .Value = 100,
         .Status = "accepted"});
  // A second config with bytes outside ASCII replaces the first, with its version, in ApplyConfig.
  s.Add(
      {.T = kConfig, .Version = 2, .Raw = "{\"portal\":{\"title\":\"Caf\xc3\xa9\"}, \"v\": 1.0}"});
  return s.records();
}

// Applies records from index `from` on top of `st`. The state is taken by value, so a decoded
// state can be moved in and replay resumes from it.
State ApplyAll(const std::vector<Record>& records, size_t from = 0, State st = {}) {
  for (size_t i = from; i < records.size(); ++i) st.Apply(records[i]);
  return st;
}

TEST(Snapshot, EmptyStateHasEveryMapAndAnEmptyOutbox) {
  // An empty state still writes every map and the outbox. openWindow, config, executedRes and any
  // journal member are left out when empty.
  EXPECT_EQ(EncodeState(State{}),
            R"({"coins":{},"maxSeq":{},"windows":{},"txs":{},"txByKey":{},"sessions":{},)"
            R"("activeByMac":{},"outbox":[],"lastOSeq":0,"configVer":0,"executed":{}})");
}

// One of everything, each sub-object once with all its optional fields and once without.
State EveryField() {
  // For each kind, the first entry leaves optional fields unset and the second fills them, so the
  // expected text shows what is omitted.
  State st;
  st.Coins["a1:0"] = Coin{.ID = "c", .Chip = "a1", .Status = "accepted", .At = "t0"};
  st.Coins["a1:1"] = Coin{.ID = "d",
                          .Chip = "a1",
                          .SrcSeq = 1,
                          .Pulses = 5,
                          .Value = 500,
                          .Status = "accepted",
                          .Window = "w",
                          .Simulated = true,
                          .At = "t1"};
  // This is the largest uint32 value; DamagedTextIsAnError shows that one more is refused.
  st.MaxSeq["a1"] = 4294967295u;
  st.Windows["w"] = Window{.ID = "w",
                           .Mac = "m",
                           .IP = "10.0.0.2",
                           .Status = "finalized",
                           .Total = 500,
                           .Coins = 1,
                           .OpenedAt = "t",
                           .Tx = "x"};
  st.Windows["w2"] = Window{.ID = "w2", .Mac = "m", .Status = "open", .OpenedAt = "t"};
  st.OpenWindow = "w2";
  st.Txs["x"] = Tx{.ID = "x",
                   .Kind = "coin_sale",
                   .Key = "coinwin:w",
                   .Amount = 500,
                   .Seconds = 600,
                   .PricingID = "p",
                   .PricingVer = 2,
                   .Mac = "m",
                   .Session = "s",
                   .Status = "authorization_failed",
                   .Reason = "r",
                   .Err = "e",
                   .At = "t"};
  st.Txs["y"] = Tx{.ID = "y", .Kind = "voucher", .Status = "credited"};
  st.TxByKey["coinwin:w"] = "x";
  // LastTxByMac does not appear in the expected text, so a reader must rebuild it rather than read
  // it.
  st.LastTxByMac["m"] = "x";
  st.Sessions["s"] = Session{.ID = "s",
                             .Mac = "m",
                             .Status = "expired",
                             .Credited = 600,
                             .ConsumedMs = 1500,
                             .StartedAt = "t",
                             .EndedAt = "u"};
  st.ActiveByMac["m"] = "s";
  // The outbox record's Raw is written inline as JSON, keeping its space, unlike Config and
  // ExecutedRes, which are written in base64.
  st.Outbox.push_back({.T = kConfig, .At = "t", .EventID = "e", .OSeq = 1, .Raw = "[1 ]"});
  st.LastOSeq = 9;
  st.Config = "{}";
  st.ConfigVer = 3;
  st.Executed["c"] = "applied";
  st.ExecutedRes["c"] = "null";
  return st;
}

TEST(Snapshot, WritesEveryFieldWithItsKey) {
  State st = EveryField();
  EXPECT_EQ(
      EncodeState(st),
      R"({"coins":{"a1:0":{"id":"c","chip":"a1","srcSeq":0,"pulses":0,"value":0,)"
      R"("status":"accepted","at":"t0"},"a1:1":{"id":"d","chip":"a1","srcSeq":1,"pulses":5,)"
      R"("value":500,"status":"accepted","window":"w","sim":true,"at":"t1"}},)"
      R"("maxSeq":{"a1":4294967295},)"
      R"("windows":{"w":{"id":"w","mac":"m","ip":"10.0.0.2","status":"finalized","total":500,)"
      R"("coins":1,"openedAt":"t","tx":"x"},"w2":{"id":"w2","mac":"m","status":"open",)"
      R"("total":0,"coins":0,"openedAt":"t"}},"openWindow":"w2",)"
      R"("txs":{"x":{"id":"x","kind":"coin_sale","key":"coinwin:w","amount":500,"seconds":600,)"
      R"("pid":"p","pver":2,"mac":"m","sid":"s","status":"authorization_failed","reason":"r",)"
      R"("err":"e","at":"t"},"y":{"id":"y","kind":"voucher","key":"","amount":0,"seconds":0,)"
      R"("mac":"","sid":"","status":"credited","at":""}},"txByKey":{"coinwin:w":"x"},)"
      R"("sessions":{"s":{"id":"s","mac":"m","status":"expired","credited":600,"cms":1500,)"
      R"("startedAt":"t","endedAt":"u"}},"activeByMac":{"m":"s"},)"
      R"("outbox":[{"t":"config","at":"t","eid":"e","oseq":1,"raw":[1 ]}],"lastOSeq":9,)"
      R"("config":"e30=","configVer":3,"executed":{"c":"applied"},"executedRes":{"c":"bnVsbA=="}})");
}

TEST(Snapshot, RoundTripIsExact) {
  State st = ApplyAll(History());
  ASSERT_FALSE(st.Outbox.empty());
  ASSERT_FALSE(st.LastTxByMac.empty());
  std::string text = EncodeState(st);
  auto decoded = DecodeState(text);
  ASSERT_TRUE(decoded) << decoded.error().text();
  // Comparing whole States also covers LastTxByMac, which the snapshot text does not carry.
  EXPECT_EQ(*decoded, st) << "LastTxByMac is rebuilt too";
  // Re-encoding the decoded state must give the same text, so the form is stable.
  EXPECT_EQ(EncodeState(*decoded), text);
}

TEST(Snapshot, CustomerPauseIsKeptAndLeftOutWhenFalse) {
  State st;
  st.Sessions["s"] = Session{.ID = "s", .Status = "active", .PausedByCustomer = true};
  st.Sessions["t"] = Session{.ID = "t", .Status = "active"};
  // LocalDay of an empty StartedAt is the empty string, which is why the day key is "".
  st.Days[""].Customers = 2;  // as applying the two sessions would have counted them
  const std::string text = EncodeState(st);
  // The flag is written right after startedAt and only when true.
  EXPECT_NE(text.find(R"("cms":0,"startedAt":"","pausedByCustomer":true})"), std::string::npos)
      << text;
  // When the first and last matches coincide, the flag appears once, so session t's false value
  // was omitted.
  EXPECT_EQ(text.find("pausedByCustomer"), text.rfind("pausedByCustomer")) << text;
  auto decoded = DecodeState(text);
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(*decoded, st);
}

TEST(Snapshot, JournalMarkRoundTripsAndIsLeftOutWhenEmpty) {
  State st = ApplyAll(History());
  // A digest-shaped value of 64 hex characters.
  JournalMark mark{.bytes = 4096, .sha256 = std::string(64, 'a')};
  std::string text = EncodeState(st, mark);
  JournalMark found;
  auto decoded = DecodeState(text, &found);
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(found, mark);
  EXPECT_EQ(*decoded, st);
  // Without a mark, no journal member is written.
  EXPECT_EQ(EncodeState(st).find("journal"), std::string::npos);
  ASSERT_TRUE(DecodeState(EncodeState(st), &found));
  // Decoding text without a journal member resets the output mark to its default.
  EXPECT_EQ(found, JournalMark{});
}

TEST(Snapshot, RawDocumentsSurviveByteForByte) {
  const std::string config = "{ \"rate\" :1.0,\n\t\"title\": \"Caf\xc3\xa9 \\u00e9\"  }";
  State st;
  // OSeq 1 makes Apply queue this record, so the outbox holds exactly one record. The commands,
  // with no OSeq, are not queued.
  st.Apply({.T = kConfig, .OSeq = 1, .Version = 7, .Raw = config});
  st.Apply({.T = kCmd, .ID = "c1", .Status = "applied", .Raw = "{\"n\": 1.50e0 }"});
  st.Apply({.T = kCmd, .ID = "c2", .Status = "rejected", .Raw = "null"});
  std::string text = EncodeState(st);
  EXPECT_NE(text.find("\"config\":\"" + Base64Encode(config) + "\""), std::string::npos);
  auto decoded = DecodeState(text);
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(decoded->Config, config);
  EXPECT_EQ(decoded->ConfigVer, 7);
  EXPECT_EQ(decoded->ExecutedRes.at("c1"), "{\"n\": 1.50e0 }");
  EXPECT_EQ(decoded->ExecutedRes.at("c2"), "null");
  ASSERT_EQ(decoded->Outbox.size(), 1u);
  EXPECT_EQ(decoded->Outbox[0].Raw, config) << "outbox records keep their raw member inline";
}

// Compaction at any point followed by replay of the rest must rebuild what the daemon had live.
TEST(Snapshot, SnapshotThenReplayEqualsLive) {
  const std::vector<Record> history = History();
  const State live = ApplyAll(history);
  const std::string want = EncodeState(live);
  // The cut runs from 0 (an empty snapshot, full replay) to history.size() (a full snapshot, no
  // replay).
  for (size_t cut = 0; cut <= history.size(); ++cut) {
    State before = ApplyAll({history.begin(), history.begin() + static_cast<long>(cut)});
    auto loaded = DecodeState(EncodeState(before));
    ASSERT_TRUE(loaded) << loaded.error().text();
    State replayed = ApplyAll(history, cut, std::move(*loaded));
    // Encodings are compared rather than States, and LastTxByMac is checked separately on the next
    // line.
    EXPECT_EQ(EncodeState(replayed), want) << "cut at record " << cut;
    EXPECT_EQ(replayed.LastTxByMac, live.LastTxByMac) << "cut at record " << cut;
  }
}

TEST(Snapshot, AbsentOrNullMembersReadAsEmpty) {
  // A missing member and a null member must both read as the default, empty State.
  for (const char* text : {"{}", R"({"coins":null,"maxSeq":null,"windows":null,"txs":null,)"
                                 R"("txByKey":null,"sessions":null,"activeByMac":null,)"
                                 R"("outbox":null,"lastOSeq":null,"config":null,)"
                                 R"("configVer":null,"executed":null,"executedRes":null,)"
                                 R"("openWindow":null})"}) {
    auto st = DecodeState(text);
    ASSERT_TRUE(st) << text << ": " << st.error().text();
    EXPECT_EQ(*st, State{}) << text;
  }
}

TEST(Snapshot, ReaderIsLenientAboutKeysAndSpacing) {
  // Unknown members, however nested, are skipped; keys differing only in case, such as "CHIP",
  // still fill their field; a null "sim" reads as false.
  auto st = DecodeState(R"( {
    "future": {"x": [1, 2, {"y": null}]},
    "LastOSeq": 12,
    "coins": {"a:1": {"id": "c", "CHIP": "a", "srcSeq": 1, "extra": true, "sim": null}},
    "maxSeq": {"a": 1},
    "outbox": [{"t": "coin", "at": "t", "oseq": 12, "unknown": 1}]
  } )");
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->LastOSeq, 12);
  // Fields absent from the text keep their defaults, so Pulses, Value and Status stay zero or
  // empty.
  EXPECT_EQ(st->Coins.at("a:1"), (Coin{.ID = "c", .Chip = "a", .SrcSeq = 1}));
  ASSERT_EQ(st->Outbox.size(), 1u);
  EXPECT_EQ(st->Outbox[0].OSeq, 12);
}

TEST(Snapshot, UnsortedAndRepeatedKeysKeepTheLastValue) {
  auto st = DecodeState(
      R"({"txByKey":{"k2":"b","k1":"a","k2":"c"},"sessions":{"s":{"id":"s","credited":5},)"
      R"("s":{"id":"s","mac":"m"}}})");
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->TxByKey, (std::map<std::string, std::string>{{"k1", "a"}, {"k2", "c"}}));
  // A repeated key replaces the whole earlier object; its "credited": 5 is not merged in.
  EXPECT_EQ(st->Sessions.at("s"), (Session{.ID = "s", .Mac = "m"}));
}

TEST(Snapshot, EveryTruncationIsAnError) {
  const std::string text = EncodeState(EveryField());
  ASSERT_TRUE(DecodeState(text));
  // Every proper prefix, the empty one included, must fail to decode, never decode to a partial
  // state.
  for (size_t n = 0; n < text.size(); ++n) {
    EXPECT_FALSE(DecodeState(text.substr(0, n))) << "prefix of " << n << " bytes";
  }
}

TEST(Snapshot, DamagedTextIsAnError) {
  // The cases cover empty or non-object text, trailing text, malformed base64, wrong member types,
  // a SrcSeq outside uint32, fractional integers, a null or array command outcome, and a bad
  // string escape.
  const char* bad[] = {
      "",
      "null",
      "[]",
      "\"coins\"",
      R"({"coins":{}} x)",
      R"({"coins":{}}{})",
      R"({"config":"e30"})",
      R"({"config":"e3#="})",
      R"({"config":7})",
      R"({"executedRes":{"c":"bnVsb"}})",
      R"({"coins":[]})",
      R"({"coins":{"a:1":[]}})",
      R"({"coins":{"a:1":{"srcSeq":-1}}})",
      R"({"coins":{"a:1":{"srcSeq":4294967296}}})",
      R"({"coins":{"a:1":{"sim":"yes"}}})",
      R"({"maxSeq":{"a":"1"}})",
      R"({"windows":{"w":{"total":1.5}}})",
      R"({"txs":{"t":{"amount":"5"}}})",
      R"({"sessions":{"s":{"cms":true}}})",
      R"({"txByKey":{"k":1}})",
      R"({"outbox":{}})",
      R"({"outbox":[1]})",
      R"({"outbox":[{"oseq":"1"}]})",
      R"({"lastOSeq":"3"})",
      R"({"executed":{"c":null,"d":[]}})",
      R"({"openWindow":{}})",
      R"({"coins":{"a:1":{"id":"c\x"}}})",
  };
  for (const char* text : bad) {
    auto st = DecodeState(text);
    ASSERT_FALSE(st) << text;
    // Each failure must carry a message.
    EXPECT_FALSE(st.error().text().empty()) << text;
  }
}

// The file is deflated, a quarter of the text or less; a plain text one of an older build still
// opens, and damage to the stream is an error, never an empty ledger.
TEST(Snapshot, FileIsDeflatedPlainTextStillReadsAndDamageIsRefused) {
  const State s = ApplyAll(History());
  // The mark includes pruned_at, so that field also has to survive both storage forms.
  const JournalMark mark{.bytes = 12, .sha256 = "ab", .pruned_at = "2025-01-01T00:00:00.000Z"};
  const std::string text = EncodeState(s, mark);
  const std::string file = EncodeSnapshotFile(s, mark);
  ASSERT_FALSE(file.empty());
  // This only checks that the file is under half the size of the plain text.
  EXPECT_LT(file.size() * 2, text.size());
  // One reader takes both the plain text and the deflated file.
  for (const std::string& stored : {text, file}) {
    JournalMark back;
    Result<State> decoded = DecodeState(stored, &back);
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_EQ(*decoded, s);
    EXPECT_EQ(back, mark);
  }
  std::string flipped = file;
  // Flips the lowest bit of the middle byte.
  flipped[file.size() / 2] ^= 0x01;
  // A stream missing its last three bytes, with one flipped bit, or with a byte appended must each
  // be refused.
  for (const std::string& bad : {file.substr(0, file.size() - 3), flipped, file + "x"}) {
    EXPECT_FALSE(DecodeState(bad));
  }
}

}  // namespace
}  // namespace kavro::ledger
