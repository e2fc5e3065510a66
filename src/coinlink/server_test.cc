#include "coinlink/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/digest.h"
#include "core/fd.h"
#include "tests/fake_engine_deps.h"
#include "tests/fake_file_ops.h"
#include "tests/temp_dir.h"

namespace kavro::coinlink {
namespace {

using namespace std::chrono_literals;
using coinproto::DeviceMsg;
using coinproto::TagLine;
using testing::FileStep;

// Only a failing test waits this long.
constexpr auto kWait = 5s;

constexpr char kChip[] = "a1b2c3";
constexpr char kKey[] = "00112233445566778899aabbccddeeff";
constexpr char kOtherKey[] = "ffeeddccbbaa99887766554433221100";

std::string Untagged(const std::string& body) { return body + "\n"; }
std::string Hello(const std::string& chip, uint32_t seq = 0) {
  return "HELLO " + chip + " 1.4.2 " + std::to_string(seq);
}

// A listening socket on 127.0.0.1 with a port the system picks.
int ListenLoopback(uint16_t& port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd, SOMAXCONN) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ADD_FAILURE() << "cannot listen on loopback: " << errno;
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

// The server's end of a connection: the descriptor of this process whose peer is `local` and
// whose own address is `remote` (both as the box sees them); -1 when there is none.
int ServerEnd(const sockaddr_in& local, const sockaddr_in& remote) {
  auto same = [](const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_family == b.sin_family && a.sin_port == b.sin_port &&
           a.sin_addr.s_addr == b.sin_addr.s_addr;
  };
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_in mine{};
    sockaddr_in peer{};
    socklen_t len = sizeof mine;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &len) != 0) continue;
    len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    if (same(mine, remote) && same(peer, local)) return fd;
  }
  return -1;
}

// A scripted coin box: one TCP connection to the server, from a chosen loopback address.
class Box {
 public:
  explicit Box(uint16_t port, const char* from = "127.0.0.1") {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, from, &src.sin_addr);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(port);
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
        connect(fd_, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
      ADD_FAILURE() << "cannot connect from " << from << ": " << errno;
    }
  }
  ~Box() {
    if (fd_ >= 0) close(fd_);
  }
  Box(const Box&) = delete;
  Box& operator=(const Box&) = delete;

  // The local address as host:port, as the server sees it.
  std::string Address() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    char host[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a.sin_port));
  }

  void Raw(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        ADD_FAILURE() << "box write failed: " << errno;
        return;
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  void Tagged(const std::string& key, const std::string& body) { Raw(TagLine(key, body)); }

  // The next line from the server without its line feed; none when the connection ends first or
  // nothing comes within kWait.
  std::optional<std::string> ReadLine() {
    while (true) {
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      if (!Fill(kWait)) return std::nullopt;
    }
  }
  // Reads until the server ends the connection; true when it did within kWait. What arrives in
  // the meantime stays for ReadLine.
  bool Closed() {
    while (!eof_) {
      if (!Fill(kWait) && !eof_) return false;
    }
    return true;
  }
  // Whether the server has ended the connection, without waiting.
  bool EndedNow() {
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    while (!eof_ && poll(&p, 1, 0) == 1) Fill(0ms);
    return eof_;
  }
  // Drops the connection with a reset, as a box that loses power mid-conversation would look.
  void Reset() {
    linger l{.l_onoff = 1, .l_linger = 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

  // The server's descriptor of this connection; -1 when the server has none.
  int ServerSide() const {
    sockaddr_in local{};
    sockaddr_in remote{};
    socklen_t len = sizeof local;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len);
    len = sizeof remote;
    getpeername(fd_, reinterpret_cast<sockaddr*>(&remote), &len);
    return ServerEnd(local, remote);
  }

 private:
  // Reads once within `wait`; false when nothing came (time-out or end).
  bool Fill(std::chrono::milliseconds wait) {
    if (eof_) return false;
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) != 1) return false;
    char buf[512];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

// Stands in for the engine: keeps every message and can run a hook inside the call.
class FakeSink {
 public:
  struct Got {
    std::string chip;
    DeviceMsg msg;
  };

  void OnDevice(const std::string& chip, const DeviceMsg& msg) {
    std::function<void(const Got&)> hook;
    {
      std::lock_guard lock(mu_);
      got_.push_back({chip, msg});
      hook = hook_;
    }
    cv_.notify_all();
    if (hook) hook({chip, msg});
  }
  // Waits until `n` messages in all have arrived and returns the messages so far.
  std::vector<Got> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kWait, [&] { return got_.size() >= n; });
    EXPECT_GE(got_.size(), n) << "messages did not reach the handler";
    return got_;
  }
  std::vector<Got> Messages() {
    std::lock_guard lock(mu_);
    return got_;
  }
  void SetHook(std::function<void(const Got&)> hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Got> got_;
  std::function<void(const Got&)> hook_;
};

