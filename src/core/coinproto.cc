/*
 * Parses and writes the coin box's tagged text lines. SplitAuth strips the line end, checks the
 * length and printable ASCII, and compares the tag after the last star with Mac of the body; only
 * then does it split the body on single spaces. ParseDevice applies per-command field rules to
 * those fields to fill a DeviceMsg. FirstLineChip and PairChip read lines without any key, and
 * TagLine builds the lines sent the other way.
 */
#include "core/coinproto.h"

#include <openssl/crypto.h>

#include "core/digest.h"
#include "core/text.h"

namespace kavro::coinproto {
namespace {

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IsFirmware(std::string_view s) {
  if (s.empty() || s.size() > 16) return false;
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool IsErrCode(std::string_view s) {
  if (s.empty() || s.size() > 16) return false;
  for (char c : s) {
    if (!((c >= 'A' && c <= 'Z') || c == '_')) return false;
  }
  return true;
}

}  // namespace

bool IsChipID(std::string_view s) {
  if (s.size() < 6 || s.size() > 16) return false;
  for (char c : s) {
    if (!IsHex(c)) return false;
  }
  return true;
}

// The ten-digit cap keeps v below 10^10, so the 64-bit sum cannot overflow before the 32-bit and
// max checks; "9999999999" passes the cap and fails there.
bool ParseUint(std::string_view text, uint32_t max, uint32_t& out) {
  if (text.empty() || text.size() > 10) return false;
  if (text[0] == '0' && text.size() > 1) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > 0xFFFFFFFFu || v > max) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

Result<std::vector<std::string>> SplitAuth(std::string_view key, std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // The limit applies after every trailing CR and LF is stripped, so a 96-character tagged line
  // followed by "\r\n" still passes.
  if (line.empty() || line.size() > kMaxTaggedLength) return Fail("bad_length");
  for (char c : line) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7E) return Fail("non_ascii");
  }
  // The last star splits body from tag, so the body may itself hold a star: "ERR A*B*<tag>" gives
  // the fields ERR and A*B.
  size_t star = line.rfind('*');
  if (star == std::string_view::npos) return Fail("no_mac");
  std::string_view body = line.substr(0, star);
  std::string tag = Lower(line.substr(star + 1));
  std::string want = Mac(key, body);
  // Sizes are compared first because CRYPTO_memcmp reads the same count from both; its running
  // time does not depend on where the bytes differ.
  if (tag.size() != want.size() || CRYPTO_memcmp(tag.data(), want.data(), want.size()) != 0) {
    return Fail("bad_mac");
  }
  std::vector<std::string> fields;
  size_t start = 0;
  // Splits at each single space, so "COIN 12  5" yields an empty third field. At npos the length
  // sp - start runs past the end and substr takes the rest. At least one field always results, so
  // f[0] exists in ParseDevice.
  while (true) {
    size_t sp = body.find(' ', start);
    fields.emplace_back(body.substr(start, sp - start));
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  return fields;
}

Result<DeviceMsg> ParseDevice(std::string_view key, std::string_view line) {
  std::vector<std::string> f = TRY(SplitAuth(key, line));
  DeviceMsg m;
  const std::string& cmd = f[0];
  if (cmd == "HELLO") {
    if (f.size() != 4 || !IsChipID(f[1]) || !IsFirmware(f[2]) ||
        !ParseUint(f[3], 0xFFFFFFFFu, m.Seq)) {
      return Fail("bad_hello");
    }
    m.ChipID = Lower(f[1]);
    m.FwVersion = f[2];
  } else if (cmd == "HB") {
    if (f.size() != 3 || (f[2] != "EN" && f[2] != "DIS") ||
        !ParseUint(f[1], 0xFFFFFFFFu, m.Uptime)) {
      return Fail("bad_hb");
    }
    m.SlotOpen = f[2] == "EN";
  } else if (cmd == "COIN") {
    if (f.size() != 3 || !ParseUint(f[1], 0xFFFFFFFFu, m.Seq) || !ParseUint(f[2], 1000, m.Pulses) ||
        m.Seq == 0 || m.Pulses == 0) {
      return Fail("bad_coin");
    }
  } else if (cmd == "ERR") {
    if (f.size() != 2 || !IsErrCode(f[1])) return Fail("bad_err");
    m.Code = f[1];
  } else {
    return Fail("unknown_command");
  }
  m.Type = cmd;
  return m;
}

std::string FirstLineChip(std::string_view line) {
  // Cuts at the first star and never checks the tag, so this chip id is unauthenticated.
  std::vector<std::string_view> pieces = SplitFields(line.substr(0, line.find('*')), 4);
  if (pieces.size() != 4 || pieces[0] != "HELLO" || !IsChipID(pieces[1])) return "";
  return Lower(pieces[1]);
}

std::string PairChip(std::string_view line) {
  std::vector<std::string_view> pieces = SplitFields(line, 2);
  if (pieces.size() != 2 || pieces[0] != "PAIR" || !IsChipID(pieces[1])) return "";
  return Lower(pieces[1]);
}

std::string TagLine(std::string_view key, std::string_view body) {
  std::string line(body);
  line += '*';
  line += Mac(key, body);
  line += '\n';
  return line;
}

}  // namespace kavro::coinproto
