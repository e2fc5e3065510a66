/*
 * Checks Download against a fake HTTP client that serves `answer_` in 7-byte chunks and fake file
 * operations that can fail a chosen step. Each case starts from `Request()`, a valid request whose
 * size and digest are derived from the current answer. The case then edits one field or the answer
 * and checks the exact error text, that no package file remains, and what the client was asked.
 * Because `Request()` reads `answer_` when it is called, editing the body afterwards makes the
 * request disagree with what arrives.
 */
#include "care/download.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/digest.h"
#include "tests/fake_file_ops.h"
#include "tests/fake_http_client.h"
#include "tests/temp_dir.h"

namespace kavro::care {
namespace {

using testing::FakeHttpClient;

class DownloadTest : public ::testing::Test {
 protected:
  // Every request gets `answer_`, handed over in pieces of 7 bytes.
  DownloadTest() {
    http_.Fallback([this](const HttpRequest&) { return answer_; });
    http_.SetChunk(7);
  }

  DownloadRequest Request() {
    return {.url = "https://cdn.example/pkg.ipk",
            .sha256 = Sha256Hex(answer_.body),
            .size = static_cast<int64_t>(answer_.body.size()),
            .path = dir_.File("kavro-update.ipk"),
            .limit = std::chrono::seconds(300)};
  }
  Status Run(const DownloadRequest& request, std::stop_token stop = {}) {
    return Download(stop, http_, request, files_);
  }
  bool PackageExists() { return std::filesystem::exists(dir_.File("kavro-update.ipk")); }

  testing::TempDir dir_;
  // The default body is 1000 bytes of 'p', so every request built from it has size 1000; the
  // expected texts below ("want 1000", "got 1001") follow from this.
  FakeHttpClient::Answer answer_ = FakeHttpClient::Reply(200, std::string(1000, 'p'));
  FakeHttpClient http_;
  testing::FakeFileOps files_;
};

TEST_F(DownloadTest, StoresAPackageOfTheRightSizeAndDigest) {
  // The old file holds 5000 bytes, more than the 1000-byte body. Expecting exactly the body back
  // shows the file is replaced, not written over in place with its old tail left behind.
  testing::WriteFileOrDie(dir_.File("kavro-update.ipk"), std::string(5000, 'o'));
  ASSERT_TRUE(Run(Request()));
  EXPECT_EQ(testing::ReadFileOrDie(dir_.File("kavro-update.ipk")), answer_.body);
  std::vector<HttpRequest> requests = http_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].url, "https://cdn.example/pkg.ipk");
  // No headers means no device credentials go with the download.
  EXPECT_TRUE(requests[0].headers.empty());
  EXPECT_EQ(requests[0].timeout, std::chrono::seconds(300));
}

TEST_F(DownloadTest, RefusesBadRequestsBeforeFetching) {
  struct Case {
    void (*edit)(DownloadRequest&);
    std::string error;
  };
  const Case cases[] = {
      {[](DownloadRequest& r) { r.size = 0; }, "bad size"},
      {[](DownloadRequest& r) { r.size = -1; }, "bad size"},
      {[](DownloadRequest& r) { r.size = kMaxPackageBytes + 1; }, "bad size"},
      {[](DownloadRequest& r) {
         // Upper-case digits are refused; only lower-case hex passes.
         for (char& c : r.sha256) c = static_cast<char>(std::toupper(c));
       },
       "bad sha256"},
      {[](DownloadRequest& r) { r.sha256.pop_back(); }, "bad sha256"},
      {[](DownloadRequest& r) { r.sha256 += "0"; }, "bad sha256"},
      {[](DownloadRequest& r) { r.sha256 = std::string(64, 'g'); }, "bad sha256"},
      {[](DownloadRequest& r) { r.sha256.clear(); }, "bad sha256"},
      {[](DownloadRequest& r) { r.url = "file:///etc/shadow"; },
       "download: only http and https URLs are fetched"},
      {[](DownloadRequest& r) { r.url = "cdn.example/pkg"; },
       "download: only http and https URLs are fetched"},
  };
  for (const Case& c : cases) {
    DownloadRequest request = Request();
    c.edit(request);
    Status s = Run(request);
    ASSERT_FALSE(s) << c.error;
    EXPECT_EQ(s.error().text(), c.error);
  }
  // Checked once after all cases: no invalid request reached the client or created a file.
  EXPECT_TRUE(http_.requests().empty());
  EXPECT_FALSE(PackageExists());
}

