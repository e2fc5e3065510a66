/*
 * Answers HTTP requests in-process. Do and Stream both go through Resolve, which, under the lock,
 * records the request, counts a step and picks its answer from an armed failure, the script, a
 * route or the fallback. A route or fallback handler is copied out and called after the lock is
 * released, so it may call back into the fake. Do trims the body to max_body, while Stream feeds
 * the body to the sink in chunks and counts the bytes it accepts.
 */
#include "tests/fake_http_client.h"

#include <algorithm>

namespace kavro::testing {

FakeHttpClient::FakeHttpClient() = default;

FakeHttpClient::~FakeHttpClient() = default;

void FakeHttpClient::Push(Answer answer) {
  std::lock_guard lock(mu_);
  script_.push_back(std::move(answer));
}

size_t FakeHttpClient::pending() const {
  std::lock_guard lock(mu_);
  return script_.size();
}

void FakeHttpClient::Route(std::string method, std::string target, Handler handler) {
  std::lock_guard lock(mu_);
  // Routes are tried in the order they were added: after Route("/a") and then Route("POST", "/a"),
  // a POST to /a still goes to the first, any-method route.
  std::erase_if(routes_, [&](const Routed& r) { return r.method == method && r.target == target; });
  routes_.push_back({std::move(method), std::move(target), std::move(handler)});
}

void FakeHttpClient::ClearRoutes() {
  std::lock_guard lock(mu_);
  routes_.clear();
}

void FakeHttpClient::Fallback(Handler handler) {
  std::lock_guard lock(mu_);
  fallback_ = std::move(handler);
}

void FakeHttpClient::SetChunk(size_t bytes) {
  std::lock_guard lock(mu_);
  chunk_ = bytes;
}

void FakeHttpClient::FailAtStep(int n, std::string text) {
  std::lock_guard lock(mu_);
  target_ = steps_ + n;
  target_text_ = std::move(text);
  fired_ = false;
}

void FakeHttpClient::FailAlways(std::string text) {
  std::lock_guard lock(mu_);
  always_ = std::move(text);
}

void FakeHttpClient::Heal() {
  std::lock_guard lock(mu_);
  target_ = -1;
  // The script, the routes, fired and the step count stay as they are.
  always_.reset();
}

bool FakeHttpClient::fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

int FakeHttpClient::steps() const {
  std::lock_guard lock(mu_);
  return steps_;
}

std::vector<HttpRequest> FakeHttpClient::requests(std::string_view target) const {
  std::lock_guard lock(mu_);
  std::vector<HttpRequest> out;
  for (const HttpRequest& r : requests_) {
    if (target.empty() || Matches(target, r.url)) out.push_back(r);
  }
  return out;
}

size_t FakeHttpClient::delivered() const {
  std::lock_guard lock(mu_);
  return delivered_;
}

void FakeHttpClient::Forget() {
  std::lock_guard lock(mu_);
  requests_.clear();
  delivered_ = 0;
}

std::string FakeHttpClient::PathOf(std::string_view url) {
  const size_t scheme = url.find("://");
  // The search starts after "://", so the scheme's slashes are not taken for the path; without a
  // scheme it starts at the beginning, and "h/x?y" gives "/x".
  const size_t from = url.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
  if (from == std::string_view::npos) return "/";
  std::string_view path = url.substr(from);
  return std::string(path.substr(0, path.find('?')));
}

bool FakeHttpClient::Matches(std::string_view target, std::string_view url) {
  // A whole-URL target is compared with the URL stripped of its query, so the target itself must
  // carry no query.
  if (target.find("://") != std::string_view::npos) return url.substr(0, url.find('?')) == target;
  return PathOf(url) == target;
}

FakeHttpClient::Answer FakeHttpClient::Resolve(const HttpRequest& request, std::stop_token stop) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    // A request is recorded and takes a step even when it is already stopped.
    requests_.push_back(request);
    const int step = steps_++;
    if (stop.stop_requested()) return Failure("stopped");
    if (step == target_) {
      target_ = -1;
      fired_ = true;
      return Failure(target_text_);
    }
    if (always_) return Failure(*always_);
    if (!script_.empty()) {
      Answer a = std::move(script_.front());
      script_.pop_front();
      return a;
    }
    auto route = std::find_if(routes_.begin(), routes_.end(), [&](const Routed& r) {
      return (r.method.empty() || r.method == request.method) && Matches(r.target, request.url);
    });
    // Copied so that it can be called after the lock is released.
    handler = route != routes_.end() ? route->handler : fallback_;
  }
  return handler ? handler(request) : Failure(kRefused);
}

Result<HttpReply> FakeHttpClient::Do(const HttpRequest& request, size_t max_body,
                                     std::stop_token stop) {
  Answer a = Resolve(request, stop);
  if (a.failure) return Fail(*a.failure);
  HttpReply reply{.status = a.status, .body = std::move(a.body)};
  if (reply.body.size() > max_body) {
    reply.body.resize(max_body);
    reply.truncated = true;
  }
  return reply;
}

Result<HttpReply> FakeHttpClient::Stream(const HttpRequest& request, const HttpBodySink& sink,
                                         std::stop_token stop) {
  Answer a = Resolve(request, stop);
  size_t chunk = 0;
  {
    std::lock_guard lock(mu_);
    // 0 hands the whole body to the sink as one piece.
    chunk = chunk_ == 0 ? std::max<size_t>(a.body.size(), 1) : chunk_;
  }
  // A 10-byte body with chunk 4 goes out as pieces of 4, 4 and 2 bytes.
  for (size_t at = 0; at < a.body.size(); at += chunk) {
    std::string_view piece = std::string_view(a.body).substr(at, chunk);
    if (!sink(piece)) return Fail("aborted by the sink");
    std::lock_guard lock(mu_);
    // Counted only once the sink has accepted the piece; the lock is taken for each piece, so the
    // sink runs without it.
    delivered_ += piece.size();
  }
  // Checked after the body, so a failing answer with a body delivers the body and then fails.
  if (a.failure) return Fail(*a.failure);
  return HttpReply{.status = a.status};
}

}  // namespace kavro::testing
