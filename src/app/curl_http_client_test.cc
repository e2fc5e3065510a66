#include "app/curl_http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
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
#include "tests/temp_dir.h"

namespace kavro::app {
namespace {

using std::chrono::milliseconds;

// A listening socket on 127.0.0.1 at a port the system picks; `port` is set to it.
Fd ListenOnLoopback(int& port) {
  Fd listener(socket(AF_INET, SOCK_STREAM, 0));
  // sin_port stays zero from the value-initialization, so bind lets the system choose a free port,
  // and getsockname reads the chosen port back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
  EXPECT_EQ(listen(listener.get(), 8), 0);
  getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return listener;
}

// `body` holds exactly the Content-Length bytes that follow the head; any further bytes belong to
// the next request.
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

  // The listener is open before the thread starts, so Url works at once and early connects wait in
  // the backlog of 8.
  explicit LoopbackServer(Reply reply) : reply_(std::move(reply)) {
    listener_ = ListenOnLoopback(port_);
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  // The serve thread notices the stop within one 20 ms poll or 5 ms sleep. Joining here, before
  // any member is destroyed, keeps reply_ (and the test locals it captures) alive while a request
  // is still being answered.
  ~LoopbackServer() {
    thread_.request_stop();
    thread_.join();
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Counts accepted connections; a count of 1 after two requests proves the client reused its
  // connection.
  int connections() const { return connections_; }
  std::vector<SeenRequest> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // Polls in 20 ms slices so a stop request ends the wait promptly; returns false only when
  // stopped.
  static bool WaitReadable(int fd, const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      pollfd p{.fd = fd, .events = POLLIN};
      if (poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  // Connections are served one after another: while one is held open, the next is not accepted.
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
      // Reads until the blank line that ends the head; bytes past it may already be body or the
      // next request.
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!ReadMore(fd, buf, stop)) return;
      }
      SeenRequest req{.head = buf.substr(0, end + 4)};
      size_t length = 0;
      // The match is case-sensitive and needs this exact spelling, as libcurl writes it; with no
      // such header the body length is 0. For "Content-Length: 7\r\n", at+16 points at "7", and
      // stoul stops at '\r'.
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
        // Recorded before the answer is built, so a test can see a request whose reply never
        // comes.
        seen_.push_back(req);
      }
      Answer a = reply_(req);
      // An empty answer without close_after holds the connection open with no reply until the
      // server stops, which makes the client time out or be stopped.
      if (a.bytes.empty() && !a.close_after) {
        while (!stop.stop_requested()) std::this_thread::sleep_for(milliseconds(5));
        return;
      }
      (void)!write(fd, a.bytes.data(), a.bytes.size());
      // Returning ends the connection: `conn` in Serve goes out of scope and closes the socket.
      if (a.close_after) return;
    }
  }

