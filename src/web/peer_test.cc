#include "web/peer.h"

#include <gtest/gtest.h>

namespace kavro::web {
namespace {

TEST(SplitHostPort, Table) {
  struct Case {
    std::string_view in;
    bool ok;
    std::string_view host, port;
  };
  const Case cases[] = {
      {"192.168.10.5:51234", true, "192.168.10.5", "51234"},
      {"[::ffff:192.168.10.5]:51234", true, "::ffff:192.168.10.5", "51234"},
      {"[fe80::1%br-lan]:80", true, "fe80::1%br-lan", "80"},
      {":8080", true, "", "8080"},
      {"10.0.0.1:", true, "10.0.0.1", ""},
      {"[::1]:", true, "::1", ""},
      {"10.0.0.1", false},
      {"", false},
      {"::1", false},  // IPv6 without brackets: too many colons
      {"fe80::1:80", false},
      {"[::1]", false},  // no port
      {"[::1]80", false},
      {"[::1]x:80", false},
      {"[::1:80", false},  // no closing bracket
      {"[[::1]]:80", false},
      {"a]:80", false},
      {"[::1]:8]0", false},
  };
  for (const Case& c : cases) {
    std::optional<HostPort> hp = SplitHostPort(c.in);
    ASSERT_EQ(hp.has_value(), c.ok) << c.in;
    if (!hp) continue;
    EXPECT_EQ(hp->host, c.host) << c.in;
    EXPECT_EQ(hp->port, c.port) << c.in;
  }
}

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
    Request req;
    req.remote = remote;
    EXPECT_EQ(Peer(req), want) << remote;
  }
}

TEST(Peer, IgnoresForwardingHeaders) {
  Request req;
  req.remote = "10.0.0.9:40000";
  req.headers.Set("x-forwarded-for", "10.0.0.1");
  req.headers.Set("forwarded", "for=10.0.0.1");
  req.headers.Set("x-real-ip", "10.0.0.1");
  EXPECT_EQ(Peer(req), "10.0.0.9");
}

}  // namespace
}  // namespace kavro::web
