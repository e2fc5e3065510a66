/*
 * Implements the device's cloud client. Call builds each device-signed request with a fresh nonce,
 * a millisecond timestamp and a signature over method, path, timestamp, nonce and body. It maps a
 * status of 400 or more to an error built from the cloud's error code, and otherwise decodes the
 * reply through an optional reader. CallForObject keeps an object reply as raw text for the
 * payment calls. RunOnce wraps Cycle with the bookkeeping under mu_ that Snapshot, PaymentsOK and
 * WriteSnapshotMembers expose, and BackoffDelay turns a failure count into the next wait.
 */
#include "sync/client.h"

#include <algorithm>
#include <cmath>

#include "core/digest.h"
#include "core/ids.h"

namespace kavro::sync {
namespace {

constexpr char kDeviceUnauthorized[] = "device_unauthorized";

int64_t NowMs(Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch())
      .count();
}

// The error of a reply of status 400 or more: the cloud's {"error":{"code"}}, else "http_<status>".
Error HttpError(int status, std::string_view body) {
  // The parse result is discarded. A body of any other shape, such as an HTML gateway page, leaves
  // `code` empty and falls back below.
  std::string code;
  json::Reader r(body);
  (void)json::ReadMembers(
      r, 1, [](size_t) { return std::string_view("error"); },
      [&](size_t) {
        return json::ReadMembers(
            r, 1, [](size_t) { return std::string_view("code"); },
            [&](size_t) { return r.ReadString(code); });
      });
  // For example, a 502 with an HTML body gives "http_502", and so does an empty code string.
  if (code.empty()) code = "http_" + std::to_string(status);
  return Error::Http(code, status, code);
}

// Upper-case hex is refused, so an id must arrive in lower case to be queried.
bool PaymentIdValid(std::string_view id) {
  return id.size() == 36 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-';
         });
}

// The ISO text of a moment that may not have come yet.
std::optional<std::string> ISOIfAny(const std::optional<SysTime>& t) {
  if (!t) return std::nullopt;
  return ISO(*t);
}

}  // namespace

// A transport failure has no such status, so this separates "the cloud answered with a refusal"
// from "the cloud was not reached".
bool IsHttpError(const Error& e) { return e.http_status() >= 400; }

std::string UnsupportedCommand(std::string_view type) {
  return "unsupported command " + std::string(type);
}

std::chrono::milliseconds BackoffDelay(int64_t failures, bool auth_rejected, double unit) {
  using std::chrono::milliseconds;
  if (auth_rejected) return std::chrono::minutes(30);
  // The clamp also keeps the shift small, so even a very large failure count cannot overflow 2000
  // << exponent.
  const int64_t exponent = std::clamp<int64_t>(failures, 0, 8);
  // Worked example: failures 3 gives a ceiling of 2000 << 3 = 16000 ms. Exponent 8 gives 512000,
  // which is capped to 300000.
  const int64_t ceiling_ms = std::min<int64_t>(2000LL << exponent, 300000);
  const auto drawn = static_cast<int64_t>(std::floor(unit * static_cast<double>(ceiling_ms)));
  // The 2 s floor applies after the draw, so unit 0.0 still waits 2000 ms.
  return milliseconds(std::max<int64_t>(drawn, 2000));
}

void WriteSnapshotMembers(json::Writer& w, const SyncSnapshot& s) {
  w.Field("authRejected", s.AuthRejected)
      .Field("cloudReachable", s.CloudReachable)
      .Field("consecutiveFailures", s.ConsecutiveFailures);
  // ISOIfAny turns a moment never reached into null, and NonEmpty does the same for an empty
  // error.
  w.NullableField("lastAttemptAt", ISOIfAny(s.LastAttempt));
  w.NullableField("lastError", json::NonEmpty(s.LastError));
  w.NullableField("lastSuccessAt", ISOIfAny(s.LastSuccess));
  w.Field("mode", "hybrid");
}

Client::Client(Options options)
    : engine_(*options.engine),
      creds_(std::move(options.creds)),
      http_(std::move(options.http)),
      log_(options.log ? *options.log : Logger::Stdout()),
      clock_(options.clock ? *options.clock : DefaultClock()),
      health_(std::move(options.health)),
      capabilities_(std::move(options.capabilities)),
      exec_(std::move(options.exec)),
      coinbox_network_(std::move(options.coinbox_network)),
      vouchers_(options.vouchers) {}

