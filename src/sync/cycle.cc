#include <openssl/crypto.h>

#include <cstdlib>
#include <random>

#include "core/canonical_json.h"
#include "core/digest.h"
#include "core/ids.h"
#include "core/rfc3339.h"
#include "core/stop_wait.h"
#include "sync/client.h"
#include "vouchers/item.h"

namespace kavro::sync {
namespace {

using std::chrono::milliseconds;

constexpr json::Field<Command> kCommandFields[] = {
    json::Member<&Command::ID>("id"),
    json::Member<&Command::Type>("type"),
    json::Member<&Command::Payload, json::RawCodec>("payload"),
    json::Member<&Command::IssuedAt>("issuedAt"),
    json::Member<&Command::ExpiresAt>("expiresAt"),
    json::Member<&Command::Signature>("signature"),
};

struct HeartbeatReply {
  std::string ServerTime;
  std::optional<int64_t> DesiredConfigVersion;
  std::vector<Command> Commands;
};

constexpr json::Field<HeartbeatReply> kHeartbeatReplyFields[] = {
    json::Member<&HeartbeatReply::ServerTime>("serverTime"),
    json::Member<&HeartbeatReply::DesiredConfigVersion>("desiredConfigVersion"),
    json::Member<&HeartbeatReply::Commands,
                 json::ListCodec<json::ObjectCodec<Command, kCommandFields>>>("commands"),
};

// A reply read into a record through its field table.
template <class T, size_t N>
ReplyReader Into(T& out, const json::Field<T> (&fields)[N]) {
  return [&out, &fields](json::Reader& r) {
    return json::ReadObject(r, out, json::FieldTable<T>(fields));
  };
}

// True when `text` is exactly one JSON object.
bool IsObject(std::string_view text) {
  json::Reader r(text);
  return r.Peek() == json::Reader::Kind::kObject && r.Skip() && r.AtEnd();
}

// `text` as one path segment: a byte that a segment can hold as it is (RFC 3986 `pchar`: letters,
// digits, "-._~", "!$&'()*+,;=", ":" and "@") stays, every other one is percent-encoded, so that a
// cloud which builds the path from the id the same way matches the signed path. An id of only
// dots would be a dot segment, which servers resolve away; its dots are encoded too.
std::string PathSegment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kKept = "-._~!$&'()*+,;=:@";
  const bool dots_only = text == "." || text == "..";
  std::string out;
  for (unsigned char c : text) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      (c != 0 && kKept.find(static_cast<char>(c)) != std::string_view::npos);
    if (kept && !dots_only) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

constexpr size_t kMaxErrorBytes = 300;

// `device` minus `server` in whole milliseconds truncated towards zero. The cloud's time may lie
// anywhere SysTime reaches (a parsed time beyond it is clamped to its ends), where the difference
// of the two does not fit in SysTime's own ticks.
int64_t DriftMs(SysTime device, SysTime server) {
  using Ticks = SysTime::duration;
  Ticks::rep diff;
  if (!__builtin_sub_overflow(device.time_since_epoch().count(), server.time_since_epoch().count(),
                              &diff)) {
    return std::chrono::duration_cast<milliseconds>(Ticks(diff)).count();
  }
  // Centuries apart: a millisecond of rounding no longer matters.
  return std::chrono::duration_cast<milliseconds>(device.time_since_epoch()).count() -
         std::chrono::duration_cast<milliseconds>(server.time_since_epoch()).count();
}

// Beyond this the device's clock disagrees with the cloud's enough to matter to people reading
// stamps (sales by day, command expiry); it is told once each time the drift crosses it.
constexpr int64_t kClockFarOffMs = 5 * 60 * 1000;
constexpr int kMaxVoucherPages = 20;

}  // namespace

Result<std::string> CommandSigningText(const Command& cmd) {
  json::Writer w;
  w.BeginObject().Field("id", cmd.ID).Field("type", cmd.Type).Key("payload").RawOrNull(cmd.Payload);
  w.Field("expiresAt", cmd.ExpiresAt).EndObject();
  return CanonicalJSON(w.str());
}

void Client::Loop(milliseconds interval, std::stop_token stop) {
  std::mt19937_64 rng(std::random_device{}());
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  milliseconds delay = std::chrono::seconds(1);
  while (true) {
    if (!WaitOrStop(stop, delay)) return;
    if (RunOnce(stop)) {
      delay = interval;
      continue;
    }
    int64_t failures;
    bool rejected;
    {
      std::lock_guard lock(mu_);
      failures = consecutive_failures_;
      rejected = auth_rejected_;
    }
    delay = BackoffDelay(failures, rejected, unit(rng));
  }
}

Status Client::Cycle(std::stop_token stop) {
  TRY(PushEvents(stop));

  json::Writer w;
  w.BeginObject().Key("health").Raw(health_ ? health_() : "{}");
  w.Field("appliedConfigVersion", engine_.Config().ConfigVersion);
  w.Key("capabilities").Raw(capabilities_ ? capabilities_() : "{}");
  w.NullableField("clockDriftMs", clock_drift_ms_);
  w.Key("coinboxNetwork").RawOrNull(coinbox_network_);
  w.EndObject();
  const std::string body = w.Take();
  HeartbeatReply reply;
  const ReplyReader read = Into(reply, kHeartbeatReplyFields);
  TRY(Call("POST", "/api/v1/device/heartbeat", &body, &read, stop));

  if (std::optional<SysTime> server = ParseRFC3339(reply.ServerTime)) {
    const int64_t drift = DriftMs(clock_.Now(), *server);
    const bool was_far = clock_drift_ms_ && std::llabs(*clock_drift_ms_) > kClockFarOffMs;
    const bool is_far = std::llabs(drift) > kClockFarOffMs;
    if (is_far && !was_far) log_.Warn("sync.clock_far_off", {{"driftMs", drift}});
    clock_drift_ms_ = drift;
  }
  if (reply.DesiredConfigVersion && *reply.DesiredConfigVersion > engine_.Config().ConfigVersion) {
    TRY(PullConfig(stop));
  }
  for (const Command& cmd : reply.Commands) HandleCommand(cmd, stop);
  TRY(PushEvents(stop));
  if (vouchers_) TRY(PullVouchers(stop));
  RefreshPayments(stop);
  return Ok();
}

Status Client::PullConfig(std::stop_token stop) {
  std::string config;
  std::string integrity;
  const ReplyReader read = [&](json::Reader& r) {
    static constexpr std::string_view kKeys[] = {"config", "integrity"};
    return json::ReadMembers(
        r, 2, [](size_t i) { return kKeys[i]; },
        [&](size_t i) {
          return i == 0 ? json::RawCodec::Read(r, config) : r.ReadString(integrity);
        });
  };
  TRY(Call("GET", "/api/v1/device/config", nullptr, &read, stop));
  if (!VerifySignedConfig(config, integrity, creds_.DeviceSecret)) {
    log_.Error("sync.config_bad_signature");
    return Ok();
  }
  TRY(engine_.ApplyConfig(config));
  return Ok();
}

void Client::HandleCommand(const Command& cmd, std::stop_token stop) {
  std::optional<std::string> done;
  engine_.WithState([&](const ledger::State& s) {
    if (auto it = s.Executed.find(cmd.ID); it != s.Executed.end()) done = it->second;
  });
  json::Writer w;
  if (done) {
    w.BeginObject().Field("status", *done).EndObject();
    Ack(cmd.ID, w.Take(), stop);
    return;
  }

  std::string status;
  std::string error;
  std::string result = "null";
  Result<std::string> signing = CommandSigningText(cmd);
  const std::string expected = signing ? HmacHex(creds_.DeviceSecret, *signing) : std::string();
  const bool signed_ok = signing && expected.size() == cmd.Signature.size() &&
                         CRYPTO_memcmp(expected.data(), cmd.Signature.data(), expected.size()) == 0;
  std::optional<SysTime> expires = ParseRFC3339(cmd.ExpiresAt);
  if (!signed_ok) {
    status = "rejected";
    error = "bad_signature";
    log_.Error("command.bad_signature", {{"id", cmd.ID}, {"type", cmd.Type}});
  } else if (!expires || *expires <= clock_.Now()) {
    status = "expired";
  } else {
    Result<std::string> ran = exec_ ? exec_(cmd.Type, cmd.Payload)
                                    : Result<std::string>(Fail(UnsupportedCommand(cmd.Type)));
    if (ran && !ran->empty() && !IsObject(*ran)) ran = Fail("invalid command result");
    // A command cut short by the stop signal has not failed: with no outcome recorded and no
    // acknowledgement, its next delivery runs it again.
    if (!ran && stop.stop_requested()) {
      log_.Warn("command.interrupted", {{"id", cmd.ID}, {"type", cmd.Type}, {"err", ran.error()}});
      return;
    }
    if (ran) {
      status = "applied";
      result = ran->empty() ? "{}" : *ran;
    } else {
      status = "failed";
      error = ran.error().text().substr(0, kMaxErrorBytes);
    }
  }
  // A record that cannot be written only means the command is run again if redelivered. The
  // outcome is kept until a margin past the command's expiry, after which a delivery is refused
  // as expired anyway; the expiry of a badly signed command is not to be trusted, and such an
  // outcome goes by the time it was recorded.
  const std::string keep_until = signed_ok && expires ? ISO(*expires) : std::string();
  (void)engine_.RecordCommand(cmd.ID, status, result, keep_until);
  w.BeginObject().Field("status", status);
  if (!error.empty()) w.Field("error", error);
  if (status == "applied") w.Key("result").Raw(result);
  w.EndObject();
  Ack(cmd.ID, w.Take(), stop);
}

void Client::Ack(const std::string& id, const std::string& body, std::stop_token stop) {
  Status s =
      Call("POST", "/api/v1/device/commands/" + PathSegment(id) + "/ack", &body, nullptr, stop);
  if (!s) log_.Warn("command.ack_failed", {{"id", id}, {"err", s.error()}});
}

Status Client::PullVouchers(std::stop_token stop) {
  for (int page = 0; page < kMaxVoucherPages; ++page) {
    std::vector<vouchers::Item> items;
    int64_t cursor = 0;
    bool more = false;
    const ReplyReader read = [&](json::Reader& r) {
      static constexpr std::string_view kKeys[] = {"items", "cursor", "more"};
      return json::ReadMembers(
          r, 3, [](size_t i) { return kKeys[i]; },
          [&](size_t i) {
            if (i == 0) return vouchers::ReadItems(r, items);
            return i == 1 ? r.ReadInt64(cursor) : r.ReadBool(more);
          });
    };
    const std::string path = "/api/v1/device/vouchers?since=" + std::to_string(vouchers_->Cursor());
    TRY(Call("GET", path, nullptr, &read, stop));
    if (!items.empty()) TRY(vouchers_->Apply(items, cursor));
    if (!more) break;
  }
  return Ok();
}

void Client::RefreshPayments(std::stop_token stop) {
  bool available = false;
  const ReplyReader read = [&](json::Reader& r) {
    const json::BoundField fields[] = {{"available", &available}};
    return json::ReadBound(r, fields);
  };
  // A failed query keeps the last answer; it never fails the cycle.
  if (Call("GET", "/api/v1/device/payments/availability", nullptr, &read, stop)) {
    std::lock_guard lock(mu_);
    payments_available_ = available;
  }
}

}  // namespace kavro::sync
