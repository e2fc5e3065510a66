// Environment file parser: never crashes, reports only well-formed assignments, and gives the same
// result whether the text arrives whole or in pieces (as the file loader feeds it).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/settings.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Checks each assignment the whole-text parse reports against the line format: a non-empty key
// that does not start a comment, has no whitespace at either end, and holds no '=' or line break,
// and a value with no line break and at most kMaxEnvLine bytes.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckAssignment(std::string_view key, std::string_view value) {
  Check(!key.empty());
  Check(key.front() != '#');
  Check(!IsSpace(key.front()) && !IsSpace(key.back()));
  Check(key.find('=') == std::string_view::npos);
  Check(key.find('\n') == std::string_view::npos);
  Check(value.find('\n') == std::string_view::npos);
  Check(value.size() <= kavro::kMaxEnvLine);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  Pairs whole;
  kavro::Status whole_status =
      kavro::ParseEnvLines(text, [&](std::string_view k, std::string_view v) {
        CheckAssignment(k, v);
        whole.emplace_back(k, v);
      });

  // Piece size comes from the first byte and falls between 1 and 97; for example, data[0] = 200
  // gives 200 % 97 + 1 = 7.
  size_t piece = size == 0 ? 1 : 1 + data[0] % 97;
  Pairs pieces;
  kavro::EnvFileParser parser(
      [&](std::string_view k, std::string_view v) { pieces.emplace_back(k, v); });
  kavro::Status status;
  // Stops at the first Feed that fails; the last piece may be shorter than the others.
  for (size_t at = 0; at < size && status; at += piece)
    status = parser.Feed(text.substr(at, piece));
  // Finish runs only after every Feed succeeded, so status holds the first failure either way.
  if (status) status = parser.Finish();

  // The pieces callback skips CheckAssignment; matching whole carries those checks over.
  Check(pieces == whole);
  Check(status.has_value() == whole_status.has_value());
  if (!status) Check(status.error().text() == whole_status.error().text());
  return 0;
}