class ServerTest : public ::testing::Test {
 protected:
  ServerTest()
      : log_(
            [this](std::string_view line) {
              std::lock_guard lock(log_mu_);
              logs_.emplace_back(line);
            },
            [this] { return clock_.Now(); }) {}

  void TearDown() override {
    server_.reset();
    for (const std::string& secret : secrets_) {
      for (const std::string& line : Logs()) {
        EXPECT_EQ(line.find(secret), std::string::npos) << "a key reached the log: " << line;
      }
    }
  }

  // Serves on `listen_fd`, or on a new loopback TCP listener when it is -1.
  Server& Start(ServerOptions opt = {}, int listen_fd = -1) {
    opt.clock = &clock_;
    opt.files = &files_;
    Result<std::unique_ptr<Server>> created = Create(opt);
    EXPECT_TRUE(created) << created.error().text();
    server_ = std::move(*created);
    int fd = listen_fd >= 0 ? listen_fd : ListenLoopback(port_);
    EXPECT_TRUE(server_->Serve(Fd(fd)));
    return *server_;
  }
  Result<std::unique_ptr<Server>> Create(ServerOptions opt = {}) {
    opt.clock = &clock_;
    opt.files = &files_;
    return Server::Create(
        path(), [this](const std::string& chip, const DeviceMsg& m) { sink_.OnDevice(chip, m); },
        log_, opt);
  }
  // Starts a server that already has kChip bound to kKey in its file.
  Server& StartBound(ServerOptions opt = {}) {
    testing::WriteFileOrDie(path(), EncodeBindings({{kChip, kKey}}));
    return Start(opt);
  }

  std::string path() const { return dir_.File("bindings.json"); }
  std::unique_ptr<Box> Connect(const char* from = "127.0.0.1") {
    return std::make_unique<Box>(port_, from);
  }

  // Pairs `chip` through the KEY exchange and returns the key it was given.
  std::string Pair(const std::string& chip) {
    server_->OpenPairing(120s);
    auto box = Connect();
    box->Raw("PAIR " + chip + "\n");
    std::optional<std::string> line = box->ReadLine();
    EXPECT_TRUE(line && line->starts_with("KEY ")) << line.value_or("(nothing)");
    EXPECT_TRUE(box->Closed());
    std::string key = line ? line->substr(4) : "";
    secrets_.push_back(key);
    return key;
  }

  // Asks to pair `chip` and expects the refusal: no key, the connection closed, the event logged.
  void ExpectPairRefused(const std::string& chip) {
    std::string event = ",\"chip\":\"" + chip + "\",\"reason\":\"pairing window closed\"}";
    int before = Logged("WARN", "coinlink.pair_refused", event);
    auto box = Connect();
    box->Raw("PAIR " + chip + "\n");
    EXPECT_TRUE(box->Closed());
    EXPECT_EQ(box->ReadLine(), std::nullopt);
    EXPECT_EQ(Logged("WARN", "coinlink.pair_refused", event), before + 1);
  }

  // A box of `chip` whose greeting has reached the handler, so it is the active one.
  std::unique_ptr<Box> Greet(const std::string& chip = kChip, const std::string& key = kKey) {
    size_t before = sink_.Messages().size();
    auto box = Connect();
    box->Tagged(key, Hello(chip));
    std::vector<FakeSink::Got> got = sink_.WaitFor(before + 1);
    if (got.size() > before) {
      EXPECT_EQ(got[before].msg.Type, "HELLO");
    }
    return box;
  }

