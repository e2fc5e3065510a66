/*
 * The openNDS driver. Each call checks its input, then either runs the control program through the
 * replaceable Run with a fresh deadline, or reads the ARP table directly. Capabilities combines
 * one status run with the release and model files into a JSON description whose feature flags
 * follow whether that run succeeded.
 */
#include "router/opennds.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <cerrno>

#include "core/json_writer.h"
#include "core/text.h"
#include "router/arp.h"
#include "router/mac.h"

namespace kavro::router {

namespace {

// The whole content of a small file (proc files report no size, so read until the end).
Result<std::string> ReadWholeFile(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of any program started while it is open.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FailErrno("open " + path);
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      int err = errno;
      close(fd);
      return FailErrno("read " + path, err);
    }
  }
  close(fd);
  return data;
}

// The first capture of `re` in `text`, or nothing.
std::optional<std::string> FirstMatch(std::string_view text, const RE2& re) {
  std::string capture;
  // PartialMatch looks for the pattern anywhere in the text and takes the first match.
  if (!RE2::PartialMatch(text, re, &capture)) return std::nullopt;
  return capture;
}

}  // namespace

Runner ExecRunner(std::stop_token stop) {
  return
      [stop](const std::string& path, const std::vector<std::string>& args, SteadyTime deadline) {
        return RunProgram(path, args, {.deadline = deadline, .stop = stop});
      };
}

Status OpenNDS::Authorize(const std::string& mac, int64_t seconds, int64_t down_kbps,
                          int64_t up_kbps) {
  // A bad MAC is reported before the seconds check and before anything runs.
  std::string canonical = TRY(NormalizeMac(mac));
  // Rejecting zero and negative values keeps the rounding below at one minute or more: 61 seconds
  // gives 1 + 1 = 2, 60 gives 1, and 1 gives 0 + 1 = 1.
  if (seconds <= 0) return Fail("seconds must be > 0");
  // Dropping the old grant first makes the new time and rates replace it instead of adding up.
  (void)Run(Ndsctl, {"deauth", canonical}, DeadlineAfter(Timeout));
  // Written so that no sum can overflow.
  int64_t minutes = seconds / 60 + (seconds % 60 != 0 ? 1 : 0);
  // The program takes the upload rate before the download rate.
  RunResult r = Run(Ndsctl,
                    {"auth", canonical, std::to_string(minutes), std::to_string(up_kbps),
                     std::to_string(down_kbps), "0", "0", "kavro"},
                    DeadlineAfter(Timeout));
  // Only the grant run's status is returned; its output is dropped.
  return std::move(r.status);
}

Status OpenNDS::Disconnect(const std::string& mac) {
  std::string canonical = TRY(NormalizeMac(mac));
  return Run(Ndsctl, {"deauth", canonical}, DeadlineAfter(Timeout)).status;
}

Result<std::string> OpenNDS::LookupMac(const std::string& ip) {
  std::optional<IPv4> v4 = ParseIPv4(ip);
  // Non-IPv4 input returns "" before the table is touched, so a missing table only matters for
  // IPv4 lookups.
  if (!v4) return std::string();
  std::string table = TRY(ReadWholeFile(ArpPath));
  // The address is printed back in dotted form, so a ::ffff: input matches the table's first
  // column.
  return ParseArp(table, FormatIPv4(*v4));
}

std::string OpenNDS::Capabilities() {
  // Function-local statics are built once, on the first call, and the language makes that
  // initialisation thread-safe.
  static const RE2 kVersion(R"(Version:\s*([\w.-]+))");
  static const RE2 kRelease(R"(DISTRIB_RELEASE='([^']*)')");

  RunResult status = Run(Ndsctl, {"status"}, DeadlineAfter(Timeout));
  // A failed run, including one killed at the deadline, marks the program-backed features
  // unsupported.
  const bool up = status.status.has_value();
  // The version is searched for even in a failed run's output.
  std::optional<std::string> version = FirstMatch(status.output, kVersion);

  std::optional<std::string> release;
  if (Result<std::string> text = ReadWholeFile(ReleasePath)) release = FirstMatch(*text, kRelease);
  std::optional<std::string> model;
  // An unreadable model file leaves null, while an empty one yields "".
  if (Result<std::string> text = ReadWholeFile(ModelPath)) model = std::string(TrimSpace(*text));

  // Keys in ascending byte order.
  json::Writer w;
  w.BeginObject().Field("adapter", "openwrt-opennds-native").Field("adapterVersion", "0.1.0");
  w.Key("notes").BeginArray();
  if (version) w.String("openNDS " + *version);
  if (!up) w.String("ndsctl not reachable — openNDS not running");
  w.EndArray();
  w.Key("platform").BeginObject();
  w.NullableField("model", model);
  w.Field("name", "OpenWrt");
  w.NullableField("version", release);
  w.EndObject();
  // Only program-backed features follow the status run; macLookupByIp and routerHealth are true
  // whatever it gave.
  w.Key("supported")
      .BeginObject()
      .Field("applyConfiguration", false)
      .Field("authorizeClient", up)
      .Field("bandwidthPerClient", up)
      .Field("clientStatus", up)
      .Field("dataQuota", false)
      .Field("disconnectClient", up)
      .Field("macLookupByIp", true)
      .Field("routerHealth", true)
      .Field("sessionExpiry", up)
      .Field("vlan", false)
      .EndObject();
  w.EndObject();
  return w.Take();
}

}  // namespace kavro::router
