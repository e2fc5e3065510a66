#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/http_client.h"
#include "core/ids.h"
#include "engine/engine_fixture.h"
#include "sync/client.h"
#include "vouchers/store.h"

namespace kavro::sync {

// A cloud that answers in-process: each request is recorded, then answered by the route for its
// path (the part before any "?"), or by the default answers of a healthy cloud. `down` makes every
// request a transport failure.
class FakeCloud final : public HttpClient {
 public:
  using Route = std::function<HttpReply(const HttpRequest&)>;

  Result<HttpReply> Do(const HttpRequest& req, size_t max_body, std::stop_token) override {
    Route route;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
      if (down) return Fail("http: Failed to connect to 127.0.0.1 port 9: Connection refused");
      auto it = routes.find(PathOf(req.url));
      if (it != routes.end()) route = it->second;
    }
    HttpReply reply = route ? route(req) : Default(req);
    if (reply.body.size() > max_body) {
      reply.body.resize(max_body);
      reply.truncated = true;
    }
    return reply;
  }
  Result<HttpReply> Stream(const HttpRequest&, const HttpBodySink&, std::stop_token) override {
    return Fail("not used");
  }

  // The path of `url` after the base, without its query.
  static std::string PathOf(const std::string& url) {
    std::string path = url.substr(url.find('/', std::string("https://").size()));
    return path.substr(0, path.find('?'));
  }
  // The requests made so far to `path` (every request when empty).
  std::vector<HttpRequest> Requests(const std::string& path = "") {
    std::lock_guard lock(mu_);
    std::vector<HttpRequest> out;
    for (const HttpRequest& r : requests_) {
      if (path.empty() || PathOf(r.url) == path) out.push_back(r);
    }
    return out;
  }
  void Forget() {
    std::lock_guard lock(mu_);
    requests_.clear();
  }
  // The event ids in a batch body, in order.
  static std::vector<std::string> EventIds(const std::string& body) {
    std::vector<std::string> ids;
    const std::string key = "\"eventId\":\"";
    for (size_t at = body.find(key); at != std::string::npos; at = body.find(key, at)) {
      at += key.size();
      ids.push_back(body.substr(at, body.find('"', at) - at));
    }
    return ids;
  }
  static HttpReply Json(std::string body, int status = 200) {
    return {.status = status, .body = std::move(body)};
  }
  // A batch reply accepting every event of the request.
  static HttpReply AcceptAll(const HttpRequest& req) {
    std::string body = "{\"accepted\":[";
    for (const std::string& id : EventIds(req.body)) {
      body += (body.back() == '[' ? "\"" : ",\"") + id + "\"";
    }
    return Json(body + "],\"duplicates\":[],\"rejected\":[]}");
  }

  // Set by tests before or between cycles.
  std::map<std::string, Route> routes;
  bool down = false;
  std::string server_time = "2025-01-01T00:00:00Z";

 private:
  HttpReply Default(const HttpRequest& req) {
    const std::string path = PathOf(req.url);
    if (path == "/api/v1/device/events/batch") return AcceptAll(req);
    if (path == "/api/v1/device/heartbeat") {
      return Json("{\"serverTime\":\"" + server_time + "\"}");
    }
    if (path == "/api/v1/device/payments/availability") return Json("{\"available\":true}");
    if (path == "/api/v1/device/vouchers")
      return Json("{\"items\":[],\"cursor\":0,\"more\":false}");
    return Json("{}");
  }

  std::mutex mu_;  // guards requests_ and the reading of routes and down during a request
  std::vector<HttpRequest> requests_;
};

// An engine over a temporary directory, a fake cloud, a voucher store and a client over them.
struct SyncTest : engine::EngineTest {
  static constexpr char kSecret[] = "s3cret-device-key";

  void SetUp() override {
    EngineTest::SetUp();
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
    for (const HttpRequest& r : cloud_->Requests("/api/v1/device/events/batch")) {
      out.push_back(FakeCloud::EventIds(r.body).size());
    }
    return out;
  }

  std::shared_ptr<FakeCloud> cloud_ = std::make_shared<FakeCloud>();
  std::unique_ptr<vouchers::Store> store_;
  std::unique_ptr<Client> client_;
};

}  // namespace kavro::sync
