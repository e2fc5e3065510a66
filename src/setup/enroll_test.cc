/*
 * Tests Enroll through a fake HTTP client and a temporary directory: the exact request, the saved
 * file and its mode, refusals that leave no file, an empty secret that only loading rejects, and a
 * path that cannot be written.
 */
#include "setup/enroll.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/fake_http_client.h"
#include "tests/temp_dir.h"

namespace kavro::setup {
namespace {

using kavro::testing::TempDir;
using testing::FakeHttpClient;

class EnrollTest : public ::testing::Test {
 protected:
  Result<sync::Credentials> Run(std::string_view url = "https://cloud.example") {
    return Enroll(http_, url, "claim-tok-1", "Torvan vendo", path_);
  }

  TempDir dir_;
  std::string path_ = dir_.File("device-credentials.json");
  FakeHttpClient http_;
};

TEST_F(EnrollTest, ClaimIsOneUnsignedPostAndTheIdentityIsSaved) {
  http_.Push(201, R"({"deviceId":"dev-7","deviceSecret":"sec-7"})");
  // Both trailing slashes go, in the saved URL and in the request URL alike.
  Result<sync::Credentials> creds = Run("https://cloud.example//");
  ASSERT_TRUE(creds.has_value()) << creds.error().text();
  EXPECT_EQ(creds->CloudURL, "https://cloud.example");
  EXPECT_EQ(creds->DeviceID, "dev-7");
  EXPECT_EQ(creds->DeviceSecret, "sec-7");

  ASSERT_EQ(http_.requests().size(), 1u);
  const HttpRequest req = http_.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.url, "https://cloud.example/api/v1/device-enrollment/claim");
  EXPECT_EQ(req.body,
            R"({"claimToken":"claim-tok-1","name":"Torvan vendo","softwareVersion":"kavrod-0.1.0",)"
            R"("hardware":{"platform":"openwrt"}})");
  // One header only: the claim is not signed.
  ASSERT_EQ(req.headers.size(), 1u);
  EXPECT_EQ(req.headers[0].name, "Content-Type");
  EXPECT_EQ(req.headers[0].value, "application/json");

  // The saved file is indented JSON with keys in this order, ending in a newline.
  EXPECT_EQ(kavro::testing::ReadFileOrDie(path_),
            "{\n  \"cloudUrl\": \"https://cloud.example\",\n  \"deviceId\": \"dev-7\",\n"
            "  \"deviceSecret\": \"sec-7\"\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(EnrollTest, RefusedClaims) {
  struct Case {
    int status;  // 0: a transport failure with `body` as its text
    std::string body;
    std::string err;
  };
  // HTML cannot decode, so it has no deviceId; 409 and 302 fail on status even with a deviceId;
  // 400 passes the cloud's code through.
  const Case cases[] = {
      {0, "Could not resolve host: cloud.example", "Could not resolve host: cloud.example"},
      {200, "<html>ok</html>", "enrollment failed: "},
      {200, R"({"deviceSecret":"s"})", "enrollment failed: "},
      {400, R"({"error":{"code":"claim_token_used"}})", "enrollment failed: claim_token_used"},
      {409, R"({"deviceId":"d","deviceSecret":"s","error":{"code":"x"}})", "enrollment failed: x"},
      {302, R"({"deviceId":"d","deviceSecret":"s"})", "enrollment failed: "},
      {500, "", "enrollment failed: "},
      // Decoding stops at the bad member: what was read before it is not taken.
      {201, R"({"deviceId":"d","deviceSecret":5})", "enrollment failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    if (c.status == 0) {
      // A transport failure whose text is the case body, which Enroll returns unchanged.
      http_.PushFailure(c.body);
    } else {
      http_.Push(c.status, c.body);
    }
    Result<sync::Credentials> creds = Run();
    ASSERT_FALSE(creds.has_value());
    EXPECT_EQ(creds.error().text(), c.err);
    // Each refusal happens before SaveIdentity, so no file appears.
    EXPECT_FALSE(std::filesystem::exists(path_));
  }
}

TEST_F(EnrollTest, EmptySecretIsWrittenAndRefusedAtTheNextStart) {
  http_.Push(200, R"({"deviceId":"dev-7","deviceSecret":""})");
  ASSERT_TRUE(Run().has_value());
  Result<sync::Credentials> loaded = sync::LoadCredentials(path_);
  ASSERT_FALSE(loaded.has_value());
  // Enroll does not check the secret; LoadCredentials refuses the empty one.
  EXPECT_EQ(loaded.error().text(), "invalid credentials file");
}

TEST_F(EnrollTest, UnwritableFileIsTheError) {
  path_ = dir_.File("missing/device-credentials.json");
  http_.Push(201, R"({"deviceId":"dev-7","deviceSecret":"sec-7"})");
  Result<sync::Credentials> creds = Run();
  ASSERT_FALSE(creds.has_value());
  // The parent directory is missing, so the save fails as not found and no credentials come back.
  EXPECT_TRUE(creds.error().NotFound()) << creds.error().text();
}

}  // namespace
}  // namespace kavro::setup