  std::vector<std::string> Logs() {
    std::lock_guard lock(log_mu_);
    return logs_;
  }
  // Log lines of one event; `tail` is what must follow "msg":"<event>", attributes included.
  int Logged(const std::string& level, const std::string& event, const std::string& tail = "}") {
    std::string want = "\"level\":\"" + level + "\",\"msg\":\"" + event + "\"" + tail;
    int n = 0;
    for (const std::string& line : Logs()) n += line.find(want) != std::string::npos;
    return n;
  }
  int LoggedEvent(const std::string& event) {
    int n = 0;
    for (const std::string& line : Logs()) {
      n += line.find("\"msg\":\"" + event + "\"") != std::string::npos;
    }
    return n;
  }

  testing::TempDir dir_;
  testing::FakeClock clock_;
  testing::FakeFileOps files_;
  std::mutex log_mu_;
  std::vector<std::string> logs_;
  Logger log_;
  FakeSink sink_;
  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
  // Keys that must never show up in the log.
  std::vector<std::string> secrets_ = {kKey, kOtherKey};
};

TEST_F(ServerTest, EmptyServerStatus) {
  Server& s = Start();
  EXPECT_EQ(s.Status().JSON(), R"({"bound":null,"unpaired":null,"active":"","pairingOpen":false})");
  EXPECT_EQ(s.ProtocolErrors(), 0);
}

TEST_F(ServerTest, OpenPairingGivesKeyAndSavesTheBinding) {
  Server& s = Start();
  s.OpenPairing(120s);
  EXPECT_TRUE(s.Status().PairingOpen);

  auto box = Connect();
  box->Raw(" PAIR\tA1B2C3 \r\n");
  std::optional<std::string> line = box->ReadLine();
  ASSERT_TRUE(line);
  ASSERT_EQ(line->size(), 36u);
  ASSERT_TRUE(line->starts_with("KEY "));
  std::string key = line->substr(4);
  secrets_.push_back(key);
  EXPECT_TRUE(IsKey(key));
  EXPECT_TRUE(box->Closed());

  EXPECT_EQ(testing::ReadFileOrDie(path()), "{\n  \"a1b2c3\": \"" + key + "\"\n}");
  struct stat st {};
  ASSERT_EQ(stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(Logged("INFO", "coinlink.paired", R"(,"chip":"a1b2c3"})"), 1);

  BoxStatus status = s.Status();
  EXPECT_FALSE(status.PairingOpen);
  EXPECT_EQ(status.Bound, (std::vector<std::string>{"a1b2c3"}));

  // The box reconnects and greets with its new key.
  auto greeted = Greet("A1B2C3", key);
  EXPECT_EQ(sink_.Messages().at(0).chip, "a1b2c3");
  EXPECT_EQ(sink_.Messages().at(0).msg.ChipID, "a1b2c3");
  EXPECT_EQ(s.Status().Active, "a1b2c3");

  // The window paired one box; a second one is refused.
  ExpectPairRefused("d4e5f6");
  EXPECT_EQ(s.Status().Unpaired, (std::vector<std::string>{"d4e5f6"}));
}

TEST_F(ServerTest, PairingClosedGivesNothing) {
  Server& s = Start();
  ExpectPairRefused("a1b2c3");
  EXPECT_FALSE(s.Status().Bound);
  EXPECT_EQ(s.Status().Unpaired, (std::vector<std::string>{"a1b2c3"}));
  EXPECT_EQ(access(path().c_str(), F_OK), -1);
  EXPECT_EQ(s.ProtocolErrors(), 0);
}

TEST_F(ServerTest, PairingWindowEndsOnTime) {
  Server& s = Start();
  s.OpenPairing(120s);
  clock_.Advance(120s);
  EXPECT_FALSE(s.Status().PairingOpen);
  ExpectPairRefused("a1b2c3");
  EXPECT_FALSE(s.Status().Bound);
}

TEST_F(ServerTest, PairingThatCannotBeSavedSendsNoKey) {
  Server& s = Start();
  s.OpenPairing(120s);
  files_.FailAlways(FileStep::kOpen);
  auto box = Connect();
  box->Raw("PAIR a1b2c3\n");
  EXPECT_TRUE(box->Closed());
  EXPECT_EQ(box->ReadLine(), std::nullopt);
  EXPECT_EQ(LoggedEvent("coinlink.pair_save_failed"), 1);
  EXPECT_EQ(Logged("ERROR", "coinlink.pair_save_failed", R"(,"err":)"), 1);
  EXPECT_EQ(LoggedEvent("coinlink.paired"), 0);
  // The binding holds in memory; a box that never got the key simply pairs again.
  EXPECT_EQ(s.Status().Bound, (std::vector<std::string>{"a1b2c3"}));
  EXPECT_EQ(access(path().c_str(), F_OK), -1);
}

TEST_F(ServerTest, BoundBoxMessagesReachTheHandlerWithItsChip) {
  Server& s = StartBound();
  auto box = Connect();
  // The greeting and the first lines may come in one piece.
  box->Raw(TagLine(kKey, "HELLO A1B2C3 1.4.2 7") + TagLine(kKey, "COIN 8 5"));
  box->Tagged(kKey, "HB 3600 EN");
  box->Raw("ERR COIN_JAM*" + Mac(kKey, "ERR COIN_JAM") + "\r\n");
  std::vector<FakeSink::Got> got = sink_.WaitFor(4);
  ASSERT_EQ(got.size(), 4u);
  for (const FakeSink::Got& g : got) EXPECT_EQ(g.chip, "a1b2c3");
  EXPECT_EQ(got[0].msg,
            (DeviceMsg{.Type = "HELLO", .ChipID = "a1b2c3", .FwVersion = "1.4.2", .Seq = 7}));
  EXPECT_EQ(got[1].msg, (DeviceMsg{.Type = "COIN", .Seq = 8, .Pulses = 5}));
  EXPECT_EQ(got[2].msg, (DeviceMsg{.Type = "HB", .Uptime = 3600, .SlotOpen = true}));
  EXPECT_EQ(got[3].msg, (DeviceMsg{.Type = "ERR", .Code = "COIN_JAM"}));
  EXPECT_EQ(s.Status().Active, "a1b2c3");
  EXPECT_EQ(Logged("INFO", "coinlink.connected",
                   R"(,"chip":"a1b2c3","remote":")" + box->Address() + "\"}"),
            1);
  EXPECT_EQ(s.ProtocolErrors(), 0);
}

