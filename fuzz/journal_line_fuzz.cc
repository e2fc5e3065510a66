// Feeds arbitrary bytes to the journal line decoder. Decoding must never crash, and a line it
// accepts must survive a round trip: encoding the decoded records and decoding again gives the
// same records.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "ledger/record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto first = kavro::ledger::DecodeBatch(line);
  if (!first) return 0;
  std::string encoded = kavro::ledger::EncodeBatch(*first);
  auto second = kavro::ledger::DecodeBatch(encoded);
  if (!second) {
    std::fprintf(stderr, "re-encoded line does not decode: %s\n%s\n", second.error().text().c_str(),
                 encoded.c_str());
    std::abort();
  }
  if (*second != *first) {
    std::fprintf(stderr, "round trip changed the records:\n%s\n", encoded.c_str());
    std::abort();
  }
  return 0;
}
