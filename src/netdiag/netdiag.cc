#include "netdiag/netdiag.h"

#include <algorithm>
#include <fstream>
#include <utility>

#include "core/rfc3339.h"
#include "core/stop_wait.h"
#include "core/text.h"

namespace kavro::netdiag {
namespace {

constexpr char kLayerOK[] = "ok";
constexpr char kLayerFail[] = "fail";

// The kernel writes the gateway as the 32-bit address in its own (little-endian) byte order, so
// the first octet is the last hex pair.
std::string KernelHexToDotted(std::string_view hex) {
  // A character the kernel never writes there reads as a zero digit.
  auto digit = [](char c) { return std::max(HexDigitValue(c), 0); };
  std::string out;
  for (int pair = 3; pair >= 0; --pair) {
    const int octet = digit(hex[2 * pair]) * 16 + digit(hex[2 * pair + 1]);
    if (!out.empty()) out += '.';
    out += std::to_string(octet);
  }
  return out;
}

// Whether the routing flags (hex) mark a route that refuses traffic (RTF_REJECT).
bool Rejects(std::string_view flags) {
  constexpr uint32_t kReject = 0x0200;
  uint32_t value = 0;
  for (char c : flags) value = value * 16 + static_cast<uint32_t>(std::max(HexDigitValue(c), 0));
  return (value & kReject) != 0;
}

}  // namespace

void WriteOutage(json::Writer& w, const Outage& o) {
  w.BeginObject()
      .Field("verdict", o.Verdict)
      .Field("start", o.Start)
      .OptField("end", o.End)
      .OptField("seconds", o.Seconds)
      .EndObject();
}

std::optional<std::string> LinuxDefaultRoute(const std::string& route,
                                             const std::string& ipv6_route) {
  // The IPv4 table: Iface Destination Gateway Flags ..., after a header line.
  if (std::ifstream in(route); in) {
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      const std::vector<std::string_view> fields = SplitFields(line, 4);
      if (fields.size() < 3) continue;
      const std::string_view destination = fields[1], gateway = fields[2];
      if (destination != "00000000" || Rejects(fields.size() > 3 ? fields[3] : "")) continue;
      if (gateway == "00000000") return "dev " + std::string(fields[0]);
      // A gateway field the kernel would not write is passed over.
      if (gateway.size() == 8) return KernelHexToDotted(gateway);
    }
  }
  // The IPv6 table, no header: destination, its prefix length, source, its prefix length, next
  // hop, metric, reference count, use count, flags, interface.
  if (std::ifstream in(ipv6_route); in) {
    std::string line;
    while (std::getline(in, line)) {
      const std::vector<std::string_view> fields = SplitFields(line, 10);
      if (fields.size() < 10) continue;
      const std::string_view destination = fields[0], prefix = fields[1];
      if (destination.size() != 32 ||
          destination.find_first_not_of('0') != std::string_view::npos || prefix != "00" ||
          Rejects(fields[8]) || fields[9] == "lo") {
        continue;
      }
      return "dev " + std::string(fields[9]);
    }
  }
  return std::nullopt;
}

Checker::Options Checker::SystemOptions(std::vector<std::string> probes, std::string dns_host) {
  return {
      .default_gateway = [] { return LinuxDefaultRoute(); },
      .resolve = ResolveHost,
      .dial = DialTCP,
      .dns_host = std::move(dns_host),
      .probes = std::move(probes),
  };
}

Checker::Checker(Options options) : opt_(std::move(options)) {}

CheckResult Checker::Check(std::stop_token stop) {
  Clock& clock = opt_.clock ? *opt_.clock : DefaultClock();
  auto steady = [&] { return opt_.steady ? opt_.steady() : std::chrono::steady_clock::now(); };
  CheckResult r{.Gateway = kLayerFail, .DNS = kLayerFail, .Internet = kLayerFail};
  r.CheckedAt = RFC3339Seconds(clock.Now());

  if (opt_.default_gateway && opt_.default_gateway()) r.Gateway = kLayerOK;
  const Limit limit{.deadline = steady() + opt_.timeout, .stop = stop};
  // Once the limit is used up, every remaining step fails without being tried.
  auto within = [&] { return steady() < limit.deadline && !stop.stop_requested(); };
  if (r.Gateway == kLayerOK) {
    for (const std::string& probe : opt_.probes) {
      if (!within()) break;
      if (opt_.dial && opt_.dial(probe, limit)) {
        r.Internet = kLayerOK;
        break;
      }
    }
    if (within() && opt_.resolve && opt_.resolve(opt_.dns_host, limit)) r.DNS = kLayerOK;
  }

  if (r.Gateway != kLayerOK) {
    r.Verdict = kNoWAN;
  } else if (r.Internet != kLayerOK) {
    r.Verdict = kInternetDown;
  } else if (r.DNS != kLayerOK) {
    r.Verdict = kDNSFailure;
  } else {
    r.Verdict = kOK;
  }
  if (!stop.stop_requested()) Update(r);
  return r;
}

void Checker::Update(const CheckResult& result) {
  Clock& clock = opt_.clock ? *opt_.clock : DefaultClock();
  std::optional<std::pair<bool, std::string>> change;
  {
    std::lock_guard lock(mu_);
    last_ = result;
    const SysTime now = clock.Now();
    if (result.Verdict == kOK) {
      fails_ = 0;
      if (down_) {
        down_ = false;
        if (!outages_.empty()) {
          Outage& o = outages_.back();
          o.End = RFC3339Seconds(now);
          o.Seconds = std::chrono::duration_cast<std::chrono::seconds>(now - since_).count();
        }
        change.emplace(false, kOK);
      }
    } else {
      ++fails_;
      if (!down_ && fails_ >= std::max(opt_.down_after, 1)) {
        down_ = true;
        since_ = now;
        outages_.push_back({.Verdict = result.Verdict, .Start = RFC3339Seconds(now)});
        if (outages_.size() > kMaxOutages) {
          outages_.erase(outages_.begin(), outages_.end() - kMaxOutages);
        }
        change.emplace(true, result.Verdict);
      }
    }
  }
  if (change && opt_.on_change) opt_.on_change(change->first, change->second);
}

void Checker::Run(std::chrono::nanoseconds interval, std::stop_token stop) {
  while (!stop.stop_requested()) {
    Check(stop);
    if (!WaitOrStop(stop, interval)) return;
  }
}

netdiag::Snapshot Checker::Snapshot() {
  std::lock_guard lock(mu_);
  netdiag::Snapshot s{.Last = last_, .UpstreamDown = down_, .Outages = outages_};
  if (down_) s.DownSince = RFC3339Seconds(since_);
  return s;
}

}  // namespace kavro::netdiag