TEST_F(ServerTest, BadFirstLinesCloseTheConnectionAndReachNobody) {
  Server& s = StartBound();
  struct Case {
    const char* name;
    std::string line;
    int64_t errors;  // protocol errors it counts
  };
  const Case cases[] = {
      {"tag made with another key", TagLine(kOtherKey, Hello(kChip)), 1},
      {"untagged greeting", Untagged(Hello(kChip)), 1},
      {"tag cut short", TagLine(kKey, Hello(kChip)).substr(0, 30) + "\n", 1},
      {"bad field", TagLine(kKey, "HELLO  a1b2c3 1.4.2 0"), 1},
      {"control byte", TagLine(kKey, "HELLO a1b2c3 1.4.2 0\x01"), 1},
      {"coin before greeting", TagLine(kKey, "COIN 1 5"), 1},
      {"garbage", "hello there\n", 1},
      {"pair without chip", "PAIR\n", 1},
      {"over-long line", TagLine(kKey, Hello(kChip) + std::string(80, ' ')), 0},
      {"end before a line feed", TagLine(kKey, Hello(kChip)).substr(0, 30), 0},
  };
  int64_t errors = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto box = Connect();
    box->Raw(c.line);
    if (!c.line.ends_with('\n')) shutdown(box->fd(), SHUT_WR);
    EXPECT_TRUE(box->Closed());
    errors += c.errors;
    EXPECT_EQ(s.ProtocolErrors(), errors);
  }
  EXPECT_TRUE(sink_.Messages().empty());
  EXPECT_EQ(s.Status().Active, "");
  EXPECT_FALSE(s.Status().Unpaired);
  // None of it stops the real box.
  auto box = Greet();
  EXPECT_EQ(s.Status().Active, kChip);
}

