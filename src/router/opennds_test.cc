/*
 * Tests OpenNDS in two ways. OpenNDSTest swaps Run for a lambda that records each call and replies
 * from a queue, with router files in a temporary directory. OpenNDSProgramTest writes a shell
 * script as the control program and runs it through the real runner. Together they pin the exact
 * argument lists, deadlines, error texts, ARP lookups and Capabilities JSON, with and without a
 * working program.
 */
#include "router/opennds.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "tests/temp_dir.h"

namespace kavro::router {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;
using Args = std::vector<std::string>;

// One recorded Runner call, kept whole so tests can check the path and deadline as well as the
// arguments.
struct Call {
  std::string path;
  Args args;
  SteadyTime deadline;
};

// Drives OpenNDS through a fake Runner that records each call and answers from a queue (success
// with no output once the queue is empty).
class OpenNDSTest : public ::testing::Test {
 protected:
  OpenNDSTest() {
    nds_.Ndsctl = "/test/ndsctl";
    // ArpPath points into the temporary directory, but nothing is written there unless a test does
    // it, so lookup tests can see a missing table.
    nds_.ArpPath = dir_.File("arp");
    nds_.ReleasePath = dir_.File("openwrt_release");
    nds_.ModelPath = dir_.File("model");
    // The lambda captures this, so nds_.Run stays valid only while the fixture lives; both are
    // members here.
    nds_.Run = [this](const std::string& path, const Args& args, SteadyTime deadline) {
      calls_.push_back({path, args, deadline});
      if (answers_.empty()) return RunResult{};
      RunResult r = std::move(answers_.front());
      // Taking from the front hands answers out in the order the test listed them.
      answers_.erase(answers_.begin());
      return r;
    };
  }

  // Builds a failed status whose text ends with the output, so tests can compare the returned
  // error word for word.
  static RunResult Answer(std::string output, bool ok = true) {
    RunResult r{.output = std::move(output)};
    if (!ok) r.status = Fail("ndsctl status: exit status 1: " + r.output);
    return r;
  }

  std::vector<Args> CalledArgs() const {
    std::vector<Args> out;
    for (const Call& c : calls_) out.push_back(c.args);
    return out;
  }

  testing::TempDir dir_;
  OpenNDS nds_;
  std::vector<Call> calls_;
  std::vector<RunResult> answers_;
};

TEST_F(OpenNDSTest, AuthorizeDropsOldGrantThenGrantsWholeMinutesUploadFirst) {
  struct Case {
    int64_t seconds;
    const char* minutes;
  };
  for (Case c : {Case{61, "2"}, Case{60, "1"}, Case{1, "1"}, Case{3600, "60"},
                 Case{INT64_MAX, "153722867280912931"}}) {
    calls_.clear();
    ASSERT_TRUE(nds_.Authorize("AA-BB-CC-00-11-22", c.seconds, 2048, 512)) << c.seconds;
    // Upload 512 comes before download 2048, the reverse of Authorize's parameter order, and the
    // dashed upper-case MAC is canonical in both runs.
    EXPECT_EQ(CalledArgs(),
              (std::vector<Args>{
                  {"deauth", "aa:bb:cc:00:11:22"},
                  {"auth", "aa:bb:cc:00:11:22", c.minutes, "512", "2048", "0", "0", "kavro"},
              }))
        << c.seconds;
    for (const Call& call : calls_) EXPECT_EQ(call.path, "/test/ndsctl");
  }
}

TEST_F(OpenNDSTest, AuthorizeGivesEachRunAFreshTimeout) {
  nds_.Timeout = seconds(8);
  Clock::time_point before = Clock::now();
  ASSERT_TRUE(nds_.Authorize("aa:bb:cc:00:11:22", 60, 0, 0));
  ASSERT_EQ(calls_.size(), 2u);
  for (const Call& c : calls_) {
    // These bounds accept only deadlines read from the clock during the call plus the full eight
    // seconds.
    EXPECT_GE(c.deadline, before + seconds(8));
    EXPECT_LE(c.deadline, Clock::now() + seconds(8));
  }
  EXPECT_EQ(calls_[1].args[3], "0");
  EXPECT_EQ(calls_[1].args[4], "0");
}

TEST_F(OpenNDSTest, AuthorizeIgnoresDeauthFailureAndReturnsTheGrantError) {
  // The first answer goes to deauth and the second to auth, so the failed deauth is not reported.
  answers_ = {Answer("not authenticated", false), Answer("")};
  EXPECT_TRUE(nds_.Authorize("aa:bb:cc:00:11:22", 60, 0, 0));

  calls_.clear();
  answers_ = {Answer(""), Answer("boom", false)};
  Status s = nds_.Authorize("aa:bb:cc:00:11:22", 60, 0, 0);
  ASSERT_FALSE(s);
  // The error text is the auth run's, passed through unchanged.
  EXPECT_EQ(s.error().text(), "ndsctl status: exit status 1: boom");
  EXPECT_EQ(calls_.size(), 2u);
}

TEST_F(OpenNDSTest, InvalidInputRunsNothing) {
  Status s = nds_.Authorize("aa:bb:cc:00:11", 60, 0, 0);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "invalid MAC");
  s = nds_.Disconnect("not a mac");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "invalid MAC");
  // INT64_MIN joins zero and a negative value, all caught by the seconds <= 0 check before any
  // division.
  for (int64_t bad : {int64_t{0}, int64_t{-5}, INT64_MIN}) {
    s = nds_.Authorize("aa:bb:cc:00:11:22", bad, 0, 0);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "seconds must be > 0");
  }
  // A bad MAC is reported before a bad time.
  s = nds_.Authorize("bad", 0, 0, 0);
  EXPECT_EQ(s.error().text(), "invalid MAC");
  // None of the rejected calls reached the runner.
  EXPECT_TRUE(calls_.empty());
}