TEST_F(DownloadTest, AcceptsTheLargestSizeAndPlainHttp) {
  DownloadRequest request = Request();
  // The scheme is matched regardless of case, and plain http is accepted.
  request.url = "HTTP://127.0.0.1:8000/p";
  ASSERT_TRUE(Run(request));
  request.size = kMaxPackageBytes;
  // A size of exactly kMaxPackageBytes passes the range check, so the failure comes later, from
  // the 1000-byte body falling short.
  EXPECT_EQ(Run(request).error().text(), "size mismatch: got 1000, want 52428800");
}

TEST_F(DownloadTest, EveryFailureLeavesNoFile) {
  struct Case {
    std::string name;
    void (*edit)(FakeHttpClient::Answer&, DownloadRequest&);
    std::string error;
  };
  const Case cases[] = {
      {"status", [](FakeHttpClient::Answer& h, DownloadRequest&) { h.status = 404; },
       "download: HTTP 404"},
      {"one byte more", [](FakeHttpClient::Answer& h, DownloadRequest&) { h.body += 'x'; },
       "size mismatch: got 1001, want 1000"},
      {"much more",
       [](FakeHttpClient::Answer& h, DownloadRequest&) { h.body += std::string(500, 'x'); },
       "size mismatch: got 1001, want 1000"},
      {"one byte less", [](FakeHttpClient::Answer& h, DownloadRequest&) { h.body.pop_back(); },
       "size mismatch: got 999, want 1000"},
      {"empty body", [](FakeHttpClient::Answer& h, DownloadRequest&) { h.body.clear(); },
       "size mismatch: got 0, want 1000"},
      {"wrong digest",
       [](FakeHttpClient::Answer&, DownloadRequest& r) { r.sha256 = std::string(64, 'a'); },
       "sha256 mismatch"},
      {"same length other bytes",
       [](FakeHttpClient::Answer& h, DownloadRequest&) { h.body[500] = 'q'; }, "sha256 mismatch"},
      {"transport", [](FakeHttpClient::Answer& h, DownloadRequest&) { h.failure = "reset"; },
       "reset"},
  };
  for (const Case& c : cases) {
    // Reset each round, since the previous case edited the shared answer.
    answer_ = FakeHttpClient::Reply(200, std::string(1000, 'p'));
    http_.Forget();
    DownloadRequest request = Request();
    c.edit(answer_, request);
    Status s = Run(request);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().text(), c.error) << c.name;
    EXPECT_FALSE(PackageExists()) << c.name;
    // 1001 is exactly 143 chunks of 7, so stopping at the chunk that carries the extra byte keeps
    // the client within this bound.
    EXPECT_LE(http_.delivered(), 1001u) << c.name;
  }
}

// The stop is requested before Download runs; the client's "stopped" error comes back and no file
// is left.
TEST_F(DownloadTest, StopRequestEndsTheTransfer) {
  std::stop_source stop;
  stop.request_stop();
  Status s = Run(Request(), stop.get_token());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "stopped");
  EXPECT_FALSE(PackageExists());
}

TEST_F(DownloadTest, FileFailuresAreReturnedAndTheFileRemoved) {
  struct Case {
    testing::FileStep step;
    bool leaves_nothing_to_remove;
  };
  // An open failure happens before any file exists, while write and close failures come after it
  // was created, so Download must remove it.
  const Case cases[] = {
      {testing::FileStep::kOpen, true},
      {testing::FileStep::kWrite, false},
      {testing::FileStep::kClose, false},
  };
  for (const Case& c : cases) {
    files_.FailNext(c.step, ENOSPC);
    Status s = Run(Request());
    files_.Heal();
    ASSERT_FALSE(s) << static_cast<int>(c.step);
    // The errno of whichever step failed is carried through unchanged, the close included.
    EXPECT_EQ(s.error().errnum(), ENOSPC) << s.error().text();
    EXPECT_FALSE(PackageExists()) << static_cast<int>(c.step);
  }
}

}  // namespace
}  // namespace kavro::care