Status Client::Call(std::string_view method, std::string_view path, const std::string* body,
                    const ReplyReader* out, std::stop_token stop) {
  // A fresh nonce for every request, so two calls in the same millisecond still sign different
  // text.
  const std::string nonce = RandomToken(16);
  const int64_t timestamp = NowMs(clock_);
  // A null body is signed and sent as the empty string, so a GET's signature covers "".
  const std::string_view sent_body = body ? std::string_view(*body) : std::string_view();
  HttpRequest req{
      .method = std::string(method),
      .url = creds_.CloudURL + std::string(path),
      .headers = {{"X-Kavro-Device", creds_.DeviceID},
                  {"X-Kavro-Timestamp", std::to_string(timestamp)},
                  {"X-Kavro-Nonce", nonce},
                  {"X-Kavro-Signature", DeviceSignature(creds_.DeviceSecret, method, path,
                                                        timestamp, nonce, sent_body)}},
      .body = std::string(sent_body),
  };
  // Content-Type is added only when a body is given, so a GET carries none.
  if (body) req.headers.push_back({"Content-Type", "application/json"});
  // TRY returns a transport failure unchanged. kMaxReplyBytes bounds how much of the body is read.
  HttpReply reply = TRY(http_->Do(req, kMaxReplyBytes, stop));
  if (reply.status >= 400) return Fail(HttpError(reply.status, reply.body));
  if (!out) return Ok();
  json::Reader r(reply.body);
  // Both the reader's verdict and the reader's state must pass. A reader returning false without
  // setting an error is reported as "unexpected value".
  if (!(*out)(r) || !r.ok()) {
    return Fail("invalid cloud reply: " + (r.ok() ? std::string("unexpected value") : r.error()));
  }
  return Ok();
}

Result<std::string> Client::CallForObject(std::string_view method, std::string_view path,
                                          const std::string* body) {
  std::string object;
  // Accepts only an object and copies its raw text into `object`, because the view refers to reply
  // data held inside Call.
  const ReplyReader read = [&](json::Reader& r) {
    if (r.Peek() != json::Reader::Kind::kObject) return r.Fail("reply is not an object");
    std::string_view raw;
    if (!r.ReadRaw(raw)) return false;
    object.assign(raw);
    return true;
  };
  TRY(Call(method, path, body, &read));
  return object;
}

bool Client::PaymentsOK() {
  std::lock_guard lock(mu_);
  // Either flag being false closes payments; a failed cycle clears cloud_reachable_ even when
  // availability is unchanged.
  return payments_available_ && cloud_reachable_;
}

Result<std::string> Client::CreatePayment(const std::string& mac, int64_t amount_centavos) {
  json::Writer w;
  // The field order fixes the exact body text: {"clientMac":...,"amountCentavos":...}.
  w.BeginObject().Field("clientMac", mac).Field("amountCentavos", amount_centavos).EndObject();
  const std::string body = w.Take();
  return CallForObject("POST", "/api/v1/device/payments", &body);
}

Result<std::string> Client::PaymentStatus(const std::string& payment_id) {
  // Checked before any request is made, so a malformed id never reaches the cloud.
  if (!PaymentIdValid(payment_id)) return Fail("bad id");
  return CallForObject("GET", "/api/v1/device/payments/" + payment_id, nullptr);
}

SyncSnapshot Client::Snapshot() {
  std::lock_guard lock(mu_);
  return {
      .LastSuccess = last_success_,
      .LastAttempt = last_attempt_,
      .LastError = last_error_,
      .ConsecutiveFailures = consecutive_failures_,
      .CloudReachable = cloud_reachable_,
      .AuthRejected = auth_rejected_,
  };
}

bool Client::RunOnce(std::stop_token stop) {
  {
    std::lock_guard lock(mu_);
    // The lock is released before Cycle, so mu_ is never held while its requests run.
    last_attempt_ = clock_.Now();
  }
  Status s = Cycle(stop);
  if (s) {
    std::lock_guard lock(mu_);
    last_success_ = clock_.Now();
    last_error_.clear();
    consecutive_failures_ = 0;
    cloud_reachable_ = true;
    auth_rejected_ = false;
    return true;
  }
  int64_t failures;
  {
    std::lock_guard lock(mu_);
    // The count is copied while locked so it can be logged after the lock is released.
    failures = ++consecutive_failures_;
    last_error_ = s.error().text();
    // "Reachable" means the cloud answered, even with a refusal. A transport failure marks it
    // unreachable, which also closes PaymentsOK.
    cloud_reachable_ = IsHttpError(s.error());
    // Only a 401 with code device_unauthorized sets this; a 401 with token_expired does not.
    // BackoffDelay turns this flag into its 30-minute wait.
    auth_rejected_ = s.error().http_status() == 401 && s.error().code() == kDeviceUnauthorized;
  }
  log_.Warn("sync.failed", {{"err", s.error()}, {"failures", failures}});
  return false;
}

}  // namespace kavro::sync
