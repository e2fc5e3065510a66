#pragma once

// A raw-socket HTTP client and a handler gate for the server tests: raw bytes, so tests can send
// what no well-behaved client would.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/net.h"
#include "http/http.h"

namespace kavro::http::test_support {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

struct Reply {
  int status = 0;
  std::string version;  // "HTTP/1.1"
  Headers headers;
  std::string body;
};

// A blocking client over one TCP connection; every wait has a limit, so a server that misbehaves
// fails the test instead of hanging it.
class Conn {
 public:
  // Connects to "a.b.c.d:port" or "[v6]:port", from the IPv4 address `source` when one is given;
  // nullopt when the connection is refused.
  static std::optional<Conn> To(const std::string& address, int receive_buffer = 0,
                                const char* source = nullptr) {
    std::optional<HostPort> split = SplitHostPort(address);
    std::optional<uint16_t> port = split ? ParsePort(split->port) : std::nullopt;
    if (!port) return std::nullopt;
    const std::string host(split->host);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (host.find(':') != std::string::npos) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(*port);
      if (inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) {
        return std::nullopt;
      }
      len = sizeof(*a);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(*port);
      if (inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) return std::nullopt;
      len = sizeof(*a);
    }
    int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    if (receive_buffer > 0) {
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
    }
    if (source != nullptr) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      if (inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
          bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0) {
        close(fd);
        return std::nullopt;
      }
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      close(fd);
      return std::nullopt;
    }
    return Conn(fd);
  }

  Conn(Conn&& other) noexcept : fd_(std::exchange(other.fd_, -1)), pending_(other.pending_) {}
  Conn& operator=(Conn&& other) noexcept {
    std::swap(fd_, other.fd_);
    std::swap(pending_, other.pending_);
    return *this;
  }
  ~Conn() {
    if (fd_ >= 0) close(fd_);
  }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads one reply. A reply to HEAD (`head`) or a 1xx reply has no body.
  std::optional<Reply> Read(bool head = false, milliseconds limit = 5s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(deadline)) return std::nullopt;
    }
    std::string head_block = pending_.substr(0, end + 2);
    pending_.erase(0, end + 4);

    Reply reply;
    size_t eol = head_block.find("\r\n");
    std::string status_line = head_block.substr(0, eol);
    reply.version = status_line.substr(0, status_line.find(' '));
    reply.status = std::stoi(status_line.substr(status_line.find(' ') + 1, 3));
    for (size_t at = eol + 2; at < head_block.size();) {
      size_t next = head_block.find("\r\n", at);
      std::string line = head_block.substr(at, next - at);
      size_t colon = line.find(':');
      size_t value = line.find_first_not_of(' ', colon + 1);
      reply.headers.Add(line.substr(0, colon),
                        value == std::string::npos ? "" : line.substr(value));
      at = next + 2;
    }
    if (head || reply.status < 200 || reply.status == 204 || reply.status == 304) return reply;
    size_t length = std::stoul(std::string(reply.headers.Get("content-length")));
    while (pending_.size() < length) {
      if (!Fill(deadline)) return std::nullopt;
    }
    reply.body = pending_.substr(0, length);
    pending_.erase(0, length);
    return reply;
  }

  // Sends one request and reads its reply.
  std::optional<Reply> Ask(std::string_view request, bool head = false) {
    if (!Send(request)) return std::nullopt;
    return Read(head);
  }

  // True when the server closes the connection (end of stream or reset) within `limit`; data
  // that arrives first is counted in `received`.
  bool ClosedWithin(milliseconds limit, size_t* received = nullptr) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    size_t total = pending_.size();
    pending_.clear();
    for (;;) {
      auto left =
          std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      ssize_t n = recv(fd_, scratch_.data(), scratch_.size(), 0);
      if (n <= 0) {
        if (received) *received = total;
        return true;
      }
      total += static_cast<size_t>(n);
    }
  }

  // True when the connection is open and nothing has arrived on it.
  bool QuietAndOpen() {
    char c;
    ssize_t n = recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  int LocalPort() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }

 private:
  explicit Conn(int fd) : fd_(fd) {}

  bool Fill(std::chrono::steady_clock::time_point deadline) {
    auto left =
        std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    ssize_t n = recv(fd_, scratch_.data(), scratch_.size(), 0);
    if (n <= 0) return false;
    pending_.append(scratch_.data(), static_cast<size_t>(n));
    return true;
  }

  int fd_;
  std::string pending_;
  // Off the stack: client threads of the tests get small stacks in the cross build's runs.
  std::vector<char> scratch_ = std::vector<char>(65536);
};

// Holds handlers until the test opens it, and tells the test how many are waiting.
class Gate {
 public:
  void Pass() {
    std::unique_lock lock(mu_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  bool WaitEntered(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return entered_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;  // guards entered_, open_
  std::condition_variable changed_;
  int entered_ = 0;
  bool open_ = false;
};

}  // namespace kavro::http::test_support
