#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/interfaces.h"

namespace kavro::testing {

// A clock that moves only when told to.
class FakeClock final : public Clock {
 public:
  // 2025-01-01T00:00:00Z, so time stamps in tests are easy to read.
  FakeClock() : now_(std::chrono::sys_days{std::chrono::January / 1 / 2025}) {}
  SysTime Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  void Set(SysTime t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }

 private:
  std::mutex mu_;
  SysTime now_;
};

// A router that records every call and maps IP addresses to MACs from a table. Each kind of call
// can be made to fail, once or until healed.
class FakeRouter final : public engine::Router {
 public:
  struct AuthCall {
    std::string mac;
    int64_t seconds;
    int64_t down_kbps;
    int64_t up_kbps;
  };

  Status Authorize(const std::string& mac, int64_t seconds, int64_t down_kbps,
                   int64_t up_kbps) override {
    bool failed;
    {
      std::lock_guard lock(mu_);
      auth_calls_.push_back({mac, seconds, down_kbps, up_kbps});
      failed = Take(fail_authorize_);
    }
    if (std::function<void()> hook = during_authorize) hook();
    if (failed) return Fail(authorize_error);
    return Ok();
  }
  Status Disconnect(const std::string& mac) override {
    bool failed;
    {
      std::lock_guard lock(mu_);
      disconnect_calls_.push_back(mac);
      failed = Take(fail_disconnect_);
    }
    if (std::function<void()> hook = during_disconnect) hook();
    if (failed) return Fail("disconnect failed");
    return Ok();
  }
  Result<std::string> LookupMac(const std::string& ip) override {
    std::lock_guard lock(mu_);
    if (Take(fail_lookup_)) return Fail("arp unreadable");
    auto it = macs.find(ip);
    return it == macs.end() ? std::string() : it->second;
  }

  // Fail the next `n` calls (-1: every call until Heal).
  void FailAuthorize(int n = 1) { Arm(fail_authorize_, n); }
  void FailDisconnect(int n = 1) { Arm(fail_disconnect_, n); }
  void FailLookup(int n = 1) { Arm(fail_lookup_, n); }
  void Heal() {
    std::lock_guard lock(mu_);
    fail_authorize_ = fail_disconnect_ = fail_lookup_ = 0;
  }

  std::vector<AuthCall> Auths() {
    std::lock_guard lock(mu_);
    return auth_calls_;
  }
  std::vector<std::string> Disconnects() {
    std::lock_guard lock(mu_);
    return disconnect_calls_;
  }

  // Set before use; read only by the router afterwards.
  std::map<std::string, std::string> macs;  // IP -> MAC
  std::string authorize_error = "ndsctl auth: exit status 1: not running";
  // Runs inside every Authorize call after it was recorded, without the router's lock: the moment
  // in which the engine waits for the router with its own lock released. It may call the engine
  // and may clear itself.
  std::function<void()> during_authorize;
  // The same for Disconnect.
  std::function<void()> during_disconnect;

 private:
  void Arm(int& counter, int n) {
    std::lock_guard lock(mu_);
    counter = n;
  }
  static bool Take(int& counter) {
    if (counter == 0) return false;
    if (counter > 0) --counter;
    return true;
  }

  std::mutex mu_;
  std::vector<AuthCall> auth_calls_;
  std::vector<std::string> disconnect_calls_;
  int fail_authorize_ = 0;
  int fail_disconnect_ = 0;
  int fail_lookup_ = 0;
};

// A coin link that keeps every line sent, and which lines went out together.
class FakeCoinLink final : public engine::CoinLink {
 public:
  void Send(const std::vector<std::string>& lines) override {
    std::lock_guard lock(mu_);
    sends_.push_back(lines);
  }
  // Returns and forgets the lines sent so far, in order.
  std::vector<std::string> Take() {
    std::vector<std::string> out;
    for (std::vector<std::string>& send : TakeSends()) {
      for (std::string& line : send) out.push_back(std::move(line));
    }
    return out;
  }
  // Returns and forgets the sends so far, each with its lines.
  std::vector<std::vector<std::string>> TakeSends() {
    std::lock_guard lock(mu_);
    std::vector<std::vector<std::string>> out(sends_.begin(), sends_.end());
    sends_.clear();
    return out;
  }

 private:
  std::mutex mu_;
  std::deque<std::vector<std::string>> sends_;
};

}  // namespace kavro::testing
