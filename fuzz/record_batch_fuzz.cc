// Decodes arbitrary bytes as a journal batch line. Whatever decodes must survive a round trip:
// encoding the records and decoding them again gives the same records, and encoding is stable.
// Replay after a restart depends on exactly that.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ledger/record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto batch = kavro::ledger::DecodeBatch(line);
  if (!batch) return 0;
  if (batch->empty()) std::abort();
  std::string encoded = kavro::ledger::EncodeBatch(*batch);
  auto again = kavro::ledger::DecodeBatch(encoded);
  if (!again || *again != *batch) std::abort();
  if (kavro::ledger::EncodeBatch(*again) != encoded) std::abort();
  return 0;
}