TEST_F(ServerTest, BadLaterLinesAreCountedAndTheBoxKeepsWorking) {
  Server& s = StartBound();
  auto box = Greet();
  const std::string bad[] = {
      TagLine(kOtherKey, "COIN 1 5"),
      Untagged("COIN 1 5"),
      "COIN 1 5*" + std::string(16, 'g') + "\n",
      TagLine(kKey, "COIN 0 5"),
      TagLine(kKey, "coin 1 5"),
      TagLine(kKey, "COIN 1 5").substr(1),
      // 97 characters and the line feed: kept on the line, but too long to be a message.
      TagLine(kKey, "HB 1 EN" + std::string(73, ' ')),
      "\n",
  };
  ASSERT_EQ(bad[6].size(), 98u);
  for (const std::string& line : bad) box->Raw(line);
  box->Tagged(kKey, "COIN 1 5");
  std::vector<FakeSink::Got> got = sink_.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].msg, (DeviceMsg{.Type = "COIN", .Seq = 1, .Pulses = 5}));
  EXPECT_EQ(s.ProtocolErrors(), static_cast<int64_t>(std::size(bad)));
  EXPECT_EQ(s.Status().Active, kChip);
  EXPECT_FALSE(box->EndedNow());
}

TEST_F(ServerTest, ReplayedLineIsPassedOnForTheEngineToDeduplicate) {
  // The protocol has no nonce: a copied line verifies again. The server only authenticates; the
  // engine keeps a coin once by chip and sequence number, so a replay carries the same seq.
  StartBound();
  auto box = Greet();
  box->Tagged(kKey, "COIN 3 2");
  box->Tagged(kKey, "COIN 3 2");
  std::vector<FakeSink::Got> got = sink_.WaitFor(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].msg, got[2].msg);
  EXPECT_EQ(got[2].msg.Seq, 3u);
}

TEST_F(ServerTest, OverLongLineDropsTheConnection) {
  Server& s = StartBound();
  auto box = Greet();
  std::string line = TagLine(kKey, "HB 1 EN" + std::string(74, ' '));
  ASSERT_EQ(line.size(), 99u);
  box->Raw(line);
  EXPECT_TRUE(box->Closed());
  EXPECT_EQ(s.Status().Active, "");
  EXPECT_EQ(s.ProtocolErrors(), 0);
  EXPECT_EQ(sink_.Messages().size(), 1u);
  auto again = Greet();
  EXPECT_EQ(s.Status().Active, kChip);
}

TEST_F(ServerTest, SendTagsTheLineForTheActiveBox) {
  Server& s = StartBound();
  s.Send({"ENABLE 45"});  // no box: nothing happens, nothing is logged
  EXPECT_TRUE(Logs().empty());

  auto box = Greet();
  s.Send({"ENABLE 45"});
  s.Send({"ACK 12"});
  EXPECT_EQ(box->ReadLine(), "ENABLE 45*" + Mac(kKey, "ENABLE 45"));
  EXPECT_EQ(box->ReadLine(), "ACK 12*" + Mac(kKey, "ACK 12"));
  EXPECT_EQ(LoggedEvent("coinlink.send_failed"), 0);
}

