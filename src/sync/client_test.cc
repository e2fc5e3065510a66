/*
 * Tests the sync client against the fixture's fake cloud and clock. It covers request signing and
 * headers, how statuses and reply bodies become errors, payment id checks and object capture, and
 * payment availability across cycles. It also covers the back-off table, the snapshot bookkeeping
 * and its JSON, portal calls running beside the sync cycle, and Loop ending promptly on stop.
 * CallWith routes one path to a canned reply and calls Call, optionally with a reader that demands
 * a JSON string.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/digest.h"
#include "core/text.h"
#include "sync/sync_fixture.h"

namespace kavro::sync {
namespace {

using std::chrono::milliseconds;

std::string Header(const HttpRequest& r, std::string_view name) {
  for (const HttpHeader& h : r.headers) {
    if (EqualFold(h.name, name)) return h.value;
  }
  return "<none>";
}

struct CallTest : SyncTest {
  // One request through Call with a reply of `status` and `body`.
  Status CallWith(int status, std::string body, bool with_out) {
    // Body and status are captured by value because the route is stored and used after this call
    // returns.
    cloud_->Route("/x", [=](const HttpRequest&) { return Json(body, status); });
    std::string got;
    // This reader requires a JSON string, so an empty body or an object fails decoding.
    const ReplyReader out = [&](json::Reader& r) { return r.ReadString(got); };
    return client_->Call("GET", "/x", nullptr, with_out ? &out : nullptr);
  }
};

TEST_F(CallTest, SignsTheBytesItSendsWithAFreshNonce) {
  const std::string body = "{\"a\": 1}";
  // The query string is part of the signed path.
  ASSERT_TRUE(client_->Call("POST", "/api/v1/device/heartbeat?x=1", &body));
  ASSERT_TRUE(client_->Call("GET", "/api/v1/device/config", nullptr));
  std::vector<HttpRequest> sent = cloud_->requests();
  ASSERT_EQ(sent.size(), 2u);

  const HttpRequest& post = sent[0];
  EXPECT_EQ(post.url, "https://cloud.test/api/v1/device/heartbeat?x=1");
  EXPECT_EQ(post.body, body);
  EXPECT_EQ(Header(post, "x-kavro-device"), "dev-1");
  // The fixture clock is not advanced, so both requests carry this timestamp.
  const std::string ts = std::to_string(
      std::chrono::duration_cast<milliseconds>(clock_.Now().time_since_epoch()).count());
  EXPECT_EQ(Header(post, "x-kavro-timestamp"), ts);
  const std::string nonce = Header(post, "x-kavro-nonce");
  // RandomToken(16) yields 32 characters here.
  EXPECT_EQ(nonce.size(), 32u);
  EXPECT_EQ(Header(post, "x-kavro-signature"),
            DeviceSignature(kSecret, "POST", "/api/v1/device/heartbeat?x=1", std::stoll(ts), nonce,
                            body));
  EXPECT_EQ(Header(post, "content-type"), "application/json");

  const HttpRequest& get = sent[1];
  EXPECT_EQ(get.method, "GET");
  EXPECT_TRUE(get.body.empty());
  EXPECT_EQ(Header(get, "content-type"), "<none>");
  // Each request draws its own nonce.
  EXPECT_NE(Header(get, "x-kavro-nonce"), nonce);
  EXPECT_EQ(Header(get, "x-kavro-signature"),
            DeviceSignature(kSecret, "GET", "/api/v1/device/config", std::stoll(ts),
                            Header(get, "x-kavro-nonce"), ""));
}

TEST_F(CallTest, StatusAndDecodingRules) {
  struct Case {
    int status;
    std::string body;
    bool with_out;
    std::string error;  // empty: success
    int http_status;
  };
  // A 401 with a code reports that code. An HTML 502 and an empty code fall back to http_<status>.
  // An empty 200 passes without a reader and fails with one. A string longer than kMaxReplyBytes
  // is cut and fails to decode. A 204 decodes like any status below 400.
  const Case cases[] = {
      {401, "{\"error\":{\"code\":\"device_unauthorized\"}}", true, "device_unauthorized", 401},
      {502, "<html>bad gateway</html>", true, "http_502", 502},
      {400, "{\"error\":{\"code\":\"\"}}", false, "http_400", 400},
      {200, "", false, "", 0},
      {200, "", true, "invalid cloud reply", 0},
      {200, "\"" + std::string(kMaxReplyBytes, 'a') + "\"", true, "invalid cloud reply", 0},
      {204, "\"ok\"", true, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Status s = CallWith(c.status, c.body, c.with_out);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << s.error().text();
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().text().starts_with(c.error)) << s.error().text();
    EXPECT_EQ(s.error().http_status(), c.http_status);
    EXPECT_EQ(IsHttpError(s.error()), c.http_status >= 400);
  }
  // A transport failure carries no status of 400 or more, so IsHttpError is false for it.
  cloud_->FailAlways();
  Status s = CallWith(200, "", false);
  ASSERT_FALSE(s);
  EXPECT_FALSE(IsHttpError(s.error()));
}

TEST_F(CallTest, PaymentIdsAreCheckedBeforeAnyRequest) {
  // An upper-case id, an id of 35 characters and an id ending in 'g' are all refused.
  for (std::string id : {std::string("3F2A9C1E-0000-4000-8000-000000000000"), std::string(35, 'a'),
                         std::string("3f2a9c1e-0000-4000-8000-00000000000g")}) {
    Result<std::string> r = client_->PaymentStatus(id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "bad id");
  }
  // None of the refused ids produced a request.
  EXPECT_TRUE(cloud_->requests().empty());

  cloud_->Route("/api/v1/device/payments/3f2a9c1e-0000-4000-8000-000000000000",
                [](const HttpRequest&) { return Json("{\"status\":\"paid\"} "); });
  Result<std::string> paid = client_->PaymentStatus("3f2a9c1e-0000-4000-8000-000000000000");
  ASSERT_TRUE(paid) << paid.error().text();
  // The trailing space is dropped; only the object's own raw text is kept.
  EXPECT_EQ(*paid, "{\"status\":\"paid\"}");

  cloud_->Route("/api/v1/device/payments",
                [](const HttpRequest&) { return Json("{\"paymentId\":\"p-1\"}", 201); });
  Result<std::string> created = client_->CreatePayment(kMac, 2000);
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(*created, "{\"paymentId\":\"p-1\"}");
  EXPECT_EQ(cloud_->requests("/api/v1/device/payments").at(0).body,
            "{\"clientMac\":\"aa:bb:cc:dd:ee:01\",\"amountCentavos\":2000}");

  // An array reply fails CallForObject's object check.
  cloud_->Route("/api/v1/device/payments", [](const HttpRequest&) { return Json("[1]"); });
  EXPECT_FALSE(client_->CreatePayment(kMac, 2000));
}

TEST_F(CallTest, PaymentsNeedTheAnswerAndACycleThatReachedTheCloud) {
  EXPECT_FALSE(client_->PaymentsOK());
  // A successful cycle against the fixture's routes opens payments.
  ASSERT_TRUE(client_->RunOnce());
  EXPECT_TRUE(client_->PaymentsOK());
  cloud_->FailAlways();
  EXPECT_FALSE(client_->RunOnce());
  // A failed cycle clears cloud reachability, and that alone closes payments.
  EXPECT_FALSE(client_->PaymentsOK());
  cloud_->Heal();
  // A failed availability query keeps the last answer and does not fail the cycle.
  cloud_->Route("/api/v1/device/payments/availability",
                [](const HttpRequest&) { return Json("", 503); });
  ASSERT_TRUE(client_->RunOnce());
  EXPECT_TRUE(client_->PaymentsOK());
}

// Worked example: {3, 0.9999} gives a ceiling of 16000 and floor(15998.4) = 15998. {20, 0.99999}
// is capped at 300000 and gives 299997. {1, 0.0} draws 0, which is lifted to 2000.
TEST(BackoffDelayTest, FollowsTheCeilingTable) {
  struct Case {
    int64_t failures;
    double unit;
    int64_t ms;
  };
  const Case cases[] = {
      {1, 0.0, 2000},   {1, 0.999, 3996},  {3, 0.5, 8000},        {3, 0.9999, 15998},
      {8, 0.5, 150000}, {20, 0.5, 150000}, {20, 0.99999, 299997}, {7, 0.5, 128000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BackoffDelay(c.failures, false, c.unit).count(), c.ms) << c.failures;
  }
  EXPECT_EQ(BackoffDelay(1, true, 0.5), std::chrono::minutes(30));
}

TEST_F(CallTest, SnapshotCountsCyclesAndTellsAuthRejection) {
  auto snapshot_json = [&] {
    json::Writer w;
    w.BeginObject();
    WriteSnapshotMembers(w, client_->Snapshot());
    w.EndObject();
    return w.Take();
  };
  // Before any cycle, every time and the error are null and both flags are false.
  EXPECT_EQ(
      snapshot_json(),
      "{\"authRejected\":false,\"cloudReachable\":false,\"consecutiveFailures\":0,"
      "\"lastAttemptAt\":null,\"lastError\":null,\"lastSuccessAt\":null,\"mode\":\"hybrid\"}");
  struct Case {
    int status;
    std::string code;
    bool reachable;
    bool rejected;
  };
  const Case cases[] = {
      {401, "device_unauthorized", true, true},
      {401, "token_expired", true, false},
      {500, "", true, false},
      {0, "", false, false},
  };
  int64_t failures = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Status 0 stands for a transport failure rather than a cloud reply.
    if (c.status == 0) {
      cloud_->FailAlways();
    } else {
      cloud_->Heal();
    }
    cloud_->Route("/api/v1/device/heartbeat", [&](const HttpRequest&) {
      return Json("{\"error\":{\"code\":\"" + c.code + "\"}}", c.status);
    });
    EXPECT_FALSE(client_->RunOnce());
    SyncSnapshot s = client_->Snapshot();
    // Failures accumulate across cases, because none of the cycles succeeds.
    EXPECT_EQ(s.ConsecutiveFailures, ++failures);
    EXPECT_EQ(s.CloudReachable, c.reachable);
    EXPECT_EQ(s.AuthRejected, c.rejected);
    EXPECT_FALSE(s.LastError.empty());
  }
  // Each failed cycle logs exactly one warning.
  EXPECT_EQ(Logged("sync.failed").size(), 4u);
  cloud_->Heal();
  cloud_->ClearRoutes();
  // The clock moves 5 ms, so both the attempt and the success show .005Z.
  clock_.Advance(milliseconds(5));
  ASSERT_TRUE(client_->RunOnce());
  EXPECT_EQ(snapshot_json(),
            "{\"authRejected\":false,\"cloudReachable\":true,\"consecutiveFailures\":0,"
            "\"lastAttemptAt\":\"2025-01-01T00:00:00.005Z\",\"lastError\":null,"
            "\"lastSuccessAt\":\"2025-01-01T00:00:00.005Z\",\"mode\":\"hybrid\"}");
  // The device secret must never appear in any log line.
  EXPECT_EQ(Logs().find(kSecret), std::string::npos);
}

TEST_F(CallTest, PortalCallsRunBesideTheSyncCycle) {
  std::atomic<bool> done{false};
  std::atomic<int> payments{0};
  // A portal thread keeps calling the locked and request paths while the sync cycles run, counting
  // the payments that succeed.
  std::jthread portal([&] {
    do {
      client_->PaymentsOK();
      client_->Snapshot();
      if (client_->CreatePayment(kMac, 500)) ++payments;
    } while (!done);
  });
  for (int i = 0; i < 20; ++i) {
    // Each grant gives the cycles work to push; the outbox must end empty.
    ASSERT_TRUE(engine_->GrantCredit("voucher", "voucher:" + std::to_string(i), kMac, 60, 0, ""));
    ASSERT_TRUE(client_->RunOnce());
  }
  done = true;
  portal.join();
  EXPECT_GT(payments, 0);
  EXPECT_EQ(OutboxSize(), 0);
}

TEST_F(CallTest, LoopEndsAtOnceOnStop) {
  std::stop_source stop;
  // With a one-hour interval, a stop requested at once ends Loop before its first cycle, so no
  // request is sent.
  std::jthread loop([&] { client_->Loop(std::chrono::hours(1), stop.get_token()); });
  stop.request_stop();
  loop.join();
  EXPECT_TRUE(cloud_->requests().empty());
}

}  // namespace
}  // namespace kavro::sync
