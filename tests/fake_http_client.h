#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_client.h"

namespace kavro::testing {

// An HTTP server answering in-process, for tests of anything that talks to the cloud or fetches a
// package. Each request (a Do or a Stream) is recorded and then answered by the first of:
//   1. an armed failure (FailAtStep, FailAlways): a transport failure; nothing scripted is used up;
//   2. the script (Push): the next answer in order;
//   3. a route (Route) for its method and path, or its whole URL;
//   4. the fallback (Fallback), or a transport failure with kRefused when there is none.
// A request whose stop token is already stopped fails with "stopped" before any of them.
//
// Do keeps at most `max_body` bytes of the body and marks the reply truncated. Stream hands the
// body to the sink in pieces of SetChunk bytes and returns the status only; a failing answer with
// a body is a transfer that breaks off after the body.
//
// Thread-safe. Handlers and sinks are called without the fake's lock held.
//
// The usual fault loop reruns one case with the failure at request 0, 1, 2 ... until the case
// runs untouched:
//   for (int k = 0;; ++k) {
//     http.FailAtStep(k);
//     bool ok = RunCase(http).has_value();
//     bool fired = http.fired();
//     http.Heal();
//     // ... check what must hold after a failure, or after success ...
//     if (!fired) break;  // the case made fewer than k + 1 requests
//   }
class FakeHttpClient final : public HttpClient {
 public:
  // What one request gets.
  struct Answer {
    int status = 200;
    std::string body;
    // A transport failure with this text instead of a reply.
    std::optional<std::string> failure;
  };
  using Handler = std::function<Answer(const HttpRequest&)>;

  // The text of a transport failure when nothing answers, and of an armed failure by default.
  static constexpr char kRefused[] = "connection refused";

  static Answer Reply(int status, std::string body = "") {
    return {.status = status, .body = std::move(body)};
  }
  static Answer Failure(std::string text) { return {.status = 0, .failure = std::move(text)}; }

  FakeHttpClient();
  ~FakeHttpClient() override;

  // Appends an answer to the script.
  void Push(Answer answer);
  void Push(int status, std::string body) { Push(Reply(status, std::move(body))); }
  void PushFailure(std::string text) { Push(Failure(std::move(text))); }
  // Scripted answers not yet used.
  size_t pending() const;

  // Answers the requests to `target` by `handler`. `target` is a path without query, compared
  // with the path of the request's URL, or a whole URL ("https://..."), compared with the URL
  // without its query. A route for a method only answers that method. A new route for the same
  // method and target replaces the old one.
  void Route(std::string target, Handler handler) {
    Route("", std::move(target), std::move(handler));
  }
  void Route(std::string method, std::string target, Handler handler);
  void ClearRoutes();
  // Answers what neither the script nor a route answers.
  void Fallback(Handler handler);

  // Bytes per call of a Stream sink; 0 (the default) hands the whole body over at once.
  void SetChunk(size_t bytes);

  // The request `n` requests from now (0: the very next) fails with `text`, once.
  void FailAtStep(int n, std::string text = kRefused);
  // Every request fails with `text` from now until Heal.
  void FailAlways(std::string text = kRefused);
  // Disarms every failure.
  void Heal();
  // Whether a failure armed by FailAtStep has fired since it was armed.
  bool fired() const;
  // Requests seen since construction.
  int steps() const;

  // The requests recorded since construction or the last Forget, oldest first; with `target`
  // only those a route for `target` would answer.
  std::vector<HttpRequest> requests(std::string_view target = "") const;
  // Body bytes that Stream sinks accepted since construction or the last Forget.
  size_t delivered() const;
  // Drops the recorded requests and the count of delivered bytes.
  void Forget();

  // The path of `url` without its query: "https://h:1/a/b?c" gives "/a/b", "https://h" gives "/".
  static std::string PathOf(std::string_view url);

  Result<HttpReply> Do(const HttpRequest& request, size_t max_body,
                       std::stop_token stop = {}) override;
  Result<HttpReply> Stream(const HttpRequest& request, const HttpBodySink& sink,
                           std::stop_token stop = {}) override;

 private:
  struct Routed {
    std::string method;  // empty: any
    std::string target;
    Handler handler;
  };

  // Records `request` and finds its answer.
  Answer Resolve(const HttpRequest& request, std::stop_token stop);
  static bool Matches(std::string_view target, std::string_view url);

  mutable std::mutex mu_;  // guards every field below
  std::deque<Answer> script_;
  std::vector<Routed> routes_;
  Handler fallback_;
  size_t chunk_ = 0;
  std::vector<HttpRequest> requests_;
  size_t delivered_ = 0;
  int steps_ = 0;
  int target_ = -1;  // the step that fails, -1: none
  std::string target_text_;
  std::optional<std::string> always_;
  bool fired_ = false;
};

}  // namespace kavro::testing