TEST_F(OpenNDSTest, DisconnectDeauthsTheCanonicalMac) {
  ASSERT_TRUE(nds_.Disconnect(" AA-BB-CC-DD-EE-FF "));
  answers_ = {Answer("no such client", false)};
  // Unlike the deauth inside Authorize, this failure is returned.
  EXPECT_FALSE(nds_.Disconnect("aa:bb:cc:dd:ee:ff"));
  EXPECT_EQ(CalledArgs(),
            (std::vector<Args>{{"deauth", "aa:bb:cc:dd:ee:ff"}, {"deauth", "aa:bb:cc:dd:ee:ff"}}));
}

TEST_F(OpenNDSTest, LookupMacReadsTheArpTable) {
  // The upper-case table entry must come back lower-case.
  testing::WriteFileOrDie(
      nds_.ArpPath,
      "IP address       HW type     Flags       HW address            Mask     Device\n"
      "10.0.0.10        0x1         0x2         aa:bb:cc:00:00:10     *        br-lan\n"
      "10.0.0.7         0x1         0x2         AA:BB:CC:00:00:07     *        br-lan\n");
  struct Case {
    const char* ip;
    const char* mac;
  };
  for (Case c :
       {Case{"10.0.0.7", "aa:bb:cc:00:00:07"}, Case{"::ffff:10.0.0.7", "aa:bb:cc:00:00:07"},
        Case{"10.0.0.1", ""}, Case{"10.0.0.8", ""}}) {
    Result<std::string> mac = nds_.LookupMac(c.ip);
    ASSERT_TRUE(mac) << c.ip;
    EXPECT_EQ(*mac, c.mac) << c.ip;
  }
}

TEST_F(OpenNDSTest, LookupMacOfNonIPv4NeverReadsTheTable) {
  // There is no ARP file at all, so any attempt to read it would fail.
  for (const char* ip : {"fe80::1", "2001:db8::7", "", "phone", "10.0.0.300"}) {
    Result<std::string> mac = nds_.LookupMac(ip);
    ASSERT_TRUE(mac) << ip;
    EXPECT_EQ(*mac, "") << ip;
  }
}

TEST_F(OpenNDSTest, LookupMacFailsWhenTheTableCannotBeOpened) {
  Result<std::string> mac = nds_.LookupMac("10.0.0.7");
  ASSERT_FALSE(mac);
  // The errno from open is kept, so the error reports NotFound and the system's message.
  EXPECT_TRUE(mac.error().NotFound());
  EXPECT_EQ(mac.error().text(), "open " + nds_.ArpPath + ": No such file or directory");
}