// A coin's answer is one write: over a socket that keeps the boundaries of writes, the box's first
// read holds every line sent together.
TEST_F(ServerTest, LinesSentTogetherLeaveInOneWrite) {
  testing::WriteFileOrDie(path(), EncodeBindings({{kChip, kKey}}));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock = dir_.File("box.sock");
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  sock.copy(addr.sun_path, sock.size());
  int listen_fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  ASSERT_EQ(bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << errno;
  ASSERT_EQ(listen(listen_fd, 4), 0) << errno;
  Server& s = Start({}, listen_fd);

  Fd box(socket(AF_UNIX, SOCK_SEQPACKET, 0));
  ASSERT_EQ(connect(box.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << errno;
  std::string hello = TagLine(kKey, Hello(kChip));
  ASSERT_EQ(send(box.get(), hello.data(), hello.size(), MSG_NOSIGNAL), ssize_t(hello.size()));
  sink_.WaitFor(1);

  s.Send({"ACK 1", "ENABLE 45"});
  pollfd p{.fd = box.get(), .events = POLLIN, .revents = 0};
  ASSERT_EQ(poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())), 1);
  char buf[512];
  ssize_t got = recv(box.get(), buf, sizeof buf, 0);
  ASSERT_GT(got, 0) << errno;
  EXPECT_EQ(std::string(buf, static_cast<size_t>(got)),
            TagLine(kKey, "ACK 1") + TagLine(kKey, "ENABLE 45"));
}

// With the small-packet delay on, the "ENABLE" that follows a coin's "ACK" would wait until the box
// acknowledged the "ACK" segment, and the next coin's "ACK" behind that "ENABLE": a box that delays
// its acknowledgements (as TCP stacks do, by tens of milliseconds) would stall every coin.
TEST_F(ServerTest, CommandsLeaveWithoutTheSmallPacketDelay) {
  StartBound();
  auto box = Greet();
  int server_end = box->ServerSide();
  ASSERT_GE(server_end, 0);
  int on = 0;
  socklen_t len = sizeof on;
  ASSERT_EQ(getsockopt(server_end, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0) << errno;
  EXPECT_NE(on, 0);
}

TEST_F(ServerTest, HandlerMaySendFromInsideItsCall) {
  Server& s = StartBound();
  sink_.SetHook([&](const FakeSink::Got& g) {
    if (g.msg.Type == "HELLO") s.Send({"SEQ 40"});
    if (g.msg.Type == "COIN") s.Send({"ACK " + std::to_string(g.msg.Seq)});
  });
  auto box = Greet();
  EXPECT_EQ(box->ReadLine(), "SEQ 40*" + Mac(kKey, "SEQ 40"));
  box->Tagged(kKey, "COIN 41 1");
  EXPECT_EQ(box->ReadLine(), "ACK 41*" + Mac(kKey, "ACK 41"));
}

TEST_F(ServerTest, FailedSendIsLoggedAndDoesNotCloseAnything) {
  Server& s = StartBound();
  std::mutex mu;
  std::condition_variable cv;
  bool in_hook = false, release = false;
  sink_.SetHook([&](const FakeSink::Got& g) {
    if (g.msg.Type != "HB") return;
    std::unique_lock lock(mu);
    in_hook = true;
    cv.notify_all();
    cv.wait_for(lock, kWait, [&] { return release; });
  });
  auto box = Greet();
  box->Tagged(kKey, "HB 1 DIS");
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return in_hook; }));
  }
  // The reading thread is held in the handler, so the box is still the active one while its
  // connection is already reset.
  box->Reset();
  for (int i = 0; i < 100 && LoggedEvent("coinlink.send_failed") == 0; ++i) s.Send({"DISABLE"});
  EXPECT_GE(Logged("WARN", "coinlink.send_failed", R"(,"err":)"), 1);
  EXPECT_EQ(s.Status().Active, kChip);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // The hook refers to this test's locals: wait for the reading thread here.
  ASSERT_TRUE(s.Close());
}

TEST_F(ServerTest, SilentConnectionsAreClosedAtTheReadDeadline) {
  // Long enough for the greeting to arrive on a loaded machine, short for a test.
  Server& s = StartBound({.read_timeout = 1s});
  auto waiting = Connect();
  auto box = Greet();
  EXPECT_TRUE(waiting->Closed());
  EXPECT_TRUE(box->Closed());
  EXPECT_EQ(s.Status().Active, "");
  EXPECT_EQ(s.ProtocolErrors(), 0);
}

TEST_F(ServerTest, ReadDeadlineRestartsWithEveryLine) {
  Server& s = StartBound({.read_timeout = 2s});
  auto box = Greet();
  // Each heartbeat comes well within the deadline (a loaded machine may add over a second to each
  // gap), together they last longer than it.
  for (uint32_t i = 1; i <= 8; ++i) {
    box->Tagged(kKey, "HB " + std::to_string(i) + " DIS");
    sink_.WaitFor(1 + i);
    pollfd p{.fd = box->fd(), .events = POLLIN, .revents = 0};
    EXPECT_EQ(poll(&p, 1, 300), 0) << "closed early";
  }
  EXPECT_EQ(s.Status().Active, kChip);
}

