#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/file_ops.h"
#include "core/result.h"

namespace kavro::coinlink {

// The paired coin boxes: chip id (lower case) -> key (32 lower-case hexadecimal digits). The keys
// are secrets: never log them or put them in an error text.
using Bindings = std::map<std::string, std::string>;

// The fixed label in front of the chip id when a key is derived from the device secret; the cloud
// uses the same one when it provisions a coin box.
inline constexpr std::string_view kDeriveLabel = "kavrobox";

// The key of a coin box provisioned by the cloud: the first 32 digits of
// HmacHex(device secret, kDeriveLabel + chip).
std::string DeriveKey(std::string_view device_secret, std::string_view chip);

// 32 lower-case hexadecimal digits.
bool IsKey(std::string_view key);
// 6 to 16 lower-case hexadecimal digits.
bool IsLowerChipID(std::string_view chip);

// The bindings file: one JSON object, chip ids as member names in ascending order, keys as
// values, two spaces of indentation.
std::string EncodeBindings(const Bindings& bindings);
// Reads a bindings file. A document that is not one well-formed object yields no bindings at
// all; members whose name is not a lower-case chip id or whose value is not a key are left out,
// since a key anyone could guess (an empty one, say) must never authenticate a box.
Bindings DecodeBindings(std::string_view text);

// Reads and decodes the file at `path`; a missing or broken file yields no bindings. A file that
// exists but cannot be read is an error: taking it for "no boxes bound" would let the next pairing
// overwrite every key in it.
Result<Bindings> LoadBindings(const std::string& path, FileOps& files);

}  // namespace kavro::coinlink
