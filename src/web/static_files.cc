#include "web/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "core/fd.h"
#include "core/result.h"
#include "web/respond.h"

namespace kavro::web {
namespace {

constexpr std::string_view kIndex = "index.html";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes; nothing for a malformed escape.
std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::vector<std::string_view> SplitPath(std::string_view name) {
  std::vector<std::string_view> parts;
  while (!name.empty()) {
    size_t slash = name.find('/');
    std::string_view part = name.substr(0, slash);
    if (!part.empty()) parts.push_back(part);
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  return parts;
}

// Reads the regular file `name` (a cleaned relative path) below `dir`, never following a
// symbolic link below `dir` and never opening anything but a regular file.
Result<std::string> ReadPortalFile(const std::string& dir, std::string_view name) {
  // A NUL would cut the name short in the system calls and open a different file.
  if (name.find('\0') != std::string_view::npos) return Fail("invalid file name");
  std::vector<std::string_view> parts = SplitPath(name);
  if (parts.empty()) return Fail("invalid file name");

  Fd at(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (at.get() < 0) return FailErrno("open " + dir);
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string part(parts[i]);
    int next = openat(at.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return FailErrno("open " + part);
    at.Reset(next);
  }

  std::string last(parts.back());
  struct stat st;
  // Looking before opening keeps FIFOs and devices from being opened at all; the check after
  // opening covers a file replaced in between.
  if (fstatat(at.get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return FailErrno("stat " + last);
  }
  if (!S_ISREG(st.st_mode)) return Fail("not a regular file");
  Fd fd(openat(at.get(), last.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return FailErrno("open " + last);
  if (fstat(fd.get(), &st) != 0) return FailErrno("stat " + last);
  if (!S_ISREG(st.st_mode)) return Fail("not a regular file");

  std::string data;
  if (st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  char buf[8192];
  while (true) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FailErrno("read " + last);
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

}  // namespace

std::string_view ContentTypeOf(std::string_view name) {
  std::string_view base = name.substr(name.rfind('/') + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string_view ext = base.substr(dot);
  for (const ContentType& c : kContentTypes) {
    if (c.extension == ext) return c.type;
  }
  return {};
}

std::string CleanPath(std::string_view url_path) {
  std::vector<std::string_view> kept;
  for (std::string_view part : SplitPath(url_path)) {
    if (part == ".") continue;
    if (part == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  std::string out;
  for (std::string_view part : kept) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

std::string PortalFileName(std::string_view url_path) {
  std::optional<std::string> decoded = PercentDecode(url_path);
  if (!decoded) return std::string(kIndex);
  std::string name = CleanPath(*decoded);
  if (name.empty() || ContentTypeOf(name).empty() || name.starts_with("local")) {
    return std::string(kIndex);
  }
  return name;
}

Response ServeStatic(const Request& req, const std::string& dir) {
  Response res;
  res.head_only = req.method == "HEAD";
  if (req.method != "GET" && req.method != "HEAD") {
    WriteError(res, 405, "method_not_allowed");
    return res;
  }
  std::string name = PortalFileName(req.path);
  Result<std::string> data = ReadPortalFile(dir, name);
  if (!data && name != kIndex) {
    name = kIndex;
    data = ReadPortalFile(dir, name);
  }
  if (!data) {
    WriteError(res, 404, "portal_missing");
    return res;
  }
  SetSecurityHeaders(res.headers);
  res.headers.Set("content-type", ContentTypeOf(name));
  res.headers.Set("content-security-policy", kPortalContentSecurityPolicy);
  // Scripts, styles and images may be kept a while; the page itself is always asked for anew so
  // that a portal update reaches every phone at once.
  if (!name.ends_with(".html")) res.headers.Set("cache-control", "public, max-age=300");
  res.status = 200;
  res.body = std::move(*data);
  return res;
}

}  // namespace kavro::web
