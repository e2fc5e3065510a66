#include "care/logs.h"

#include <array>
#include <deque>

#include "care/redact.h"
#include "core/runner.h"

namespace kavro::care {
namespace {

// "kavrod" contains "kavro", so it needs no entry of its own.
constexpr std::array<std::string_view, 3> kFilterWords = {"kavro", "opennds", "dnsmasq"};

bool Mentioned(std::string_view line) {
  std::string lower(line);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view word : kFilterWords) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string ReadLog(const std::string& logread, std::chrono::milliseconds limit,
                    std::stop_token stop) {
  // The runner keeps the end of a long log, which is where the lines worth sending are.
  RunResult run =
      RunProgram(logread, {}, {.deadline = DeadlineAfter(limit), .stop = std::move(stop)});
  if (run.dropped > 0) {
    // The first line kept may have lost its start, and with it the key word that redaction
    // looks for in front of a secret.
    const size_t end = run.output.find('\n');
    run.output.erase(0, end == std::string::npos ? end : end + 1);
  }
  return std::move(run.output);
}

std::string FilterLogs(std::string_view text, size_t n) {
  std::deque<std::string_view> kept;
  size_t at = 0;
  for (;;) {
    const size_t end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? end : end - at);
    if (n > 0 && Mentioned(line)) {
      if (kept.size() == n) kept.pop_front();
      kept.push_back(line);
    }
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  std::string joined;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) joined += '\n';
    joined.append(kept[i]);
  }
  return Redact(joined);
}

}  // namespace kavro::care
