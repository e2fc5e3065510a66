#include "coinlink/lobby.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string_view>
#include <system_error>
#include <utility>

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

Result<std::unique_ptr<Lobby>> Lobby::Start(Fd listener, LobbyOptions options) {
  int wake[2];
  if (pipe(wake) != 0) return FailErrno("pipe");
  Fd wake_read(wake[0]);
  Fd wake_write(wake[1]);
  for (int fd : {listener.get(), wake_read.get(), wake_write.get()}) TRY(MakeNonBlocking(fd));
  std::unique_ptr<Lobby> lobby(new Lobby(std::move(listener), std::move(wake_read),
                                         std::move(wake_write), std::move(options)));
  try {
    lobby->thread_ = std::jthread([l = lobby.get()] { l->Run(); });
  } catch (const std::system_error& e) {
    return Fail(Error::WithErrno("start coin box server", e.code().value()));
  }
  return lobby;
}

Lobby::Lobby(Fd listener, Fd wake_read, Fd wake_write, LobbyOptions options)
    : listener_(std::move(listener)),
      wake_read_(std::move(wake_read)),
      wake_write_(std::move(wake_write)),
      options_(std::move(options)) {}

Lobby::~Lobby() { Join(); }

void Lobby::Wake() {
  char c = 0;
  // A full pipe already holds a wake-up that the lobby has not taken yet.
  (void)!write(wake_write_.get(), &c, 1);
}

void Lobby::Join() {
  if (thread_.joinable()) thread_.join();
}

void Lobby::Run() {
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
    fds.push_back({.fd = wake_read_.get(), .events = POLLIN, .revents = 0});
    // poll ignores a negative descriptor.
    fds.push_back({.fd = listening ? listener_.get() : -1, .events = POLLIN, .revents = 0});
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
    if (fds[0].revents != 0) {
      char drained[64];
      while (read(wake_read_.get(), drained, sizeof drained) > 0) {
      }
      if (!options_.woken()) break;
    }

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
      w.deadline = now + options_.read_timeout;
      std::string line;
      switch (w.lines.Take(line)) {
        case LineBuffer::Next::kLine:
          options_.first_line(w, line);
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
    if (listening && fds[1].revents != 0) accepting = AcceptSome(waiting, paused_until);
  }
  waiting.clear();
  listener_.Reset();
}

bool Lobby::AcceptSome(std::vector<Waiting>& waiting, steady_clock::time_point& paused_until) {
  size_t cap = std::max<size_t>(options_.max_ungreeted, 1);
  for (int k = 0; k < kAcceptBurst; ++k) {
    int fd = accept(listener_.get(), nullptr, nullptr);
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
                       .deadline = steady_clock::now() + options_.read_timeout});
  }
  return true;
}

}  // namespace kavro::coinlink
