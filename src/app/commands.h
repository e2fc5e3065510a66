#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "care/backup.h"
#include "care/programs.h"
#include "core/http_client.h"
#include "core/logger.h"
#include "core/result.h"
#include "engine/engine.h"
#include "router/router.h"

namespace kavro::app {

// Runs one remote command that the sync cycle has authenticated, found unexpired and not yet
// executed: maps its type and raw JSON payload to one action and returns the result map as JSON
// object text (keys in ascending order), or the error that the cloud is told. Called on the sync
// task, one command at a time; a command may block it for up to 300 seconds (a download).
using ExecCommand =
    std::function<Result<std::string>(std::string_view type, std::string_view payload_json)>;

// What the executor acts on. Every member but `log` is required; the pointed-to objects must
// outlive the executor.
struct CommandDeps {
  // The health document as JSON text.
  std::function<std::string()> health;
  router::RouterAPI* router = nullptr;
  engine::Engine* engine = nullptr;
  Logger* log = nullptr;  // standard output when null
  // Fetches software packages; no device credentials are sent with them.
  std::shared_ptr<HttpClient> http;
  // The programs and the directory of the settings of the same names: the backup tool, the
  // updater that installs a downloaded package, and where the package and backups are written.
  std::string sysupgrade;
  std::string self_update;
  std::string tmp_dir;
  // What a configuration backup leaves out of the firmware tool's archive.
  care::BackupScope backup_scope;
  // The router's log reader and service scripts.
  care::PlatformPaths paths;
  // The daemon's stop signal: ends a download or a service restart early.
  std::stop_token stop;
};

// The executor over `deps`. Commands: "sync_now", "refresh_config", "fetch_logs", "grant_credit",
// "backup_config", "restart_service", "run_diagnostics", "update_software" and
// "disconnect_client"; any other type fails with "unsupported command <type>". A payload that a
// command needs and that is missing, malformed, not an object or out of bounds fails with "bad
// payload".
ExecCommand NewExecCommand(CommandDeps deps);

}  // namespace kavro::app
