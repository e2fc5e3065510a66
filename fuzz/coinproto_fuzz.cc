// Feeds arbitrary lines from the coin box side to the protocol parsers. Neither may crash; a line
// that parses as a device message must also be a line whose tag checks, and a message re-tagged
// from its own fields must parse to the same message.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/coinproto.h"
#include "core/digest.h"

namespace {

constexpr std::string_view kKey = "00112233445566778899aabbccddeeff";

void Check(bool ok, const char* what, std::string_view line) {
  if (ok) return;
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(line.size()), line.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavro::coinproto;
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  std::string chip = FirstLineChip(raw);
  Check(chip.empty() || (chip.size() >= 6 && chip.size() <= 16), "chip length", raw);

  // Untagged input rarely passes the tag check, so also try the body with a correct tag.
  std::string body(raw.substr(0, raw.find_first_of("*\n")));
  for (const std::string& line : {std::string(raw), body + "*" + kavro::Mac(kKey, body)}) {
    auto msg = ParseDevice(kKey, line);
    if (!msg) continue;
    Check(SplitAuth(kKey, line).has_value(), "parsed but tag fails", line);
    auto again = ParseDevice(kKey, TagLine(kKey, body));
    Check(again.has_value() && *again == *msg, "re-tagged body parses differently", line);
  }
  return 0;
}
