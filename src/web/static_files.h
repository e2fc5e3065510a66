#pragma once

#include <array>
#include <string>
#include <string_view>

#include "web/http.h"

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

// Serves one file of the portal directory `dir` for a GET or HEAD (other methods get 405
// "method_not_allowed"). A file that cannot be served falls back to "index.html"; without that
// either the reply is 404 "portal_missing".
//
// Only regular files inside `dir` are served: no element below `dir` may be a symbolic link
// (every element is opened with O_NOFOLLOW relative to the one before), and anything that is
// not a regular file (a directory named "x.js", a FIFO, a device) is refused without reading.
// `dir` itself may be a symbolic link. Files are read whole on every request, so a changed
// portal directory takes effect at once. Safe to call from several threads.
Response ServeStatic(const Request& req, const std::string& dir);

}  // namespace kavro::web
