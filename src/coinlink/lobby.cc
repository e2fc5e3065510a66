// The lobby: the one thread that accepts coin box connections and settles their first line.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string_view>

#include "coinlink/server.h"
#include "core/net.h"

namespace kavro::coinlink {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Connections taken from the listener per round, so that the first lines of those already
// accepted are read between bursts.
constexpr int kAcceptBurst = 16;
// Pause of the listener when the process is out of descriptors and none can be freed.
constexpr milliseconds kOutOfFilesPause{100};

// Makes room for one connection from `host`: closes the oldest connection of the address that
// holds the most waiting ones (counting the newcomer). A flood from some addresses then only ever
// pushes out its own connections, and a box that holds one waiting connection keeps it.
template <class W>
void Evict(std::vector<W>& waiting, std::string_view host) {
  if (waiting.empty()) return;
  std::map<std::string_view, size_t> count;
  count[host] = 1;
  for (const W& w : waiting) ++count[w.host];
  size_t most = 0;
  for (const auto& [h, n] : count) most = std::max(most, n);
  // Oldest first, so among equally heavy addresses the longest waiting connection goes.
  for (auto it = waiting.begin(); it != waiting.end(); ++it) {
    if (count[it->host] == most) {
      waiting.erase(it);
      return;
    }
  }
  waiting.erase(waiting.begin());
}

}  // namespace

void Server::lobby(int listen_fd, int wake_fd) {
  std::vector<Waiting> waiting;  // in accept order
  std::vector<pollfd> fds;
  bool accepting = true;
  steady_clock::time_point paused_until{};
  char buf[256];
  while (true) {
    auto now = steady_clock::now();
    std::erase_if(waiting, [&](const Waiting& w) { return w.deadline <= now; });
    bool listening = accepting && now >= paused_until;
    auto wake_at = steady_clock::time_point::max();
    if (accepting && !listening) wake_at = paused_until;
    fds.clear();
    fds.push_back({.fd = wake_fd, .events = POLLIN, .revents = 0});
    // poll ignores a negative descriptor.
    fds.push_back({.fd = listening ? listen_fd : -1, .events = POLLIN, .revents = 0});
    for (const Waiting& w : waiting) {
      fds.push_back({.fd = w.conn->fd(), .events = POLLIN, .revents = 0});
      wake_at = std::min(wake_at, w.deadline);
    }
    int timeout = -1;
    if (wake_at != steady_clock::time_point::max()) {
      auto left = std::chrono::ceil<milliseconds>(wake_at - now).count();
      timeout = static_cast<int>(std::clamp<int64_t>(left, 0, 60000));
    }
    if (poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ENOMEM) continue;
      break;
    }
    if (fds[0].revents != 0) break;  // Close

    now = steady_clock::now();
    std::vector<bool> settled(waiting.size(), false);
    for (size_t i = 0; i < waiting.size(); ++i) {
      if (fds[i + 2].revents == 0) continue;
      Waiting& w = waiting[i];
      ssize_t got = recv(w.conn->fd(), buf, sizeof buf, 0);
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (got <= 0) {
        settled[i] = true;
        continue;
      }
      w.lines.Append({buf, static_cast<size_t>(got)});
      w.deadline = now + opt_.read_timeout;
      std::string line;
      switch (w.lines.Take(line)) {
        case LineBuffer::Next::kLine:
          firstLine(w, line);
          settled[i] = true;
          break;
        case LineBuffer::Next::kTooLong:
          settled[i] = true;
          break;
        case LineBuffer::Next::kMore:
          break;
      }
    }
    for (size_t i = waiting.size(); i-- > 0;) {
      if (settled[i]) waiting.erase(waiting.begin() + static_cast<ptrdiff_t>(i));
    }
    if (listening && fds[1].revents != 0) accepting = acceptSome(listen_fd, waiting, paused_until);
  }
  waiting.clear();
  close(listen_fd);
  close(wake_fd);
}

bool Server::acceptSome(int listen_fd, std::vector<Waiting>& waiting,
                        steady_clock::time_point& paused_until) {
  size_t cap = std::max<size_t>(opt_.max_ungreeted, 1);
  for (int k = 0; k < kAcceptBurst; ++k) {
    int fd = accept(listen_fd, nullptr, nullptr);
    if (fd < 0) {
      switch (errno) {
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
          return true;
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
          continue;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
          // Out of descriptors or memory: free the oldest waiting connection, or wait a moment,
          // instead of giving up on the listener for good.
          if (!waiting.empty()) {
            waiting.erase(waiting.begin());
          } else {
            paused_until = steady_clock::now() + kOutOfFilesPause;
          }
          return true;
        default:
          // The listener itself has failed, which normally means it was closed.
          return false;
      }
    }
    if (!PrepareAccepted(fd)) {
      close(fd);
      continue;
    }
    std::string remote = PeerAddress(fd);
    std::string host = HostOf(remote);
    if (waiting.size() >= cap) Evict(waiting, host);
    waiting.push_back({.conn = std::make_shared<Conn>(fd, std::move(remote)),
                       .host = std::move(host),
                       .lines = {},
                       .deadline = steady_clock::now() + opt_.read_timeout});
  }
  return true;
}

void Server::firstLine(Waiting& w, const std::string& line) {
  if (std::string chip = coinproto::PairChip(line); !chip.empty()) {
    pair(*w.conn, chip);
    return;
  }
  std::string chip = coinproto::FirstLineChip(line);
  if (chip.empty()) {
    reject();
    return;
  }
  std::string key;
  DeriveFunc derive;
  {
    std::lock_guard lock(mu_);
    if (auto it = bindings_.find(chip); it != bindings_.end()) {
      key = it->second;
    } else {
      derive = derive_;
    }
  }
  if (key.empty() && derive) {
    std::string derived = derive(chip);
    if (IsKey(derived) && coinproto::ParseDevice(derived, line)) {
      bool added;
      {
        std::lock_guard lock(mu_);
        auto [it, inserted] = bindings_.try_emplace(chip, derived);
        key = it->second;
        added = inserted;
        unpaired_.erase(chip);
      }
      if (added) {
        // The binding holds in memory even when it cannot be saved; the next greeting after a
        // restart binds the box again the same way.
        (void)save();
        log_.Info("coinlink.bound_by_provisioning", {{"chip", chip}});
      }
    }
  }
  if (key.empty()) {
    {
      std::lock_guard lock(mu_);
      markUnpairedLocked(chip, now());
    }
    log_.Warn("coinlink.unpaired_box", {{"chip", chip}});
    return;
  }
  Result<coinproto::DeviceMsg> hello = coinproto::ParseDevice(key, line);
  if (!hello || hello->Type != "HELLO" || hello->ChipID != chip) {
    reject();
    return;
  }
  startConn(w, std::move(chip), std::move(key), std::move(*hello));
}

}  // namespace kavro::coinlink
