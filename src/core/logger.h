#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

#include "core/ids.h"
#include "core/result.h"

namespace kavro {

enum class LogLevel { kInfo, kWarn, kError };

// One attribute value of a log event. It only refers to strings, so an attribute list must be
// used within the statement that builds it (the natural use: a braced list in the log call).
class LogValue {
 public:
  enum class Kind { kString, kInt, kUint, kBool, kDouble };

  LogValue(std::string_view v) : kind_(Kind::kString), str_(v) {}
  LogValue(const char* v) : kind_(Kind::kString), str_(v) {}
  LogValue(const std::string& v) : kind_(Kind::kString), str_(v) {}
  // An error is logged as its text.
  LogValue(const ::kavro::Error& e) : kind_(Kind::kString), str_(e.text()) {}
  LogValue(bool v) : kind_(Kind::kBool), bool_(v) {}
  LogValue(double v) : kind_(Kind::kDouble), double_(v) {}
  template <std::signed_integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) LogValue(T v)
      : kind_(Kind::kInt), int_(v) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) LogValue(T v)
      : kind_(Kind::kUint), uint_(v) {}

  Kind kind() const { return kind_; }
  // Appends the value as JSON; a double that is not finite becomes null.
  void AppendJson(std::string& out) const;

 private:
  Kind kind_;
  std::string_view str_;
  union {
    int64_t int_;
    uint64_t uint_;
    bool bool_;
    double double_;
  };
};

struct LogAttr {
  std::string_view key;
  LogValue value;
};

using LogAttrs = std::initializer_list<LogAttr>;

// Writes log events as JSON lines:
//   {"time":"2025-03-01T08:05:09.120Z","level":"INFO","msg":"kavrod.started","pid":12}
// "time" is UTC with exactly three fraction digits (milliseconds, cut, never rounded), the same
// form as every time stamp the daemon writes; then "level", "msg" (the event name) and the
// attributes in call order. Secrets must never be attributes.
//
// Thread-safe: each line goes to the sink in one call under the logger's mutex, so lines from
// concurrent callers never interleave. The logger must outlive every thread that logs.
class Logger {
 public:
  // Receives one complete line, "\n" included.
  using Sink = std::function<void(std::string_view line)>;
  using Clock = std::function<SysTime()>;

  // Standard output (one write(2) per line) and the system clock.
  Logger();
  // `sink` is called under the logger's lock; `clock` may be called from several threads at once.
  Logger(Sink sink, Clock clock);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // The process's shared standard-output logger.
  static Logger& Stdout();
  // A logger that drops every line, for components whose tests do not look at the log.
  static Logger& Discard();

  void Log(LogLevel level, std::string_view msg, LogAttrs attrs = {});
  void Info(std::string_view msg, LogAttrs attrs = {}) { Log(LogLevel::kInfo, msg, attrs); }
  void Warn(std::string_view msg, LogAttrs attrs = {}) { Log(LogLevel::kWarn, msg, attrs); }
  void Error(std::string_view msg, LogAttrs attrs = {}) { Log(LogLevel::kError, msg, attrs); }

  // The line Log writes, without writing it.
  static std::string FormatLine(SysTime time, LogLevel level, std::string_view msg, LogAttrs attrs);

 private:
  Clock clock_;
  std::mutex mu_;  // guards sink_: one line at a time
  Sink sink_;
};

}  // namespace kavro
