#include "app/curl_http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/fd.h"

namespace kavro::app {
namespace {

using std::chrono::milliseconds;

struct SeenRequest {
  std::string head;  // request line and headers
  std::string body;
};

// A one-connection-at-a-time HTTP/1.1 listener on 127.0.0.1. `reply` turns each request into the
// raw bytes to send; an empty text means "send nothing and hold the connection until the test
// ends" unless `close_after` is set, which closes the connection after the bytes (if any).
class LoopbackServer {
 public:
  struct Answer {
    std::string bytes;
    bool close_after = false;
  };
  using Reply = std::function<Answer(const SeenRequest&)>;

  explicit LoopbackServer(Reply reply) : reply_(std::move(reply)) {
    listener_ = Fd(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(listen(listener_.get(), 8), 0);
    getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  ~LoopbackServer() {
    thread_.request_stop();
    thread_.join();
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int connections() const { return connections_; }
  std::vector<SeenRequest> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  static bool WaitReadable(int fd, const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      pollfd p{.fd = fd, .events = POLLIN};
      if (poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  void Serve(std::stop_token stop) {
    while (WaitReadable(listener_.get(), stop)) {
      Fd conn(accept(listener_.get(), nullptr, nullptr));
      ++connections_;
      ServeConnection(conn.get(), stop);
    }
  }

  // Answers the requests of one connection until the peer or the answer closes it.
  void ServeConnection(int fd, const std::stop_token& stop) {
    std::string buf;
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!ReadMore(fd, buf, stop)) return;
      }
      SeenRequest req{.head = buf.substr(0, end + 4)};
      size_t length = 0;
      if (size_t at = req.head.find("Content-Length: "); at != std::string::npos) {
        length = std::stoul(req.head.substr(at + 16));
      }
      buf.erase(0, end + 4);
      while (buf.size() < length) {
        if (!ReadMore(fd, buf, stop)) return;
      }
      req.body = buf.substr(0, length);
      buf.erase(0, length);
      {
        std::lock_guard lock(mu_);
        seen_.push_back(req);
      }
      Answer a = reply_(req);
      if (a.bytes.empty() && !a.close_after) {
        while (!stop.stop_requested()) std::this_thread::sleep_for(milliseconds(5));
        return;
      }
      (void)!write(fd, a.bytes.data(), a.bytes.size());
      if (a.close_after) return;
    }
  }

  static bool ReadMore(int fd, std::string& buf, const std::stop_token& stop) {
    if (!WaitReadable(fd, stop)) return false;
    char chunk[4096];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  }

  Reply reply_;
  Fd listener_;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::mutex mu_;  // guards seen_
  std::vector<SeenRequest> seen_;
  std::jthread thread_;
};

LoopbackServer::Answer Ok(const std::string& body, int status = 200) {
  return {"HTTP/1.1 " + std::to_string(status) +
          " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body};
}

class CurlHttpClientTest : public ::testing::Test {
 protected:
  std::shared_ptr<HttpClient> client_ = NewCurlHttpClient({.overall_limit = milliseconds(5000)});
};

TEST_F(CurlHttpClientTest, SendsHeadersAndBodyAndReturnsAnyStatusAsReply) {
  LoopbackServer server([](const SeenRequest& r) {
    return Ok(r.head.starts_with("POST") ? "posted" : "{\"error\":1}", r.body.empty() ? 502 : 201);
  });
  Result<HttpReply> post = client_->Do({.method = "POST",
                                        .url = server.Url("/a?x=1"),
                                        .headers = {{"X-Kavro-Device", "dev-1"}},
                                        .body = "{\"k\":1}"},
                                       100);
  ASSERT_TRUE(post) << post.error().text();
  EXPECT_EQ(post->status, 201);
  EXPECT_EQ(post->body, "posted");
  EXPECT_FALSE(post->truncated);
  Result<HttpReply> get = client_->Do({.method = "GET", .url = server.Url("/b")}, 100);
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 502);
  EXPECT_EQ(get->body, "{\"error\":1}");

  std::vector<SeenRequest> seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].head.starts_with("POST /a?x=1 HTTP/1.1\r\n"));
  EXPECT_NE(seen[0].head.find("\r\nX-Kavro-Device: dev-1\r\n"), std::string::npos);
  EXPECT_EQ(seen[0].head.find("Expect:"), std::string::npos);
  EXPECT_EQ(seen[0].body, "{\"k\":1}");
  EXPECT_TRUE(seen[1].head.starts_with("GET /b HTTP/1.1\r\n"));
  // The second request went over the first one's connection.
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(CurlHttpClientTest, KeepsAtMostTheCapAndMarksTheReplyTruncated) {
  LoopbackServer server([](const SeenRequest&) { return Ok(std::string(100000, 'x')); });
  Result<HttpReply> r = client_->Do({.method = "GET", .url = server.Url("/")}, 1000);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, std::string(1000, 'x'));
  EXPECT_TRUE(r->truncated);
}

TEST_F(CurlHttpClientTest, AReplyCutAfterItsHeadKeepsTheBytesRead) {
  LoopbackServer server([](const SeenRequest&) {
    return LoopbackServer::Answer{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"accep", true};
  });
  Result<HttpReply> r = client_->Do({.method = "GET", .url = server.Url("/")}, 1000);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"accep");
}

TEST_F(CurlHttpClientTest, TransportFailuresAreErrors) {
  // Nothing listens on a port just freed.
  std::string refused_url;
  {
    LoopbackServer gone([](const SeenRequest&) { return Ok(""); });
    refused_url = gone.Url("/");
  }
  Result<HttpReply> refused = client_->Do({.method = "GET", .url = refused_url}, 100);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("http: ")) << refused.error().text();

