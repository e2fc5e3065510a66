#include "app/commands.h"

#include <charconv>
#include <chrono>
#include <functional>
#include <span>
#include <utility>

#include "care/backup.h"
#include "care/detach.h"
#include "care/download.h"
#include "care/logs.h"
#include "care/redact.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/pricing.h"
#include "core/version.h"
#include "router/mac.h"

namespace kavro::app {
namespace {

using namespace std::chrono_literals;

constexpr auto kLogReadLimit = 20s;
constexpr auto kServiceLimit = 60s;
constexpr auto kBackupLimit = 60s;
constexpr auto kDownloadLimit = 300s;
constexpr int64_t kMinLogLines = 10;
constexpr int64_t kMaxLogLines = 400;
constexpr size_t kMaxLogBytes = 60000;
constexpr char kPackageName[] = "kavro-update.ipk";

constexpr char kCancelled[] = "cancelled";

Error BadPayload() { return Error("bad payload"); }

// A result map: an object with the members that `members` writes, keys in ascending order.
std::string ResultMap(const std::function<void(json::Writer&)>& members) {
  json::Writer w;
  w.BeginObject();
  members(w);
  w.EndObject();
  return w.Take();
}

// Reads the payload object into `fields`; anything but one JSON object fails.
Status ReadPayload(std::string_view payload, std::span<const json::BoundField> fields) {
  json::Reader r(payload);
  if (r.Peek() != json::Reader::Kind::kObject || !json::ReadBound(r, fields) || !r.AtEnd()) {
    return Fail(BadPayload());
  }
  return Ok();
}

// The dotted numbers at the end of a version text ("kavrod-0.2.6" and "0.2.6" give 0, 2, 6);
// empty when the text does not end in one.
std::vector<int64_t> VersionNumbers(std::string_view version) {
  std::string_view digits = version.substr(version.find_last_not_of("0123456789.") + 1);
  std::vector<int64_t> out;
  while (!digits.empty()) {
    size_t dot = digits.find('.');
    std::string_view part = digits.substr(0, dot);
    int64_t n = 0;
    auto res = std::from_chars(part.data(), part.data() + part.size(), n);
    if (part.empty() || res.ec != std::errc() || res.ptr != part.data() + part.size()) return {};
    out.push_back(n);
    digits = dot == std::string_view::npos ? std::string_view() : digits.substr(dot + 1);
  }
  return out;
}

// Whether `version` is known to be older than the ledger's retention guards. A version text
// without numbers cannot be judged and is not held back.
bool LacksLedgerGuards(std::string_view version) {
  std::vector<int64_t> wanted = VersionNumbers(version);
  return !wanted.empty() && wanted < VersionNumbers(kLedgerGuardsSince);
}

// The path of the update package in directory `dir`.
std::string PackagePath(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir != "/") dir += '/';
  return dir + kPackageName;
}

class Executor {
 public:
  explicit Executor(CommandDeps deps) : deps_(std::move(deps)) {
    if (deps_.log == nullptr) deps_.log = &Logger::Stdout();
  }

  Result<std::string> Execute(std::string_view type, std::string_view payload) {
    using Handler = Result<std::string> (Executor::*)(std::string_view);
    struct Command {
      std::string_view type;
      Handler run;
    };
    static constexpr Command kCommands[] = {
        {"sync_now", &Executor::Acknowledged},
        {"refresh_config", &Executor::Acknowledged},
        {"fetch_logs", &Executor::FetchLogs},
        {"grant_credit", &Executor::GrantCredit},
        {"backup_config", &Executor::BackupConfig},
        {"restart_service", &Executor::RestartService},
        {"run_diagnostics", &Executor::RunDiagnostics},
        {"update_software", &Executor::UpdateSoftware},
        {"disconnect_client", &Executor::DisconnectClient},
    };
    for (const Command& c : kCommands) {
      if (c.type == type) return (this->*c.run)(payload);
    }
    return Fail("unsupported command " + std::string(type));
  }

 private:
  // The cycle that delivered the command is already doing what it asks.
  Result<std::string> Acknowledged(std::string_view) { return OkResult(); }

  Result<std::string> FetchLogs(std::string_view payload) {
    int64_t lines = 0;
    TRY(ReadPayload(payload, {{{"lines", &lines}}}));
    if (lines < kMinLogLines || lines > kMaxLogLines) return Fail(BadPayload());
    const std::string log = care::ReadLog(deps_.paths.logread, kLogReadLimit, deps_.stop);
    // Cut short by the stop signal, the read is not the log asked for; failing leaves the command
    // to its next delivery.
    if (deps_.stop.stop_requested()) return Fail(kCancelled);
    std::string logs = care::FilterLogs(log, static_cast<size_t>(lines));
    return ResultMap([&](json::Writer& w) { w.Field("logs", care::KeepTail(logs, kMaxLogBytes)); });
  }

