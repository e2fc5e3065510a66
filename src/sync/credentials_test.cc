/*
 * Checks that a saved credentials file has a fixed layout and owner-only permissions and loads
 * back. It also checks that loading applies the URL, field and JSON rules to a table of file
 * texts. Finally, a missing file must fail as not found rather than as invalid, so setup can tell
 * the two apart.
 */
#include "sync/credentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/atomic_file.h"
#include "tests/temp_dir.h"

namespace kavro::sync {
namespace {

using testing::TempDir;

TEST(CredentialsTest, SavedFileLoadsBackAndIsPrivate) {
  TempDir dir;
  const std::string path = dir.path() + "/creds.json";
  ASSERT_TRUE(SaveCredentials(path, {"https://cloud.test", "dev-1", "s3cret"}));
  Result<std::string> text = ReadFile(path);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n  \"cloudUrl\": \"https://cloud.test\",\n  \"deviceId\": \"dev-1\",\n"
            "  \"deviceSecret\": \"s3cret\"\n}\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Only the permission bits are compared, because masking with 0777 drops the file-type bits of
  // st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  Result<Credentials> c = LoadCredentials(path);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->DeviceSecret, "s3cret");
}

TEST(CredentialsTest, LoadRules) {
  struct Case {
    std::string text;
    std::string want_url;  // empty: refused with want_err
    std::string want_err;
  };
  const Case cases[] = {
      {R"({"cloudUrl":"https://c.test///","deviceId":"d","deviceSecret":"s"})", "https://c.test",
       ""},
      {R"({"CLOUDURL":"http://127.0.0.1:8443","deviceId":"d","deviceSecret":"s"})",
       "http://127.0.0.1:8443", ""},
      {R"({"cloudUrl":"http://localhost","deviceId":"d","deviceSecret":"s"})", "http://localhost",
       ""},
      {R"({"cloudUrl":"http://127.0.0.1/","deviceId":"d","deviceSecret":"s"})", "",
       "cloud URL must be https://"},
      {R"({"cloudUrl":"http://127.0.0.1:80/x","deviceId":"d","deviceSecret":"s"})", "",
       "cloud URL must be https://"},
      {R"({"cloudUrl":"http://cloud.test","deviceId":"d","deviceSecret":"s"})", "",
       "cloud URL must be https://"},
      {R"({"cloudUrl":"http://127.0.0.1:","deviceId":"d","deviceSecret":"s"})", "",
       "cloud URL must be https://"},
      {R"({"cloudUrl":"https://c.test","deviceId":"d","deviceSecret":""})", "",
       "invalid credentials file"},
      {"not json", "", "invalid credentials file"},
  };
  TempDir dir;
  const std::string path = dir.path() + "/creds.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(WriteFileAtomic(path, c.text));
    Result<Credentials> got = LoadCredentials(path);
    if (c.want_url.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.want_err);
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->CloudURL, c.want_url);
    }
  }
}

TEST(CredentialsTest, MissingFileIsTellable) {
  TempDir dir;
  Result<Credentials> got = LoadCredentials(dir.path() + "/none.json");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().NotFound());
}

}  // namespace
}  // namespace kavro::sync
