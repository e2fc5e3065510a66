/*
 * Runs the setup flow against a scripted fake cloud, a temporary data directory and a fake net
 * directory, checking requests, waits, what the portal shows, files and log lines. The fixture's
 * wait records each delay and an Info snapshot, runs a per-turn hook, and lets Run continue only
 * while scripted answers remain, so each test is a script of replies.
 */
#include "setup/setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/fake_file_ops.h"
#include "tests/fake_http_client.h"
#include "tests/temp_dir.h"

namespace kavro::setup {
namespace {

using kavro::testing::ReadFileOrDie;
using kavro::testing::TempDir;
using kavro::testing::WriteFileOrDie;
using testing::FakeHttpClient;

constexpr char kCloud[] = "https://cloud.example";
constexpr char kStartPath[] = "/api/v1/device-setup/start";
constexpr char kPollPath[] = "/api/v1/device-setup/poll";
constexpr char kToken[] = "poll-token-7f3a";
constexpr char kSecret[] = "device-secret-91c4";
// A complete start reply; after a start, setup.json is expected to hold exactly this text.
constexpr char kStarted[] =
    R"({"code":"K7Q2-9XWM","pollToken":"poll-token-7f3a","claimPath":"/claim/K7Q2-9XWM",)"
    R"("expiresAt":"2026-12-17T00:00:00.000Z"})";
constexpr char kClaimed[] =
    R"({"status":"claimed","deviceId":"dev-42","deviceSecret":"device-secret-91c4"})";

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

// Only the permission bits are returned, so 0600 means owner read-write and nothing for group or
// others.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Owns a fake cloud, a data directory, a fake "/sys/class/net" and the log. Run goes on while the
// cloud has scripted answers left (or until enrollment), so each test is a script of replies;
// before every turn the fixture notes what the portal would show and lets the test act.
class SetupTest : public ::testing::Test {
 protected:
  SetupTest() {
    std::filesystem::create_directories(dir_.File("data"));
    std::filesystem::create_directories(dir_.File("net/eth0"));
    // The start body's baseMac, a4:11:22:33:44:55, comes from this file with its newline dropped.
    WriteFileOrDie(dir_.File("net/eth0/address"), "a4:11:22:33:44:55\n");
  }

  setup::Setup::Options Options() {
    return {
        .cloud_url = kCloud,
        .creds_path = creds_path_,
        .data_dir = dir_.File("data"),
        .model = "OpenWrt router",
        .version = "kavrod-0.2.8",
        .log = &log_,
        .http = &http_,
        .on_enrolled = [this](const sync::Credentials& c) { enrolled_.push_back(c); },
        .wait =
            [this](std::stop_token, std::chrono::nanoseconds d) {
              // Delays are kept in whole seconds, so the 15 and 5 second waits compare as plain
              // integers.
              waits_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
              // Sampled before each turn, so shown_[n] is what the portal showed just before turn
              // n.
              shown_.push_back(setup_->Info());
              if (before_turn_) before_turn_(waits_.size() - 1);
              // Returning false ends Run as a stop would, so a run lasts exactly as long as its
              // script.
              return http_.pending() > 0;
            },
        .net_dir = dir_.File("net"),
    };
  }

  void RunFlow() {
    // A fresh flow on each call, so tests that run it in a loop go through Resume again with
    // whatever state file is on disk.
    setup_.emplace(Options());
    std::stop_source stop;
    setup_->Run(stop.get_token());
  }

  std::string StateFile() { return dir_.File("data/setup.json"); }

  std::vector<std::string> Paths() {
    std::vector<std::string> paths;
    // sizeof kCloud counts the terminating NUL, so substr(21) skips the 21 characters of the base
    // URL and leaves just the path.
    for (const HttpRequest& r : http_.requests()) paths.push_back(r.url.substr(sizeof kCloud - 1));
    return paths;
  }

  std::vector<std::string> Events() {
    std::vector<std::string> names;
    for (const std::string& line : lines_) {
      size_t at = line.find("\"msg\":\"");
      // at + 7 skips the seven characters of "msg":" and the event name runs to the next quote.
      names.push_back(line.substr(at + 7, line.find('"', at + 7) - at - 7));
    }
    return names;
  }

  // Joined log text, searched to show that neither the poll token nor the secret is written.
  std::string LogText() {
    std::string all;
    for (const std::string& line : lines_) all += line;
    return all;
  }

