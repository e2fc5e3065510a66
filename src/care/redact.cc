#include "care/redact.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <functional>

namespace kavro::care {
namespace {

// Latin-1 mode makes every byte one character, so a secret value with bytes that are not valid
// UTF-8 is still hidden to its end instead of stopping at the first such byte. The key words, hex
// digits and decimal digits are ASCII, so nothing else changes.
RE2::Options PatternOptions() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  return options;
}

const RE2& MacPattern() {
  static const RE2 re(R"((?i)\b([0-9a-f]{2}[:-]){5}([0-9a-f]{2})\b)", PatternOptions());
  return re;
}

const RE2& IPv4Pattern() {
  static const RE2 re(R"(\b(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})\b)", PatternOptions());
  return re;
}

const RE2& SecretPattern() {
  static const RE2 re(R"((?i)(key|psk|password|secret|token)=\S+)", PatternOptions());
  return re;
}

constexpr int kMaxGroups = 5;  // the whole match and four groups
using Groups = std::array<std::string_view, kMaxGroups>;

// Replaces every non-overlapping match of `re`, left to right, by what `replace` makes of it.
std::string ReplaceEach(std::string_view text, const RE2& re,
                        const std::function<std::string(const Groups&)>& replace) {
  const int n = std::min(kMaxGroups, re.NumberOfCapturingGroups() + 1);
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  Groups groups;
  while (pos < text.size()) {
    re2::StringPiece pieces[kMaxGroups];
    if (!re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED,
                  pieces, n)) {
      break;
    }
    for (int i = 0; i < kMaxGroups; ++i) {
      groups[i] = i < n ? std::string_view(pieces[i].data(), pieces[i].size()) : std::string_view();
    }
    const size_t start = static_cast<size_t>(pieces[0].data() - text.data());
    out.append(text.substr(pos, start - pos));
    out += replace(groups);
    // None of the patterns matches the empty text, so this always moves on.
    pos = start + pieces[0].size();
  }
  out.append(text.substr(pos));
  return out;
}

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool PrivateOrLoopback(std::string_view first, std::string_view second) {
  if (first == "10" || first == "127") return true;
  if (first == "192") return second == "168";
  if (first != "172") return false;
  int value = 0;
  std::from_chars(second.data(), second.data() + second.size(), value);
  return value >= 16 && value <= 31;
}

}  // namespace

std::string Redact(std::string_view text) {
  std::string macs_hidden = ReplaceEach(text, MacPattern(), [](const Groups& g) {
    return "xx:xx:xx:xx:" + LowerAscii(g[0].substr(g[0].size() - 5));
  });
  std::string ips_hidden = ReplaceEach(macs_hidden, IPv4Pattern(), [](const Groups& g) {
    if (PrivateOrLoopback(g[1], g[2])) return std::string(g[0]);
    return std::string(g[1]) + ".x.x.x";
  });
  return ReplaceEach(ips_hidden, SecretPattern(),
                     [](const Groups& g) { return std::string(g[1]) + "=[hidden]"; });
}

std::string KeepTail(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  return "…" + std::string(text.substr(text.size() - max));
}

}  // namespace kavro::care
