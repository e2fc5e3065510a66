#include "care/programs.h"

#include "care/redact.h"
#include "core/json_writer.h"
#include "core/runner.h"
#include "core/text.h"

namespace kavro::care {
namespace {

struct Service {
  std::string_view name;
  std::string PlatformPaths::*program;
  std::string_view verb;
};

constexpr Service kServices[] = {
    {"dhcp", &PlatformPaths::dnsmasq, "restart"},
    {"wifi", &PlatformPaths::wifi, "reload"},
    {"portal", &PlatformPaths::opennds, "restart"},
};

// The runner's error reads "<program> <arguments>: <cause>: <output>". Only the cause goes on:
// the output is unredacted there, and callers report the redacted output themselves, if at all.
Error CauseOf(const CommandLine& line, const RunResult& run) {
  const Error& e = run.status.error();
  std::string_view text = e.text();
  std::string prefix = line.front() + " ";
  for (size_t i = 1; i < line.size(); ++i) {
    if (i > 1) prefix += ' ';
    prefix += line[i];
  }
  prefix += ": ";
  const std::string suffix = ": " + std::string(TrimSpace(run.output));
  if (text.size() >= prefix.size() + suffix.size() && text.starts_with(prefix) &&
      text.ends_with(suffix)) {
    text = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
    return Error::WithErrno(std::string(text), e.errnum());
  }
  return Error::WithErrno(KeepTail(Redact(text), 300), e.errnum());
}

}  // namespace

Result<CommandLine> ServiceCommand(std::string_view name, const PlatformPaths& paths) {
  for (const Service& s : kServices) {
    if (s.name == name) return CommandLine{paths.*s.program, std::string(s.verb)};
  }
  // Quoted and escaped as a JSON string, so that a name sent by the cloud cannot break the line
  // it is shown in.
  std::string text = "unknown service ";
  json::AppendString(text, name);
  return Fail(std::move(text));
}

FixedRun RunFixed(const CommandLine& line, std::chrono::milliseconds limit, std::stop_token stop) {
  const std::vector<std::string> args(line.begin() + 1, line.end());
  RunResult run =
      RunProgram(line.front(), args, {.deadline = DeadlineAfter(limit), .stop = std::move(stop)});
  // Redacted before it is cut: a cut through "password=..." would leave the value without the key
  // word that marks it.
  FixedRun fixed{.output = KeepTail(Redact(run.output), kMaxFixedOutput)};
  if (!run.status) fixed.status = std::unexpected(CauseOf(line, run));
  return fixed;
}

}  // namespace kavro::care
