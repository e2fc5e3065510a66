#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kavro::coinlink {

// Longest line a coin box may send, its line feed included; a longer one ends the connection.
inline constexpr size_t kMaxLineBytes = 98;

// Splits the bytes of one connection into lines of at most kMaxLineBytes.
class LineBuffer {
 public:
  enum class Next { kLine, kMore, kTooLong };

  void Append(std::string_view bytes) { buf_.append(bytes); }
  // kLine: `line` is the next line with its line feed. kMore: no complete line yet. kTooLong: the
  // next line is longer than kMaxLineBytes (known as soon as that many bytes hold no line feed).
  Next Take(std::string& line);

 private:
  std::string buf_;
};

// One accepted TCP connection in non-blocking mode. Its descriptor is closed when the last owner
// lets go, so a writer holding a reference never writes to a reused descriptor.
//
// Thread-safe: one thread reads, any thread may Write or Shutdown.
class Conn {
 public:
  Conn(int fd, std::string remote) : fd_(fd), remote_(std::move(remote)) {}
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  int fd() const { return fd_; }
  // The peer's address as host:port.
  const std::string& remote() const { return remote_; }

  // Ends the connection in both directions: the peer sees the end at once and a reader waiting on
  // the descriptor wakes up. Safe to call more than once.
  void Shutdown();
  bool shut() const { return shut_.load(); }

  // Reads what has arrived, waiting at most `timeout` for something to arrive. Returns 0 when the
  // peer closed; fails on a read error or when the time ran out.
  Result<size_t> Read(char* buf, size_t n, std::chrono::milliseconds timeout);
  // Writes all of `data` within `timeout`. Concurrent writers take turns, so lines never mix.
  kavro::Status Write(std::string_view data, std::chrono::milliseconds timeout);

 private:
  const int fd_;
  const std::string remote_;
  std::atomic<bool> shut_{false};
  std::mutex write_mu_;  // held for a whole Write
};

// The address of the socket's peer as host:port ("[host]:port" for IPv6); empty when unknown.
std::string PeerAddress(int fd);

// Sets O_NONBLOCK and FD_CLOEXEC.
kavro::Status MakeNonBlocking(int fd);

// Readies an accepted coin box connection: MakeNonBlocking, and TCP_NODELAY so that each command
// line leaves at once. Without it the "ENABLE" that follows an "ACK" waits for the box to
// acknowledge the "ACK" segment, and so does the next coin's "ACK" after that "ENABLE": a box
// that delays its acknowledgements then stalls every coin in a window for tens of milliseconds.
// TCP_NODELAY is best effort (a socket that is not TCP has no such option); only a failure of
// MakeNonBlocking is returned.
kavro::Status PrepareAccepted(int fd);

}  // namespace kavro::coinlink
