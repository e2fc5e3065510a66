/*
 * Derives, checks, encodes and decodes the map from coin box chip id to key, and loads that map
 * from a file. DecodeBindings keeps only entries that pass IsLowerChipID and IsKey. Bindings built
 * from such entries therefore read back unchanged after EncodeBindings. LoadBindings adds a size
 * cap on the read and treats a missing file as no boxes.
 */
#include "coinlink/bindings.h"

#include <algorithm>

#include "core/atomic_file.h"
#include "core/coinproto.h"
#include "core/digest.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/text.h"

namespace kavro::coinlink {
namespace {

// A real bindings file holds a handful of members; anything far larger is not one of ours.
constexpr int64_t kMaxFileBytes = 1 << 20;

}  // namespace

// The message is the label followed by the chip id. The key is the first 32 hex digits of the HMAC
// of that message under the device secret.
std::string DeriveKey(std::string_view device_secret, std::string_view chip) {
  std::string message(kDeriveLabel);
  message.append(chip);
  return HmacHex(device_secret, message).substr(0, 32);
}

bool IsKey(std::string_view key) {
  return key.size() == 32 && std::all_of(key.begin(), key.end(), IsLowerHexDigit);
}

bool IsLowerChipID(std::string_view chip) {
  return coinproto::IsChipID(chip) && std::all_of(chip.begin(), chip.end(), IsLowerHexDigit);
}

std::string EncodeBindings(const Bindings& bindings) {
  json::Writer w({.indent = 2});
  w.BeginObject();
  // std::map iterates in ascending chip order, which gives the file its sorted member order.
  for (const auto& [chip, key] : bindings) w.Field(chip, key);
  w.EndObject();
  return w.Take();
}

Bindings DecodeBindings(std::string_view text) {
  json::Reader r(text);
  Bindings out;
  if (!r.BeginObject()) return {};
  std::string chip;
  while (r.NextMember(chip)) {
    if (r.Peek() != json::Reader::Kind::kString) {
      // A value that is not a string is skipped whole, so reading resumes at the next member.
      r.Skip();
      continue;
    }
    std::string key;
    r.ReadString(key);
    if (IsLowerChipID(chip) && IsKey(key)) out[chip] = std::move(key);
  }
  // A syntax error anywhere discards even the valid entries read before it.
  if (!r.ok()) return {};
  return out;
}

Result<Bindings> LoadBindings(const std::string& path, FileOps& files) {
  Result<std::string> text = ReadFile(path, files, kMaxFileBytes);
  if (!text) {
    // Only a missing file counts as empty. Any other read failure is passed up, wrapped.
    if (text.error().NotFound()) return Bindings{};
    return Fail(text.error().Wrap("coin box bindings"));
  }
  return DecodeBindings(*text);
}

}  // namespace kavro::coinlink
