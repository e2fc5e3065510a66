#include "web/peer.h"

namespace kavro::web {

std::optional<HostPort> SplitHostPort(std::string_view text) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  HostPort out;
  size_t host_end;  // where the host (and its closing bracket) ends
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    // The port's colon must follow the closing bracket directly.
    if (close == std::string_view::npos || close + 1 != colon) return std::nullopt;
    out.host = text.substr(1, close - 1);
    host_end = close + 1;
    if (out.host.find('[') != std::string_view::npos) return std::nullopt;
  } else {
    out.host = text.substr(0, colon);
    host_end = colon;
    if (out.host.find_first_of(":[]") != std::string_view::npos) return std::nullopt;
  }
  out.port = text.substr(colon + 1);
  if (text.substr(host_end).find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return out;
}

std::string Peer(const Request& req) {
  std::optional<HostPort> hp = SplitHostPort(req.remote);
  if (!hp) return req.remote;
  std::string_view host = hp->host;
  constexpr std::string_view kMapped = "::ffff:";
  if (host.starts_with(kMapped)) host.remove_prefix(kMapped.size());
  return std::string(host);
}

}  // namespace kavro::web
