/*
 * Exercises HttpServer end to end over loopback sockets. Each ServerTest starts a server on a free
 * port whose handler records every Request under a mutex, while Conn clients send raw bytes and
 * read raw replies. The Gate holds requests for "/block" inside a worker, so pools, connection
 * limits and shutdown can be tested while handlers are busy. The tests cover parsing, body caps,
 * keep-alive, deadlines, server-made error replies, worker lanes, per-address connection limits
 * and listening.
 */
#include "http/server.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/respond.h"
#include "http/server_test_support.h"

namespace kavro::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::Conn;
using test_support::Gate;

// One minimal keep-alive request; the default handler answers it 200 with "hello".
constexpr char kGet[] = "GET / HTTP/1.1\r\nHost: t\r\n\r\n";

// A reply the server made by itself is written as a handler's error reply is.
void ExpectServerError(const test_support::Reply& reply, int status, const std::string& code) {
  EXPECT_EQ(reply.status, status);
  EXPECT_EQ(reply.body, "{\"error\":{\"code\":\"" + code + "\",\"message\":\"" + code + "\"}}\n");
  EXPECT_EQ(reply.headers.Get("content-type"), kJSONContentType);
  for (const HeaderField& h : kSecurityHeaders) {
    EXPECT_EQ(reply.headers.Get(h.name), h.value) << h.name;
  }
}

// Deadlines that no test outlasts: a connection closed within seconds was closed by the server's
// choice, not at a deadline, however slow the machine.
ServerOptions WithoutDeadlines(ServerOptions options) {
  // Sixty seconds is far above every ClosedWithin wait used here (at most 14 s), so a close seen
  // in a test cannot come from these deadlines.
  options.header_timeout = 60s;
  options.request_timeout = 60s;
  return options;
}

class ServerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Opening the gate first releases any handler parked in Pass; the server's destructor waits
    // for running handlers, so resetting first could hang.
    gate_.Open();
    server_.reset();
  }

  // Starts the server on a free loopback port with `handler_`.
  void Start(ServerOptions options = {}) {
    // Port 0 lets the system pick a free port; LocalAddress then gives the real one to Connect.
    auto server = HttpServer::Listen(
        network_, "127.0.0.1:0", [this](const Request& r) { return Handle(r); }, options);
    ASSERT_TRUE(server.has_value()) << server.error().text();
    server_ = std::move(*server);
  }

  Conn Connect(int receive_buffer = 0, const char* source = nullptr) {
    auto conn = Conn::To(server_->LocalAddress(), receive_buffer, source);
    EXPECT_TRUE(conn.has_value());
    if (!conn) throw std::runtime_error("connect failed");
    return std::move(*conn);
  }

  Response Handle(const Request& request) {
    {
      std::lock_guard lock(mu_);
      // Recorded before any blocking, so Seen shows a request as soon as its handler has started.
      seen_.push_back(request);
    }
    // Only "/block" requests wait in the gate, so tests can count entered handlers with
    // WaitEntered.
    if (request.path == "/block") gate_.Pass();
    if (handler_) return handler_(request);
    Response r;
    r.headers.Set("content-type", "text/plain");
    r.body = "hello";
    return r;
  }

  std::vector<Request> Seen() {
    std::lock_guard lock(mu_);
    // Returns a copy so the caller reads it without holding the lock while handlers keep
    // appending.
    return seen_;
  }

  // Declared first so it is destroyed last: members are destroyed in reverse order, and the
  // network thread must outlive the server.
  NetworkThread network_;
  Gate gate_;
  Handler handler_;  // replaces the "hello" reply when set
  std::mutex mu_;    // guards seen_
  std::vector<Request> seen_;
  std::unique_ptr<HttpServer> server_;
};

