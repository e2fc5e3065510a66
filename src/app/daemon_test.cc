/*
 * Tests the daemon as a whole: it starts real loopback listeners over a temporary data directory,
 * with the logger, file layer, clock and setup HTTP client swapped in through DaemonOptions. Each
 * test builds its settings from an environment map with MakeSettings, which points the portal,
 * admin and FAS listeners at three ports reserved by FreePorts. AllListening waits until all three
 * accept connections. JournalCloseWatch wraps the default file layer so a test can act at the
 * moment the engine closes its journal; the shutdown-order test uses it to probe every port at
 * that instant. The setup tests script the cloud with FakeHttpClient and look for the daemon's
 * events among the log lines they keep.
 */
#include "app/daemon.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/fd.h"
#include "tests/fake_engine_deps.h"
#include "tests/fake_http_client.h"
#include "tests/temp_dir.h"

namespace kavro::app {
namespace {

// Whether something accepts TCP connections on 127.0.0.1:`port` now.
bool Accepting(int port) {
  // If the socket cannot be opened, the Fd holds a negative descriptor, connect then fails, and
  // the answer is false rather than an error.
  Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A blocking connect to loopback succeeds only while something listens, and a refused one
  // returns -1. The Fd closes the probe socket when the function returns, so each call is one
  // short connection that the listener accepts and drops.
  return connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// `count` loopback ports that were free a moment ago, all different: each stays bound until the
// last is chosen, since the system may hand a port just let go straight out again.
std::vector<int> FreePorts(size_t count) {
  std::vector<Fd> held;
  std::vector<int> ports;
  while (ports.size() < count) {
    // The port is left zero by the value-initialised address, so bind asks the kernel for any free
    // loopback port, and getsockname reads back the one it picked.
    Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      // When bind or getsockname fails, 0 goes into the list and the loop goes on, so the list
      // still reaches `count` entries.
      ports.push_back(0);
      continue;
    }
    ports.push_back(ntohs(addr.sin_port));
    // Moving the socket into `held` keeps its port bound while the loop runs; every held socket is
    // closed together when the function returns.
    held.push_back(std::move(fd));
  }
  return ports;
}
int FreePort() { return FreePorts(1)[0]; }

// The real file layer, with a hook that runs when the journal's file is closed: the moment the
// engine's Close lets go of the ledger.
class JournalCloseWatch final : public FileOps {
 public:
  // Set by a test after Start. It runs on whichever thread closes the journal, before the
  // underlying close, so the file is still open while it runs.
  std::function<void()> on_journal_close;

  Result<std::unique_ptr<File>> Open(const std::string& path, int flags, mode_t mode) override {
    std::unique_ptr<File> file = TRY(DefaultFileOps().Open(path, flags, mode));
    // Only a path whose last component is journal.jsonl is wrapped; every other file goes back
    // unwrapped from the default layer.
    if (!path.ends_with("/journal.jsonl")) return file;
    // The wrapper keeps a reference to this watch, so the watch must outlive every journal file it
    // hands out. In the fixture it is a member, which outlives each test's daemon.
    return std::unique_ptr<File>(std::make_unique<Watched>(std::move(file), *this));
  }
  Status MkdirAll(const std::string& path, mode_t mode) override {
    return DefaultFileOps().MkdirAll(path, mode);
  }
  Status Rename(const std::string& from, const std::string& to) override {
    return DefaultFileOps().Rename(from, to);
  }

 private:
  class Watched final : public File {
   public:
    Watched(std::unique_ptr<File> file, JournalCloseWatch& watch)
        : file_(std::move(file)), watch_(watch) {}
    Result<size_t> Read(char* buf, size_t n) override { return file_->Read(buf, n); }
    Status Write(std::string_view data) override { return file_->Write(data); }
    Status Sync() override { return file_->Sync(); }
    Status Truncate(int64_t size) override { return file_->Truncate(size); }
    Status Seek(int64_t offset) override { return file_->Seek(offset); }
    Status Close() override {
      // The hook runs before the real close, so anything it probes reflects the daemon's state
      // just as the engine lets go of its ledger.
      if (watch_.on_journal_close) watch_.on_journal_close();
      return file_->Close();
    }

