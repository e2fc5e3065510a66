#include "coinlink/server.h"

#include <unistd.h>

#include <system_error>
#include <utility>

#include "core/atomic_file.h"
#include "core/json_writer.h"

namespace kavro::coinlink {
namespace {

// How long a chip that failed to pair or greet stays in the status.
constexpr auto kUnpairedFor = std::chrono::minutes(10);
// Unbound chips cost nothing to invent, so the list of them has a ceiling.
constexpr size_t kMaxUnpaired = 64;

}  // namespace

std::string BoxStatus::JSON() const {
  json::Writer w;
  w.BeginObject();
  w.ListField("bound", Bound);
  w.ListField("unpaired", Unpaired);
  w.Field("active", Active);
  w.Field("pairingOpen", PairingOpen);
  w.EndObject();
  return w.Take();
}

Server::Server(std::string path, DeviceHandler handler, Logger& log, ServerOptions options)
    : path_(std::move(path)),
      handler_(std::move(handler)),
      log_(log),
      opt_(options),
      clock_(options.clock ? options.clock : &DefaultClock()),
      files_(options.file_ops ? *options.file_ops : DefaultFileOps()),
      bindings_(LoadBindings(path_, files_)) {}

Server::~Server() { (void)Close(); }

kavro::Status Server::Serve(int listen_fd) {
  std::lock_guard lock(mu_);
  if (serving_ || closing_) {
    close(listen_fd);
    return Fail("coin box server already started or closed");
  }
  int wake[2];
  if (pipe(wake) != 0) {
    close(listen_fd);
    return FailErrno("pipe");
  }
  auto fail = [&](Error e) {
    close(wake[0]);
    close(wake[1]);
    close(listen_fd);
    return Fail(std::move(e));
  };
  for (int fd : {listen_fd, wake[0], wake[1]}) {
    if (kavro::Status s = MakeNonBlocking(fd); !s) return fail(s.error());
  }
  try {
    lobby_thread_ = std::thread(&Server::lobby, this, listen_fd, wake[0]);
  } catch (const std::system_error& e) {
    return fail(Error::WithErrno("start coin box server", e.code().value()));
  }
  serving_ = true;
  wake_write_ = wake[1];
  return Ok();
}

kavro::Status Server::Close() {
  std::thread lobby;
  {
    std::lock_guard lock(mu_);
    if (closing_) return Ok();
    closing_ = true;
    lobby = std::move(lobby_thread_);
    if (wake_write_ >= 0) {
      char c = 0;
      (void)!write(wake_write_, &c, 1);
    }
  }
  // The lobby closes the listener and every connection still waiting for its first line.
  if (lobby.joinable()) lobby.join();
  std::vector<Worker> workers;
  {
    std::lock_guard lock(mu_);
    if (wake_write_ >= 0) close(wake_write_);
    wake_write_ = -1;
    for (const std::shared_ptr<Conn>& conn : conns_) conn->Shutdown();
    active_ = {};
    workers = std::move(workers_);
  }
  for (Worker& w : workers) w.thread.join();
  return Ok();
}

void Server::Send(const std::vector<std::string>& lines) {
  std::shared_ptr<Conn> conn;
  std::string key;
  {
    std::lock_guard lock(mu_);
    conn = active_.conn;
    key = active_.key;
  }
  if (!conn || lines.empty()) return;
  std::string tagged;
  for (const std::string& line : lines) tagged += coinproto::TagLine(key, line);
  if (kavro::Status s = conn->Write(tagged, opt_.write_timeout); !s) {
    log_.Warn("coinlink.send_failed", {{"err", s.error()}});
  }
}

void Server::OpenPairing(std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  pair_until_ = now() + d;
}

kavro::Status Server::Unbind(const std::string& chip) {
  {
    std::lock_guard lock(mu_);
    bindings_.erase(chip);
    if (active_.conn && active_.chip == chip) {
      active_.conn->Shutdown();
      active_ = {};
    }
  }
  return save();
}

BoxStatus Server::Status() {
  std::lock_guard lock(mu_);
  SysTime t = now();
  BoxStatus s;
  s.PairingOpen = t < pair_until_;
  s.Active = active_.chip;
  for (const auto& [chip, key] : bindings_) {
    if (!s.Bound) s.Bound.emplace();
    s.Bound->push_back(chip);
  }
  for (const auto& [chip, at] : unpaired_) {
    if (t - at >= kUnpairedFor) continue;
    if (!s.Unpaired) s.Unpaired.emplace();
    s.Unpaired->push_back(chip);
  }
  return s;
}

void Server::SetDerive(DeriveFunc derive) {
  std::lock_guard lock(mu_);
  derive_ = std::move(derive);
}

int64_t Server::ProtocolErrors() {
  std::lock_guard lock(mu_);
  return protocol_errors_;
}

void Server::pair(Conn& conn, const std::string& chip) {
  std::string key;
  {
    std::lock_guard lock(mu_);
    SysTime t = now();
    if (t < pair_until_) {
      key = RandomToken(16);
      bindings_[chip] = key;
      // One pairing window pairs one box.
      pair_until_ = {};
      unpaired_.erase(chip);
    } else {
      markUnpairedLocked(chip, t);
    }
  }
  if (key.empty()) {
    log_.Warn("coinlink.pair_refused", {{"chip", chip}, {"reason", "pairing window closed"}});
    return;
  }
  // A box must never hold a key that a restart would forget: without a saved binding it gets
  // nothing and is paired again.
  if (kavro::Status s = save(); !s) {
    log_.Error("coinlink.pair_save_failed", {{"err", s.error()}});
    return;
  }
  (void)conn.Write("KEY " + key + "\n", opt_.write_timeout);
  log_.Info("coinlink.paired", {{"chip", chip}});
}

void Server::startConn(Waiting& w, std::string chip, std::string key, coinproto::DeviceMsg hello) {
  std::vector<Worker> finished;
  {
    std::lock_guard lock(mu_);
    if (closing_) return;
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->done->load()) {
        finished.push_back(std::move(*it));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
    conns_.push_back(w.conn);
  }
  for (Worker& f : finished) f.thread.join();
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread t([this, conn = w.conn, chip = std::move(chip), key = std::move(key),
                   hello = std::move(hello), lines = std::move(w.lines), done]() mutable {
      serveConn(conn, chip, key, hello, std::move(lines));
      done->store(true);
    });
    std::lock_guard lock(mu_);
    workers_.push_back({std::move(t), std::move(done)});
  } catch (const std::system_error&) {
    std::lock_guard lock(mu_);
    std::erase(conns_, w.conn);
  }
}

