#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/http_client.h"
#include "core/ids.h"
#include "engine/engine_fixture.h"
#include "sync/client.h"
#include "tests/fake_http_client.h"
#include "vouchers/store.h"

namespace kavro::sync {

// The event ids in a batch body, in order.
inline std::vector<std::string> EventIds(const std::string& body) {
  std::vector<std::string> ids;
  const std::string key = "\"eventId\":\"";
  for (size_t at = body.find(key); at != std::string::npos; at = body.find(key, at)) {
    at += key.size();
    ids.push_back(body.substr(at, body.find('"', at) - at));
  }
  return ids;
}

inline testing::FakeHttpClient::Answer Json(std::string body, int status = 200) {
  return testing::FakeHttpClient::Reply(status, std::move(body));
}

// A batch reply accepting every event of the request.
inline testing::FakeHttpClient::Answer AcceptAll(const HttpRequest& req) {
  std::string body = "{\"accepted\":[";
  for (const std::string& id : EventIds(req.body)) {
    body += (body.back() == '[' ? "\"" : ",\"") + id + "\"";
  }
  return Json(body + "],\"duplicates\":[],\"rejected\":[]}");
}

// An engine over a temporary directory, a fake cloud, a voucher store and a client over them.
struct SyncTest : engine::EngineTest {
  static constexpr char kSecret[] = "s3cret-device-key";

  void SetUp() override {
    EngineTest::SetUp();
    cloud_->Fallback([this](const HttpRequest& req) { return HealthyCloud(req); });
    store_ = vouchers::Store::Open({.dir = dir_.path(), .log = &log_});
    MakeClient();
  }
  void MakeClient(CommandExecutor exec = nullptr) {
    client_ = std::make_unique<Client>(Client::Options{
        .engine = engine_.get(),
        .creds = {.CloudURL = "https://cloud.test", .DeviceID = "dev-1", .DeviceSecret = kSecret},
        .http = cloud_,
        .log = &log_,
        .clock = &clock_,
        .health = [] { return std::string("{\"status\":\"ok\"}"); },
        .capabilities = [] { return std::string("{\"auth\":true}"); },
        .exec = std::move(exec),
        .vouchers = store_.get(),
    });
  }
  int64_t OutboxSize() {
    int64_t n = 0;
    engine_->WithState([&](const ledger::State& s) { n = static_cast<int64_t>(s.Outbox.size()); });
    return n;
  }
  std::vector<ledger::Record> Outbox() {
    std::vector<ledger::Record> out;
    engine_->WithState([&](const ledger::State& s) { out = s.Outbox; });
    return out;
  }
  // Grants until the outbox holds exactly `n` records (acknowledging the surplus).
  void FillOutbox(int64_t n) {
    for (int i = 0; OutboxSize() < n; ++i) {
      ASSERT_TRUE(engine_->GrantCredit("voucher", "voucher:" + std::to_string(i), kMac, 60, 0, ""));
    }
    std::vector<int64_t> surplus;
    for (const ledger::Record& r : Outbox()) {
      if (static_cast<int64_t>(surplus.size()) < OutboxSize() - n) surplus.push_back(r.OSeq);
    }
    ASSERT_TRUE(engine_->Ack(surplus));
    ASSERT_EQ(OutboxSize(), n);
  }
  // The number of events in each batch sent so far.
  std::vector<size_t> BatchSizes() {
    std::vector<size_t> out;
    for (const HttpRequest& r : cloud_->requests("/api/v1/device/events/batch")) {
      out.push_back(EventIds(r.body).size());
    }
    return out;
  }

  // What a healthy cloud answers where no route of the test does.
  testing::FakeHttpClient::Answer HealthyCloud(const HttpRequest& req) {
    const std::string path = testing::FakeHttpClient::PathOf(req.url);
    if (path == "/api/v1/device/events/batch") return AcceptAll(req);
    if (path == "/api/v1/device/heartbeat") {
      return Json("{\"serverTime\":\"" + server_time_ + "\"}");
    }
    if (path == "/api/v1/device/payments/availability") return Json("{\"available\":true}");
    if (path == "/api/v1/device/vouchers") {
      return Json("{\"items\":[],\"cursor\":0,\"more\":false}");
    }
    return Json("{}");
  }

  // The cloud's clock as its heartbeat replies give it; set by tests between cycles.
  std::string server_time_ = "2025-01-01T00:00:00Z";
  std::shared_ptr<testing::FakeHttpClient> cloud_ = std::make_shared<testing::FakeHttpClient>();
  std::unique_ptr<vouchers::Store> store_;
  std::unique_ptr<Client> client_;
};

}  // namespace kavro::sync
