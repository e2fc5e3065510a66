// Canonical JSON must be a fixed point: whatever the input, once it has been made canonical,
// making it canonical again must give the same bytes, or a signature computed here and one
// computed on the other side could disagree.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/canonical_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  kavro::Result<std::string> once = kavro::CanonicalJSON(input);
  if (!once) return 0;
  kavro::Result<std::string> twice = kavro::CanonicalJSON(*once);
  if (!twice) {
    std::fprintf(stderr, "canonical text rejected (%s): %s\n", twice.error().text().c_str(),
                 once->c_str());
    std::abort();
  }
  if (*twice != *once) {
    std::fprintf(stderr, "not idempotent:\n%s\n%s\n", once->c_str(), twice->c_str());
    std::abort();
  }
  return 0;
}
