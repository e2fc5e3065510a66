/*
 * Derives a per-client key from the connection's remote address, dropping the port and any
 * "::ffff:" prefix.
 */
#include "web/peer.h"

namespace kavro::web {

std::string Peer(const http::Request& req) {
  std::optional<HostPort> hp = SplitHostPort(req.remote);
  if (!hp) return req.remote;
  std::string_view host = hp->host;
  constexpr std::string_view kMapped = "::ffff:";
  if (host.starts_with(kMapped)) host.remove_prefix(kMapped.size());
  return std::string(host);
}

}  // namespace kavro::web
