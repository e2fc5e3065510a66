#include "app/daemon.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/fd.h"
#include "tests/temp_dir.h"

namespace kavro::app {
namespace {

// Whether something accepts TCP connections on 127.0.0.1:`port` now.
bool Accepting(int port) {
  Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// A loopback port that was free a moment ago.
int FreePort() {
  Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return 0;
  }
  return ntohs(addr.sin_port);
}

// The real file layer, with a hook that runs when the journal's file is closed: the moment the
// engine's Close lets go of the ledger.
class JournalCloseWatch final : public FileOps {
 public:
  std::function<void()> on_journal_close;

  Result<std::unique_ptr<File>> Open(const std::string& path, int flags, mode_t mode) override {
    std::unique_ptr<File> file = TRY(DefaultFileOps().Open(path, flags, mode));
    if (!path.ends_with("/journal.jsonl")) return file;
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
      if (watch_.on_journal_close) watch_.on_journal_close();
      return file_->Close();
    }

   private:
    std::unique_ptr<File> file_;
    JournalCloseWatch& watch_;
  };
};

class DaemonTest : public ::testing::Test {
 protected:
  Settings MakeSettings(std::map<std::string, std::string> extra = {}) {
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
    return ReadSettings(EnvFromMap(std::move(env)));
  }

  // Waits until every listener accepts connections; false when one never does.
  bool AllListening() {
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
  const std::vector<int> ports_ = {FreePort(), FreePort(), FreePort()};
  Logger log_{[](std::string_view) {}, [] { return SysTime{}; }};
  JournalCloseWatch files_;
};

TEST_F(DaemonTest, EveryListenerIsClosedBeforeTheJournal) {
  Result<std::unique_ptr<Daemon>> daemon =
      Daemon::Start(MakeSettings(), {.log = &log_, .files = &files_});
  ASSERT_TRUE(daemon) << daemon.error().text();
  ASSERT_TRUE(AllListening());

  std::map<int, bool> accepting_at_close;
  files_.on_journal_close = [&] {
    for (int port : ports_) accepting_at_close[port] = Accepting(port);
  };
  EXPECT_TRUE((*daemon)->Stop());
  ASSERT_EQ(accepting_at_close.size(), ports_.size()) << "the journal was never closed";
  for (int port : ports_) EXPECT_FALSE(accepting_at_close[port]) << "port " << port;
}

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

}  // namespace
}  // namespace kavro::app
