/*
 * Turns environment-file text and environment variables into the daemon's Settings. EnvFileParser
 * takes bytes in pieces, carries an unfinished line in partial_ and hands each key/value pair to a
 * callback; LoadEnvFile feeds it from a file and stores pairs with SetIfAbsent, so values already
 * present win. ParseDuration reads signed, multi-unit durations into nanoseconds with an unsigned
 * total capped at 2^63, and the interval helpers add lower bounds with fallbacks. ReadSettings
 * reads every key through an EnvLookup and treats an empty value as absent, so the process
 * environment and a fixed map behave alike.
 */
#include "core/settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/text.h"

namespace kavro {
namespace {

using std::chrono::nanoseconds;

// The process environment keeps whatever it already holds, even an empty value, so a setting
// given to the daemon directly always wins over the file.
void SetIfAbsent(std::string_view key, std::string_view value) {
  // A C environment cannot hold a NUL byte; such a variable is skipped like any failed set.
  if (key.find('\0') != std::string_view::npos || value.find('\0') != std::string_view::npos) {
    return;
  }
  // setenv needs NUL-terminated strings and a string_view need not end in one, so both are copied
  // first.
  std::string k(key);
  std::string v(value);
  (void)::setenv(k.c_str(), v.c_str(), /*overwrite=*/0);
}

}  // namespace

// ---- Environment file ----

Error EnvFileParser::TooLong() const {
  return Error("line " + std::to_string(line_number_) + " longer than " +
               std::to_string(kMaxEnvLine) + " bytes");
}

Status EnvFileParser::Feed(std::string_view bytes) {
  // After an overflow partial_ has been dropped, so later bytes would be misread as the start of a
  // fresh line; the parse stays over and every call repeats the error.
  if (failed_) return Fail(TooLong());
  while (!bytes.empty()) {
    size_t newline = bytes.find('\n');
    // piece runs up to, not including, the newline; with no newline, substr(0, npos) takes all
    // remaining bytes.
    std::string_view piece = bytes.substr(0, newline);
    // The limit counts bytes already buffered plus this piece, without the '\n' but with any '\r',
    // so a line split over many Feed calls is still caught: with 65535 bytes buffered, any further
    // byte of that line fails.
    if (partial_.size() + piece.size() > kMaxEnvLine) {
      failed_ = true;
      partial_.clear();
      return Fail(TooLong());
    }
    if (newline == std::string_view::npos) {
      partial_.append(piece);
      break;
    }
    // A line wholly inside this chunk is parsed in place without copying; only a line begun in an
    // earlier chunk goes through partial_.
    if (partial_.empty()) {
      Line(piece);
    } else {
      partial_.append(piece);
      Line(partial_);
      partial_.clear();
    }
    ++line_number_;
    // remove_prefix(newline + 1) is valid here because newline was found inside bytes.
    bytes.remove_prefix(newline + 1);
  }
  return Ok();
}

Status EnvFileParser::Finish() {
  if (failed_) return Fail(TooLong());
  // An empty text, or one ending in '\n', leaves nothing buffered and so assigns nothing more.
  if (!partial_.empty()) {
    Line(partial_);
    partial_.clear();
    ++line_number_;
  }
  return Ok();
}

void EnvFileParser::Line(std::string_view line) {
  // Trimming first lets '#' after leading spaces still mark a comment and removes the '\r' of a
  // CRLF line end.
  line = TrimSpace(line);
  if (line.empty() || line.front() == '#') return;
  // The first '=' splits key from value, so "A=x=y" assigns "x=y" to A.
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return;
  std::string_view key = TrimSpace(line.substr(0, eq));
  if (key.empty()) return;
  std::string_view value = TrimSpace(line.substr(eq + 1));
  // Stripped only when the value has at least two bytes and both ends hold the same quote; a lone
  // '"' stays, and '"""' becomes one '"'.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  assign_(key, value);
}

Status ParseEnvLines(std::string_view text, const EnvFileParser::Assign& assign) {
  EnvFileParser parser(assign);
  TRY(parser.Feed(text));
  return parser.Finish();
}

Status LoadEnvFile(const std::string& path) {
  int fd;
  do {
    // Retried while a signal interrupts the call; O_CLOEXEC keeps the descriptor out of programs
    // the daemon starts.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return FailErrno("open " + path);

  // Read in small pieces: the parser keeps at most one line, so memory stays bounded whatever
  // the file holds.
  EnvFileParser parser(SetIfAbsent);
  // A line may span several reads; the parser carries its start between Feed calls.
  char buf[4096];
  Status status;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      status = FailErrno("read " + path);
      break;
    }
    if (n == 0) {
      // End of file: Finish parses a final line that lacks '\n'.
      status = parser.Finish();
      break;
    }
    status = parser.Feed(std::string_view(buf, static_cast<size_t>(n)));
    // Stops at the first line-length error, so later lines are never applied.
    if (!status) break;
  }
  ::close(fd);
  if (!status && status.error().errnum() == 0) return Fail(status.error().Wrap(path));
  return status;
}

