#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "core/file_ops.h"
#include "core/http_client.h"
#include "core/logger.h"
#include "core/result.h"
#include "sync/credentials.h"

namespace kavro::setup {

// The state file of a pending setup, in the data directory.
inline constexpr std::string_view kStateFile = "setup.json";

// What the cloud gave at the start of a setup, as kept in "setup.json". `ExpiresAt` is kept as
// the cloud wrote it and never compared with the router's clock.
struct Saved {
  std::string Code;
  std::string PollToken;
  std::string ClaimPath;
  std::string ExpiresAt;  // raw JSON value; empty when the cloud gave none
};

// What the portal shows of the setup.
struct Progress {
  std::string Code;
  std::string ClaimURL;
  bool InProgress = false;
};

// Waits `d` or until a stop is requested on `stop`; false when the stop was requested. The daemon
// gives WaitOrStop (core/stop_wait.h); a test gives one that records each wait and returns at once.
using Wait = std::function<bool(std::stop_token stop, std::chrono::nanoseconds d)>;

// The router claims itself at its cloud: it registers and gets a setup code and a claim link,
// which the portal shows as text and QR code, and polls until the owner has claimed the router in
// the cloud's own interface. The cloud then hands over the device identity, which is saved as the
// credentials file (mode 0600 from the first byte), and on_enrolled starts the sync client.
//
// A pending setup survives restarts through "setup.json". Neither the poll token nor the device
// secret is ever logged.
//
// Run is the only writer and runs on one background thread; Info and QR may be called from any
// thread at any time. `mu_` is never held during a request, a file write or a callback.
class Setup {
 public:
  struct Options {
    std::string cloud_url;   // base URL without trailing "/"
    std::string creds_path;  // the credentials file to write
    std::string data_dir;    // holds "setup.json"
    std::string model;
    std::string version;
    Logger* log = nullptr;       // required
    HttpClient* http = nullptr;  // required; its own overall limit applies to each request
    // Called once, on the setup thread after `mu_` is released, with the saved identity.
    std::function<void(const sync::Credentials&)> on_enrolled;
    Wait wait;                               // required: how Run waits between turns
    std::string net_dir = "/sys/class/net";  // where the base MAC is looked up
    FileOps* files = nullptr;                // the POSIX file layer when null
  };

  // Everything given must outlive the flow.
  explicit Setup(Options options);
  Setup(const Setup&) = delete;
  Setup& operator=(const Setup&) = delete;

  // The setup loop: resumes a pending setup from "setup.json", then starts (retrying every 15
  // seconds) and polls (every 5 seconds) until the router is enrolled or `stop` is requested. A
  // stop ends every wait and request at once and leaves the files as they are. Returns for good
  // after enrollment; call it once.
  void Run(std::stop_token stop);

  // The code and claim URL while a code is shown (in progress: a code is being shown and it is
  // not empty).
  Progress Info();
  // The PNG image of the claim QR code; fails with "no setup in progress" when no code is shown
  // or its image could not be made.
  Result<std::string> QR();

 private:
  // One turn of the loop: a start or a poll. Sets `enrolled` when the identity is saved, and
  // returns the wait before the next turn.
  std::chrono::seconds Turn(std::stop_token stop, std::optional<sync::Credentials>& enrolled);
  Status Start(std::stop_token stop);
  std::optional<sync::Credentials> Poll(std::stop_token stop, const std::string& token);
  void Set(const Saved& saved);
  void Resume();
  void Finish(const sync::Credentials& creds);
  void RemoveStateFile();
  std::string StatePath() const;

  const Options opt_;
  Logger& log_;
  HttpClient& http_;
  FileOps& files_;

  std::mutex mu_;  // guards the fields below
  std::string code_;
  std::string poll_token_;  // empty when no setup is pending at the cloud
  std::string claim_url_;
  std::string qr_png_;  // empty when the QR code could not be made
  bool active_ = false;
};

}  // namespace kavro::setup