  TempDir dir_;
  std::string creds_path_ = dir_.File("device-credentials.json");
  FakeHttpClient http_;
  std::vector<std::string> lines_;
  Logger log_{[this](std::string_view line) { lines_.emplace_back(line); },
              [] { return SysTime{}; }};
  // Optional so the flow can be built per run and still be reached from the wait lambda.
  std::optional<setup::Setup> setup_;
  std::vector<sync::Credentials> enrolled_;
  std::vector<int64_t> waits_;
  std::vector<Progress> shown_;
  std::function<void(size_t turn)> before_turn_;
};

TEST_F(SetupTest, StartPollAndClaimSaveTheIdentityAndEndTheSetup) {
  // Trace: wait 0, start 201; wait 5, poll "pending"; wait 5, poll "claimed" enrolls and Run
  // returns with no fourth wait, giving {0, 5, 5}.
  http_.Push(201, kStarted);
  http_.Push(200, R"({"status":"pending"})");
  http_.Push(200, kClaimed);
  before_turn_ = [this](size_t turn) {
    // Turn 1 is the first poll: by then the start has written setup.json and made the QR image.
    if (turn != 1) return;
    EXPECT_EQ(ModeOf(StateFile()), 0600u);
    EXPECT_EQ(ReadFileOrDie(StateFile()),
              R"({"code":"K7Q2-9XWM","pollToken":"poll-token-7f3a","claimPath":"/claim/K7Q2-9XWM",)"
              R"("expiresAt":"2026-12-17T00:00:00.000Z"})");
    Result<std::string> png = setup_->QR();
    ASSERT_TRUE(png.has_value());
    EXPECT_EQ(png->substr(1, 3), "PNG");
  };
  RunFlow();

  EXPECT_EQ(Paths(), (std::vector<std::string>{kStartPath, kPollPath, kPollPath}));
  EXPECT_EQ(waits_, (std::vector<int64_t>{0, 5, 5}));
  EXPECT_FALSE(shown_[0].InProgress);
  EXPECT_TRUE(shown_[1].InProgress);
  EXPECT_EQ(shown_[1].Code, "K7Q2-9XWM");
  EXPECT_EQ(shown_[1].ClaimURL, "https://cloud.example/claim/K7Q2-9XWM");

  ASSERT_EQ(enrolled_.size(), 1u);
  EXPECT_EQ(enrolled_[0].CloudURL, kCloud);
  EXPECT_EQ(enrolled_[0].DeviceID, "dev-42");
  EXPECT_EQ(enrolled_[0].DeviceSecret, kSecret);
  Result<sync::Credentials> saved = sync::LoadCredentials(creds_path_);
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  EXPECT_EQ(saved->DeviceSecret, kSecret);
  EXPECT_EQ(ModeOf(creds_path_), 0600u);
  EXPECT_FALSE(Exists(StateFile()));

  EXPECT_FALSE(setup_->Info().InProgress);
  Result<std::string> qr = setup_->QR();
  // After enrollment the image is withheld although code_ is still set.
  ASSERT_FALSE(qr.has_value());
  EXPECT_EQ(qr.error().text(), "no setup in progress");
  EXPECT_EQ(Events(), (std::vector<std::string>{"setup.code", "setup.enrolled"}));
  EXPECT_NE(LogText().find(R"("msg":"setup.code","code":"K7Q2-9XWM")"), std::string::npos);
  EXPECT_NE(LogText().find(R"("msg":"setup.enrolled","deviceId":"dev-42")"), std::string::npos);
  EXPECT_EQ(LogText().find(kToken), std::string::npos);
  EXPECT_EQ(LogText().find(kSecret), std::string::npos);
}

TEST_F(SetupTest, RequestsAreUnsignedJSONWithTheBaseMac) {
  http_.Push(201, kStarted);
  http_.Push(200, R"({"status":"pending"})");
  // The wait before a third turn finds the script empty and ends the run, so exactly two requests
  // go out.
  RunFlow();
  std::vector<HttpRequest> reqs = http_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].url, "https://cloud.example/api/v1/device-setup/start");
  EXPECT_EQ(reqs[0].body, R"({"model":"OpenWrt router","softwareVersion":"kavrod-0.2.8",)"
                          R"("hardware":{"baseMac":"a4:11:22:33:44:55"}})");
  EXPECT_EQ(reqs[1].url, "https://cloud.example/api/v1/device-setup/poll");
  EXPECT_EQ(reqs[1].body, R"({"pollToken":"poll-token-7f3a"})");
  for (const HttpRequest& r : reqs) {
    // Exactly one header: the requests carry no signature or anything besides the content type.
    ASSERT_EQ(r.headers.size(), 1u);
    EXPECT_EQ(r.headers[0].name, "Content-Type");
    EXPECT_EQ(r.headers[0].value, "application/json");
  }
}