// ---- Durations ----

namespace {

// 2^63 is the magnitude of the smallest int64_t; allowing it lets a negative total reach that
// minimum.
constexpr uint64_t kTwo63 = uint64_t{1} << 63;

// Consumes leading decimal digits into `x`; false when the number exceeds 2^63.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  x = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Checked before multiplying so x * 10 cannot wrap; x = 922337203685477581 is rejected before
    // the multiplication.
    if (x > kTwo63 / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kTwo63) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes the digits of a fraction: value = x / scale. Digits that no longer fit only stop
// adding precision.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Digits past the limit are still consumed so the caller sees them as part of the number, not
    // as a unit.
    if (overflow) continue;
    if (x > (kTwo63 - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kTwo63) {
      overflow = true;
      continue;
    }
    x = y;
    // scale grows only with kept digits, so x / scale is the kept prefix; ".25" gives x = 25,
    // scale = 100.
    scale *= 10;
  }
  s.remove_prefix(i);
}

// Nanoseconds per unit, or 0 for an unknown unit.
uint64_t UnitNanos(std::string_view unit) {
  struct Unit {
    std::string_view name;
    uint64_t nanos;
  };
  // Names are compared exactly and case-sensitively, so "S" is unknown.
  static constexpr Unit kUnits[] = {
      {"ns", 1},
      {"us", 1000},
      {"\xC2\xB5s", 1000},  // U+00B5 micro sign
      {"\xCE\xBCs", 1000},  // U+03BC Greek small letter mu
      {"ms", 1000000},
      {"s", 1000000000},
      {"m", 60 * uint64_t{1000000000}},
      {"h", 3600 * uint64_t{1000000000}},
  };
  for (const Unit& u : kUnits) {
    if (u.name == unit) return u.nanos;
  }
  return 0;
}

Error InvalidDuration(std::string_view text) {
  return Error("invalid duration \"" + std::string(text) + "\"");
}

}  // namespace

