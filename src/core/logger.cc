#include "core/logger.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>

#include "core/json_writer.h"

namespace kavro {
namespace {

// One write(2) per line keeps lines whole even when another process shares the output; the loop
// only finishes a write that a signal or a full pipe cut short.
void WriteStdout(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // Nowhere left to report a failing log; the daemon carries on.
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

std::string_view LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kInfo:
      return "INFO";
    case LogLevel::kWarn:
      return "WARN";
    case LogLevel::kError:
      return "ERROR";
  }
  return "ERROR";
}

}  // namespace

void LogValue::AppendJson(std::string& out) const {
  char buf[32];
  switch (kind_) {
    case Kind::kString:
      json::AppendString(out, str_);
      return;
    case Kind::kInt:
      out.append(buf, std::to_chars(buf, buf + sizeof buf, int_).ptr);
      return;
    case Kind::kUint:
      out.append(buf, std::to_chars(buf, buf + sizeof buf, uint_).ptr);
      return;
    case Kind::kBool:
      out += bool_ ? "true" : "false";
      return;
    case Kind::kDouble:
      if (!std::isfinite(double_)) {
        out += "null";
      } else {
        out.append(buf, std::to_chars(buf, buf + sizeof buf, double_).ptr);
      }
      return;
  }
}

Logger::Logger() : Logger(WriteStdout, [] { return std::chrono::system_clock::now(); }) {}

Logger::Logger(Sink sink, Clock clock) : clock_(std::move(clock)), sink_(std::move(sink)) {}

Logger& Logger::Stdout() {
  static Logger* out = new Logger();  // never destroyed: threads may log during exit
  return *out;
}

Logger& Logger::Discard() {
  static Logger* discard =
      new Logger([](std::string_view) {}, [] { return SysTime(); });  // never destroyed
  return *discard;
}

std::string Logger::FormatLine(SysTime time, LogLevel level, std::string_view msg, LogAttrs attrs) {
  // Written by hand rather than through json::Writer: the shape is fixed, and a log line is built
  // on hot paths such as every coin.
  std::string line;
  line.reserve(96 + 32 * attrs.size());
  line += "{\"time\":\"";
  line += ISO(time);
  line += "\",\"level\":\"";
  line += LevelName(level);
  line += "\",\"msg\":";
  json::AppendString(line, msg);
  for (const LogAttr& a : attrs) {
    line += ',';
    json::AppendString(line, a.key);
    line += ':';
    a.value.AppendJson(line);
  }
  line += "}\n";
  return line;
}

void Logger::Log(LogLevel level, std::string_view msg, LogAttrs attrs) {
  // The line is built outside the lock; only the write is serialised.
  std::string line = FormatLine(clock_(), level, msg, attrs);
  std::lock_guard lock(mu_);
  sink_(line);
}

}  // namespace kavro
