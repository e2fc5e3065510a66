/*
 * Tests EnrollCommand with a recording enroll function. It checks the option forms, where parsing
 * stops, the usage errors that never reach enrollment, the help output and the exit status for
 * each outcome. The fixture captures stdout, stderr and the request that reached enroll, and
 * `fail_` makes enroll fail with a given text.
 */
#include "app/enroll.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

namespace kavro::app {
namespace {

// Runs the command with a recording enrollment that succeeds unless told otherwise.
class EnrollCommandTest : public ::testing::Test {
 protected:
  int Run(const std::vector<std::string>& args) {
    out_.clear();
    err_.clear();
    // Cleared on every Run, so a missing value shows that enroll was not called in that run.
    got_.reset();
    return EnrollCommand(
        args, EnvFromMap(env_),
        [this](const EnrollRequest& req) -> Result<sync::Credentials> {
          got_ = req;
          // With fail_ set, enroll fails with that text; the command must print it and return 1.
          if (fail_) return Fail(*fail_);
          return sync::Credentials{.CloudURL = req.cloud, .DeviceID = "dev-9", .DeviceSecret = "s"};
        },
        [this](std::string_view t) { out_ += t; }, [this](std::string_view t) { err_ += t; });
  }

  std::map<std::string, std::string> env_;
  std::optional<std::string> fail_;
  std::optional<EnrollRequest> got_;
  std::string out_;
  std::string err_;
};

TEST_F(EnrollCommandTest, OptionForms) {
  struct Case {
    std::vector<std::string> args;
    EnrollRequest want;
  };
  // The credentials file that ReadSettings gives when env_ has no KAVRO_CREDENTIALS_FILE, and so
  // the default for --out.
  const std::string kDefaultOut = "/etc/kavro/device-credentials.json";
  const Case cases[] = {
      {{"--cloud", "https://c", "--claim", "t"}, {"https://c", "t", "Torvan vendo", kDefaultOut}},
      {{"-cloud=https://c", "-claim", "t", "-name", "Shop 2", "--out=/x/c.json"},
       {"https://c", "t", "Shop 2", "/x/c.json"}},
      {{"--claim=", "--claim=t", "-cloud", "https://c", "-name="},
       {"https://c", "t", "", kDefaultOut}},
      // Parsing stops at the first argument that is not an option.
      {{"--cloud", "https://c", "--claim", "t", "extra", "--name", "n"},
       {"https://c", "t", "Torvan vendo", kDefaultOut}},
      {{"--cloud", "https://c", "--claim", "t", "--", "--name", "n"},
       {"https://c", "t", "Torvan vendo", kDefaultOut}},
      {{"--cloud", "https://c", "--claim", "t", "-", "--name", "n"},
       {"https://c", "t", "Torvan vendo", kDefaultOut}},
      // A value may itself begin with a dash.
      {{"--cloud", "https://c", "--claim", "-t-"},
       {"https://c", "-t-", "Torvan vendo", kDefaultOut}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    EXPECT_EQ(Run(c.args), 0);
    ASSERT_TRUE(got_.has_value());
    EXPECT_EQ(got_->cloud, c.want.cloud);
    EXPECT_EQ(got_->claim, c.want.claim);
    EXPECT_EQ(got_->name, c.want.name);
    EXPECT_EQ(got_->out, c.want.out);
    EXPECT_EQ(out_, "enrolled as device dev-9; credentials saved to " + c.want.out + "\n");
    EXPECT_EQ(err_, "");
  }
}

TEST_F(EnrollCommandTest, OutDefaultsToTheCredentialsSetting) {
  env_["KAVRO_CREDENTIALS_FILE"] = "/data/creds.json";
  EXPECT_EQ(Run({"--cloud", "https://c", "--claim", "t"}), 0);
  EXPECT_EQ(got_->out, "/data/creds.json");
  EXPECT_EQ(out_, "enrolled as device dev-9; credentials saved to /data/creds.json\n");
}

TEST_F(EnrollCommandTest, UsageErrorsContactNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string err_start;
  };
  // These cases leave cloud or claim empty: none given, only the cloud, an empty "--cloud=", or a
  // first argument that is not an option, so nothing at all is parsed.
  const Case cases[] = {
      {{}, "usage: kavrod enroll --cloud https://… --claim <token>\n"},
      {{"--cloud", "https://c"}, "usage: kavrod enroll --cloud https://… --claim <token>\n"},
      {{"--claim", "t", "--cloud="}, "usage: kavrod enroll --cloud https://… --claim <token>\n"},
      {{"https://c", "--claim", "t"}, "usage: kavrod enroll --cloud https://… --claim <token>\n"},
      {{"--cloud", "https://c", "--token", "t"}, "unknown option: -token\noptions of"},
      {{"--cloud", "https://c", "--claim"}, "option needs a value: -claim\noptions of"},
      {{"---cloud", "https://c"}, "bad option syntax: ---cloud\noptions of"},
      {{"-=x"}, "bad option syntax: -=x\noptions of"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    EXPECT_EQ(Run(c.args), 2);
    EXPECT_FALSE(got_.has_value());
    EXPECT_TRUE(err_.starts_with(c.err_start)) << err_;
    EXPECT_EQ(out_, "");
  }
}

TEST_F(EnrollCommandTest, HelpListsTheOptionsAndSucceeds) {
  for (const char* help : {"-h", "--help", "-help"}) {
    // Help given in the middle still stops parsing, so "--claim" after it is never read and enroll
    // is never called.
    EXPECT_EQ(Run({"--cloud", "https://c", help, "--claim", "t"}), 0) << help;
    EXPECT_FALSE(got_.has_value());
    EXPECT_NE(err_.find("KAVRO Cloud URL (https://…)"), std::string::npos) << err_;
    EXPECT_NE(err_.find("one-time claim token"), std::string::npos);
    // The help list shows the defaults the command started with.
    EXPECT_NE(err_.find("device name (default \"Torvan vendo\")"), std::string::npos);
    EXPECT_NE(err_.find("credentials file (default \"/etc/kavro/device-credentials.json\")"),
              std::string::npos);
  }
}

TEST_F(EnrollCommandTest, FailedEnrollmentPrintsItsTextAndExitsWithOne) {
  fail_ = "enrollment failed: claim_token_used";
  EXPECT_EQ(Run({"--cloud", "https://c", "--claim", "t"}), 1);
  EXPECT_EQ(err_, "enrollment failed: claim_token_used\n");
  EXPECT_EQ(out_, "");
}

}  // namespace
}  // namespace kavro::app
