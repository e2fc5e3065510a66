// Feeds arbitrary bytes as the JSON body of each portal route that reads one (voucher, payments,
// test coin), through Portal::Handle over a real engine in a scratch directory and small fakes.
// Besides the sanitizers' checks, it holds every reply to what the portal page relies on:
// - the status is one the route documents for what the body holds, decided the way ReadBody
//   decodes the route's fields;
// - every reply is one JSON object, and a failure's body is exactly the error body of its code;
// - a body that is not sent as JSON is refused without being looked at.
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/json_reader.h"
#include "core/logger.h"
#include "engine/engine.h"
#include "engine/interfaces.h"
#include "http/http.h"
#include "web/body.h"
#include "web/portal.h"

namespace {

using kavro::Result;
using kavro::Status;
using kavro::SysTime;
using kavro::http::Request;
using kavro::http::Response;

constexpr char kIP[] = "127.0.0.5";
constexpr char kMac[] = "aa:bb:cc:dd:ee:01";

void Check(bool condition) {
  if (!condition) std::abort();
}

class FixedClock final : public kavro::Clock {
 public:
  SysTime Now() override { return SysTime(std::chrono::sys_days{std::chrono::January / 1 / 2025}); }
};

// Knows one device; authorizing always works.
class OneDeviceRouter final : public kavro::engine::Router {
 public:
  Status Authorize(const std::string&, int64_t, int64_t, int64_t) override { return kavro::Ok(); }
  Status Disconnect(const std::string&) override { return kavro::Ok(); }
  Result<std::string> LookupMac(const std::string& ip) override {
    return ip == kIP ? std::string(kMac) : std::string();
  }
};

class NoCoinLink final : public kavro::engine::CoinLink {
 public:
  void Send(const std::vector<std::string>&) override {}
};

class ReadyPayments final : public kavro::web::Payments {
 public:
  bool Available() override { return true; }
  Result<std::string> Create(const std::string&, int64_t) override {
    return std::string(R"({"paymentId":"p-1","status":"pending"})");
  }
  Result<std::string> Status(const std::string&) override {
    return std::string(R"({"status":"pending"})");
  }
};

class AcceptingSim final : public kavro::web::Sim {
 public:
  bool InsertCoin(uint32_t) override { return true; }
};

// Redeems every code, remembering the last one it was given.
class RecordingVouchers final : public kavro::web::Vouchers {
 public:
  int64_t ActiveCount() override { return 1; }
  kavro::vouchers::Redemption Redeem(const std::string&, const std::string& code,
                                     SysTime) override {
    last_code = code;
    return {.Seconds = 3600};
  }
  std::string last_code;
};

// One portal with everything it talks to, opened once for the whole run.
struct World {
  World() {
    char dir_template[] = "/tmp/portal_body_fuzz.XXXXXX";
    Check(mkdtemp(dir_template) != nullptr);
    dir = dir_template;
    auto opened = kavro::engine::Engine::Open({.dir = dir,
                                               .clock = &clock,
                                               .router = &router,
                                               .link = &link,
                                               .log = &kavro::Logger::Discard(),
                                               .simulated = true});
    Check(opened.has_value());
    engine = std::move(*opened);
    BuildPortal();
  }
  // A fresh portal, its rate limiters' clock back at the start.
  void BuildPortal() {
    portal.reset();
    limiter_now = {};
    portal = std::make_unique<kavro::web::Portal>(kavro::web::Portal::Options{
        .engine = engine.get(),
        .router = &router,
        .dir = dir,
        .payments = &payments,
        .cloud_ok = [] { return true; },
        .sim = &sim,
        .vouchers = &vouchers,
        .clock = &clock,
        // Each look at the clock comes an hour after the last, so no rate limit ever answers
        // instead of the route.
        .limiter_now = [this] { return limiter_now += std::chrono::hours(1); },
    });
  }
  ~World() {
    portal.reset();
    engine.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  Response Post(std::string_view path, std::string_view body,
                std::string_view content_type = "application/json") {
    Request req;
    req.method = "POST";
    req.target = req.path = path;
    req.remote = std::string(kIP) + ":40000";
    req.headers.Set("x-kavro-portal", "1");
    req.headers.Set("content-type", content_type);
    req.body = body;
    // Long before the limiters' clock would run out of range.
    if (limiter_now.time_since_epoch() > std::chrono::hours(1'000'000)) BuildPortal();
    return portal->Handle(req);
  }

  std::string dir;
  FixedClock clock;
  OneDeviceRouter router;
  NoCoinLink link;
  ReadyPayments payments;
  AcceptingSim sim;
  RecordingVouchers vouchers;
  kavro::web::Limiter::Clock::time_point limiter_now{};
  std::unique_ptr<kavro::engine::Engine> engine;
  std::unique_ptr<kavro::web::Portal> portal;
};

World& TheWorld() {
  static World* world = [] {
    auto* w = new World();
    std::atexit([] { delete &TheWorld(); });
    return w;
  }();
  return *world;
}

bool IsObject(std::string_view text) {
  kavro::json::Reader r(text);
  return r.Peek() == kavro::json::Reader::Kind::kObject && r.Skip() && r.AtEnd();
}

std::string ErrorBody(std::string_view code) {
  return "{\"error\":{\"code\":\"" + std::string(code) + "\",\"message\":\"" + std::string(code) +
         "\"}}\n";
}

// Every reply is JSON; an error reply carries exactly its code's error body.
void CheckReply(const Response& res, int status, std::string_view error_code = {}) {
  Check(res.status == status);
  Check(res.headers.Get("content-type").starts_with("application/json"));
  Check(res.body.ends_with('\n'));
  Check(IsObject(std::string_view(res.body).substr(0, res.body.size() - 1)));
  if (!error_code.empty()) Check(res.body == ErrorBody(error_code));
}

Request AsJSON(std::string_view body) {
  Request req;
  req.headers.Set("content-type", "application/json");
  req.body = body;
  return req;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  World& world = TheWorld();
  const Request decoded = AsJSON(body);

  {
    std::string code;
    const bool ok = kavro::web::ReadBody(decoded, {{"code", &code}}).has_value();
    world.vouchers.last_code = "(none)";
    Response res = world.Post("/api/portal/voucher", body);
    if (ok) {
      CheckReply(res, 200);
      Check(world.vouchers.last_code == code);
    } else {
      CheckReply(res, 400, "invalid_voucher");
      Check(world.vouchers.last_code == "(none)");
    }
    CheckReply(world.Post("/api/portal/voucher", body, "text/plain"), 400, "invalid_voucher");
  }

  {
    int64_t amount = 0;
    const bool ok = kavro::web::ReadBody(decoded, {{"amountCentavos", &amount}}).has_value();
    const bool listed = amount == 100 || amount == 500 || amount == 1000 || amount == 2000;
    Response res = world.Post("/api/portal/payments", body);
    if (!ok) {
      CheckReply(res, 400, "invalid_json");
    } else if (!listed) {
      CheckReply(res, 400, "not_a_package");
    } else {
      CheckReply(res, 201);
    }
  }

  {
    int64_t pulses = 0;
    const bool ok = kavro::web::ReadBody(decoded, {{"pulses", &pulses}}).has_value();
    const bool valid = pulses == 1 || pulses == 5 || pulses == 10 || pulses == 20;
    // No coin window is ever open, so a valid test coin has nowhere to go.
    CheckReply(world.Post("/api/portal/dev/coin", body), ok && valid ? 409 : 400,
               ok && valid ? "no_open_window" : "bad_pulses");
  }
  return 0;
}
