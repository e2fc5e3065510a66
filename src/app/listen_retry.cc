#include "app/listen_retry.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace kavro::app {
namespace {

bool ValidPort(const std::string& port) {
  if (port.empty() || port.size() > 5) return false;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return std::stoi(port) <= 65535;
}

}  // namespace

Result<Fd> ListenTcp(const std::string& address) {
  const std::string what = "listen tcp " + address;
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return Fail(what + ": missing port in address");
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (!ValidPort(port)) return Fail(what + ": invalid port");
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) host = "0.0.0.0";

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return Fail(what + ": " + gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, freeaddrinfo);

  Error last(what + ": no address");
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    Fd fd(socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (fd.get() < 0) {
      last = Error::Errno(what + ": socket", errno);
      continue;
    }
    int one = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      last = Error::Errno(what + ": bind", errno);
      continue;
    }
    if (listen(fd.get(), SOMAXCONN) != 0) {
      last = Error::Errno(what + ": listen", errno);
      continue;
    }
    return fd;
  }
  return Fail(last);
}

bool WaitOrStop(std::stop_token stop, std::chrono::nanoseconds d) {
  // Nothing ever notifies this condition variable: only the stop request (through the token) or
  // the time-out ends the wait. The mutex exists because the wait needs one.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

ListenFailure LogListenRetry(Logger& log, std::string name, std::string addr) {
  return [&log, event = std::move(name) + ".listen_retry", addr = std::move(addr)](const Error& e) {
    log.Warn(event, {{"addr", addr}, {"err", e}});
  };
}

}  // namespace kavro::app
