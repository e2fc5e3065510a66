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

}  // namespace

void WriteOutage(json::Writer& w, const Outage& o) {
  w.BeginObject()
      .Field("verdict", o.Verdict)
      .Field("start", o.Start)
      .OptField("end", o.End)
      .OptField("seconds", o.Seconds)
      .EndObject();
}

std::optional<std::string> LinuxDefaultGateway(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;  // the header
  while (std::getline(in, line)) {
    const std::vector<std::string_view> fields = SplitFields(line, 3);
    if (fields.size() < 3) continue;
    const std::string_view destination = fields[1], gateway = fields[2];
    if (destination != "00000000" || gateway == "00000000") continue;
    if (gateway.size() != 8) continue;
    return KernelHexToDotted(gateway);
  }
  return std::nullopt;
}

Checker::Options Checker::SystemOptions(std::vector<std::string> probes, std::string dns_host) {
  return {
      .default_gateway = [] { return LinuxDefaultGateway(); },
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