Result<nanoseconds> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  // Only one leading sign is taken; a second one fails the digit check below.
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Only a bare "0" may omit its unit; "00" or "3" reach the loop and fail for the missing unit.
  if (s == "0") return nanoseconds(0);
  if (s.empty()) return Fail(InvalidDuration(text));

  // The total is kept unsigned so that exactly 2^63 nanoseconds can still be negated.
  uint64_t total = 0;
  while (!s.empty()) {
    // Each component must start with a digit or '.', which rejects leading spaces, a second sign
    // and "-" between components.
    if (!(s.front() == '.' || (s.front() >= '0' && s.front() <= '9'))) {
      return Fail(InvalidDuration(text));
    }
    size_t before = s.size();
    uint64_t whole;
    if (!LeadingInt(s, whole)) return Fail(InvalidDuration(text));
    // has_whole and has_fraction let "5.s" and ".5s" through while "." and ".s", which have no
    // digits, fail.
    bool has_whole = s.size() != before;

    uint64_t fraction = 0;
    double scale = 1;
    bool has_fraction = false;
    if (!s.empty() && s.front() == '.') {
      s.remove_prefix(1);
      size_t at = s.size();
      LeadingFraction(s, fraction, scale);
      has_fraction = s.size() != at;
    }
    if (!has_whole && !has_fraction) return Fail(InvalidDuration(text));

    size_t unit_len = 0;
    // The unit runs to the next digit or '.', so in "2h45m" it is "h" and the loop resumes at
    // "45m"; a trailing space joins the unit and makes it unknown.
    while (unit_len < s.size() && s[unit_len] != '.' && (s[unit_len] < '0' || s[unit_len] > '9')) {
      ++unit_len;
    }
    if (unit_len == 0) {
      return Fail("missing unit in duration \"" + std::string(text) + "\"");
    }
    std::string_view unit_text = s.substr(0, unit_len);
    s.remove_prefix(unit_len);
    uint64_t unit = UnitNanos(unit_text);
    if (unit == 0) {
      return Fail("unknown unit \"" + std::string(unit_text) + "\" in duration \"" +
                  std::string(text) + "\"");
    }

    // For hours kTwo63 / unit is 2562047, so "2562048h" is rejected before it can overflow.
    if (whole > kTwo63 / unit) return Fail(InvalidDuration(text));
    uint64_t v = whole * unit;
    // Whole numbers never pass through double, so "9007199254740993ns" stays exact. For
    // "9223372036854775.807us", whole * unit is 9223372036854775000 and 807 * (1000 / 1000) adds
    // 807, giving 2^63 - 1.
    if (fraction > 0) {
      // A double keeps fractions of an hour exact to the nanosecond: the added part stays below
      // one unit, at most 3.6e12.
      v += static_cast<uint64_t>(static_cast<double>(fraction) *
                                 (static_cast<double>(unit) / scale));
      // The cast truncates sub-nanosecond parts: "1.0000000001s" adds 1 * (1e9 / 1e10) = 0.1,
      // which becomes 0.
      if (v > kTwo63) return Fail(InvalidDuration(text));
    }
    total += v;
    if (total > kTwo63) return Fail(InvalidDuration(text));
  }
  if (negative) {
    // Negating 2^63 as int64_t would overflow, so "-9223372036854775808ns" returns the minimum
    // directly.
    if (total == kTwo63) return nanoseconds(std::numeric_limits<int64_t>::min());
    return nanoseconds(-static_cast<int64_t>(total));
  }
  // A positive 2^63 does not fit int64_t, so "9223372036854775808ns" is rejected here.
  if (total > kTwo63 - 1) return Fail(InvalidDuration(text));
  return nanoseconds(static_cast<int64_t>(total));
}

nanoseconds DurationAtLeast5s(std::string_view text, nanoseconds fallback) {
  Result<nanoseconds> d = ParseDuration(text);
  // Negative values, zero and parse failures all fall below 5 s and take the fallback.
  if (!d || *d < std::chrono::seconds(5)) return fallback;
  return *d;
}

nanoseconds SyncInterval(std::string_view text) {
  Result<nanoseconds> d = ParseDuration(text);
  // The bound is inclusive: "1000ms" is kept, "999ms" becomes 15 s.
  if (!d || *d < std::chrono::seconds(1)) return std::chrono::seconds(15);
  return *d;
}

// ---- Reading settings ----

EnvLookup ProcessEnv() {
  return [](const char* key) {
    // The live environment is read on each call, so values stored by LoadEnvFile are seen.
    const char* v = std::getenv(key);
    return v ? std::string(v) : std::string();
  };
}

EnvLookup EnvFromMap(std::map<std::string, std::string> vars) {
  // The map is moved into the closure, so the lookup owns it and may outlive the caller's map.
  return [vars = std::move(vars)](const char* key) {
    auto it = vars.find(key);
    return it == vars.end() ? std::string() : it->second;
  };
}

std::string Setting(const EnvLookup& env, const char* key, std::string_view fallback) {
  std::string v = env(key);
  // An empty value counts as absent, so an empty quoted value in the environment file still yields
  // the default.
  if (v.empty()) return std::string(fallback);
  return v;
}

bool SettingOn(const EnvLookup& env, const char* key, bool default_on) {
  std::string v = env(key);
  if (v.empty()) return default_on;
  // Only lowercase "on" is on; "ON", " on" or "yes" read as off, not as the default.
  return v == "on";
}

nanoseconds EnvDuration(const EnvLookup& env, const char* key, nanoseconds fallback) {
  return DurationAtLeast5s(env(key), fallback);
}