TEST_F(ServerTest, GetReachesHandlerAndReplyArrives) {
  handler_ = [](const Request&) {
    Response r;
    r.status = 201;
    r.headers.Set("x-kavro", "yes");
    r.body = "made";
    return r;
  };
  Start();
  Conn c = Connect();
  // Two fields named X-Test in different case: Get on the request returns the first, showing kept
  // order and case-insensitive lookup.
  auto reply =
      c.Ask("GET /api/x?y=1&z=2 HTTP/1.1\r\nHost: t\r\nX-Test: one\r\nx-test: two\r\n\r\n");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 201);
  EXPECT_EQ(reply->version, "HTTP/1.1");
  EXPECT_EQ(reply->headers.Get("x-kavro"), "yes");
  // The server sets content-length from the body, "made" being 4 bytes.
  EXPECT_EQ(reply->headers.Get("content-length"), "4");
  EXPECT_EQ(reply->body, "made");

  auto seen = Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/api/x?y=1&z=2");
  EXPECT_EQ(seen[0].path, "/api/x");
  EXPECT_EQ(seen[0].query, "y=1&z=2");
  EXPECT_EQ(seen[0].headers.Get("X-TEST"), "one");
  EXPECT_EQ(seen[0].headers.Get("host"), "t");
  EXPECT_EQ(seen[0].body, "");
  EXPECT_FALSE(seen[0].body_truncated);
  // The remote address is the client's own end, so its port is the client socket's local port.
  EXPECT_EQ(seen[0].remote, "127.0.0.1:" + std::to_string(c.LocalPort()));
}

TEST_F(ServerTest, TargetSplitsIntoPathAndQuery) {
  struct Case {
    const char* target;
    const char* path;
    const char* query;
  };
  // A trailing "?" gives an empty query, only the first "?" splits, percent escapes stay
  // undecoded, and an absolute-form target reduces to its path or to "/".
  const Case cases[] = {
      {"/", "/", ""},
      {"/a/b?", "/a/b", ""},
      {"/a?x=1?y=2", "/a", "x=1?y=2"},
      {"/%2e%2e/x?q", "/%2e%2e/x", "q"},
      {"http://portal.local/api/s?z=1", "/api/s", "z=1"},
      {"http://portal.local", "/", ""},
  };
  Start();
  Conn c = Connect();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    ASSERT_TRUE(c.Ask(std::string("GET ") + tc.target + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    Request seen = Seen().back();
    EXPECT_EQ(seen.target, tc.target);
    EXPECT_EQ(seen.path, tc.path);
    EXPECT_EQ(seen.query, tc.query);
  }
}

TEST_F(ServerTest, PostBodiesReachHandler) {
  struct Case {
    const char* name;
    std::string request;
  };
  // The same 11-byte body, sent with a declared length and as chunks of 5 and 6 bytes, must reach
  // the handler identically.
  const Case cases[] = {
      {"content-length",
       "POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 11\r\n\r\n{\"a\":\"xyz\"}"},
      {"chunked",
       "POST /p HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\n{\"a\":\r\n6\r\n\"xyz\"}\r\n0\r\n\r\n"},
  };
  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn = Connect();
    auto reply = conn.Ask(c.request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    auto seen = Seen();
    EXPECT_EQ(seen.back().method, "POST");
    EXPECT_EQ(seen.back().body, "{\"a\":\"xyz\"}");
    EXPECT_FALSE(seen.back().body_truncated);
  }
}

TEST_F(ServerTest, BodyOverCapIsCutAndMarkedAndConnectionStaysUsable) {
  // The handler gets 100 of the 250 body bytes; the rest are read and dropped rather than refused,
  // since refuse_body_bytes stays at its default.
  Start({.max_body_bytes = 100});
  std::string body(250, 'b');
  // Distinct first bytes show that the kept part is the start of the body.
  body.replace(0, 3, "abc");
  Conn c = Connect();
  auto reply = c.Ask("POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 250\r\n\r\n" + body);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  auto seen = Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, body.substr(0, 100));
  EXPECT_TRUE(seen[0].body_truncated);

  // The rest of the body was consumed, so the next request parses cleanly.
  reply = c.Ask(kGet);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(Seen().size(), 2u);
}

TEST_F(ServerTest, BodyExactlyAtCapIsNotMarked) {
  Start({.max_body_bytes = 100});
  Conn c = Connect();
  // 100 bytes fill the cap without passing it, so no received byte goes unkept and truncated stays
  // false.
  auto reply =
      c.Ask("POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x'));
  ASSERT_TRUE(reply);
  EXPECT_EQ(Seen()[0].body.size(), 100u);
  EXPECT_FALSE(Seen()[0].body_truncated);
}

TEST_F(ServerTest, BodyOverRefuseLimitGets413AndClose) {
  struct Case {
    const char* name;
    std::string request;
  };
  std::string chunk(4096, 'c');
  std::string chunked = "POST /p HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Four chunks of 0x1000 = 4096 bytes make 16384, over the 10000-byte refuse limit although no
  // length is declared, so the limit trips while chunks are counted.
  for (int i = 0; i < 4; ++i) chunked += "1000\r\n" + chunk + "\r\n";
  // A declared 100000 bytes exceeds 10000 before any body byte is sent, so this refusal comes from
  // the header alone.
  const Case cases[] = {
      {"declared length", "POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n"},
      {"chunked", chunked},
  };
  Start({.max_body_bytes = 100, .refuse_body_bytes = 10000});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn = Connect();
    auto reply = conn.Ask(c.request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 413);
    EXPECT_EQ(reply->body,
              "{\"error\":{\"code\":\"body_too_large\",\"message\":\"body_too_large\"}}\n");
    EXPECT_TRUE(conn.ClosedWithin(5s));
  }
  EXPECT_TRUE(Seen().empty());
}

