// HTTP server costs on loopback: one kept-alive request's round trip, and a request on a fresh
// connection while 500 other connections each hold half a header block (they must not slow it),
// with the resident memory those stalled connections cost the process.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/peak_rss.h"
#include "http/server.h"

namespace kavro::http {
namespace {

constexpr char kGet[] = "GET /api/portal/status HTTP/1.1\r\nHost: bench\r\n\r\n";

Response Status(const Request&) {
  Response r;
  r.headers.Set("content-type", "application/json; charset=utf-8");
  r.body = "{\"known\":false,\"session\":null}\n";
  return r;
}

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    std::perror("connect");
    std::abort();
  }
  return fd;
}

// Sends one GET and reads until the reply's body is complete; the reply's length is known to
// the benchmark, so no parsing is needed.
void RoundTrip(int fd, size_t reply_size) {
  if (send(fd, kGet, sizeof(kGet) - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(kGet) - 1)) {
    std::abort();
  }
  char buf[1024];
  size_t got = 0;
  while (got < reply_size) {
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) std::abort();
    got += static_cast<size_t>(n);
  }
}

struct Fixture {
  NetworkThread network;
  std::unique_ptr<HttpServer> server;
  int port = 0;
  size_t reply_size = 0;

  explicit Fixture(ServerOptions options) {
    auto listening = HttpServer::Listen(network, "127.0.0.1:0", Status, options);
    if (!listening) {
      std::fprintf(stderr, "%s\n", listening.error().text().c_str());
      std::abort();
    }
    server = std::move(*listening);
    const std::string& local = server->LocalAddress();
    port = std::atoi(local.c_str() + local.rfind(':') + 1);
    // Learn the reply's size once.
    int fd = Connect(port);
    send(fd, kGet, sizeof(kGet) - 1, MSG_NOSIGNAL);
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    reply_size = n > 0 ? static_cast<size_t>(n) : 0;
    close(fd);
  }
};

void BM_KeptAliveRequest(benchmark::State& state) {
  Fixture f({});
  int fd = Connect(f.port);
  for (auto _ : state) RoundTrip(fd, f.reply_size);
  close(fd);
}
BENCHMARK(BM_KeptAliveRequest)->UseRealTime();

void BM_FreshConnectionAmongStalled(benchmark::State& state) {
  const auto stalled_count = static_cast<size_t>(state.range(0));
  // Deadlines longer than the run keep every stalled connection open while it is measured.
  Fixture f(
      {.header_timeout = std::chrono::minutes(5), .request_timeout = std::chrono::minutes(5)});
  long before = bench::ResidentKiB();
  std::vector<int> stalled;
  for (size_t i = 0; i < stalled_count; ++i) {
    stalled.push_back(Connect(f.port));
    const char half[] = "GET / HTTP/1.1\r\nHost: bench\r\nX-Slow: ";
    send(stalled.back(), half, sizeof(half) - 1, MSG_NOSIGNAL);
  }
  // One full request through the same single network thread: served after it took in the
  // stalled connections queued before it.
  int probe = Connect(f.port);
  RoundTrip(probe, f.reply_size);
  close(probe);
  long after = bench::ResidentKiB();

  for (auto _ : state) {
    int fd = Connect(f.port);
    RoundTrip(fd, f.reply_size);
    close(fd);
  }
  state.counters["stalled"] = static_cast<double>(stalled_count);
  state.counters["rss_KiB_per_stalled"] =
      stalled_count ? static_cast<double>(after - before) / static_cast<double>(stalled_count) : 0;
  for (int fd : stalled) close(fd);
}
BENCHMARK(BM_FreshConnectionAmongStalled)->Arg(0)->Arg(500)->UseRealTime();

}  // namespace
}  // namespace kavro::http

BENCHMARK_MAIN();
