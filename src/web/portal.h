#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "core/file_ops.h"
#include "core/ids.h"
#include "core/json_writer.h"
#include "core/result.h"
#include "engine/engine.h"
#include "engine/interfaces.h"
#include "http/http.h"
#include "vouchers/redeem.h"
#include "web/limiter.h"
#include "web/setup_phones.h"
#include "web/static_files.h"

namespace kavro::web {

// ---- Components the portal is given ----
// Each may be absent; the portal then answers as if the feature did not exist. All of them are
// called from request threads without any portal lock held, so they must be safe for concurrent
// use.

// Online payments through the cloud.
class Payments {
 public:
  virtual ~Payments() = default;
  // Whether online payments are enabled for this device.
  virtual bool Available() = 0;
  // Starts a payment of `amount` centavos for the device `mac`. The result is the cloud's JSON
  // object, which carries at least the string member "paymentId".
  virtual Result<std::string> Create(const std::string& mac, int64_t amount) = 0;
  // The cloud's JSON object describing the payment `id`.
  virtual Result<std::string> Status(const std::string& id) = 0;
};

// The simulated coin box's test coin inserter.
class Sim {
 public:
  virtual ~Sim() = default;
  // True when the simulated coin box produced a coin of `pulses` pulses.
  virtual bool InsertCoin(uint32_t pulses) = 0;
};

struct SetupInfo {
  std::string Code;      // the setup code the owner types or scans
  std::string ClaimURL;  // where the owner's phone claims the router
  bool InProgress = false;
};

// The router's own setup (claiming) flow.
class Setup {
 public:
  virtual ~Setup() = default;
  virtual SetupInfo Info() = 0;
  // The PNG image of the claim QR code; fails when no setup is in progress.
  virtual Result<std::string> QR() = 0;
};

// The local voucher store and its redemption.
class Vouchers {
 public:
  virtual ~Vouchers() = default;
  // The number of vouchers whose status is "active".
  virtual int64_t ActiveCount() = 0;
  // Redeems the typed `code` for the device `mac` at `now`: checks the code's length, looks it
  // up, refuses a voucher another device holds and grants its time through the engine (once per
  // voucher). Failures come back as 400 "invalid_voucher" or "voucher_expired", 409
  // "voucher_used" or 503 "grant_failed".
  virtual vouchers::Redemption Redeem(const std::string& mac, const std::string& code,
                                      SysTime now) = 0;
};

// ---- The handler ----

// The customer portal: the portal's static files and the JSON API under "/api/portal/" that
// phones on the router's WiFi use to see their status, buy time with coins, vouchers and online
// payments, and let the owner's phone through while the router is being claimed.
//
// The portal makes no decision about money, time or windows: the engine does. It identifies the
// device by asking the router for the MAC of the connection's IP address on every request (the
// request's content is never trusted for identity), applies its three rate limiters and maps
// results to replies.
//
// Thread-safe: Handle may run on any number of request threads at once. No portal lock is held
// across a call into the engine, the router or a component.
class Portal {
 public:
  struct Options {
    engine::Engine* engine = nullptr;  // required
    engine::Router* router = nullptr;  // required; LookupMac and Authorize are used
    std::string dir;                   // the portal's static files
    // "setup-phones" in the data directory; empty keeps the setup phones in memory only.
    std::string setup_file;
    Payments* payments = nullptr;
    // Whether the cloud can be used for payments now; null counts as never.
    std::function<bool()> cloud_ok;
    Sim* sim = nullptr;  // only with the simulated coin box
    Setup* setup = nullptr;
    Vouchers* vouchers = nullptr;
    Clock* clock = nullptr;      // the time vouchers expire by; the system clock when null
    Limiter::NowFn limiter_now;  // the rate limiters' clock; the steady clock when null
    FileOps* files = nullptr;    // for "setup-phones"; the POSIX file layer when null
  };

  // Everything given must outlive the portal. The rate limiters are created here, before the
  // first request.
  explicit Portal(Options options);
  Portal(const Portal&) = delete;
  Portal& operator=(const Portal&) = delete;

  http::Response Handle(const http::Request& req);

  // True for the requests that Handle answers from the portal's files alone (GET and HEAD
  // outside the API): they never wait on the router, the engine or a component, so the server
  // runs them apart from the routes that may block for seconds.
  static bool ServesFile(const http::Request& req);
  // True for the requests whose answer waits on the cloud (starting and following a payment):
  // the server runs them on workers of their own, so a cloud that hangs never holds up coin
  // windows, coins or the status document. Decides from the method and path alone.
  static bool WaitsOnCloud(const http::Request& req);

  // The status document of the device at `ip`: one JSON object with its members in ascending
  // order, assembled from several engine calls (each a consistent snapshot, not one together).
  void WriteStatus(json::Writer& w, const std::string& ip);
  // The "setup" member of the status document: {"claimUrl","code","qr"} while a setup is in
  // progress, otherwise null.
  void WriteSetupView(json::Writer& w);

 private:
  // The device's MAC, or empty when the router does not know the IP (a lookup error included).
  std::string MacOf(const std::string& ip);
  bool PaymentsUsable();
  // A device's one turn at the cloud (portal.cc).
  class CloudTurn;

  http::Response QRImage();
  http::Response StatusReply(const std::string& ip);
  http::Response PaymentStatus(const std::string& ip, const std::string& id);
  http::Response Post(const http::Request& req, const std::string& ip);
  http::Response OpenWindow(const std::string& ip);
  http::Response FinishWindow(const std::string& ip);
  http::Response RedeemVoucher(const http::Request& req, const std::string& ip);
  http::Response StartPayment(const http::Request& req, const std::string& ip);
  http::Response DevCoin(const http::Request& req, const std::string& ip);
  http::Response SetupOnline(const std::string& ip);
  // The customer pausing (`pause`) or resuming its own session's time.
  http::Response HoldSession(const std::string& ip, bool pause);

  // Set once by the constructor and never changed.
  engine::Engine* const engine_;
  engine::Router* const router_;
  PortalFiles files_;
  Payments* const payments_;
  const std::function<bool()> cloud_ok_;
  Sim* const sim_;
  Setup* const setup_;
  Vouchers* const vouchers_;
  Clock* const clock_;

  // Each limiter and the setup phones guard themselves.
  Limiter status_limiter_;   // GET status, per IP
  Limiter post_limiter_;     // every POST, per IP
  Limiter voucher_limiter_;  // voucher redemptions, per MAC
  Limiter follow_limiter_;   // payment status, per IP
  SetupPhones setup_phones_;

  // A device's latest answer about one of its payments, served while its next lookup is under
  // way.
  struct LastAnswer {
    std::string id;
    std::string body;
  };

  std::mutex payments_mu_;  // guards the three below
  // Payment id -> MAC of the device that started it.
  std::map<std::string, std::string> payment_owners_;
  // Devices with a payment call to the cloud in flight: one each, so one phone's taps and polls
  // cannot occupy every worker kept for the cloud.
  std::set<std::string> cloud_turns_;
  // MAC -> its latest status answer; bounded like a limiter's keys.
  std::unordered_map<std::string, LastAnswer> last_answers_;
};

}  // namespace kavro::web
