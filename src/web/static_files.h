#pragma once

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "http/http.h"

namespace kavro::web {

struct ContentType {
  std::string_view extension;  // the dot included; compared exactly, case and all
  std::string_view type;
};

// The only file types the portal serves.
inline constexpr std::array<ContentType, 5> kContentTypes = {{
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
}};

inline constexpr std::string_view kPortalContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

// The content type for `name`'s extension (from the last "." of its last path element), or
// empty when the portal does not serve that type.
std::string_view ContentTypeOf(std::string_view name);

// Reduces "/" + `url_path` lexically (repeated slashes collapsed, "." removed, ".." resolved but
// never above the root) and drops the leading "/": the result never leaves the directory it is
// looked up in.
std::string CleanPath(std::string_view url_path);

// The portal file to serve for a request path: the cleaned, percent-decoded path, or
// "index.html" for the root, for every type not in kContentTypes (so every page path of the
// single-page portal gets the index), for names beginning with "local" (the owner's paths are
// never served from the portal directory), and for paths that do not decode.
std::string PortalFileName(std::string_view url_path);

// The files of the portal directory, served to phones.
//
// Only regular files inside the directory are served: no element below it may be a symbolic
// link (every element is opened with O_NOFOLLOW relative to the one before), and anything that is
// not a regular file (a directory named "x.js", a FIFO, a device) is refused without reading. The
// directory itself may be a symbolic link.
//
// A file read that way is kept in memory and served again while the name still leads to that same
// file, unchanged: one stat of the path per request instead of a walk, an open and reads. The
// stat proves the identity (device, inode, size, modification and change times), so a name that
// now leads elsewhere, through a link or not, is walked and checked anew. A file changed within
// `settle` of being read is not kept, because a change in the same clock tick would leave its
// times as they were; a portal update therefore takes effect at once. Safe to call from several
// threads.
class PortalFiles {
 public:
  explicit PortalFiles(std::string dir, std::chrono::nanoseconds settle = std::chrono::seconds(1));

  // Serves one file for a GET or HEAD (other methods get 405 "method_not_allowed"). A file that
  // cannot be served falls back to "index.html"; without that either the reply is 404
  // "portal_missing".
  http::Response Serve(const http::Request& req);

 private:
  struct Kept {
    struct stat st;  // of the file when it was read
    std::shared_ptr<const std::string> data;
  };
  std::shared_ptr<const std::string> read(const std::string& name);

  const std::string dir_;
  const std::chrono::nanoseconds settle_;
  std::mutex mu_;  // guards kept_ and kept_bytes_
  std::map<std::string, Kept, std::less<>> kept_;
  size_t kept_bytes_ = 0;
};

}  // namespace kavro::web