TEST_F(OpenNDSTest, CapabilitiesWhenTheStatusRunSucceeds) {
  answers_ = {Answer("==================\nVersion: 10.2.0-beta_1\nUptime: 1h\n")};
  // The release file holds two DISTRIB_RELEASE lines, and only the first is taken.
  testing::WriteFileOrDie(nds_.ReleasePath,
                          "DISTRIB_ID='OpenWrt'\nDISTRIB_RELEASE='23.05.3'\nDISTRIB_RELEASE='x'\n");
  // Whitespace around the model name is trimmed.
  testing::WriteFileOrDie(nds_.ModelPath, "  TP-Link Archer C6 v3\n");
  Clock::time_point before = Clock::now();
  EXPECT_EQ(nds_.Capabilities(),
            R"({"adapter":"openwrt-opennds-native","adapterVersion":"0.1.0",)"
            R"("notes":["openNDS 10.2.0-beta_1"],)"
            R"("platform":{"model":"TP-Link Archer C6 v3","name":"OpenWrt","version":"23.05.3"},)"
            R"("supported":{"applyConfiguration":false,"authorizeClient":true,)"
            R"("bandwidthPerClient":true,"clientStatus":true,"dataQuota":false,)"
            R"("disconnectClient":true,"macLookupByIp":true,"routerHealth":true,)"
            R"("sessionExpiry":true,"vlan":false}})");
  ASSERT_EQ(CalledArgs(), (std::vector<Args>{{"status"}}));
  // Capabilities makes a single run, limited by the same Timeout.
  EXPECT_GE(calls_[0].deadline, before + nds_.Timeout);
  EXPECT_LE(calls_[0].deadline, Clock::now() + nds_.Timeout);
}

TEST_F(OpenNDSTest, CapabilitiesWhenTheStatusRunFailsAndFilesAreMissing) {
  // With a failing run and no release or model files, the notes hold only the not-running line,
  // platform fields are null, and program-backed features are false.
  answers_ = {Answer("ndsctl: opennds is probably not running", false)};
  EXPECT_EQ(nds_.Capabilities(),
            R"({"adapter":"openwrt-opennds-native","adapterVersion":"0.1.0",)"
            R"("notes":["ndsctl not reachable — openNDS not running"],)"
            R"("platform":{"model":null,"name":"OpenWrt","version":null},)"
            R"("supported":{"applyConfiguration":false,"authorizeClient":false,)"
            R"("bandwidthPerClient":false,"clientStatus":false,"dataQuota":false,)"
            R"("disconnectClient":false,"macLookupByIp":true,"routerHealth":true,)"
            R"("sessionExpiry":false,"vlan":false}})");
}

TEST_F(OpenNDSTest, CapabilitiesNotesVersionEvenFromAFailedRun) {
  // "Version:" with no space still matches, since the pattern allows zero or more spaces.
  answers_ = {Answer("Version:5.1.0\nerror: busy", false)};
  testing::WriteFileOrDie(nds_.ReleasePath, "DISTRIB_ID='OpenWrt'\n");
  // An empty model file gives "" rather than null, and a release file without the key gives null.
  testing::WriteFileOrDie(nds_.ModelPath, "");
  EXPECT_EQ(nds_.Capabilities(),
            R"({"adapter":"openwrt-opennds-native","adapterVersion":"0.1.0",)"
            R"("notes":["openNDS 5.1.0","ndsctl not reachable — openNDS not running"],)"
            R"("platform":{"model":"","name":"OpenWrt","version":null},)"
            R"("supported":{"applyConfiguration":false,"authorizeClient":false,)"
            R"("bandwidthPerClient":false,"clientStatus":false,"dataQuota":false,)"
            R"("disconnectClient":false,"macLookupByIp":true,"routerHealth":true,)"
            R"("sessionExpiry":false,"vlan":false}})");
}

TEST_F(OpenNDSTest, CapabilitiesWithoutVersionHasNoNotes) {
  // Output without a Version line leaves the notes array empty even though the run succeeded.
  answers_ = {Answer("Client count: 3\n")};
  const std::string caps = nds_.Capabilities();
  EXPECT_NE(caps.find(R"("notes":[],)"), std::string::npos) << caps;
}

