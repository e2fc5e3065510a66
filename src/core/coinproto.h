#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace kavro::coinproto {

// Longest body plus "*" plus tag, without the line end.
inline constexpr size_t kMaxTaggedLength = 96;

// A parsed message from the coin box. Fields a type does not use stay empty or zero.
struct DeviceMsg {
  std::string Type;  // "HELLO", "HB", "COIN" or "ERR"
  std::string ChipID;
  std::string FwVersion;
  uint32_t Seq = 0;
  uint32_t Pulses = 0;
  uint32_t Uptime = 0;
  bool SlotOpen = false;
  std::string Code;

  bool operator==(const DeviceMsg&) const = default;
};

// Checks the tag of a line ("body*tag", line end optional) against `key` and returns the body's
// space-separated fields. Errors: "bad_length", "non_ascii", "no_mac", "bad_mac".
Result<std::vector<std::string>> SplitAuth(std::string_view key, std::string_view line);

// SplitAuth followed by the message rules. Further errors: "bad_hello", "bad_hb", "bad_coin",
// "bad_err", "unknown_command".
Result<DeviceMsg> ParseDevice(std::string_view key, std::string_view line);

// The chip id (lower case) of an untagged reading of a greeting, before the key is known; the tag
// is not checked. Empty when the line is not a greeting.
std::string FirstLineChip(std::string_view line);

// The chip id (lower case) of an untagged pairing request: "PAIR" and a chip id separated by white
// space, nothing else on the line but surrounding white space. Empty when the line is not one.
std::string PairChip(std::string_view line);

// 6 to 16 hexadecimal digits, either case.
bool IsChipID(std::string_view s);

// "0" or a number without leading zeros of at most 10 digits that fits in 32 bits and is at most
// `max`.
bool ParseUint(std::string_view text, uint32_t max, uint32_t& out);

// Writes a tagged command line for the box, line feed included: body "*" Mac(key, body) "\n".
std::string TagLine(std::string_view key, std::string_view body);

}  // namespace kavro::coinproto