TEST_F(ServerTest, SecondVerifiedConnectionReplacesTheFirst) {
  Server& s = StartBound();
  auto first = Greet();
  auto second = Greet();
  EXPECT_TRUE(first->Closed());
  // The first connection's end must not clear the new active one.
  second->Tagged(kKey, "HB 2 EN");
  sink_.WaitFor(3);
  EXPECT_EQ(s.Status().Active, kChip);
  s.Send({"DISABLE"});
  EXPECT_EQ(second->ReadLine(), "DISABLE*" + Mac(kKey, "DISABLE"));
}

TEST_F(ServerTest, DerivedKeyBindsAProvisionedBoxOnItsGreeting) {
  Server& s = Start();
  s.SetDerive([](const std::string& chip) { return DeriveKey("device-secret", chip); });
  std::string key = DeriveKey("device-secret", "c0ffee01");
  secrets_.push_back(key);
  secrets_.push_back(DeriveKey("device-secret", "c0ffee02"));

  auto box = Greet("c0ffee01", key);
  EXPECT_EQ(s.Status().Active, "c0ffee01");
  EXPECT_EQ(Logged("INFO", "coinlink.bound_by_provisioning", R"(,"chip":"c0ffee01"})"), 1);
  EXPECT_EQ(testing::ReadFileOrDie(path()), "{\n  \"c0ffee01\": \"" + key + "\"\n}");
  EXPECT_FALSE(s.Status().PairingOpen);

  // A box keyed with another device's secret is not bound.
  auto stranger = Connect();
  stranger->Tagged(DeriveKey("other-secret", "c0ffee02"), Hello("c0ffee02"));
  EXPECT_TRUE(stranger->Closed());
  EXPECT_EQ(Logged("WARN", "coinlink.unpaired_box", R"(,"chip":"c0ffee02"})"), 1);
  EXPECT_EQ(s.Status().Bound, (std::vector<std::string>{"c0ffee01"}));
  EXPECT_EQ(s.ProtocolErrors(), 0);

  // Without derivation only pairing binds.
  s.SetDerive(nullptr);
  auto late = Connect();
  late->Tagged(DeriveKey("device-secret", "c0ffee02"), Hello("c0ffee02"));
  EXPECT_TRUE(late->Closed());
  EXPECT_EQ(s.Status().Bound, (std::vector<std::string>{"c0ffee01"}));
}

TEST_F(ServerTest, UnboundChipIsListedAsUnpairedForTenMinutes) {
  Server& s = Start();
  auto box = Connect();
  box->Tagged(kKey, Hello("d4e5f6"));
  EXPECT_TRUE(box->Closed());
  EXPECT_EQ(Logged("WARN", "coinlink.unpaired_box", R"(,"chip":"d4e5f6"})"), 1);
  EXPECT_EQ(s.Status().Unpaired, (std::vector<std::string>{"d4e5f6"}));
  clock_.Advance(9min + 59s);
  EXPECT_TRUE(s.Status().Unpaired);
  clock_.Advance(1s);
  EXPECT_FALSE(s.Status().Unpaired);
  EXPECT_EQ(s.ProtocolErrors(), 0);
}

TEST_F(ServerTest, UnpairedListHasACeiling) {
  Server& s = Start();
  for (int i = 0; i < 70; ++i) {
    auto box = Connect();
    char chip[16];
    snprintf(chip, sizeof chip, "d0%04d", i);
    box->Tagged(kKey, Hello(chip));
    ASSERT_TRUE(box->Closed());
    clock_.Advance(1s);
  }
  std::optional<std::vector<std::string>> unpaired = s.Status().Unpaired;
  ASSERT_TRUE(unpaired);
  EXPECT_EQ(unpaired->size(), 64u);
  // The oldest attempts made room for the newest.
  EXPECT_EQ(unpaired->front(), "d00006");
  EXPECT_EQ(unpaired->back(), "d00069");
}

