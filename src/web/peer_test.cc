/*
 * Checks that the key comes from the remote address alone: the port is dropped, mapped IPv4 is
 * unwrapped and bracketed IPv6 is unbracketed.
 */
#include "web/peer.h"

#include <gtest/gtest.h>

namespace kavro::web {
namespace {

TEST(Peer, TakesTheHostAndUnwrapsMappedIPv4) {
  const std::pair<std::string, std::string> cases[] = {
      {"192.168.10.5:51234", "192.168.10.5"},
      {"[::ffff:192.168.10.5]:51234", "192.168.10.5"},
      {"[2001:db8::7]:443", "2001:db8::7"},
      {"[::1]:8081", "::1"},
      // Addresses that do not split come back as they are.
      {"::ffff:10.0.0.7", "::ffff:10.0.0.7"},
      {"unix-socket", "unix-socket"},
      {"", ""},
  };
  for (const auto& [remote, want] : cases) {
    http::Request req;
    req.remote = remote;
    EXPECT_EQ(Peer(req), want) << remote;
  }
}

// All three forwarding headers name another address, yet the answer stays the host of the
// connection's own remote address.
TEST(Peer, IgnoresForwardingHeaders) {
  http::Request req;
  req.remote = "10.0.0.9:40000";
  req.headers.Set("x-forwarded-for", "10.0.0.1");
  req.headers.Set("forwarded", "for=10.0.0.1");
  req.headers.Set("x-real-ip", "10.0.0.1");
  EXPECT_EQ(Peer(req), "10.0.0.9");
}

}  // namespace
}  // namespace kavro::web