TEST_F(SetupTest, NoReadableAddressLeavesHardwareOut) {
  // With no net directory no base MAC is found and the hardware object is left out of the start
  // body.
  std::filesystem::remove_all(dir_.File("net"));
  http_.PushFailure("connection refused");
  RunFlow();
  ASSERT_EQ(http_.requests().size(), 1u);
  EXPECT_EQ(http_.requests()[0].body,
            R"({"model":"OpenWrt router","softwareVersion":"kavrod-0.2.8"})");
}

TEST_F(SetupTest, FailedStartsAreLoggedAndRetriedAfter15Seconds) {
  struct Case {
    int status;  // 0: a transport failure with `body` as its text
    std::string body;
    std::string err;  // the whole text, or its start when it ends in "*"
  };
  // Each case is a bad first start followed by a good one: waits {0, 15, 5} show the 15-second
  // retry and the 5-second poll delay, then the empty script ends the run.
  const Case cases[] = {
      {0, "connection refused", "setup start failed (0): connection refused"},
      {200, R"({"code":"K7Q2"})", "setup start failed (200): <nil>"},
      {201, R"({"pollToken":"t"})", "setup start failed (201): <nil>"},
      {201, R"({"code":""})", "setup start failed (201): <nil>"},
      {500, R"({"error":{"code":"boom"}})", "setup start failed (500): <nil>"},
      {502, "<html>bad gateway</html>", "setup start failed (502): *"},
      {201, "", "setup start failed (201): *"},
      {201, R"({"code":5})", "setup start failed (201): *"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    lines_.clear();
    waits_.clear();
    if (c.status == 0) {
      http_.PushFailure(c.body);
    } else {
      http_.Push(c.status, c.body);
    }
    http_.Push(201, kStarted);  // the retry
    RunFlow();
    EXPECT_EQ(waits_, (std::vector<int64_t>{0, 15, 5}));
    ASSERT_EQ(Events(), (std::vector<std::string>{"setup.start_failed", "setup.code"}));
    // A trailing "*" pins only the prefix and requires more text after it, as for errors worded by
    // the transport or the JSON reader.
    std::string want = c.err.ends_with('*') ? c.err.substr(0, c.err.size() - 1) : c.err;
    const std::string& line = lines_[0];
    EXPECT_NE(line.find(R"("level":"WARN")"), std::string::npos) << line;
    size_t at = line.find(R"("err":")");
    ASSERT_NE(at, std::string::npos) << line;
    // The value is taken up to the line's last quote, which presumes err is the line's final
    // field.
    std::string err = line.substr(at + 7, line.rfind('"') - at - 7);
    if (c.err.ends_with('*')) {
      EXPECT_TRUE(err.starts_with(want) && err.size() > want.size()) << err;
    } else {
      EXPECT_EQ(err, want);
    }
    // Removes the state file the good start wrote, so the next case starts instead of resuming.
    std::filesystem::remove(StateFile());
  }
}

TEST_F(SetupTest, UnwritableStateFileFailsTheStart) {
  // Without the data directory setup.json cannot be written, so a 201 start still fails and no
  // code is ever shown.
  std::filesystem::remove_all(dir_.File("data"));
  http_.Push(201, kStarted);
  RunFlow();
  EXPECT_EQ(Events(), std::vector<std::string>{"setup.start_failed"});
  EXPECT_FALSE(setup_->Info().InProgress);
}

// What each poll reply does, seen from the request that follows it and the state file.
TEST_F(SetupTest, PollReplies) {
  struct Case {
    int status;  // 0: a transport failure with `body` as its text
    std::string body;
    bool starts_over;  // the token is dropped: the next turn is a start, setup.json is gone
  };
  // Each case scripts a start, the reply under test and a refused third request, which is a start
  // if the token was dropped and a poll otherwise.
  const Case cases[] = {
      {404, "{}", true},
      {404, "<html>not found</html>", false},
      {200, R"({"status":"expired"})", true},
      {200, R"({"status":"delivered"})", true},
      {410, R"({"status":"Expired"})", false},
      {200, R"({"status":"pending"})", false},
      {200, R"({"status":"claimed","deviceId":"dev-42"})", false},
      {200, R"({"status":"claimed","deviceSecret":"s"})", false},
      {200, "not json", false},
      {0, "timed out", false},
      {500, R"({"error":{"code":"internal"}})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    // Removed first so the fresh flow does not resume the previous case's setup.
    std::filesystem::remove(StateFile());
    lines_.clear();
    shown_.clear();
    const size_t before = http_.requests().size();
    http_.Push(201, kStarted);
    if (c.status == 0) {
      http_.PushFailure(c.body);
    } else {
      http_.Push(c.status, c.body);
    }
    http_.PushFailure("connection refused");
    RunFlow();
    std::vector<std::string> paths = Paths();
    // Three new requests: start, the poll under test and the refused third one; the next wait
    // finds the script empty.
    ASSERT_EQ(paths.size(), before + 3);
    // A JSON 404 drops the token, but a 404 with an HTML body fails to parse and keeps polling;
    // "Expired" with 410 is not "expired".
    EXPECT_EQ(paths[before + 2], c.starts_over ? kStartPath : kPollPath);
    EXPECT_EQ(Exists(StateFile()), !c.starts_over);
    // Until a new start replaces it, the old code is still shown, even after a failed start.
    ASSERT_EQ(shown_.size(), 4u);
    EXPECT_TRUE(shown_[3].InProgress);
    EXPECT_EQ(shown_[3].Code, "K7Q2-9XWM");
    EXPECT_TRUE(enrolled_.empty());
    EXPECT_FALSE(Exists(creds_path_));
    // A dropped token leads to a start that meets the refused answer, hence the extra
    // start_failed.
    EXPECT_EQ(Events(), c.starts_over
                            ? (std::vector<std::string>{"setup.code", "setup.start_failed"})
                            : std::vector<std::string>{"setup.code"});
  }
}

TEST_F(SetupTest, CredentialsThatCannotBeSavedKeepThePollGoing) {
  // The etc/kavro directory does not exist yet, so the first save of the identity fails.
  creds_path_ = dir_.File("etc/kavro/device-credentials.json");
  http_.Push(201, kStarted);
  http_.Push(200, kClaimed);
  http_.Push(200, kClaimed);
  // The directory appears before the third turn.
  before_turn_ = [this](size_t turn) {
    // Turn 2 is the second poll, so only its save can succeed.
    if (turn == 2) std::filesystem::create_directories(dir_.File("etc/kavro"));
  };
  RunFlow();
  EXPECT_EQ(Paths(), (std::vector<std::string>{kStartPath, kPollPath, kPollPath}));
  // The retry reuses the token because a failed save keeps it.
  EXPECT_EQ(http_.requests()[2].body, R"({"pollToken":"poll-token-7f3a"})");
  EXPECT_EQ(Events(), (std::vector<std::string>{"setup.code", "setup.save_credentials_failed",
                                                "setup.enrolled"}));
  EXPECT_NE(lines_[1].find(R"("level":"ERROR")"), std::string::npos);
  ASSERT_EQ(enrolled_.size(), 1u);
  EXPECT_TRUE(sync::LoadCredentials(creds_path_).has_value());
  EXPECT_EQ(LogText().find(kSecret), std::string::npos);
}

// A file step that fails anywhere in a whole setup is logged when it loses a write, leaves no
// partial file and is made good by the next turn.
TEST_F(SetupTest, AFailedFileStepIsReportedLeavesNoPartialFileAndTheNextTurnMendsIt) {
  kavro::testing::FakeFileOps files;
  // Routed by path rather than scripted, so a start or poll repeated after a lost write gets the
  // same answer.
  http_.Route(kStartPath, [](const HttpRequest&) { return FakeHttpClient::Reply(201, kStarted); });
  http_.Route(kPollPath, [](const HttpRequest&) { return FakeHttpClient::Reply(200, kClaimed); });
  for (int k = 0;; ++k) {
    SCOPED_TRACE(k);
    std::filesystem::remove(creds_path_);
    lines_.clear();
    enrolled_.clear();
    http_.Forget();
    setup::Setup::Options opt = Options();
    opt.files = &files;
    int turns = 0;
    // Allows five turns, enough for the longest expected path of three requests; the delay is
    // ignored so nothing sleeps.
    opt.wait = [&](std::stop_token, std::chrono::nanoseconds) { return ++turns <= 5; };
    // k walks through the file steps of the whole flow, one failing step per round.
    files.FailAtStep(k, /*tear=*/true);
    setup::Setup flow(std::move(opt));
    std::stop_source stop;
    flow.Run(stop.get_token());
    // Read before Heal, since it tells whether k has passed the last file step.
    const bool fired = files.fired();
    files.Heal();

    ASSERT_EQ(enrolled_.size(), 1u);
    Result<sync::Credentials> saved = sync::LoadCredentials(creds_path_);
    ASSERT_TRUE(saved.has_value()) << saved.error().text();
    EXPECT_EQ(saved->DeviceSecret, kSecret);
    EXPECT_EQ(ModeOf(creds_path_), 0600u);
    // Neither the data directory nor the temporary root, where the credentials live, may keep a
    // ".tmp" file after a torn step.
    for (const std::string& dir : {dir_.File("data"), dir_.path()}) {
      for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << entry.path();
      }
    }
    EXPECT_FALSE(Exists(StateFile()));
    // A lost write costs one turn, and says so.
    const std::vector<std::string> events = Events();
    // A failing step that loses no write leaves the plain start-poll path; losing the state write
    // costs one extra start, losing the credentials write one extra poll.
    if (Paths() == std::vector<std::string>{kStartPath, kPollPath}) {
      EXPECT_EQ(events, (std::vector<std::string>{"setup.code", "setup.enrolled"}));
    } else if (Paths() == std::vector<std::string>{kStartPath, kStartPath, kPollPath}) {
      EXPECT_EQ(events,
                (std::vector<std::string>{"setup.start_failed", "setup.code", "setup.enrolled"}));
    } else {
      EXPECT_EQ(Paths(), (std::vector<std::string>{kStartPath, kPollPath, kPollPath}));
      EXPECT_EQ(events, (std::vector<std::string>{"setup.code", "setup.save_credentials_failed",
                                                  "setup.enrolled"}));
    }
    EXPECT_EQ(LogText().find(kSecret), std::string::npos);
    if (!fired) {
      EXPECT_GE(k, 10);  // both writes, of five steps each, failed at every step
      break;
    }
  }
}

TEST_F(SetupTest, RestartResumesThePendingSetupWithoutANewStart) {
  // setup.json holds a complete start reply, as Start would have written it.
  WriteFileOrDie(StateFile(), kStarted);
  http_.Push(200, R"({"status":"pending"})");
  RunFlow();
  // Resume restored the token, so the only request is a poll and no start is posted.
  EXPECT_EQ(Paths(), std::vector<std::string>{kPollPath});
  EXPECT_EQ(http_.requests()[0].body, R"({"pollToken":"poll-token-7f3a"})");
  ASSERT_FALSE(shown_.empty());
  // Resume runs before the first wait, so the code is shown before any request.
  EXPECT_TRUE(shown_[0].InProgress);
  EXPECT_EQ(shown_[0].Code, "K7Q2-9XWM");
  EXPECT_EQ(shown_[0].ClaimURL, "https://cloud.example/claim/K7Q2-9XWM");
  EXPECT_TRUE(setup_->QR().has_value());
  EXPECT_EQ(Events(), std::vector<std::string>{"setup.code"});
}

TEST_F(SetupTest, StateFileWithoutACodeOrNotJSONStartsAgain) {
  // An empty code, truncated JSON and a JSON array are all ignored by Resume.
  const char* files[] = {R"({"code":"","pollToken":"t"})", "{\"code\":", "[]"};
  for (const char* text : files) {
    SCOPED_TRACE(text);
    const size_t before = http_.requests().size();
    WriteFileOrDie(StateFile(), text);
    http_.PushFailure("connection refused");
    RunFlow();
    ASSERT_EQ(Paths().size(), before + 1);
    EXPECT_EQ(Paths()[before], kStartPath);
  }
}

TEST_F(SetupTest, StopEndsRunInAnyStateAndLeavesTheFiles) {
  WriteFileOrDie(StateFile(), kStarted);
  setup_.emplace(Options());
  std::stop_source stop;
  // Stop requested before Run: Resume still reads the state file, then the first wait returns
  // false.
  stop.request_stop();
  setup::Setup::Options opt = Options();
  // The real wait: a stop already requested ends it at once.
  opt.wait = [](std::stop_token token, std::chrono::nanoseconds) {
    return !token.stop_requested();
  };
  setup::Setup flow(std::move(opt));
  flow.Run(stop.get_token());
  // No request goes out, the state file stays and the resumed code is still shown.
  EXPECT_TRUE(http_.requests().empty());
  EXPECT_TRUE(Exists(StateFile()));
  EXPECT_TRUE(flow.Info().InProgress);
}

}  // namespace
}  // namespace kavro::setup