// The same driver against a fake control program on disk, run through the real runner. The
// script logs each call's arguments as one line and answers as its body says.
class OpenNDSProgramTest : public ::testing::Test {
 protected:
  // ArpPath keeps its default because these tests never look up a MAC.
  OpenNDSProgramTest() {
    nds_.Ndsctl = dir_.File("ndsctl");
    nds_.ReleasePath = dir_.File("openwrt_release");
    nds_.ModelPath = dir_.File("model");
  }

  void FakeNdsctl(const std::string& body) {
    // The script appends "$*", its arguments joined by spaces, to calls.log before running body,
    // so Log shows one line per run.
    testing::WriteFileOrDie(
        nds_.Ndsctl, "#!/bin/sh\necho \"$*\" >> '" + dir_.File("calls.log") + "'\n" + body + "\n");
    // Mode 0755 makes the script executable so the runner can start it.
    ASSERT_EQ(chmod(nds_.Ndsctl.c_str(), 0755), 0);
  }

  std::string Log() { return testing::ReadFileOrDie(dir_.File("calls.log")); }

  testing::TempDir dir_;
  OpenNDS nds_;
};

TEST_F(OpenNDSProgramTest, AuthorizeRunsTheExactCommandLines) {
  FakeNdsctl("exit 0");
  ASSERT_TRUE(nds_.Authorize("AA-BB-CC-00-11-22", 61, 2048, 512));
  // Through a real process the arguments arrive as separate words, in the same order the fake
  // runner recorded.
  EXPECT_EQ(Log(), "deauth aa:bb:cc:00:11:22\nauth aa:bb:cc:00:11:22 2 512 2048 0 0 kavro\n");
}

TEST_F(OpenNDSProgramTest, FailureNamesTheCommandLineAndCarriesTrimmedOutput) {
  FakeNdsctl("echo '  Client aa:bb:cc:00:11:22 not found.  '; exit 1");
  Status s = nds_.Disconnect("aa:bb:cc:00:11:22");
  ASSERT_FALSE(s);
  // The runner's error names the program and its arguments and carries the output with the
  // surrounding spaces trimmed.
  EXPECT_EQ(s.error().text(), nds_.Ndsctl +
                                  " deauth aa:bb:cc:00:11:22: exit status 1: Client "
                                  "aa:bb:cc:00:11:22 not found.");
}

TEST_F(OpenNDSProgramTest, MissingProgramFails) {
  // No script is written here, so starting the control program fails with NotFound.
  Status s = nds_.Authorize("aa:bb:cc:00:11:22", 60, 0, 0);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().NotFound());
  // The auth run's failure is what gets reported, because the deauth failure is ignored; its text
  // starts with the full command line.
  EXPECT_TRUE(
      s.error().text().starts_with(nds_.Ndsctl + " auth aa:bb:cc:00:11:22 1 0 0 0 0 kavro: start "))
      << s.error().text();
}

TEST_F(OpenNDSProgramTest, HangingProgramIsKilledAtTheTimeout) {
  FakeNdsctl("sleep 30");
  // A 300 ms limit is set against a 30 second sleep, and the 5 second bound shows the kill came
  // from the deadline.
  nds_.Timeout = milliseconds(300);
  Clock::time_point start = Clock::now();
  Status s = nds_.Disconnect("aa:bb:cc:00:11:22");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().errnum(), ETIMEDOUT);
  EXPECT_LT(Clock::now() - start, seconds(5));
}

TEST_F(OpenNDSProgramTest, CapabilitiesReadsTheVersionFromStatus) {
  FakeNdsctl("echo 'Version: 5.1.0'");
  std::string caps = nds_.Capabilities();
  EXPECT_NE(caps.find(R"("notes":["openNDS 5.1.0"],)"), std::string::npos) << caps;
  EXPECT_NE(caps.find(R"("authorizeClient":true,)"), std::string::npos) << caps;
  EXPECT_EQ(Log(), "status\n");

  // Exit status 2 after printing the version turns every program-backed feature false but keeps
  // the version note.
  FakeNdsctl("echo 'Version: 5.1.0'; exit 2");
  caps = nds_.Capabilities();
  EXPECT_NE(caps.find(R"("notes":["openNDS 5.1.0","ndsctl not reachable — openNDS not running"],)"),
            std::string::npos)
      << caps;
  EXPECT_NE(caps.find(R"("authorizeClient":false,)"), std::string::npos) << caps;
}

}  // namespace
}  // namespace kavro::router