   private:
    std::unique_ptr<File> file_;
    JournalCloseWatch& watch_;
  };
};

// A logger that keeps its lines for the test to read.
struct KeptLog {
  // Returns a copy taken under the lock, so the caller can go through it while daemon threads keep
  // logging.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
  std::mutex mu;  // guards lines
  std::vector<std::string> lines;
  // Each line is appended under `mu` because the daemon logs from several threads; the clock gives
  // every line a default-constructed time.
  Logger log{[this](std::string_view line) {
               std::lock_guard lock(mu);
               lines.emplace_back(line);
             },
             [] { return SysTime{}; }};
};

class DaemonTest : public ::testing::Test {
 protected:
  Settings MakeSettings(std::map<std::string, std::string> extra = {}) {
    // Simulated coin box, mock router, data and portal directories under the fixture's temp dir,
    // and the three listeners on ports_[0] (portal), ports_[1] (admin) and ports_[2] (FAS).
    std::map<std::string, std::string> env = {
        {"KAVRO_DATA_DIR", dir_.File("data")},
        {"KAVRO_COIN_BOX", "simulated"},
        {"KAVRO_ROUTER", "mock"},
        {"KAVRO_PORTAL_DIR", dir_.File("portal")},
        {"KAVRO_PORTAL_LISTEN", "127.0.0.1:" + std::to_string(ports_[0])},
        {"KAVRO_ADMIN_LISTEN", "127.0.0.1:" + std::to_string(ports_[1])},
        {"KAVRO_PORTAL_FAS_LISTEN", "127.0.0.1:" + std::to_string(ports_[2])},
    };
    env.merge(extra);
    // Settings are read from the map as the daemon would read them from its environment, without
    // touching the process environment.
    return ReadSettings(EnvFromMap(std::move(env)));
  }

