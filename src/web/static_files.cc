#include "web/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <vector>

#include "core/fd.h"
#include "core/result.h"
#include "core/text.h"
#include "http/respond.h"

namespace kavro::web {
namespace {

constexpr std::string_view kIndex = "index.html";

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
    int hi = HexDigitValue(s[i + 1]), lo = HexDigitValue(s[i + 2]);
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
Result<std::string> ReadPortalFile(const std::string& dir, std::string_view name,
                                   struct stat* read_st) {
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
  *read_st = st;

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

namespace {

// What is kept in memory at most: the portal is a few small files; anything larger is read from
// storage each time rather than held in the router's little memory.
constexpr size_t kKeepFileBytes = 256 * 1024;
constexpr size_t kKeepTotalBytes = 2 * 1024 * 1024;

bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::chrono::nanoseconds SinceEpoch(const timespec& t) {
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// Whether `now` describes the same, unchanged regular file as `then`.
bool SameFile(const struct stat& then, const struct stat& now) {
  return S_ISREG(now.st_mode) && now.st_dev == then.st_dev && now.st_ino == then.st_ino &&
         now.st_size == then.st_size && SameTime(now.st_mtim, then.st_mtim) &&
         SameTime(now.st_ctim, then.st_ctim);
}

}  // namespace

PortalFiles::PortalFiles(std::string dir, std::chrono::nanoseconds settle)
    : dir_(std::move(dir)), settle_(settle) {}

std::shared_ptr<const std::string> PortalFiles::read(const std::string& name) {
  // A NUL would cut the path short below; the walk refuses such a name anyway.
  std::string path = dir_ + "/" + name;
  struct stat now;
  bool stated = name.find('\0') == std::string::npos &&
                stat(path.c_str(), &now) == 0;  // follows links: only the identity counts
  if (stated) {
    std::lock_guard lock(mu_);
    auto it = kept_.find(name);
    if (it != kept_.end() && SameFile(it->second.st, now)) return it->second.data;
  }

  struct stat st;
  Result<std::string> data = ReadPortalFile(dir_, name, &st);
  if (!data) return nullptr;
  auto shared = std::make_shared<const std::string>(std::move(*data));
  auto changed = std::chrono::system_clock::now().time_since_epoch() - SinceEpoch(st.st_ctim);
  if (changed < settle_ || shared->size() > kKeepFileBytes) return shared;

  std::lock_guard lock(mu_);
  auto it = kept_.find(name);
  if (it != kept_.end()) {
    kept_bytes_ -= it->second.data->size();
    kept_.erase(it);
  }
  if (kept_bytes_ + shared->size() > kKeepTotalBytes) {
    kept_.clear();
    kept_bytes_ = 0;
  }
  kept_.emplace(name, Kept{.st = st, .data = shared});
  kept_bytes_ += shared->size();
  return shared;
}

http::Response PortalFiles::Serve(const http::Request& req) {
  http::Response res;
  res.head_only = req.method == "HEAD";
  if (req.method != "GET" && req.method != "HEAD") {
    http::WriteError(res, 405, "method_not_allowed");
    return res;
  }
  std::string name = PortalFileName(req.path);
  std::shared_ptr<const std::string> data = read(name);
  if (!data && name != kIndex) {
    name = kIndex;
    data = read(name);
  }
  if (!data) {
    http::WriteError(res, 404, "portal_missing");
    return res;
  }
  http::SetSecurityHeaders(res.headers);
  res.headers.Set("content-type", ContentTypeOf(name));
  res.headers.Set("content-security-policy", kPortalContentSecurityPolicy);
  // Scripts, styles and images may be kept a while; the page itself is always asked for anew so
  // that a portal update reaches every phone at once.
  if (!name.ends_with(".html")) res.headers.Set("cache-control", "public, max-age=300");
  res.status = 200;
  res.body = *data;
  return res;
}

}  // namespace kavro::web
