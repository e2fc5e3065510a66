/*
 * Turns a listen address text into a listening TCP socket. ListenTcp splits the address and checks
 * its port, then takes one of two paths. An empty host binds the wildcard address, trying a
 * dual-stack IPv6 socket first and falling back to IPv4. Any other host is resolved, and the first
 * resolved address that binds is used. ListenOn does socket, options, bind and listen for one
 * address and tags every error with the caller's text. LogListenRetry builds the warning callback
 * that ListenRetry hands each failure to.
 */
#include "app/listen_retry.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>

#include "core/net.h"

namespace kavro::app {
namespace {

// Binds and listens on one address; `dual_stack` lets an IPv6 socket take IPv4 connections too.
Result<Fd> ListenOn(const std::string& what, int family, int protocol, const sockaddr* addr,
                    socklen_t len, bool dual_stack) {
  Fd fd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, protocol));
  if (fd.get() < 0) return Fail(Error::Errno(what + ": socket", errno));
  int one = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (dual_stack) {
    int zero = 0;
    // Clearing IPV6_V6ONLY before bind lets IPv4 clients reach this socket as mapped IPv6
    // addresses, so one socket covers both families.
    setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  // Errno errors keep their errnum; ListenTcp reads it to choose the IPv4 fallback, and callers
  // can tell a busy port (EADDRINUSE) apart.
  if (bind(fd.get(), addr, len) != 0) return Fail(Error::Errno(what + ": bind", errno));
  if (listen(fd.get(), SOMAXCONN) != 0) return Fail(Error::Errno(what + ": listen", errno));
  return fd;
}

}  // namespace

Result<Fd> ListenTcp(const std::string& address) {
  const std::string what = "listen tcp " + address;
  std::optional<HostPort> split = SplitHostPort(address);
  if (!split) return Fail(what + ": invalid address");
  std::optional<uint16_t> port = ParsePort(split->port);
  if (!port) return Fail(what + ": invalid port");

  if (split->host.empty()) {
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_addr = in6addr_any;
    any6.sin6_port = htons(*port);
    Result<Fd> dual = ListenOn(what, AF_INET6, 0, reinterpret_cast<sockaddr*>(&any6), sizeof any6,
                               /*dual_stack=*/true);
    // A kernel without IPv6 has no such family; every IPv4 address is then what is left.
    if (dual || (dual.error().errnum() != EAFNOSUPPORT && dual.error().errnum() != EADDRNOTAVAIL)) {
      // Any other error, such as EADDRINUSE, is the answer as it is: retrying on IPv4 would hide a
      // busy port behind a second bind.
      return dual;
    }
    sockaddr_in any4{};
    any4.sin_family = AF_INET;
    any4.sin_addr.s_addr = htonl(INADDR_ANY);
    any4.sin_port = htons(*port);
    return ListenOn(what, AF_INET, 0, reinterpret_cast<sockaddr*>(&any4), sizeof any4, false);
  }

  const std::string host(split->host);
  const std::string port_text = std::to_string(*port);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // AI_PASSIVE asks for addresses fit for bind; AI_NUMERICSERV skips a service lookup, since
  // port_text is always digits.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port_text.c_str(), &hints, &found); rc != 0) {
    return Fail(what + ": " + gai_strerror(rc));
  }
  // Frees the resolved list on every return below, including the one that hands back a working
  // socket.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, freeaddrinfo);

  Error last(what + ": no address");
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    Result<Fd> fd = ListenOn(what, ai->ai_family, ai->ai_protocol, ai->ai_addr, ai->ai_addrlen,
                             /*dual_stack=*/false);
    if (fd) return fd;
    last = fd.error();
  }
  return Fail(last);
}

ListenFailure LogListenRetry(Logger& log, std::string name, std::string addr) {
  // Example: name "coinbox" gives the event "coinbox.listen_retry"; the name and address are moved
  // into the callback, but the logger is held by reference.
  return [&log, event = std::move(name) + ".listen_retry", addr = std::move(addr)](const Error& e) {
    log.Warn(event, {{"addr", addr}, {"err", e}});
  };
}

}  // namespace kavro::app
