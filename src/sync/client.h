#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/http_client.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/logger.h"
#include "core/result.h"
#include "engine/engine.h"
#include "sync/credentials.h"
#include "vouchers/store.h"

namespace kavro::sync {

// The most of a reply body that is read; the rest is cut.
inline constexpr size_t kMaxReplyBytes = 4 * 1024 * 1024;

// Runs one remote command of `type` with its payload as received (empty when it had none) and
// returns the result map as JSON object text (empty for none).
using CommandExecutor =
    std::function<Result<std::string>(std::string_view type, std::string_view payload_json)>;
// Produces a JSON document as text.
using JsonSource = std::function<std::string()>;
// Reads the decoded reply of a request; false (with the reader's error set) refuses it.
using ReplyReader = std::function<bool(json::Reader&)>;

// True for the failure of a request that reached the cloud and got a status of 400 or more.
bool IsHttpError(const Error& e);

// The error of a command run without an executor, or of a type the executor does not know.
std::string UnsupportedCommand(std::string_view type);

// The delay before the next cycle after a failed one: 30 minutes when the cloud refused the
// device, otherwise drawn from [0, 2 s × 2^min(failures, 8)) with the ceiling capped at 300 s,
// and never below 2 s. `unit` is a random number in [0, 1).
std::chrono::milliseconds BackoffDelay(int64_t failures, bool auth_rejected, double unit);

// A remote command as the heartbeat delivers it.
struct Command {
  std::string ID;         // "id": also the key of exactly-once execution
  std::string Type;       // "type"
  std::string Payload;    // "payload": raw JSON, empty when absent
  std::string IssuedAt;   // "issuedAt": not signed, not used
  std::string ExpiresAt;  // "expiresAt": RFC 3339
  std::string Signature;  // "signature": HmacHex of the canonical signed members
};

// The text a command's signature covers: the canonical form of {"id", "type", "payload" (null
// when absent), "expiresAt"}.
Result<std::string> CommandSigningText(const Command& cmd);

// What the health report shows of the sync client.
struct SyncSnapshot {
  std::optional<SysTime> LastSuccess;
  std::optional<SysTime> LastAttempt;
  std::string LastError;
  int64_t ConsecutiveFailures = 0;
  bool CloudReachable = false;
  bool AuthRejected = false;
};
// Writes "authRejected", "cloudReachable", "consecutiveFailures", "lastAttemptAt", "lastError",
// "lastSuccessAt" and "mode" ("hybrid"), in that ascending order, into an object the caller has
// begun; a time never reached and an empty error are null.
void WriteSnapshotMembers(json::Writer& w, const SyncSnapshot& s);

// The enrolled device's cloud client: signed requests, event upload, the sync cycle and
// payments.
//
// Thread safety: Call, CreatePayment and PaymentStatus read only what is fixed at construction
// and run from any thread at once. Loop (and so RunOnce) runs on one task only. `mu_` guards the
// counters; it is never held during a request, an engine call or a callback.
class Client {
 public:
  struct Options {
    engine::Engine* engine = nullptr;  // required
    Credentials creds;
    // Required; built with the overall limit of 20 seconds per request.
    std::shared_ptr<HttpClient> http;
    Logger* log = nullptr;                // standard output when null
    Clock* clock = nullptr;               // the system clock when null
    JsonSource health;                    // the health document; {} when null
    JsonSource capabilities;              // the router's capability map; {} when null
    CommandExecutor exec;                 // null: every command fails as unsupported
    std::string coinbox_network;          // JSON object text, empty for none
    vouchers::Store* vouchers = nullptr;  // null: vouchers are not pulled
  };

  // Everything given must outlive the client.
  explicit Client(Options options);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One device-signed request to the cloud URL + `path` (which may carry a query). `body` is
  // JSON text sent as is and signed byte for byte; null sends none. A status of 400 or more
  // fails with an HTTP error whose text is the cloud's error code; a transport failure is
  // returned as it is. With `out`, a reply below 400 must decode through it.
  Status Call(std::string_view method, std::string_view path, const std::string* body,
              const ReplyReader* out = nullptr, std::stop_token stop = {});

  // Runs sync cycles until `stop` fires: the first after 1 second, then every `interval` while
  // they succeed, with back-off while they fail. Every wait ends at once on `stop`.
  void Loop(std::chrono::milliseconds interval, std::stop_token stop);
  // One cycle with its bookkeeping; true on success.
  bool RunOnce(std::stop_token stop = {});
  SyncSnapshot Snapshot();

  // Online payments: available when the cloud said so and the last cycle reached it.
  bool PaymentsOK();
  // The cloud's reply object as JSON text.
  Result<std::string> CreatePayment(const std::string& mac, int64_t amount_centavos);
  // The cloud's reply object as JSON text; "bad id" without a request for an id that is not 36
  // characters of lower-case hex and "-".
  Result<std::string> PaymentStatus(const std::string& payment_id);

  const Credentials& credentials() const { return creds_; }

 private:
  Status Cycle(std::stop_token stop);
  Status PushEvents(std::stop_token stop);
  Status PullConfig(std::stop_token stop);
  void HandleCommand(const Command& cmd, std::stop_token stop);
  void Ack(const std::string& id, const std::string& body, std::stop_token stop);
  Status PullVouchers(std::stop_token stop);
  void RefreshPayments(std::stop_token stop);
  Result<std::string> CallForObject(std::string_view method, std::string_view path,
                                    const std::string* body);

  // Fixed at construction.
  engine::Engine& engine_;
  const Credentials creds_;
  const std::shared_ptr<HttpClient> http_;
  Logger& log_;
  Clock& clock_;
  const JsonSource health_;
  const JsonSource capabilities_;
  const CommandExecutor exec_;
  const std::string coinbox_network_;
  vouchers::Store* const vouchers_;

  // Only the sync task reads and writes it: device clock minus cloud clock, once measured.
  std::optional<int64_t> clock_drift_ms_;

  std::mutex mu_;  // guards the fields below
  std::optional<SysTime> last_success_;
  std::optional<SysTime> last_attempt_;
  std::string last_error_;
  int64_t consecutive_failures_ = 0;
  bool cloud_reachable_ = false;
  bool payments_available_ = false;
  bool auth_rejected_ = false;
};

}  // namespace kavro::sync
