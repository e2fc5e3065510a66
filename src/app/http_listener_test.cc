/*
 * Tests HttpListener with a real network thread and loopback sockets. The logger collects lines
 * under a mutex, since both the test thread and the listener log. Events extracts each line's
 * "msg" value. The cases cover retrying a busy address, Close closing open connections, a stop
 * ending the retries, and a Close that comes before Run.
 */
#include "app/http_listener.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/logger.h"
#include "http/server_test_support.h"

namespace kavro::app {
namespace {

using namespace std::chrono_literals;
using http::test_support::Conn;

http::Response Hello(const http::Request&) {
  http::Response res;
  res.body = "hello";
  return res;
}

class HttpListenerTest : public ::testing::Test {
 protected:
  // The sink may be called from another thread while the test reads, hence the lock. The clock is
  // fixed at SysTime().
  HttpListenerTest()
      : log_(
            [this](std::string_view line) {
              std::lock_guard lock(mu_);
              lines_.emplace_back(line);
            },
            [] { return SysTime(); }) {}

  // The events logged so far, by name.
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const std::string& line : lines_) {
      // 7 is the length of the prefix "msg":" being skipped.
      size_t at = line.find("\"msg\":\"") + 7;
      out.push_back(line.substr(at, line.find('"', at) - at));
    }
    return out;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
  Logger log_;
  http::NetworkThread network_;
};

TEST_F(HttpListenerTest, RetriesABusyAddressThenServes) {
  // Port 0 lets the system pick a free port. The listener is then pointed at that same held
  // address, so its first listens fail.
  Result<Fd> holder = ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(holder) << holder.error().text();
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(holder->get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  // A 1ms retry keeps the busy-port wait short.
  HttpListener listener("portal", addr, network_, Hello, {}, log_, 1ms);
  // The other owner lets go once the listener has reported the busy port.
  std::jthread freer([&] {
    while (Events().empty()) std::this_thread::sleep_for(1ms);
    // This thread frees the port only after the first listen_retry is logged, so the listener is
    // known to have failed at least once.
    holder->Reset();
  });
  listener.Run(std::stop_token());
  freer.join();

  std::vector<std::string> events = Events();
  ASSERT_FALSE(events.empty());
  // Every event before serving is a retry, and the retry lines carry the address.
  for (const std::string& e : events) EXPECT_EQ(e, "portal.listen_retry");
  EXPECT_NE(Lines()[0].find("\"addr\":\"" + addr + "\""), std::string::npos) << Lines()[0];
  EXPECT_EQ(listener.LocalAddress(), addr);

  std::optional<Conn> conn = Conn::To(addr);
  ASSERT_TRUE(conn);
  std::optional<http::test_support::Reply> reply =
      conn->Ask("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "hello");
}

TEST_F(HttpListenerTest, CloseShutsTheServerAndLogsStopped) {
  // Deadlines a minute long: a close within seconds is the shutdown's doing.
  HttpListener listener("admin", "127.0.0.1:0", network_, Hello,
                        {.header_timeout = 60s, .request_timeout = 60s}, log_);
  listener.Run(std::stop_token());
  const std::string addr = listener.LocalAddress();
  ASSERT_FALSE(addr.empty());
  std::optional<Conn> open = Conn::To(addr);
  ASSERT_TRUE(open);

  // The second Close is a no-op, so "admin.stopped" is logged once.
  listener.Close();
  listener.Close();
  // The open connection is closed with the server, not left to finish.
  EXPECT_TRUE(open->ClosedWithin(10s));
  // After Close, new connections are refused.
  EXPECT_FALSE(Conn::To(addr));
  EXPECT_EQ(Events(), std::vector<std::string>{"admin.stopped"});
  EXPECT_NE(Lines()[0].find("\"level\":\"ERROR\""), std::string::npos);
  EXPECT_NE(Lines()[0].find("\"err\":\"server closed\""), std::string::npos);
  EXPECT_EQ(listener.LocalAddress(), "");
}

TEST_F(HttpListenerTest, AStopEndsTheRetriesWithoutAServer) {
  // The first listen fails and logs one retry. The one-hour interval means only the stop can end
  // Run.
  HttpListener listener("portal_fas", "127.0.0.1:http", network_, Hello, {}, log_, 1h);
  std::stop_source stop;
  std::jthread stopper([&] {
    while (Events().empty()) std::this_thread::sleep_for(1ms);
    stop.request_stop();
  });
  listener.Run(stop.get_token());
  // Run gave up without a server, so Close finds nothing to shut and logs no "stopped".
  listener.Close();
  EXPECT_EQ(Events(), std::vector<std::string>{"portal_fas.listen_retry"});
  EXPECT_EQ(listener.LocalAddress(), "");
}

TEST_F(HttpListenerTest, AServerThatComesUpAfterCloseDoesNotServe) {
  HttpListener listener("portal", "127.0.0.1:0", network_, Hello, {}, log_);
  // Close before Run sets the closed flag, so the server Run brings up is shut at once. It never
  // reports an address, and nothing is logged.
  listener.Close();
  listener.Run(std::stop_token());
  EXPECT_EQ(listener.LocalAddress(), "");
  EXPECT_TRUE(Events().empty());
}

}  // namespace
}  // namespace kavro::app
