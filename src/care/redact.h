#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kavro::care {

// Hides what must not leave the router in log text and program output, in this order:
//  1. MAC addresses written with ":" or "-" (any case) keep only their last two octets and the
//     separator between them: AA-BB-CC-DD-EE-FF becomes xx:xx:xx:xx:ee-ff.
//  2. Dotted IPv4 addresses other than 10.*, 127.*, 192.168.* and 172.16-31.* keep only their
//     first number: 8.8.8.8 becomes 8.x.x.x.
//  3. key=value secrets whose key ends in key, psk, password, secret or token (any case) keep the
//     key word as written and lose the value up to the next white space: psk=[hidden].
// Pure; safe to call from any thread.
std::string Redact(std::string_view text);

// `text` when it has at most `max` bytes; otherwise "…" followed by its last `max` bytes. The cut
// counts bytes, so it may split a multi-byte character; JSON writing turns such a piece into
// U+FFFD.
std::string KeepTail(std::string_view text, size_t max);

}  // namespace kavro::care
