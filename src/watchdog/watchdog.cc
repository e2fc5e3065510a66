/*
 * Watches a table of services by running each one's check command, restarts a service found down
 * up to max_restarts times within a sliding window, and reports restarted, restart_failed, gave_up
 * and recovered events. Per-service state lives in st_ under mu_. CheckService makes its decision
 * under that lock and only afterwards saves the restart times and runs the fix command, so Reasons
 * and Snapshot never wait for a program. Restart times are loaded from the state file at
 * construction and rewritten whole whenever they change, so the limit also holds across daemon
 * restarts.
 */
#include "watchdog/watchdog.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "core/atomic_file.h"
#include "core/json_reader.h"
#include "core/rfc3339.h"
#include "core/router_paths.h"
#include "core/runner.h"
#include "core/stop_wait.h"

namespace kavro::watchdog {
namespace {

// A state file is a few time stamps per service; anything much larger is not ours.
constexpr int64_t kMaxStateFile = 64 * 1024;

}  // namespace

std::vector<Service> DefaultServices() {
  return {
      {.Name = kPortalService,
       .Reason = "portal_service_down",
       .Check = {kPortalInitScript, "running"},
       .Fix = {kPortalInitScript, "restart"}},
      {.Name = "dnsmasq",
       .Reason = "dhcp_service_down",
       .Check = {kDhcpInitScript, "running"},
       .Fix = {kDhcpInitScript, "restart"}},
  };
}

Status RunSystem(std::chrono::nanoseconds timeout, std::stop_token stop, const std::string& program,
                 const std::vector<std::string>& args) {
  // Only the exit status is kept. The deadline is fixed from the timeout when the call begins.
  return RunProgram(program, args, {.deadline = DeadlineAfter(timeout), .stop = std::move(stop)})
      .status;
}

void WriteSnapshot(json::Writer& w, const std::vector<ServiceState>& services) {
  // Sorting pointers orders the output by name while leaving the caller's vector untouched.
  std::vector<const ServiceState*> by_name;
  for (const ServiceState& s : services) by_name.push_back(&s);
  std::sort(by_name.begin(), by_name.end(),
            [](const ServiceState* a, const ServiceState* b) { return a->Name < b->Name; });
  w.BeginObject();
  for (const ServiceState* s : by_name) {
    w.Key(s->Name)
        .BeginObject()
        .Field("down", s->Down)
        .Field("gaveUp", s->GaveUp)
        .Field("last", s->Last)
        .Field("restartsLastHour", s->RestartsLastHour)
        .EndObject();
  }
  w.EndObject();
}

void OnWatchdogEvent(Logger& log, const std::string& service, const std::string& event) {
  log.Warn("watchdog." + event, {{"service", service}});
}

Watchdog::Watchdog(Options options)
    : opt_(std::move(options)), files_(opt_.files ? *opt_.files : DefaultFileOps()) {
  LoadRestarts();
}

void Watchdog::CheckOnce(std::stop_token stop) {
  for (const Service& service : opt_.services) {
    // Shutdown is checked between services, so a stop skips the services not yet checked.
    if (stop.stop_requested()) return;
    CheckService(service, stop);
  }
}

void Watchdog::CheckService(const Service& service, std::stop_token stop) {
  // The conditional yields a temporary Runner, and binding it to the const reference keeps it
  // alive for the whole check.
  const Runner& run = opt_.run ? opt_.run : Runner(RunSystem);
  Clock& clock = opt_.clock ? *opt_.clock : DefaultClock();
  auto run_line = [&](const std::vector<std::string>& line) -> Status {
    // An empty command line fails like a failing check, so the service counts as down.
    if (line.empty()) return Fail("empty command line");
    return run(opt_.timeout, stop, line[0], {line.begin() + 1, line.end()});
  };

  const bool running = run_line(service.Check).has_value();
  // A check cut short by shutdown says nothing about the service.
  if (stop.stop_requested()) return;
  std::optional<std::string> event;
  bool restart = false;
  std::optional<std::string> to_save;
  {
    std::lock_guard lock(mu_);
    State& st = st_[service.Name];
    const SysTime now = clock.Now();
    if (!running) {
      st.down = true;
      const size_t held = st.restarts.size();
      // An attempt dated after now was recorded before the clock stepped back: how long ago it
      // was is unknown, and kept it would hold the window shut until the clock caught up with it.
      std::erase_if(st.restarts, [&](SysTime t) { return t > now || !(now - t < opt_.window); });
      // With a one-hour window and a limit of 3: restarts at 10:00, 10:20 and 10:40 make a check
      // at 10:50 give up. At 11:01 the 10:00 entry is 61 minutes old and dropped, so a fourth
      // restart runs. A negative limit is treated as 0, which never restarts.
      if (st.restarts.size() < static_cast<size_t>(std::max(opt_.max_restarts, 0))) {
        st.restarts.push_back(now);
        st.last = "restarted " + RFC3339Seconds(now);
        restart = true;
      } else {
        st.last = "gave up " + RFC3339Seconds(now);
        // gave_up is reported only once per outage; the flag is reset on recovery.
        if (!st.gave_up) {
          st.gave_up = true;
          event = kGaveUp;
        }
      }
      // The times are saved only when the list changed by pruning or by a new attempt. They are
      // encoded under the lock so the saved copy is consistent, and written after the lock is
      // released.
      if (st.restarts.size() != held || restart) to_save = EncodeRestartsLocked();
    } else {
      // recovered is reported only after the service was seen down.
      if (st.down) {
        st.last = "recovered " + RFC3339Seconds(now);
        event = kRecovered;
      }
      st.down = false;
      st.gave_up = false;
    }
  }
  // The attempt is on record before the restart runs, so a restart that hangs or kills the daemon
  // still counts against the limit.
  if (to_save) SaveRestarts(*to_save);
  if (restart) event = run_line(service.Fix) ? kRestarted : kRestartFailed;
  if (event && opt_.on_event) opt_.on_event(service.Name, *event);
}

void Watchdog::Loop(std::chrono::nanoseconds interval, std::stop_token stop) {
  while (WaitOrStop(stop, interval)) CheckOnce(stop);
}

std::vector<std::string> Watchdog::Reasons() {
  std::lock_guard lock(mu_);
  std::vector<std::string> reasons;
  for (const Service& service : opt_.services) {
    auto it = st_.find(service.Name);
    if (it != st_.end() && it->second.down) reasons.push_back(service.Reason);
  }
  return reasons;
}

std::vector<ServiceState> Watchdog::Snapshot() {
  std::lock_guard lock(mu_);
  std::vector<ServiceState> out;
  for (const Service& service : opt_.services) {
    // A service never checked shows the defaults.
    ServiceState s{.Name = service.Name};
    if (auto it = st_.find(service.Name); it != st_.end()) {
      s.Down = it->second.down;
      s.GaveUp = it->second.gave_up;
      s.RestartsLastHour = static_cast<int>(it->second.restarts.size());
      s.Last = it->second.last;
    }
    out.push_back(std::move(s));
  }
  return out;
}

// The state file: {"restarts":{"<service>":["<ISO time>", ...], ...}}.
std::string Watchdog::EncodeRestartsLocked() const {
  json::Writer w;
  w.BeginObject().Key("restarts").BeginObject();
  for (const auto& [name, st] : st_) {
    // Services with no restart times are left out of the file.
    if (st.restarts.empty()) continue;
    w.Key(name).BeginArray();
    for (SysTime t : st.restarts) w.String(ISO(t));
    w.EndArray();
  }
  w.EndObject().EndObject();
  return w.Take();
}

void Watchdog::LoadRestarts() {
  if (opt_.state_file.empty()) return;
  Result<std::string> text = ReadFile(opt_.state_file, files_, kMaxStateFile);
  // A missing or unreadable file leaves every service with no restart times.
  if (!text) return;
  std::map<std::string, std::vector<SysTime>> restarts;
  json::Reader r(*text);
  std::string key, name, stamp;
  bool ok = r.BeginObject();
  while (ok && r.NextMember(key)) {
    if (key != "restarts") {
      // Members other than "restarts" are skipped whatever their type.
      ok = r.Skip();
      continue;
    }
    ok = r.BeginObject();
    while (ok && r.NextMember(name)) {
      ok = r.BeginArray();
      while (ok && r.NextElement()) {
        ok = r.ReadString(stamp);
        // A string that does not parse as a time is dropped on its own, and reading continues with
        // the next element.
        std::optional<SysTime> t = ok ? ParseRFC3339(stamp) : std::nullopt;
        if (t) restarts[name].push_back(*t);
      }
    }
  }
  // A damaged file counts as none, as a missing one does: a part of it may be no state that was
  // ever written.
  if (!ok || !r.ok()) return;
  std::lock_guard lock(mu_);
  // Only names in the current service table take their times; entries for other names are dropped.
  for (const Service& service : opt_.services) {
    if (auto it = restarts.find(service.Name); it != restarts.end()) {
      st_[service.Name].restarts = std::move(it->second);
    }
  }
}

void Watchdog::SaveRestarts(const std::string& data) {
  if (opt_.state_file.empty()) return;
  // The file is replaced atomically with mode 0640. A failure is only reported, and the in-memory
  // times stay as they are.
  if (Status s = WriteFileAtomic(opt_.state_file, data, files_, 0640); !s) {
    if (opt_.on_write_error) opt_.on_write_error(s.error());
  }
}

}  // namespace kavro::watchdog