void Server::serveConn(const std::shared_ptr<Conn>& conn, const std::string& chip,
                       const std::string& key, const coinproto::DeviceMsg& hello,
                       LineBuffer lines) {
  bool active = false;
  {
    std::lock_guard lock(mu_);
    // The greeting was checked before this thread started; an Unbind or a new pairing since then
    // has withdrawn the key it was checked with.
    auto it = bindings_.find(chip);
    if (!closing_ && !conn->shut() && it != bindings_.end() && it->second == key) {
      if (active_.conn) active_.conn->Shutdown();
      active_ = {.chip = chip, .conn = conn, .key = key};
      active = true;
    }
  }
  if (active) {
    log_.Info("coinlink.connected", {{"chip", chip}, {"remote", conn->remote()}});
    deliver(*conn, chip, hello);
    char buf[256];
    std::string line;
    while (!conn->shut()) {
      LineBuffer::Next next = lines.Take(line);
      if (next == LineBuffer::Next::kTooLong) break;
      if (next == LineBuffer::Next::kLine) {
        // A valid line sent twice reaches the handler twice: the engine keeps coins once by chip
        // and sequence number, so authenticating is all this side does.
        Result<coinproto::DeviceMsg> msg = coinproto::ParseDevice(key, line);
        if (msg) {
          deliver(*conn, chip, *msg);
        } else {
          reject();
        }
        continue;
      }
      Result<size_t> got = conn->Read(buf, sizeof buf, opt_.read_timeout);
      if (!got || *got == 0) break;
      lines.Append({buf, *got});
    }
  }
  {
    std::lock_guard lock(mu_);
    if (active_.conn == conn) active_ = {};
    std::erase(conns_, conn);
  }
  conn->Shutdown();
}

void Server::deliver(const Conn& conn, const std::string& chip, const coinproto::DeviceMsg& msg) {
  // A connection replaced or unbound while its line was being read speaks for no box any more.
  if (conn.shut() || !handler_) return;
  handler_(chip, msg);
}

void Server::reject() {
  std::lock_guard lock(mu_);
  ++protocol_errors_;
}

void Server::markUnpairedLocked(const std::string& chip, SysTime t) {
  std::erase_if(unpaired_, [&](const auto& entry) { return t - entry.second >= kUnpairedFor; });
  if (unpaired_.size() >= kMaxUnpaired && !unpaired_.contains(chip)) {
    auto oldest = unpaired_.begin();
    for (auto it = unpaired_.begin(); it != unpaired_.end(); ++it) {
      if (it->second < oldest->second) oldest = it;
    }
    unpaired_.erase(oldest);
  }
  unpaired_[chip] = t;
}

kavro::Status Server::save() {
  // Encoding under save_mu_ makes the last write carry the newest bindings, while mu_ stays free
  // for Send during the slow flush.
  std::lock_guard saving(save_mu_);
  std::string data;
  {
    std::lock_guard lock(mu_);
    data = EncodeBindings(bindings_);
  }
  return WriteFileAtomic(path_, data, files_);
}

}  // namespace kavro::coinlink
