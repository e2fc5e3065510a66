#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "core/http_client.h"

namespace kavro::setup::testing {

// A cloud that answers from a script: each request takes the next scripted answer (a reply or a
// transport failure); with the script used up it fails with "connection refused". Every request
// is recorded. Thread-safe.
class FakeHttpClient final : public HttpClient {
 public:
  struct Answer {
    int status = 0;  // 0: a transport failure with `body` as its text
    std::string body;
  };

  void Push(int status, std::string body) {
    std::lock_guard lock(mu_);
    script_.push_back({status, std::move(body)});
  }
  void PushFailure(std::string text) { Push(0, std::move(text)); }

  std::vector<HttpRequest> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  size_t pending() {
    std::lock_guard lock(mu_);
    return script_.size();
  }

  Result<HttpReply> Do(const HttpRequest& request, size_t max_body, std::stop_token stop) override {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    if (stop.stop_requested()) return Fail("stopped");
    if (script_.empty()) return Fail("connection refused");
    Answer a = std::move(script_.front());
    script_.pop_front();
    if (a.status == 0) return Fail(a.body);
    HttpReply reply{.status = a.status, .body = std::move(a.body)};
    if (reply.body.size() > max_body) {
      reply.body.resize(max_body);
      reply.truncated = true;
    }
    return reply;
  }

  Result<HttpReply> Stream(const HttpRequest&, const HttpBodySink&, std::stop_token) override {
    return Fail("not used");
  }

 private:
  std::mutex mu_;  // guards the fields below
  std::deque<Answer> script_;
  std::vector<HttpRequest> requests_;
};

}  // namespace kavro::setup::testing
