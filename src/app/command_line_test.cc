/*
 * Tests Dispatch with every outside dependency replaced by lambdas that record into the fixture.
 * This lets a test check the order of environment-file loading, daemon start and enrollment along
 * with the printed output and the exit status. Each test sets env_ and the optional errors before
 * calling Dispatch, and loops clear the records between cases.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

namespace kavro::app {
namespace {

// Records what the dispatch did: the mode it ran, what it printed, and when the environment file
// was loaded relative to the mode.
class DispatchTest : public ::testing::Test {
 protected:
  // A fresh Startup is built on each call, so changes to env_ or to the errors between calls take
  // effect.
  int Dispatch(const std::vector<std::string>& args) {
    Startup s{
        .env = EnvFromMap(env_),
        .load_env_file = [this](const std::string& path) -> Status {
          events_.push_back("load " + path);
          // With load_error_ set, loading fails with exactly that text, which Dispatch is expected
          // to report and then go on.
          if (load_error_) return Fail(*load_error_);
          return Ok();
        },
        .run_daemon = [this]() -> Status {
          events_.push_back("daemon");
          if (run_error_) return Fail(*run_error_);
          return Ok();
        },
        .enroll = [this](const EnrollRequest& req) -> Result<sync::Credentials> {
          // Cloud, claim and output path go into one event, so a test sees what the enroll command
          // derived from its arguments and the environment.
          events_.push_back("enroll " + req.cloud + " " + req.claim + " " + req.out);
          // The fake device id "dev-1" is what the success message is expected to name.
          return sync::Credentials{.CloudURL = req.cloud, .DeviceID = "dev-1"};
        },
        .out = [this](std::string_view t) { out_ += t; },
        .err = [this](std::string_view t) { err_ += t; },
    };
    return app::Dispatch(args, s);
  }

  std::map<std::string, std::string> env_;
  std::optional<std::string> load_error_;
  std::optional<std::string> run_error_;
  std::vector<std::string> events_;
  std::string out_;
  std::string err_;
};

// Only an exact "version" or "-version" as the first argument prints the version. Near misses such
// as "--version", "-v", "Version", an empty string, "Enroll" or "version" as a second argument all
// start the daemon. Every case exits 0 because run_error_ is unset.
TEST_F(DispatchTest, Modes) {
  struct Case {
    std::vector<std::string> args;
    bool version;
  };
  const Case cases[] = {
      {{"version"}, true},
      {{"-version"}, true},
      {{"version", "extra"}, true},
      {{}, false},
      {{"-v"}, false},
      {{"--version"}, false},
      {{"Version"}, false},
      {{"run", "version"}, false},
      {{""}, false},
      {{"Enroll"}, false},
  };
  for (const Case& c : cases) {
    events_.clear();
    out_.clear();
    err_.clear();
    // An empty argument list has no first word to label the case with, so "(none)" stands for it.
    std::string name = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(Dispatch(c.args), 0) << name;
    EXPECT_EQ(out_, c.version ? "kavrod-0.2.8\n" : "") << name;
    EXPECT_EQ(events_, c.version ? std::vector<std::string>{} : std::vector<std::string>{"daemon"})
        << name;
    EXPECT_EQ(err_, "") << name;
  }
}

// Without --claim, enroll exits 2 with the usage line. No event is recorded, so neither enrollment
// nor the daemon ran.
TEST_F(DispatchTest, EnrollWithoutItsOptionsIsAUsageErrorAndNeverRunsTheDaemon) {
  const std::vector<std::string> cases[] = {
      {"enroll"},
      {"enroll", "--cloud", "https://cloud.invalid"},
  };
  for (const std::vector<std::string>& args : cases) {
    events_.clear();
    err_.clear();
    EXPECT_EQ(Dispatch(args), 2) << args.size();
    EXPECT_EQ(err_, "usage: kavrod enroll --cloud https://… --claim <token>\n") << args.size();
    EXPECT_EQ(out_, "");
    EXPECT_EQ(events_, std::vector<std::string>{}) << args.size();
  }
}

// The credentials path comes from KAVRO_CREDENTIALS_FILE, and the load is recorded before the
// enrollment.
TEST_F(DispatchTest, EnrollRunsOnlyTheEnrollmentWithTheEnvFilesDefaults) {
  env_["KAVRO_ENV_FILE"] = "/etc/kavro/env";
  env_["KAVRO_CREDENTIALS_FILE"] = "/tmp/creds.json";
  EXPECT_EQ(Dispatch({"enroll", "--cloud", "https://cloud.invalid", "--claim", "x"}), 0);
  EXPECT_EQ(events_, (std::vector<std::string>{"load /etc/kavro/env",
                                               "enroll https://cloud.invalid x /tmp/creds.json"}));
  EXPECT_EQ(out_, "enrolled as device dev-1; credentials saved to /tmp/creds.json\n");
  EXPECT_EQ(err_, "");
}

// The daemon's error is printed after the "kavrod: " prefix, and the exit status is 1.
TEST_F(DispatchTest, DaemonErrorExitsWithOne) {
  run_error_ = "data directory: permission denied";
  EXPECT_EQ(Dispatch({}), 1);
  EXPECT_EQ(err_, "kavrod: data directory: permission denied\n");
  EXPECT_EQ(out_, "");
}

// The file is loaded before the version is printed and before the daemon starts, so every mode
// sees its values.
TEST_F(DispatchTest, EnvFileIsLoadedBeforeEveryMode) {
  env_["KAVRO_ENV_FILE"] = "/etc/kavro/env";
  EXPECT_EQ(Dispatch({"version"}), 0);
  EXPECT_EQ(events_, std::vector<std::string>{"load /etc/kavro/env"});
  events_.clear();
  EXPECT_EQ(Dispatch({}), 0);
  EXPECT_EQ(events_, (std::vector<std::string>{"load /etc/kavro/env", "daemon"}));
}

// An empty KAVRO_ENV_FILE means no file at all, rather than an attempt to load an empty path.
TEST_F(DispatchTest, NoEnvFileWhenTheSettingIsEmpty) {
  env_["KAVRO_ENV_FILE"] = "";
  EXPECT_EQ(Dispatch({}), 0);
  EXPECT_EQ(events_, std::vector<std::string>{"daemon"});
}

// A load failure goes to standard error but leaves the mode's outcome intact: the version still
// prints with status 0. When the daemon then fails, its message follows the env-file message.
TEST_F(DispatchTest, BrokenEnvFileIsReportedAndStartUpGoesOn) {
  env_["KAVRO_ENV_FILE"] = "/missing";
  load_error_ = "open /missing: No such file or directory";
  EXPECT_EQ(Dispatch({"version"}), 0);
  EXPECT_EQ(err_, "kavrod: env file: open /missing: No such file or directory\n");
  EXPECT_EQ(out_, "kavrod-0.2.8\n");

  err_.clear();
  run_error_ = "engine: journal closed";
  EXPECT_EQ(Dispatch({}), 1);
  EXPECT_EQ(err_,
            "kavrod: env file: open /missing: No such file or directory\n"
            "kavrod: engine: journal closed\n");
}

}  // namespace
}  // namespace kavro::app
