#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavro::http {

// Header fields in arrival (or setting) order. Names compare without regard to ASCII case.
class Headers {
 public:
  // The first value of `name`, or empty.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field named `name` with one field holding `value`.
  void Set(std::string_view name, std::string_view value);
  // Adds a field, keeping earlier ones of the same name.
  void Add(std::string_view name, std::string_view value);

  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// One HTTP request as the handlers see it: no sockets, so handlers are plain functions that tests
// call directly.
struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as sent: path and query
  std::string path;    // the target's path part, percent-decoding not applied
  std::string query;   // the part after "?", without it
  Headers headers;
  std::string body;  // at most the server's body cap
  // True when the body was longer than the server's cap; `body` then holds only the cap.
  bool body_truncated = false;
  std::string remote;  // the connection's remote address, "host:port" ("[v6]:port" for IPv6)
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // For HEAD requests: headers as for GET, body not sent.
  bool head_only = false;
};

}  // namespace kavro::http