  Result<std::string> GrantCredit(std::string_view payload) {
    std::string key, kind, client_mac, reason;
    int64_t seconds = 0;
    int64_t amount = 0;
    TRY(ReadPayload(payload, {{{"idempotencyKey", &key},
                               {"kind", &kind},
                               {"clientMac", &client_mac},
                               {"seconds", &seconds},
                               {"amountCentavos", &amount},
                               {"reason", &reason}}}));
    // Without a key of its own every such grant would fold into one transaction, and later
    // customers would get nothing.
    if (key.empty() || seconds <= 0 || seconds > kMaxGrantSeconds || amount < 0 ||
        amount > kMaxCreditAmount ||
        (kind != ledger::kKindPaymentCredit && kind != ledger::kKindAdjustment)) {
      return Fail(BadPayload());
    }
    std::string mac = TRY(router::NormalizeMac(client_mac));
    engine::GrantResult grant = TRY(deps_.engine->GrantCredit(
        kind, ledger::IdempotencyKey(ledger::kCloudKeyPrefix, key), mac, seconds, amount, reason));
    return ResultMap([&](json::Writer& w) {
      w.Field("duplicate", grant.Duplicate)
          .Field("sessionId", grant.SessionID)
          .Field("transactionId", grant.TxID);
    });
  }

  Result<std::string> BackupConfig(std::string_view) {
    care::Backup backup = TRY(care::BackupConfig(deps_.sysupgrade, kBackupLimit, deps_.tmp_dir,
                                                 deps_.backup_scope, deps_.stop));
    return ResultMap([&](json::Writer& w) {
      w.Field("archiveB64", backup.archive_b64)
          .Field("sha256", backup.sha256)
          .Field("sizeBytes", backup.size_bytes);
    });
  }

  Result<std::string> RestartService(std::string_view payload) {
    std::string service;
    TRY(ReadPayload(payload, {{{"service", &service}}}));
    care::CommandLine line = TRY(care::ServiceCommand(service, deps_.paths));
    care::FixedRun run = care::RunFixed(line, kServiceLimit, deps_.stop);
    TRY(run.status);
    return ResultMap(
        [&](json::Writer& w) { w.Field("output", run.output).Field("service", service); });
  }

  Result<std::string> RunDiagnostics(std::string_view) {
    return ResultMap([&](json::Writer& w) {
      w.Key("capabilities").Raw(deps_.router->Capabilities()).Key("health").Raw(deps_.health());
    });
  }

  Result<std::string> UpdateSoftware(std::string_view payload) {
    std::string version, url, sha256;
    int64_t size = 0;
    bool allow_downgrade = false;
    TRY(ReadPayload(payload, {{{"version", &version},
                               {"url", &url},
                               {"sha256", &sha256},
                               {"sizeBytes", &size},
                               {"allowDowngrade", &allow_downgrade}}}));
    if (version.empty() || url.empty()) return Fail(BadPayload());
    // A requested version that the running one contains (such as "0.2" in "kavrod-0.2.8") counts
    // as installed.
    if (kVersion.find(version) != std::string_view::npos) {
      return ResultMap([](json::Writer& w) { w.Field("alreadyInstalled", true); });
    }
    // An older ledger would prune without the guards this one's snapshot relies on; the cloud
    // says so explicitly when the owner accepts that.
    if (LacksLedgerGuards(version) && !allow_downgrade) {
      return Fail(Error("downgrade refused: " + version + " predates the ledger of " +
                        std::string(kVersion)));
    }
    const std::string package = PackagePath(deps_.tmp_dir);
    TRY(care::Download(
        deps_.stop, *deps_.http,
        {.url = url, .sha256 = sha256, .size = size, .path = package, .limit = kDownloadLimit}));
    TRY(care::StartUpdate(deps_.self_update, package, version));
    deps_.log->Info("update.scheduled", {{"from", kVersion}, {"to", version}});
    return ResultMap([&](json::Writer& w) {
      w.Field("from", kVersion).Field("scheduled", true).Field("to", version);
    });
  }

  Result<std::string> DisconnectClient(std::string_view payload) {
    std::string client_mac;
    TRY(ReadPayload(payload, {{{"mac", &client_mac}}}));
    std::string mac = TRY(router::NormalizeMac(client_mac));
    TRY(deps_.router->Disconnect(mac));
    return OkResult();
  }

  static std::string OkResult() {
    return ResultMap([](json::Writer& w) { w.Field("ok", true); });
  }

  CommandDeps deps_;
};

}  // namespace

ExecCommand NewExecCommand(CommandDeps deps) {
  auto executor = std::make_shared<Executor>(std::move(deps));
  return [executor](std::string_view type, std::string_view payload) {
    return executor->Execute(type, payload);
  };
}

}  // namespace kavro::app