namespace {

// IPv4 first; an uplink with IPv6 only reaches the last two.
constexpr char kDefaultNetdiagProbes[] =
    "1.1.1.1:443,8.8.8.8:53,9.9.9.9:443,[2606:4700:4700::1111]:443,[2001:4860:4860::8888]:53";
constexpr char kDefaultNetdiagDNSHost[] = "connectivitycheck.gstatic.com";
// The customer and coin box networks, and the private IPv6 ranges they reach a dual-stack
// listener from.
constexpr char kDefaultAdminBlock[] = "10.0.0.0/22,10.10.0.0/22,192.168.88.0/24,fc00::/7,fe80::/10";

// The trimmed, non-empty pieces of a comma-separated list.
std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> out;
  for (;;) {
    const size_t comma = text.find(',');
    // Without a comma, substr(0, npos) takes the rest, so the last piece goes through the same
    // step; " a,, b " yields "a" and "b".
    if (std::string_view piece = TrimSpace(text.substr(0, comma)); !piece.empty()) {
      out.emplace_back(piece);
    }
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace

// mock_router is read before watchdog and netdiag because their defaults depend on it.
Settings ReadSettings(const EnvLookup& env) {
  Settings s;
  s.data_dir = Setting(env, "KAVRO_DATA_DIR", "/etc/kavro/data");
  // Both switches compare exactly and case-sensitively; "Simulated" or "Mock" leave them off.
  s.simulated_coin_box = Setting(env, "KAVRO_COIN_BOX", "wifi") == "simulated";
  s.mock_router = Setting(env, "KAVRO_ROUTER", "opennds") == "mock";
  s.ndsctl = Setting(env, "KAVRO_NDSCTL", "/usr/bin/ndsctl");
  s.coinbox_listen = Setting(env, "KAVRO_COINBOX_LISTEN", "192.168.88.1:7700");
  s.credentials_file = Setting(env, "KAVRO_CREDENTIALS_FILE", "/etc/kavro/device-credentials.json");
  // No default: these stay empty when the variable is absent or empty.
  s.coinbox_ssid = env("KAVRO_COINBOX_SSID");
  s.coinbox_psk = env("KAVRO_COINBOX_PSK");
  // The mock router controls no network, so there is nothing to watch or diagnose by default.
  s.watchdog = SettingOn(env, "KAVRO_WATCHDOG", !s.mock_router);
  s.netdiag = SettingOn(env, "KAVRO_NETDIAG", !s.mock_router);
  s.netdiag_interval = EnvDuration(env, "KAVRO_NETDIAG_INTERVAL", std::chrono::seconds(30));
  s.netdiag_probes = SplitList(Setting(env, "KAVRO_NETDIAG_PROBES", kDefaultNetdiagProbes));
  s.netdiag_dns_host = Setting(env, "KAVRO_NETDIAG_DNS_HOST", kDefaultNetdiagDNSHost);
  s.reset_flag = Setting(env, "KAVRO_RESET_FLAG", "/tmp/kavro/owner-reset");
  s.sync_interval = SyncInterval(env("KAVRO_SYNC_INTERVAL"));
  s.portal_dir = Setting(env, "KAVRO_PORTAL_DIR", "/usr/share/kavro/portal");
  // Every trailing slash is removed below, so "///" becomes empty.
  s.cloud_url = env("KAVRO_CLOUD_URL");
  while (!s.cloud_url.empty() && s.cloud_url.back() == '/') s.cloud_url.pop_back();
  s.cloud_ca = env("KAVRO_CLOUD_CA");
  s.model = Setting(env, "KAVRO_MODEL", "OpenWrt router");
  s.local_admin_token = env("KAVRO_LOCAL_ADMIN_TOKEN");
  s.admin_block = ParseCIDRs(Setting(env, "KAVRO_ADMIN_BLOCK", kDefaultAdminBlock));
  s.admin_hosts = SplitList(env("KAVRO_ADMIN_HOSTS"));
  s.portal_listen = Setting(env, "KAVRO_PORTAL_LISTEN", "0.0.0.0:8080");
  s.admin_listen = Setting(env, "KAVRO_ADMIN_LISTEN", "127.0.0.1:8081");
  s.portal_fas_listen = env("KAVRO_PORTAL_FAS_LISTEN");
  s.sysupgrade = Setting(env, "KAVRO_SYSUPGRADE", "/sbin/sysupgrade");
  s.self_update = Setting(env, "KAVRO_SELF_UPDATE", "/usr/share/kavro/self-update");
  s.tmp_dir = Setting(env, "TMPDIR", "/tmp");
  return s;
}

}  // namespace kavro