  // Waits until every listener accepts connections; false when one never does.
  bool AllListening() {
    // One 20-second deadline covers all three ports together, not each one; the ports are checked
    // in order, and a port that is already up costs a single connect.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int port : ports_) {
      while (!Accepting(port)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    return true;
  }

  testing::TempDir dir_;
  const std::vector<int> ports_ = FreePorts(3);
  // Discards every line.
  Logger log_{[](std::string_view) {}, [] { return SysTime{}; }};
  JournalCloseWatch files_;
};

TEST_F(DaemonTest, EveryListenerIsClosedBeforeTheJournal) {
  Result<std::unique_ptr<Daemon>> daemon =
      Daemon::Start(MakeSettings(), {.log = &log_, .files = &files_});
  ASSERT_TRUE(daemon) << daemon.error().text();
  ASSERT_TRUE(AllListening());

  // Filled by the close hook. Because FreePorts gives three distinct ports, the map has one entry
  // per port only if the hook ran.
  std::map<int, bool> accepting_at_close;
  // Installed after Start, so only a journal close during Stop is recorded, by which time Stop
  // should have closed every listener.
  files_.on_journal_close = [&] {
    for (int port : ports_) accepting_at_close[port] = Accepting(port);
  };
  EXPECT_TRUE((*daemon)->Stop());
  ASSERT_EQ(accepting_at_close.size(), ports_.size()) << "the journal was never closed";
  for (int port : ports_) EXPECT_FALSE(accepting_at_close[port]) << "port " << port;
}

// KAVRO_WATCHDOG and KAVRO_NETDIAG are unset, so the health sources have no watchdog or checker.
// NetSnapshot then writes only timePaused and verdict, and HealthDocument writes "monitored":false
// for services. The simulated coin box reports itself online and simulated.
TEST_F(DaemonTest, WithTheMockRouterNeitherWatchdogNorCheckerRuns) {
  Result<std::unique_ptr<Daemon>> daemon = Daemon::Start(MakeSettings(), {.log = &log_});
  ASSERT_TRUE(daemon) << daemon.error().text();
  const std::string report = (*daemon)->HealthReport();
  EXPECT_NE(report.find(R"("network":{"timePaused":false,"verdict":"not_monitored"})"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find(R"("services":{"monitored":false})"), std::string::npos) << report;
  EXPECT_NE(report.find(R"("online":true,"protocolErrors":0,"simulated":true)"), std::string::npos)
      << report;
  EXPECT_TRUE((*daemon)->Stop());
}

TEST_F(DaemonTest, TheInjectedClockIsTheOneItsPartsRead) {
  testing::FakeClock clock;
  // Moving the fake clock 36 hours forward before Start means the report's "now" can match only if
  // GatherHealth reads this clock and not the system one, which it falls back to only when no
  // clock is given.
  clock.Advance(std::chrono::hours(36));
  Result<std::unique_ptr<Daemon>> daemon =
      Daemon::Start(MakeSettings(), {.log = &log_, .clock = &clock});
  ASSERT_TRUE(daemon) << daemon.error().text();
  const std::string report = (*daemon)->HealthReport();
  EXPECT_NE(report.find(R"("now":"2025-01-02T12:00:00.000Z")"), std::string::npos) << report;
  EXPECT_TRUE((*daemon)->Stop());
}

// With both switched on, no "not_monitored" may appear anywhere in the report, and the services
// object must contain the dnsmasq entry written by watchdog::WriteSnapshot.
TEST_F(DaemonTest, SwitchedOnTheWatchdogAndTheCheckerReport) {
  // The checks go to a loopback port only; the name they resolve comes from the hosts file.
  const std::string probe = "127.0.0.1:" + std::to_string(FreePort());
  Result<std::unique_ptr<Daemon>> daemon =
      Daemon::Start(MakeSettings({{"KAVRO_WATCHDOG", "on"},
                                  {"KAVRO_NETDIAG", "on"},
                                  {"KAVRO_NETDIAG_PROBES", probe},
                                  {"KAVRO_NETDIAG_DNS_HOST", "localhost"}}),
                    {.log = &log_});
  ASSERT_TRUE(daemon) << daemon.error().text();
  const std::string report = (*daemon)->HealthReport();
  EXPECT_EQ(report.find("not_monitored"), std::string::npos) << report;
  EXPECT_NE(report.find(R"("services":{"dnsmasq":{"down":false,"gaveUp":false,"last":"",)"),
            std::string::npos)
      << report;
  EXPECT_TRUE((*daemon)->Stop());
}

// The setup flow starts only when the device has no identity: the credentials file is missing or
// holds none. A file that cannot be read may hold a good identity and is never replaced.
// Every cloud here is a loopback port where nothing listens: a sync client started over a good
// identity sends nothing beyond the machine.
TEST_F(DaemonTest, SetupStartsOnlyWithoutAnIdentity) {
  // `make` puts the credentials path into the state under test; `setup` says whether the setup
  // flow should reach the cloud.
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;
    bool setup;
  };
  // "unreadable" makes a directory at the credentials path, so the file exists but cannot be read
  // as one. That case expects no setup and a setup.credentials_kept line.
  const Case cases[] = {
      {"missing", [](const std::string&) {}, true},
      {"not JSON", [](const std::string& p) { testing::WriteFileOrDie(p, "{\"cloudUrl\":"); },
       true},
      {"a field empty",
       [](const std::string& p) {
         testing::WriteFileOrDie(
             p, R"({"cloudUrl":"http://127.0.0.1:9","deviceId":"d","deviceSecret":""})");
       },
       true},
      {"unreadable", [](const std::string& p) { std::filesystem::create_directories(p); }, false},
      {"good",
       [](const std::string& p) {
         testing::WriteFileOrDie(
             p, R"({"cloudUrl":"http://127.0.0.1:9","deviceId":"d","deviceSecret":"s"})");
       },
       false},
  };
  // Each case gets its own temp dir, log and fake cloud. The daemon is a local of the loop body,
  // so it is destroyed and its data directory lock released before the next case starts.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string creds = dir.File("device-credentials.json");
    c.make(creds);
    KeptLog kept_log;
    testing::FakeHttpClient cloud;
    Result<std::unique_ptr<Daemon>> daemon =
        Daemon::Start(MakeSettings({{"KAVRO_CLOUD_URL", "http://127.0.0.1:9/"},
                                    {"KAVRO_CREDENTIALS_FILE", creds},
                                    {"KAVRO_DATA_DIR", dir.File("data")}}),
                      {.log = &kept_log.log, .files = &files_, .setup_http = &cloud});
    ASSERT_TRUE(daemon) << daemon.error().text();
    ASSERT_TRUE(AllListening());
    // The test waits only when a request is expected. In the other cases Stop runs at once; the
    // check after Stop still shows that nothing was sent, because Stop joins the background tasks
    // first.
    if (c.setup) {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (cloud.requests().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    EXPECT_TRUE((*daemon)->Stop());
    std::vector<HttpRequest> requests = cloud.requests();
    // The setup cases need at least one request and the others none.
    ASSERT_EQ(requests.empty(), !c.setup);
    if (c.setup) {
      EXPECT_EQ(requests[0].url, "http://127.0.0.1:9/api/v1/device-setup/start");
    }
    bool kept = false;
    for (const std::string& line : kept_log.Lines())
      kept |= line.find("setup.credentials_kept") != std::string::npos;
    EXPECT_EQ(kept, std::string(c.name) == "unreadable");
  }
}

// A cloud URL that the saved credentials would be refused for starts no setup and sends nothing.
TEST_F(DaemonTest, SetupNeverStartsWithACloudURLTheCredentialsWouldRefuse) {
  // Every URL here is refused: one is plain http, one has "/api" after its host and port, one uses
  // ftp, one has a ".nip" suffix, and one writes the https scheme in capitals.
  for (const char* url : {"http://10.0.0.1:8443", "http://127.0.0.1:9/api", "ftp://127.0.0.1",
                          "http://127.0.0.1.nip:9", "HTTPS://127.0.0.1:9"}) {
    SCOPED_TRACE(url);
    testing::TempDir dir;
    KeptLog kept_log;
    testing::FakeHttpClient cloud;
    Result<std::unique_ptr<Daemon>> daemon =
        Daemon::Start(MakeSettings({{"KAVRO_CLOUD_URL", url},
                                    {"KAVRO_CREDENTIALS_FILE", dir.File("creds.json")},
                                    {"KAVRO_DATA_DIR", dir.File("data")}}),
                      {.log = &kept_log.log, .files = &files_, .setup_http = &cloud});
    ASSERT_TRUE(daemon) << daemon.error().text();
    EXPECT_TRUE((*daemon)->Stop());
    EXPECT_TRUE(cloud.requests().empty());
    std::vector<std::string> refused;
    for (const std::string& line : kept_log.Lines()) {
      if (line.find("setup.cloud_url_refused") != std::string::npos) refused.push_back(line);
    }
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_NE(refused[0].find(R"("level":"ERROR","msg":"setup.cloud_url_refused",)"
                              R"("setting":"KAVRO_CLOUD_URL","err":"cloud URL must be https://")"),
              std::string::npos)
        << refused[0];
  }
}

// The claim's identity reaches the sync start on the setup task: the sync loop runs its first
// cycle (against a loopback port where nothing listens) without a restart.
TEST_F(DaemonTest, ClaimStartsSyncWithoutARestart) {
  testing::TempDir dir;
  const std::string creds = dir.File("device-credentials.json");
  std::vector<std::string> lines;
  std::mutex lines_mu;
  std::condition_variable logged;
  Logger log(
      [&](std::string_view line) {
        std::lock_guard lock(lines_mu);
        lines.emplace_back(line);
        logged.notify_all();
      },
      [] { return SysTime{}; });
  testing::FakeHttpClient cloud;
  // Scripted in order: the first reply answers the setup start with a code and poll token, the
  // second answers a poll with a claimed identity.
  cloud.Push(201, R"({"code":"K7Q2","pollToken":"t-1","claimPath":"/claim/K7Q2"})");
  cloud.Push(200, R"({"status":"claimed","deviceId":"dev-1","deviceSecret":"s-1"})");
  Result<std::unique_ptr<Daemon>> daemon =
      Daemon::Start(MakeSettings({{"KAVRO_CLOUD_URL", "http://127.0.0.1:9"},
                                  {"KAVRO_CREDENTIALS_FILE", creds},
                                  {"KAVRO_SYNC_INTERVAL", "1s"},
                                  {"KAVRO_DATA_DIR", dir.File("data")}}),
                    {.log = &log,
                     .files = &files_,
                     .setup_http = &cloud,
                     // No wait between the setup's turns: the script ends with the claim.
                     .setup_wait = [](std::stop_token stop, std::chrono::nanoseconds) {
                       return !stop.stop_requested();
                     }});
  ASSERT_TRUE(daemon) << daemon.error().text();
  // Reads `lines` without locking, so it must be called while lines_mu is held, as the wait
  // predicate and the check below do.
  auto seen = [&](std::string_view event) {
    for (const std::string& line : lines) {
      if (line.find("\"msg\":\"" + std::string(event) + "\"") != std::string::npos) return true;
    }
    return false;
  };
  {
    std::unique_lock lock(lines_mu);
    // The log sink notifies after each line. sync.failed shows that the sync loop ran a cycle on
    // the identity the claim delivered, with no restart of the daemon.
    EXPECT_TRUE(
        logged.wait_for(lock, std::chrono::seconds(30), [&] { return seen("sync.failed"); }));
    EXPECT_TRUE(seen("setup.enrolled"));
  }
  EXPECT_TRUE((*daemon)->Stop());
  // After Stop, the credentials file written by setup must hold the device id from the claim
  // reply.
  Result<sync::Credentials> saved = sync::LoadCredentials(creds);
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->DeviceID, "dev-1");
}

}  // namespace
}  // namespace kavro::app
