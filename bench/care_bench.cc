#include <benchmark/benchmark.h>

#include <string>

#include "care/logs.h"
#include "care/redact.h"

namespace kavro::care {
namespace {

// About 1 MiB of router log in the mix a busy vendo writes: DHCP lines with MAC and private
// addresses, portal lines, daemon JSON lines, kernel noise with public addresses, and now and then
// a secret. This is as much as the program runner keeps of one log read.
std::string RouterLog() {
  const char* lines[] = {
      "Mon Mar  3 08:05:09 2025 daemon.info dnsmasq-dhcp[1402]: DHCPACK(br-lan) 10.0.0.57 "
      "a4:5e:60:c2:11:9f Galaxy-A12",
      "Mon Mar  3 08:05:10 2025 daemon.notice opennds[2201]: Client 10.0.0.57 "
      "A4-5E-60-C2-11-9F authenticated for 60 minutes",
      "Mon Mar  3 08:05:10 2025 daemon.info kavrod[3011]: {\"time\":\"2025-03-03T08:05:10.120Z\","
      "\"level\":\"INFO\",\"msg\":\"session.authorized\",\"sid\":\"4f1c\"}",
      "Mon Mar  3 08:05:11 2025 kern.warn kernel: [12345.678] nf_conntrack: dropping packet "
      "from 203.0.113.77 to 10.0.0.57",
      "Mon Mar  3 08:05:12 2025 daemon.info kavrod[3011]: sync ok cloud 198.51.100.4 token=abc123",
      "Mon Mar  3 08:05:13 2025 daemon.info netifd: Interface 'wan' is now up via 100.64.3.2",
  };
  std::string log;
  for (size_t i = 0; log.size() < (1u << 20); ++i) {
    log += lines[i % std::size(lines)];
    log += '\n';
  }
  return log;
}

void BM_Redact(benchmark::State& state) {
  const std::string log = RouterLog();
  for (auto _ : state) benchmark::DoNotOptimize(Redact(log));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * log.size()));
}
BENCHMARK(BM_Redact)->Unit(benchmark::kMillisecond);

// The most a "fetch_logs" command asks for: the last 400 matching lines of the log above.
void BM_FilterLogs400(benchmark::State& state) {
  const std::string log = RouterLog();
  for (auto _ : state) benchmark::DoNotOptimize(FilterLogs(log, 400));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * log.size()));
}
BENCHMARK(BM_FilterLogs400)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kavro::care

BENCHMARK_MAIN();
