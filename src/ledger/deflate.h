#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kavro::ledger {

// `text` as a zlib stream (RFC 1950: deflate with an Adler-32 of the text, which catches damage)
// at zlib's `level`; empty only when zlib fails.
std::string Deflate(std::string_view text, int level);

// Whether `bytes` begin as a zlib stream does (a JSON text never does).
bool IsDeflated(std::string_view bytes);

// The text of one whole zlib stream. Fails on a stream that is damaged, cut short, followed by
// more bytes, or that inflates past `max` bytes.
Result<std::string> Inflate(std::string_view bytes, size_t max);

}  // namespace kavro::ledger