TEST_F(ServerTest, HeadGetsHeadersOnly) {
  Start();
  Conn c = Connect();
  // Conn is told the reply carries no body, as for any HEAD reply.
  auto reply = c.Ask("HEAD / HTTP/1.1\r\nHost: t\r\n\r\n", /*head=*/true);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  // Content-length still describes the 5-byte "hello" body that a GET would have received.
  EXPECT_EQ(reply->headers.Get("content-length"), "5");
  EXPECT_EQ(Seen()[0].method, "HEAD");
  // Had the body been sent it would now be read as the start of the next reply.
  reply = c.Ask(kGet);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "hello");
}

TEST_F(ServerTest, HandlerCanAskForHeadOnly) {
  handler_ = [](const Request&) {
    Response r;
    r.body = "not sent";
    r.head_only = true;
    return r;
  };
  Start();
  Conn c = Connect();
  auto reply = c.Ask(kGet, /*head=*/true);
  ASSERT_TRUE(reply);
  // Eight bytes for "not sent" though no body follows; the second ask would misparse if the body
  // had been written.
  EXPECT_EQ(reply->headers.Get("content-length"), "8");
  EXPECT_TRUE(c.Ask(kGet, /*head=*/true));
}

TEST_F(ServerTest, KeepAliveServesSequentialAndPipelinedRequests) {
  handler_ = [](const Request& r) {
    Response resp;
    resp.body = r.path;
    return resp;
  };
  Start();
  Conn c = Connect();
  for (const char* path : {"/one", "/two"}) {
    auto reply = c.Ask(std::string("GET ") + path + " HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, path);
  }
  // Both requests go in one write, so the server must parse the second from what stays in its
  // buffer after the first and answer them in order.
  ASSERT_TRUE(
      c.Send("GET /three HTTP/1.1\r\nHost: t\r\n\r\nGET /four HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto third = c.Read();
  auto fourth = c.Read();
  ASSERT_TRUE(third && fourth);
  EXPECT_EQ(third->body, "/three");
  EXPECT_EQ(fourth->body, "/four");
}

TEST_F(ServerTest, ConnectionKeptOrClosedAsTheClientAsks) {
  struct Case {
    const char* request;
    const char* version;
    bool kept;
  };
  // HTTP/1.0 closes unless it asks for keep-alive, and HTTP/1.1 stays open unless it asks for
  // close; the reply carries the request's version.
  const Case cases[] = {
      {"GET / HTTP/1.0\r\n\r\n", "HTTP/1.0", false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.0", true},
      {"GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", "HTTP/1.1", false},
      {"GET / HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1", true},
  };
  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    Conn conn = Connect();
    auto reply = conn.Ask(c.request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->version, c.version);
    EXPECT_EQ(reply->body, "hello");
    if (c.kept) {
      EXPECT_TRUE(conn.Ask(c.request));
    } else {
      EXPECT_TRUE(conn.ClosedWithin(5s));
    }
  }
}

TEST_F(ServerTest, HandlerConnectionCloseEndsTheConnection) {
  handler_ = [](const Request&) {
    Response r;
    // The handler's Connection: close is honoured by closing once the reply is written.
    r.headers.Set("Connection", "close");
    return r;
  };
  Start();
  Conn c = Connect();
  auto reply = c.Ask(kGet);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->headers.Get("connection"), "close");
  EXPECT_TRUE(c.ClosedWithin(5s));
}

TEST_F(ServerTest, ExpectContinueGetsInterimReplyBeforeBody) {
  Start();
  Conn c = Connect();
  ASSERT_TRUE(
      c.Send("POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  // The 100 interim reply must arrive while the body is still unsent, or this Read would wait.
  auto interim = c.Read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c.Send("ping"));
  auto reply = c.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(Seen()[0].body, "ping");
}

TEST_F(ServerTest, MalformedRequestGets400AndClose) {
  // Each case breaks the grammar differently: a line with no target or version, raw binary bytes,
  // a control character in the target, a field without a colon, a non-numeric or conflicting
  // Content-Length, a bad chunk size, and a bare CR inside a value.
  const std::string cases[] = {
      "GARBAGE\r\n\r\n",
      std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11),
      "GET /\x01 HTTP/1.1\r\nHost: t\r\n\r\n",
      "GET / HTTP/1.1\r\nNo colon here\r\n\r\n",
      "GET / HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
      "GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nxy",
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      "GET / HTTP/1.1\r\nX: a\rb\r\n\r\n",
  };
  Start();
  for (const auto& request : cases) {
    SCOPED_TRACE(request);
    Conn conn = Connect();
    auto reply = conn.Ask(request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    EXPECT_EQ(reply->headers.Get("connection"), "close");
    EXPECT_TRUE(conn.ClosedWithin(5s));
  }
  EXPECT_TRUE(Seen().empty());
}

TEST_F(ServerTest, HeaderBlockOverLimitGets431AndClose) {
  // A 20000-byte field value alone exceeds the 16384-byte block limit.
  Start({.max_header_bytes = 16384});
  Conn c = Connect();
  std::string request =
      "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n";
  auto reply = c.Ask(request);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 431);
  EXPECT_TRUE(c.ClosedWithin(5s));

  // A block just under the limit is fine.
  Conn ok = Connect();
  // 16 + 7 + 16000 + 4 = 16027 bytes, under 16384.
  reply = ok.Ask("GET / HTTP/1.1\r\nX-Big: " + std::string(16000, 'a') + "\r\n\r\n");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(Seen().size(), 1u);
}

TEST_F(ServerTest, HeaderLimitCountsTheRequestLineHoweverTheBlockArrives) {
  Start({.max_header_bytes = 1024});
  Conn c = Connect();
  // Grows the connection's read buffer, so the next block arrives in one read.
  auto reply = c.Ask("GET / HTTP/1.1\r\nX-Pad: " + std::string(900, 'a') + "\r\n\r\n");
  // That block, 16 + 7 + 900 + 4 = 927 bytes, is within the 1024 limit and is answered normally.
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  // The request line and the fields each within the limit, together over it.
  reply = c.Ask("GET /" + std::string(500, 'p') + " HTTP/1.1\r\nX-Pad: " + std::string(600, 'a') +
                "\r\n\r\n");
  // The request line is 5 + 500 + 11 = 516 bytes and the field 7 + 600 + 2 = 609, each under 1024,
  // but the block with its blank line is 1127, so HeaderOverLimit must catch what the parser's
  // separate checks let through.
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 431);
  EXPECT_TRUE(c.ClosedWithin(5s));
  EXPECT_EQ(Seen().size(), 1u);
}

TEST_F(ServerTest, StalledConnectionsAreClosedAtTheirDeadline) {
  // Header cases run without a whole-request deadline, so only the header deadline can close them.
  const ServerOptions header_only = {.header_timeout = 300ms, .request_timeout = 0ms};
  const ServerOptions whole_request = {.header_timeout = 300ms, .request_timeout = 600ms};
  struct Case {
    const char* name;
    ServerOptions options;
    std::string sent;
  };
  // Each case stalls in a different phase: before any byte, mid-header, idle on a kept connection
  // after one answered request, and mid-body after a complete header.
  const Case cases[] = {
      {"nothing sent", header_only, ""},
      {"half a header", header_only, "GET / HTTP/1.1\r\nHost: t\r\nX-Half: "},
      {"idle after a reply", header_only, kGet},
      {"half a body", whole_request,
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nhalf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each case, since each case needs its own options.
    server_.reset();
    Start(c.options);
    Conn conn = Connect();
    ASSERT_TRUE(conn.Send(c.sent));
    // Five seconds is far over the 300 and 600 ms deadlines, so a slow machine still passes.
    EXPECT_TRUE(conn.ClosedWithin(5s));
  }
}

TEST_F(ServerTest, ManyStalledHeadersDoNotDelayANormalRequest) {
  constexpr int kStalled = 100;
  // The header deadline leaves room for opening every connection on a loaded machine, so the
  // first stalled one is still waiting when the normal request is answered.
  Start({.header_timeout = 4000ms, .request_timeout = 8000ms});
  std::vector<Conn> stalled;
  for (int i = 0; i < kStalled; ++i) {
    // From ten addresses, each within its share of connections.
    const std::string source = "127.0.1." + std::to_string(1 + i % 10);
    stalled.push_back(Connect(0, source.c_str()));
    ASSERT_TRUE(stalled.back().Send("GET / HTTP/1.1\r\nHost: t\r\nX-Slow: "));
  }
  Conn normal = Connect();
  auto reply = normal.Ask(kGet);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  // Answered while every stalled connection is still waiting for its deadline.
  EXPECT_TRUE(stalled.front().QuietAndOpen());
  EXPECT_TRUE(stalled.back().QuietAndOpen());

  auto start = Clock::now();
  for (auto& conn : stalled) ASSERT_TRUE(conn.ClosedWithin(14s));
  // Each stalled connection's 4 s header deadline runs from its own start, so all close near that
  // mark together rather than one after another.
  EXPECT_LT(Clock::now() - start, 10s);
}

TEST_F(ServerTest, ReplyNotReadInTimeIsCutAtTheWriteDeadline) {
  // 32 << 20 is 32 MiB, far more than a 4096-byte receive buffer takes, so the write stalls while
  // the client reads nothing.
  constexpr size_t kBig = 32 << 20;
  handler_ = [](const Request& r) {
    Response resp;
    if (r.path == "/big") resp.body.assign(kBig, 'z');
    return resp;
  };
  Start({.header_timeout = 2000ms, .write_timeout = 300ms});
  Conn slow = Connect(/*receive_buffer=*/4096);
  ASSERT_TRUE(slow.Send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n"));
  // Waiting for the server to close an idle connection at its longer header deadline lets the
  // write deadline pass without a sleep.
  Conn idle = Connect();
  // The idle connection closes at the 2000 ms header deadline, well after the 300 ms write
  // deadline.
  ASSERT_TRUE(idle.ClosedWithin(10s));
  size_t received = 0;
  ASSERT_TRUE(slow.ClosedWithin(10s, &received));
  // Fewer bytes than the body show that the write was cut rather than completed.
  EXPECT_LT(received, kBig);
}

TEST_F(ServerTest, FullPoolAnswers503AtOnceWhileQuickRequestsPass) {
  // One ordinary worker and no queue, so a second ordinary request has nowhere to wait; paths
  // starting "/file" take the quick lane.
  Start({.workers = 1, .queue = 0, .quick = [](const Request& r) {
           return r.path.starts_with("/file");
         }});
  Conn busy = Connect();
  ASSERT_TRUE(busy.Send("GET /block HTTP/1.1\r\nHost: t\r\n\r\n"));
  // WaitEntered(1) confirms that the /block handler holds the only ordinary worker before the next
  // request.
  ASSERT_TRUE(gate_.WaitEntered(1));

  Conn refused = Connect();
  auto reply = refused.Ask(kGet);
  ASSERT_TRUE(reply);
  ExpectServerError(*reply, 503, "server_busy");
  EXPECT_EQ(reply->headers.Get("retry-after"), "1");
  // Quick requests have workers of their own.
  Conn quick = Connect();
  for (int i = 0; i < 3; i++) {
    reply = quick.Ask("GET /file.js HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "hello");
  }

  gate_.Open();
  reply = busy.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  // The refused connection stays usable once a worker is free. The worker hands its reply to the
  // I/O thread a moment before it counts itself idle, so a request right after may still meet a
  // full pool; it is asked again until the slot shows free.
  for (int attempt = 0; attempt < 500; attempt++) {
    reply = refused.Ask(kGet);
    ASSERT_TRUE(reply);
    if (reply->status != 503) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(reply->status, 200);
}

TEST_F(ServerTest, RequestsWaitingOnAnotherHostNeverHoldTheOrdinaryWorkers) {
  // The remote lane has one worker and no queue; /file paths go quick, /far paths remote, and all
  // others ordinary.
  Start({.workers = 1,
         .queue = 0,
         .quick = [](const Request& r) { return r.path.starts_with("/file"); },
         .remote = [](const Request& r) { return r.path.starts_with("/far"); },
         .remote_workers = 1,
         .remote_queue = 0});
  // Set after Start; Handle reads handler_ on each request, and none has been sent yet.
  handler_ = [this](const Request& r) {
    // Only /far requests wait in the gate, holding the single remote worker.
    if (r.path.starts_with("/far")) gate_.Pass();
    Response res;
    res.body = r.path;
    return res;
  };
  // One running request fills the remote lane; the next is refused at once.
  Conn running = Connect();
  ASSERT_TRUE(running.Send("GET /far/1 HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(gate_.WaitEntered(1));
  Conn refused = Connect();
  auto reply = refused.Ask("GET /far/2 HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(reply);
  ExpectServerError(*reply, 503, "server_busy");

  // The ordinary and the quick workers answer as if nothing were waiting.
  Conn other = Connect();
  for (const char* path : {"/status", "/coin", "/file.js"}) {
    reply = other.Ask("GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(reply) << path;
    EXPECT_EQ(reply->status, 200) << path;
    EXPECT_EQ(reply->body, path);
  }

  gate_.Open();
  reply = running.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "/far/1");
}

TEST_F(ServerTest, HandlerFailuresBecome500) {
  // A thrown exception and an invalid status such as 42 must both end as 500.
  handler_ = [](const Request& r) -> Response {
    if (r.path == "/throw") throw std::runtime_error("boom");
    Response resp;
    resp.status = 42;
    return resp;
  };
  Start();
  Conn c = Connect();
  for (const char* path : {"/throw", "/bad-status"}) {
    SCOPED_TRACE(path);
    auto reply = c.Ask(std::string("GET ") + path + " HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 500);
  }
}

TEST_F(ServerTest, RepliesOfTheServerItselfCarryTheErrorBodyAndSecurityHeaders) {
  struct Case {
    std::string request;
    int status;
    std::string code;
  };
  // One case for each reply the server writes itself: bad request, body refused, headers too
  // large, and a handler that throws.
  const Case cases[] = {
      {"GARBAGE\r\n\r\n", 400, "bad_request"},
      {"POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n", 413, "body_too_large"},
      {"GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n", 431,
       "headers_too_large"},
      {"GET /throw HTTP/1.1\r\nHost: t\r\n\r\n", 500, "internal_error"},
  };
  handler_ = [](const Request&) -> Response { throw std::runtime_error("boom"); };
  // These limits make the 100000-byte body and the 20000-byte field trip their cases.
  Start({.max_header_bytes = 16384, .refuse_body_bytes = 10000});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Conn conn = Connect();
    auto reply = conn.Ask(c.request);
    ASSERT_TRUE(reply);
    ExpectServerError(*reply, c.status, c.code);
  }
}

TEST_F(ServerTest, HandlerHeadersCannotSplitTheReply) {
  handler_ = [](const Request&) {
    Response r;
    r.headers.Add("x-ok", "fine");
    // The test expects the server to drop the value holding CR LF and the name with a space, and
    // to write content-length from the 3-byte body instead of 999.
    r.headers.Add("x-evil", "a\r\nset-cookie: owned");
    r.headers.Add("bad name", "v");
    r.headers.Add("content-length", "999");
    r.body = "abc";
    return r;
  };
  Start();
  Conn c = Connect();
  auto reply = c.Ask(kGet);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->headers.Get("x-ok"), "fine");
  EXPECT_FALSE(reply->headers.Has("x-evil"));
  EXPECT_FALSE(reply->headers.Has("set-cookie"));
  EXPECT_FALSE(reply->headers.Has("bad name"));
  EXPECT_EQ(reply->headers.Get("content-length"), "3");
  EXPECT_EQ(reply->body, "abc");
}

TEST_F(ServerTest, ConnectionsOverTheLimitAreClosedWhenNoneIsIdle) {
  // Both connections are busy in /block handlers and neither is idle, so a third cannot displace
  // one and is closed at once.
  Start(WithoutDeadlines({.max_connections = 2}));
  Conn first = Connect();
  ASSERT_TRUE(first.Send("GET /block HTTP/1.1\r\nHost: t\r\n\r\n"));
  Conn second = Connect();
  ASSERT_TRUE(second.Send("GET /block HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(gate_.WaitEntered(2));
  Conn third = Connect();
  EXPECT_TRUE(third.ClosedWithin(10s));
  gate_.Open();
  // The busy connections were not displaced: both still get their replies.
  EXPECT_TRUE(first.Read());
  EXPECT_TRUE(second.Read());
}

TEST_F(ServerTest, AFullServerMakesRoomFromTheAddressHoldingTheMost) {
  // One client holding stalled headers must not lock every phone out: a newcomer displaces the
  // longest-idle connection of the address with the most connections, never another phone's.
  Start(WithoutDeadlines({.max_connections = 4}));
  // Each loopback source address counts as its own client address for the limits.
  Conn phone = Connect(0, "127.0.0.2");
  // A partial header keeps the connection idle, waiting for its header, so it is one that may give
  // way.
  ASSERT_TRUE(phone.Send("GET / HTTP/1.1\r\nHo"));
  std::vector<Conn> flood;
  for (int i = 0; i < 3; i++) {
    flood.push_back(Connect(0, "127.0.0.1"));
    ASSERT_TRUE(flood.back().Send("GET / HTTP/1.1\r\nHo"));
  }
  // The newest flood connection evicts the oldest of its own address, not the phone's.
  flood.push_back(Connect(0, "127.0.0.1"));
  EXPECT_TRUE(flood.front().ClosedWithin(10s));

  // A third address with nothing open is within its share, so the server, full again, closes the
  // oldest remaining flood connection, whose address holds three against the phone's one.
  Conn newcomer = Connect(0, "127.0.0.3");
  EXPECT_TRUE(flood[1].ClosedWithin(10s));
  auto reply = newcomer.Ask(kGet);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  ASSERT_TRUE(phone.Send("st: t\r\n\r\n"));
  reply = phone.Read();
  ASSERT_TRUE(reply) << "the phone kept its connection";
  EXPECT_EQ(reply->status, 200);
}

// Starts a request whose declared body then arrives a byte at a time, as a flood does: the
// connection stays busy until its request deadline. The interim reply shows that the server has
// read the header. False when the server closed the connection instead.
bool StartTrickle(Conn& conn) {
  if (!conn.Send("POST /p HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\n"
                 "Content-Length: 1000\r\n\r\n")) {
    return false;
  }
  auto interim = conn.Read();
  // One body byte of the declared 1000 keeps the connection mid-body, so it counts as busy, not
  // idle.
  return interim && interim->status == 100 && conn.Send("x");
}

TEST_F(ServerTest, OneAddressTricklingBodiesCannotTakeEveryConnection) {
  // Three per address and eight in all: the flood fills its share with busy connections, leaving
  // five places for other addresses.
  Start(WithoutDeadlines({.max_connections = 8, .max_connections_per_address = 3}));
  std::vector<Conn> flood;
  for (int i = 0; i < 3; i++) {
    flood.push_back(Connect(0, "127.0.0.1"));
    ASSERT_TRUE(StartTrickle(flood.back()));
  }
  // Beyond its share the flood displaces only its own idle connections, and it has none.
  for (int i = 0; i < 5; i++) {
    Conn more = Connect(0, "127.0.0.1");
    // Each connection beyond the share of three finds no idle one of its own address and is
    // closed, although the server has room.
    EXPECT_TRUE(more.ClosedWithin(10s)) << i;
  }
  for (Conn& conn : flood) EXPECT_TRUE(conn.QuietAndOpen());

  Conn phone = Connect(0, "127.0.0.2");
  for (const char* path : {"/", "/api/portal/status"}) {
    auto reply = phone.Ask(std::string("GET ") + path + " HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(reply) << path;
    EXPECT_EQ(reply->status, 200);
  }
}

TEST_F(ServerTest, AnAddressOverItsShareDisplacesItsOwnIdleConnection) {
  Start(WithoutDeadlines({.max_connections_per_address = 2}));
  Conn first = Connect(0, "127.0.0.1");
  Conn second = Connect(0, "127.0.0.1");
  // Only the second is made busy, which leaves the first as the one idle connection that may give
  // way.
  ASSERT_TRUE(StartTrickle(second));
  Conn third = Connect(0, "127.0.0.1");
  EXPECT_TRUE(first.ClosedWithin(10s));
  EXPECT_TRUE(second.QuietAndOpen());
  auto reply = third.Ask(kGet);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

TEST_F(ServerTest, APhonesFreshConnectionNeverGivesWayToAnotherAddressFlood) {
  // The per-address share equals the total, so the flood's newcomer is within its share while the
  // server is full.
  Start(WithoutDeadlines({.max_connections = 4, .max_connections_per_address = 4}));
  Conn phone = Connect(0, "127.0.0.2");
  std::vector<Conn> flood;
  for (int i = 0; i < 3; i++) {
    flood.push_back(Connect(0, "127.0.0.1"));
    ASSERT_TRUE(StartTrickle(flood.back()));
  }
  // The server is full and the flood's own connections are all busy: its newcomer goes.
  Conn newcomer = Connect(0, "127.0.0.1");
  // The only idle connection is the phone's, whose address holds fewer connections than the
  // flood's would, so nothing may give way and the newcomer is closed.
  EXPECT_TRUE(newcomer.ClosedWithin(10s));
  auto reply = phone.Ask(kGet);
  ASSERT_TRUE(reply) << "the phone kept its connection";
  EXPECT_EQ(reply->status, 200);
}

TEST_F(ServerTest, ShutdownClosesIdleStalledAndBusyConnectionsAtOnce) {
  // No deadlines, so the closes below come from Shutdown alone.
  Start(WithoutDeadlines({}));
  Conn idle = Connect();
  Conn stalled = Connect();
  ASSERT_TRUE(stalled.Send("GET / HTTP/1.1\r\nHo"));
  Conn busy = Connect();
  ASSERT_TRUE(busy.Send("GET /block HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(gate_.WaitEntered(1));
  std::string address = server_->LocalAddress();

  server_->Shutdown();
  EXPECT_TRUE(idle.ClosedWithin(10s));
  EXPECT_TRUE(stalled.ClosedWithin(10s));
  EXPECT_TRUE(busy.ClosedWithin(10s));
  EXPECT_FALSE(Conn::To(address).has_value());
  server_->Shutdown();  // a second call is harmless
}

TEST_F(ServerTest, ListenOnBusyPortFails) {
  Start();
  // Same address as the running server, whose port is already bound.
  auto second = HttpServer::Listen(network_, server_->LocalAddress(), handler_);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().errnum(), EADDRINUSE);
  EXPECT_NE(second.error().text().find(server_->LocalAddress()), std::string::npos)
      << second.error().text();
}

TEST_F(ServerTest, ListenRejectsInvalidAddresses) {
  // Rejected forms: no port separator, an empty, named, out-of-range or negative port, an
  // unbracketed IPv6 literal, an unclosed bracket, and an IPv4-looking host with an out-of-range
  // part.
  for (const char* address : {"8080", "127.0.0.1:", "127.0.0.1:http", "127.0.0.1:70000",
                              "127.0.0.1:-1", "::1:80", "[::1:80", "999.1.1.1:80"}) {
    SCOPED_TRACE(address);
    auto server = HttpServer::Listen(network_, address, handler_);
    ASSERT_FALSE(server.has_value());
    EXPECT_NE(server.error().text().find(address), std::string::npos) << server.error().text();
  }
}

TEST_F(ServerTest, ListenAcceptsHostNamesAndEmptyHost) {
  // A host name resolved passively, the empty host (IPv6 dual-stack first, then IPv4) and the IPv4
  // wildcard.
  for (const char* address : {"localhost:0", ":0", "0.0.0.0:0"}) {
    SCOPED_TRACE(address);
    auto server = HttpServer::Listen(network_, address, [](const Request& r) {
      Response resp;
      resp.body = r.remote;
      return resp;
    });
    ASSERT_TRUE(server.has_value()) << server.error().text();
    std::string local = (*server)->LocalAddress();
    std::string port(SplitHostPort(local)->port);
    EXPECT_NE(port, "0");
    auto conn = Conn::To("127.0.0.1:" + port);
    // Whichever family the server bound, one of the two loopbacks reaches it.
    if (!conn) conn = Conn::To("[::1]:" + port);
    ASSERT_TRUE(conn);
    auto reply = conn->Ask(kGet);
    ASSERT_TRUE(reply);
    std::string client_port = ":" + std::to_string(conn->LocalPort());
    // A dual-stack IPv6 socket reports an IPv4 client as an IPv4-mapped IPv6 address, hence the
    // middle form.
    EXPECT_TRUE(reply->body == "127.0.0.1" + client_port ||
                reply->body == "[::ffff:127.0.0.1]" + client_port ||
                reply->body == "[::1]" + client_port)
        << reply->body;
  }
}

TEST_F(ServerTest, ListensOnIpv6Loopback) {
  auto server = HttpServer::Listen(network_, "[::1]:0", [](const Request& r) {
    Response resp;
    resp.body = r.remote;
    return resp;
  });
  // Machines without an IPv6 loopback fail with one of these two errors, and the test is skipped
  // there instead of failing.
  if (!server &&
      (server.error().errnum() == EADDRNOTAVAIL || server.error().errnum() == EAFNOSUPPORT)) {
    GTEST_SKIP() << "no IPv6 loopback: " << server.error().text();
  }
  ASSERT_TRUE(server.has_value()) << server.error().text();
  EXPECT_TRUE((*server)->LocalAddress().starts_with("[::1]:"));
  auto conn = Conn::To((*server)->LocalAddress());
  ASSERT_TRUE(conn);
  auto reply = conn->Ask(kGet);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "[::1]:" + std::to_string(conn->LocalPort()));
}

}  // namespace
}  // namespace kavro::http