  // Returns false on a stop, at end of file or on a read error; the caller then drops the
  // connection.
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

// The Content-Length lets the client find the end of the reply and keep the connection for reuse;
// the reason phrase is never checked.
LoopbackServer::Answer Ok(const std::string& body, int status = 200) {
  return {"HTTP/1.1 " + std::to_string(status) +
          " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body};
}

class CurlHttpClientTest : public ::testing::Test {
 protected:
  // Each test gets its own client, whose 5 s overall limit bounds any request that sets no
  // timeout.
  std::shared_ptr<HttpClient> client_ = NewCurlHttpClient({.overall_limit = milliseconds(5000)});
};

TEST_F(CurlHttpClientTest, SendsHeadersAndBodyAndReturnsAnyStatusAsReply) {
  LoopbackServer server([](const SeenRequest& r) {
    // The POST carries a body and gets 201 "posted"; the GET has none and gets 502 with a JSON
    // body. A non-2xx status is still a reply, not an error.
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
  // The empty "Expect:" line the client adds removes the header libcurl would otherwise send.
  EXPECT_EQ(seen[0].head.find("Expect:"), std::string::npos);
  EXPECT_EQ(seen[0].body, "{\"k\":1}");
  EXPECT_TRUE(seen[1].head.starts_with("GET /b HTTP/1.1\r\n"));
  // The second request went over the first one's connection.
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(CurlHttpClientTest, KeepsAtMostTheCapAndMarksTheReplyTruncated) {
  // 100000 bytes against a cap of 1000: the sink keeps the first 1000 and refuses the rest, which
  // Do treats as success with `truncated` set.
  LoopbackServer server([](const SeenRequest&) { return Ok(std::string(100000, 'x')); });
  Result<HttpReply> r = client_->Do({.method = "GET", .url = server.Url("/")}, 1000);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, std::string(1000, 'x'));
  EXPECT_TRUE(r->truncated);
}

TEST_F(CurlHttpClientTest, AReplyCutAfterItsHeadKeepsTheBytesRead) {
  LoopbackServer server([](const SeenRequest&) {
    // The head promises 100 bytes, but only 7 arrive before the close. The status has already
    // come, so Do returns those 7 bytes.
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
    // When this scope ends the server's listener closes, so the port refuses connections.
    LoopbackServer gone([](const SeenRequest&) { return Ok(""); });
    refused_url = gone.Url("/");
  }
  Result<HttpReply> refused = client_->Do({.method = "GET", .url = refused_url}, 100);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("http: ")) << refused.error().text();

  LoopbackServer hang([](const SeenRequest&) { return LoopbackServer::Answer{}; });
  // The hanging server plus a 100 ms timeout ends in libcurl's timeout error. Matching "imed out"
  // accepts either capitalization of "Timed out".
  Result<HttpReply> late =
      client_->Do({.method = "GET", .url = hang.Url("/"), .timeout = milliseconds(100)}, 100);
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().text().find("imed out"), std::string::npos) << late.error().text();

  // Perform rejects any method other than GET and POST before the request is sent.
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
      // The first request (/warm) gets an answer. The second request gets the connection closed
      // without a reply, which libcurl would resend on a new connection. The prerequest hook
      // aborts that resend, and the client reports it as GOT_NOTHING. The third request is
      // answered.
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
    // Two requests seen means the second copy of /once never reached the server.
    EXPECT_EQ(server.seen().size(), 2u);
    // The next request goes out on a new connection, once.
    ASSERT_TRUE(client_->Do(second, 100));
    EXPECT_EQ(server.seen().size(), 3u);
  }
}

TEST_F(CurlHttpClientTest, AStopRequestEndsAHangingRequest) {
  LoopbackServer hang([](const SeenRequest&) { return LoopbackServer::Answer{}; });
  std::stop_source stop;
  // Stopping only after the server has recorded the request makes the stop land mid-transfer, not
  // before the connection opens.
  std::jthread stopper([&] {
    while (hang.seen().empty()) std::this_thread::sleep_for(milliseconds(5));
    stop.request_stop();
  });
  // Once stop is requested, the progress callback returns 1; libcurl aborts, and Do reports "http:
  // stopped".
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
  // Stream hands every byte to the sink, so the returned reply carries only the status.
  EXPECT_TRUE(r->body.empty());

  Result<HttpReply> refused = client_->Stream({.method = "GET", .url = server.Url("/")},
                                              [](std::string_view) { return false; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "http: body refused");
}

// A self-signed certificate for 127.0.0.1, which is its own authority.
struct Identity {
  // Each pointer is freed with its OpenSSL free function when the Identity is destroyed.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
  std::unique_ptr<X509, decltype(&X509_free)> cert{nullptr, X509_free};
  std::string pem;
};

Identity MakeIdentity(const std::string& name) {
  Identity id;
  id.key.reset(EVP_EC_gen("P-256"));
  id.cert.reset(X509_new());
  X509* x = id.cert.get();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from an hour ago to an hour ahead, so small clock differences cannot fail verification.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_NAME* subject = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  // Issuer equal to subject, signed with its own key below, makes the certificate its own
  // authority.
  X509_set_issuer_name(x, subject);
  X509_set_pubkey(x, id.key.get());
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  // CA:TRUE lets the certificate serve as a trust anchor. The IP entry is needed because the
  // client checks the host (VERIFYHOST 2) and the URL names 127.0.0.1.
  const std::pair<int, const char*> extensions[] = {{NID_basic_constraints, "critical,CA:TRUE"},
                                                    {NID_subject_alt_name, "IP:127.0.0.1"}};
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    EXPECT_NE(ext, nullptr);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  EXPECT_GT(X509_sign(x, id.key.get(), EVP_sha256()), 0);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  // The data points into the BIO's buffer, so it is copied into `pem` before BIO_free.
  const long len = BIO_get_mem_data(bio, &data);
  id.pem.assign(data, static_cast<size_t>(len));
  BIO_free(bio);
  return id;
}

// An HTTPS listener on 127.0.0.1 that shows `id`'s certificate and answers every request
// with 200 "ok", one connection at a time.
class TlsServer {
 public:
  explicit TlsServer(const Identity& id) : ctx_(SSL_CTX_new(TLS_server_method()), SSL_CTX_free) {
    EXPECT_EQ(SSL_CTX_use_certificate(ctx_.get(), id.cert.get()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx_.get(), id.key.get()), 1);
    listener_ = ListenOnLoopback(port_);
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }

  std::string Url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
  int answered() const { return answered_; }

 private:
  void Serve(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      pollfd p{.fd = listener_.get(), .events = POLLIN};
      if (poll(&p, 1, 20) <= 0) continue;
      Fd conn(accept(listener_.get(), nullptr, nullptr));
      std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx_.get()), SSL_free);
      SSL_set_fd(ssl.get(), conn.get());
      // A failed handshake, such as a client refusing the certificate, skips the connection
      // without counting it in answered_.
      if (SSL_accept(ssl.get()) != 1) continue;  // the client refused the certificate
      std::string head;
      char buf[1024];
      // Only the head is read, which is enough for the GET requests these tests send.
      while (head.find("\r\n\r\n") == std::string::npos) {
        const int n = SSL_read(ssl.get(), buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      const std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      SSL_write(ssl.get(), reply.data(), static_cast<int>(reply.size()));
      ++answered_;
      SSL_shutdown(ssl.get());
    }
  }

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_;
  Fd listener_;
  int port_ = 0;
  std::atomic<int> answered_{0};
  std::jthread thread_;
};

TEST(CurlHttpsTest, AnExtraAuthorityIsTrustedBesideTheSystemBundle) {
  testing::TempDir dir;
  const Identity system = MakeIdentity("system root");
  const Identity extra = MakeIdentity("private cloud");
  const Identity stranger = MakeIdentity("stranger");
  // A file given as the system bundle keeps the test independent of the host's certificates.
  testing::WriteFileOrDie(dir.File("system.pem"), system.pem);
  testing::WriteFileOrDie(dir.File("extra.pem"), extra.pem);
  std::shared_ptr<HttpClient> client =
      NewCurlHttpClient({.overall_limit = milliseconds(5000),
                         .ca_file = dir.File("extra.pem"),
                         .system_ca_file = dir.File("system.pem")});

  struct Case {
    const char* name;
    const Identity& server;
    bool trusted;
  };
  // The trust bundle joins the system file and the extra file, so both their certificates verify;
  // the stranger is in neither.
  const Case cases[] = {
      {"extra", extra, true},
      {"system", system, true},
      {"stranger", stranger, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsServer server(c.server);
    Result<HttpReply> r = client->Do({.method = "GET", .url = server.Url()}, 100);
    if (c.trusted) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, "ok");
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().text().starts_with("http: ")) << r.error().text();
      EXPECT_EQ(server.answered(), 0);
    }
  }

  // An extra authority that cannot be read fails every request before any connection.
  std::shared_ptr<HttpClient> unreadable = NewCurlHttpClient({.ca_file = dir.File("missing.pem")});
  TlsServer server(extra);
  Result<HttpReply> r = unreadable->Do({.method = "GET", .url = server.Url()}, 100);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("trusted CA file"), std::string::npos) << r.error().text();
  EXPECT_EQ(server.answered(), 0);
}

}  // namespace
}  // namespace kavro::app
