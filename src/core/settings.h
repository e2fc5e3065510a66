#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/net.h"
#include "core/result.h"

// Settings of kavrod: the environment file, the duration and network-list parsers, and every
// environment key the daemon reads with its default. Everything here is pure or reads the
// environment through an injected lookup, except LoadEnvFile, which changes the process
// environment and must run before any other thread starts.
namespace kavro {

// ---- Environment file ----

// The longest line of an environment file, without its "\n".
inline constexpr size_t kMaxEnvLine = 65535;

// Reads environment-file text incrementally and reports each assignment it finds. Lines end at
// "\n"; each is trimmed of white space (which removes a "\r" before the "\n"); empty lines, lines
// that begin with "#", lines without "=" and lines with an empty key are skipped. One outer pair
// of matching double or single quotes is removed from the value; nothing else is unescaped.
// A line longer than kMaxEnvLine bytes is an error that ends the parse; assignments reported
// before it stand. Not thread-safe; one parser per text.
class EnvFileParser {
 public:
  // Called once per assignment, in file order. The views live only during the call.
  using Assign = std::function<void(std::string_view key, std::string_view value)>;

  explicit EnvFileParser(Assign assign) : assign_(std::move(assign)) {}

  // Feeds the next bytes of the text; returns the line-length error, then the same error on every
  // later call.
  Status Feed(std::string_view bytes);
  // Ends the text: a last line without "\n" counts as a line.
  Status Finish();

 private:
  void Line(std::string_view line);
  Error TooLong() const;

  Assign assign_;
  // The start of a line whose "\n" has not arrived yet.
  std::string partial_;
  // Number of the line being read, from 1, for the error text.
  size_t line_number_ = 1;
  bool failed_ = false;
};

// Parses a whole environment-file text (Feed then Finish).
Status ParseEnvLines(std::string_view text, const EnvFileParser::Assign& assign);

// Loads the file at `path` into the process environment. A key that is already present, even with
// an empty value, is left unchanged; a variable that cannot be set is skipped. Returns the open
// or read error, or the line-length error; lines before the error keep their effect. Changes the
// process environment: call it only while the process has a single thread.
Status LoadEnvFile(const std::string& path);

// ---- Durations ----

// Parses a duration text: an optional sign, then one or more decimal numbers, each with an
// optional fraction and a unit ("ns", "us", "µs", "μs", "ms", "s", "m", "h"), without spaces, such
// as "15s", "-1.5h" or "2h45m". "0" (optionally signed) is zero without a unit. Fractions below
// a nanosecond are cut. A total beyond the signed 64-bit nanosecond range is an error.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// The duration rule for settings with a lower bound: `text` when it parses to at least 5 seconds,
// otherwise (empty, malformed, negative, shorter) `fallback`.
std::chrono::nanoseconds DurationAtLeast5s(std::string_view text,
                                           std::chrono::nanoseconds fallback);

// The sync interval rule: `text` when it parses to at least 1 second, otherwise 15 seconds.
std::chrono::nanoseconds SyncInterval(std::string_view text);

// ---- Reading settings ----

// Looks up one environment variable; the empty text when it is absent (absent and empty mean the
// same for every setting).
using EnvLookup = std::function<std::string(const char* key)>;

// The process environment. Safe to call from any thread as long as nothing changes the
// environment after start-up.
EnvLookup ProcessEnv();
// A fixed environment, for tests and tools.
EnvLookup EnvFromMap(std::map<std::string, std::string> vars);

// The value of `key`, or `fallback` when it is absent or empty.
std::string Setting(const EnvLookup& env, const char* key, std::string_view fallback);
// An on/off switch: "on" (exactly) is on, any other text off, absent or empty the default.
bool SettingOn(const EnvLookup& env, const char* key, bool default_on);
// A duration setting read with DurationAtLeast5s.
std::chrono::nanoseconds EnvDuration(const EnvLookup& env, const char* key,
                                     std::chrono::nanoseconds fallback);

// Every setting the daemon reads, with its default applied. KAVRO_ENV_FILE is read by the
// command-line dispatch only and is not here.
struct Settings {
  std::string data_dir;             // KAVRO_DATA_DIR
  bool simulated_coin_box = false;  // KAVRO_COIN_BOX == "simulated"
  bool mock_router = false;         // KAVRO_ROUTER == "mock"
  std::string ndsctl;               // KAVRO_NDSCTL: the captive portal's control program
  std::string coinbox_listen;       // KAVRO_COINBOX_LISTEN
  std::string credentials_file;     // KAVRO_CREDENTIALS_FILE
  std::string coinbox_ssid;         // KAVRO_COINBOX_SSID
  std::string coinbox_psk;          // KAVRO_COINBOX_PSK
  bool watchdog = false;            // KAVRO_WATCHDOG; off by default with the mock router
  bool netdiag = false;             // KAVRO_NETDIAG; off by default with the mock router
  std::chrono::nanoseconds netdiag_interval{};  // KAVRO_NETDIAG_INTERVAL, at least 5 s
  std::string reset_flag;                       // KAVRO_RESET_FLAG
  std::chrono::nanoseconds sync_interval{};     // KAVRO_SYNC_INTERVAL, at least 1 s
  std::string portal_dir;                       // KAVRO_PORTAL_DIR
  std::string cloud_url;                        // KAVRO_CLOUD_URL without trailing "/"
  std::string cloud_ca;                         // KAVRO_CLOUD_CA: extra trust anchor (PEM)
  std::string model;                            // KAVRO_MODEL
  std::string local_admin_token;                // KAVRO_LOCAL_ADMIN_TOKEN
  std::vector<Network> admin_block;             // KAVRO_ADMIN_BLOCK
  std::vector<std::string> admin_hosts;         // KAVRO_ADMIN_HOSTS: names the admin answers to
  std::string portal_listen;                    // KAVRO_PORTAL_LISTEN
  std::string admin_listen;                     // KAVRO_ADMIN_LISTEN
  std::string portal_fas_listen;                // KAVRO_PORTAL_FAS_LISTEN
  std::string sysupgrade;                       // KAVRO_SYSUPGRADE
  std::string self_update;                      // KAVRO_SELF_UPDATE
  std::string tmp_dir;                          // TMPDIR

  // What the upstream checks reach, so that tests can point them at loopback.
  // KAVRO_NETDIAG_PROBES: addresses ("a.b.c.d:port" or "[v6]:port") connected to in order,
  // comma-separated; empty pieces are skipped.
  std::vector<std::string> netdiag_probes;
  // KAVRO_NETDIAG_DNS_HOST: the host name resolved.
  std::string netdiag_dns_host;
};

Settings ReadSettings(const EnvLookup& env);

}  // namespace kavro
