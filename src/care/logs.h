#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>

namespace kavro::care {

// The system log as the router's log reader at `logread` prints it within `limit`; a stop request
// ends the reader as the limit does. A failure or time-out is not reported: whatever was printed
// before it is returned, possibly nothing. Of a log longer than the program runner keeps, only
// the whole lines at its end are returned.
std::string ReadLog(const std::string& logread, std::chrono::milliseconds limit,
                    std::stop_token stop = {});

// The last `n` lines of `text` that mention the daemon, the captive portal or the DHCP server
// (words "kavro", "opennds", "dnsmasq" in any case), in their order, joined by "\n" and redacted.
std::string FilterLogs(std::string_view text, size_t n);

}  // namespace kavro::care