TEST_F(ServerTest, UnbindClosesTheActiveBoxAndForgetsItsKey) {
  Server& s = StartBound();
  auto box = Greet();
  ASSERT_TRUE(s.Unbind(kChip));
  EXPECT_TRUE(box->Closed());
  EXPECT_EQ(s.Status().Active, "");
  EXPECT_FALSE(s.Status().Bound);
  EXPECT_EQ(testing::ReadFileOrDie(path()), "{}");
  // The old key opens nothing any more.
  auto again = Connect();
  again->Tagged(kKey, Hello(kChip));
  EXPECT_TRUE(again->Closed());
  EXPECT_EQ(sink_.Messages().size(), 1u);
  EXPECT_TRUE(s.Unbind("ffffff"));
}

TEST_F(ServerTest, UnbindReportsAFailedSave) {
  Server& s = StartBound();
  files_.FailNext(FileStep::kOpen);
  kavro::Status st = s.Unbind(kChip);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().find(kKey), std::string::npos);
  EXPECT_FALSE(s.Status().Bound);
  ASSERT_TRUE(s.Unbind(kChip));
  EXPECT_EQ(testing::ReadFileOrDie(path()), "{}");
}

TEST_F(ServerTest, BrokenBindingsFileStartsWithoutBindings) {
  testing::WriteFileOrDie(path(), "{\"a1b2c3\": \"0011");
  Server& s = Start();
  EXPECT_FALSE(s.Status().Bound);
  auto box = Connect();
  box->Tagged(kKey, Hello(kChip));
  EXPECT_TRUE(box->Closed());
  EXPECT_TRUE(sink_.Messages().empty());
}

TEST_F(ServerTest, UnreadableBindingsFileIsAnError) {
  testing::WriteFileOrDie(path(), EncodeBindings({{kChip, kKey}}));
  files_.FailNext(FileStep::kRead);
  Result<std::unique_ptr<Server>> created = Create();
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().errnum(), EIO);
  EXPECT_EQ(created.error().text().find(kKey), std::string::npos);

  // A missing file is a server without bindings.
  ASSERT_EQ(std::remove(path().c_str()), 0);
  created = Create();
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_FALSE((*created)->Status().Bound);
}

TEST_F(ServerTest, TheDaemonsStopEndsEveryConnection) {
  std::stop_source stop;
  StartBound({.stop = stop.get_token()});
  auto box = Greet();
  stop.request_stop();
  EXPECT_TRUE(box->Closed());
}

TEST_F(ServerTest, FloodOfSilentConnectionsLeavesRoomForTheBox) {
  constexpr size_t kCap = 8;
  Server& s = StartBound({.max_ungreeted = kCap});
  std::vector<std::unique_ptr<Box>> flood;
  for (int i = 0; i < 200; ++i) flood.push_back(Connect("127.0.0.2"));
  auto box = Greet();
  box->Tagged(kKey, "COIN 1 5");
  std::vector<FakeSink::Got> got = sink_.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].msg.Seq, 1u);

  // Every flood connection accepted before the box was pushed out but for the cap.
  size_t open = 0;
  for (auto& f : flood) open += !f->EndedNow();
  EXPECT_LE(open, kCap);

  // The same while the flood goes on from another address as the box connects.
  std::vector<std::unique_ptr<Box>> more;
  std::thread flooder([&] {
    for (int i = 0; i < 300; ++i) more.push_back(Connect("127.0.0.3"));
  });
  auto again = Greet();
  again->Tagged(kKey, "COIN 2 1");
  got = sink_.WaitFor(4);
  flooder.join();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[3].msg.Seq, 2u);
  EXPECT_EQ(s.Status().Active, kChip);
  EXPECT_EQ(s.ProtocolErrors(), 0);
}

TEST_F(ServerTest, CloseEndsEveryConnectionAtOnce) {
  Server& s = StartBound();
  auto waiting = Connect();
  auto box = Greet();
  ASSERT_TRUE(s.Close());
  EXPECT_TRUE(waiting->Closed());
  EXPECT_TRUE(box->Closed());
  EXPECT_EQ(s.Status().Active, "");
  s.Send({"DISABLE"});
  EXPECT_EQ(LoggedEvent("coinlink.send_failed"), 0);
  EXPECT_TRUE(s.Close());
  // The listener is gone too.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port_);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  close(fd);
}

}  // namespace
}  // namespace kavro::coinlink