  LoopbackServer hang([](const SeenRequest&) { return LoopbackServer::Answer{}; });
  Result<HttpReply> late =
      client_->Do({.method = "GET", .url = hang.Url("/"), .timeout = milliseconds(100)}, 100);
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().text().find("imed out"), std::string::npos) << late.error().text();

  Result<HttpReply> bad = client_->Do({.method = "PUT", .url = hang.Url("/")}, 100);
  EXPECT_FALSE(bad);
}

// A peer that processed a request and then closed the reused connection without a reply must not
// get the same bytes again on a new one: a signed request would repeat its nonce.
TEST_F(CurlHttpClientTest, ARequestIsNeverTransmittedTwice) {
  for (const char* method : {"POST", "GET"}) {
    SCOPED_TRACE(method);
    std::atomic<int> answered{0};
    LoopbackServer server([&](const SeenRequest&) {
      if (answered++ == 1) return LoopbackServer::Answer{.close_after = true};
      return Ok("answered");
    });
    const HttpRequest first{.method = "GET", .url = server.Url("/warm")};
    ASSERT_TRUE(client_->Do(first, 100));
    const HttpRequest second{.method = method,
                             .url = server.Url("/once"),
                             .headers = {{"X-Kavro-Nonce", "n-1"}},
                             .body = method == std::string_view("POST") ? "{}" : ""};
    Result<HttpReply> r = client_->Do(second, 100);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "http: connection closed before the reply");
    EXPECT_EQ(server.seen().size(), 2u);
    // The next request goes out on a new connection, once.
    ASSERT_TRUE(client_->Do(second, 100));
    EXPECT_EQ(server.seen().size(), 3u);
  }
}

TEST_F(CurlHttpClientTest, AStopRequestEndsAHangingRequest) {
  LoopbackServer hang([](const SeenRequest&) { return LoopbackServer::Answer{}; });
  std::stop_source stop;
  std::jthread stopper([&] {
    while (hang.seen().empty()) std::this_thread::sleep_for(milliseconds(5));
    stop.request_stop();
  });
  Result<HttpReply> r = client_->Do({.method = "GET", .url = hang.Url("/")}, 100, stop.get_token());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "http: stopped");
}

TEST_F(CurlHttpClientTest, StreamsTheBodyAndStopsWhenTheSinkRefuses) {
  const std::string body(50000, 'y');
  LoopbackServer server([&](const SeenRequest&) { return Ok(body); });
  std::string got;
  Result<HttpReply> r =
      client_->Stream({.method = "GET", .url = server.Url("/")}, [&](std::string_view chunk) {
        got.append(chunk);
        return true;
      });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(got, body);
  EXPECT_TRUE(r->body.empty());

  Result<HttpReply> refused = client_->Stream({.method = "GET", .url = server.Url("/")},
                                              [](std::string_view) { return false; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "http: body refused");
}

}  // namespace
}  // namespace kavro::app
