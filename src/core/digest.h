#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kavro {

// Every byte as two lower-case hexadecimal digits, high half first.
std::string HexLower(std::string_view bytes);

// The first 16 hexadecimal digits (8 bytes) of HMAC-SHA256 of `message` under `key`: the tag the
// coin box puts on its lines.
std::string Mac(std::string_view key, std::string_view message);

// HMAC-SHA256 of `message` under the bytes of `key` (a key written in hex is used as those ASCII
// digits, never decoded), as 64 lower-case hexadecimal digits.
std::string HmacHex(std::string_view key, std::string_view message);

// SHA-256 of `data` as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view data);

// True when `integrity` is exactly HmacHex(secret, CanonicalJSON(config)), compared in constant
// time and case-sensitively. A configuration that is not valid JSON never verifies.
bool VerifySignedConfig(std::string_view config, std::string_view integrity,
                        std::string_view secret);

// The signature of a cloud request: HmacHex under `secret` of the upper-cased method, the path as
// sent (with its query), the time stamp in decimal, the nonce and Sha256Hex(body), joined by line
// feeds.
std::string DeviceSignature(std::string_view secret, std::string_view method, std::string_view path,
                            int64_t timestamp, std::string_view nonce, std::string_view body);

}  // namespace kavro
