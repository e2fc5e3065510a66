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

Result<std::unique_ptr<Server>> Server::Create(std::string path, DeviceHandler handler, Logger& log,
                                               ServerOptions options) {
  FileOps& files = options.files ? *options.files : DefaultFileOps();
  Bindings bindings = TRY(LoadBindings(path, files));
  return std::unique_ptr<Server>(
      new Server(std::move(path), std::move(bindings), std::move(handler), log, options));
}

Server::Server(std::string path, Bindings bindings, DeviceHandler handler, Logger& log,
               ServerOptions options)
    : bindings_path_(std::move(path)),
      handler_(std::move(handler)),
      log_(log),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : &DefaultClock()),
      files_(options_.files ? *options_.files : DefaultFileOps()),
      bindings_(std::move(bindings)) {}

Server::~Server() { (void)Close(); }

kavro::Status Server::Serve(Fd listener) {
  // Held while the lobby starts, so that its first callbacks find lobby_ set.
  std::lock_guard lock(mu_);
  if (lobby_ || closing_) return Fail("coin box server already started or closed");
  lobby_ = TRY(Lobby::Start(
      std::move(listener),
      {
          .read_timeout = options_.read_timeout,
          .max_ungreeted = options_.max_ungreeted,
          .first_line = [this](Waiting& w, const std::string& line) { FirstLine(w, line); },
          .woken = [this] { return ReapWorkers(); },
      }));
  return Ok();
}

kavro::Status Server::Close() {
  Lobby* lobby;
  {
    std::lock_guard lock(mu_);
    if (closing_) return Ok();
    closing_ = true;
    lobby = lobby_.get();
  }
  // The lobby closes the listener and every connection still waiting for its first line.
  if (lobby != nullptr) {
    lobby->Wake();
    lobby->Join();
  }
  std::vector<Worker> workers;
  {
    std::lock_guard lock(mu_);
    for (const std::shared_ptr<Conn>& conn : conns_) conn->Shutdown();
    active_ = {};
    workers = std::move(workers_);
  }
  // Destroying a jthread joins it.
  workers.clear();
  return Ok();
}

bool Server::ReapWorkers() {
  std::vector<Worker> finished;
  bool closing;
  {
    std::lock_guard lock(mu_);
    closing = closing_;
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->done->load()) {
        finished.push_back(std::move(*it));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Their threads have ended or are about to: joining takes no time, and happens unlocked.
  finished.clear();
  return !closing;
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
  if (kavro::Status s = conn->Write(tagged, options_.write_timeout); !s) {
    log_.Warn("coinlink.send_failed", {{"err", s.error()}});
  }
}

void Server::OpenPairing(std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  pair_until_ = Now() + d;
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
  return Save();
}

BoxStatus Server::Status() {
  std::lock_guard lock(mu_);
  SysTime t = Now();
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

void Server::Pair(Conn& conn, const std::string& chip) {
  std::string key;
  {
    std::lock_guard lock(mu_);
    SysTime t = Now();
    if (t < pair_until_) {
      key = RandomToken(16);
      bindings_[chip] = key;
      // One pairing window pairs one box.
      pair_until_ = {};
      unpaired_.erase(chip);
    } else {
      MarkUnpairedLocked(chip, t);
    }
  }
  if (key.empty()) {
    log_.Warn("coinlink.pair_refused", {{"chip", chip}, {"reason", "pairing window closed"}});
    return;
  }
  // A box must never hold a key that a restart would forget: without a saved binding it gets
  // nothing and is paired again.
  if (kavro::Status s = Save(); !s) {
    log_.Error("coinlink.pair_save_failed", {{"err", s.error()}});
    return;
  }
  (void)conn.Write("KEY " + key + "\n", options_.write_timeout);
  log_.Info("coinlink.paired", {{"chip", chip}});
}

void Server::StartConn(Waiting& w, std::string chip, std::string key, coinproto::DeviceMsg hello) {
  {
    std::lock_guard lock(mu_);
    if (closing_) return;
    conns_.push_back(w.conn);
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::jthread t([this, conn = w.conn, chip = std::move(chip), key = std::move(key),
                    hello = std::move(hello), lines = std::move(w.lines), done]() mutable {
      ServeConn(conn, chip, key, hello, std::move(lines));
      done->store(true);
      std::lock_guard lock(mu_);
      lobby_->Wake();
    });
    std::lock_guard lock(mu_);
    workers_.push_back({std::move(t), std::move(done)});
  } catch (const std::system_error&) {
    std::lock_guard lock(mu_);
    std::erase(conns_, w.conn);
  }
}

void Server::ServeConn(const std::shared_ptr<Conn>& conn, const std::string& chip,
                       const std::string& key, const coinproto::DeviceMsg& hello,
                       LineBuffer lines) {
  // The daemon's stop ends the connection at once, wherever this thread waits on it.
  std::stop_callback on_stop(options_.stop, [&conn] { conn->Shutdown(); });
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
    Deliver(*conn, chip, hello);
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
          Deliver(*conn, chip, *msg);
        } else {
          Reject();
        }
        continue;
      }
      Result<size_t> got = conn->Read(buf, sizeof buf, options_.read_timeout);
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

void Server::Deliver(const Conn& conn, const std::string& chip, const coinproto::DeviceMsg& msg) {
  // A connection replaced or unbound while its line was being read speaks for no box any more.
  if (conn.shut() || !handler_) return;
  handler_(chip, msg);
}

void Server::Reject() {
  std::lock_guard lock(mu_);
  ++protocol_errors_;
}

void Server::MarkUnpairedLocked(const std::string& chip, SysTime t) {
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

kavro::Status Server::Save() {
  // Encoding under save_mu_ makes the last write carry the newest bindings, while mu_ stays free
  // for Send during the slow flush.
  std::lock_guard saving(save_mu_);
  std::string data;
  {
    std::lock_guard lock(mu_);
    data = EncodeBindings(bindings_);
  }
  return WriteFileAtomic(bindings_path_, data, files_);
}

void Server::FirstLine(Waiting& w, const std::string& line) {
  if (std::string chip = coinproto::PairChip(line); !chip.empty()) {
    Pair(*w.conn, chip);
    return;
  }
  std::string chip = coinproto::FirstLineChip(line);
  if (chip.empty()) {
    Reject();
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
        (void)Save();
        log_.Info("coinlink.bound_by_provisioning", {{"chip", chip}});
      }
    }
  }
  if (key.empty()) {
    {
      std::lock_guard lock(mu_);
      MarkUnpairedLocked(chip, Now());
    }
    log_.Warn("coinlink.unpaired_box", {{"chip", chip}});
    return;
  }
  Result<coinproto::DeviceMsg> hello = coinproto::ParseDevice(key, line);
  if (!hello || hello->Type != "HELLO" || hello->ChipID != chip) {
    Reject();
    return;
  }
  StartConn(w, std::move(chip), std::move(key), std::move(*hello));
}

}  // namespace kavro::coinlink
