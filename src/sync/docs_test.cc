/*
 * Checks that the worked examples in docs/cloud.md are exactly what the digest, signing and
 * canonical JSON code computes. DocExamples collects the document's "label: value" lines into a
 * map. The single test feeds those values to Sha256Hex, DeviceSignature, CanonicalJSON and HmacHex
 * and compares each result with the value the document gives.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/canonical_json.h"
#include "core/digest.h"
#include "tests/temp_dir.h"

namespace kavro::sync {
namespace {

// The "label: value" lines of docs/cloud.md's examples.
std::map<std::string, std::string> DocExamples() {
  const std::string text = testing::ReadFileOrDie(KAVRO_SOURCE_DIR "/docs/cloud.md");
  std::map<std::string, std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    const size_t colon = line.find(": ");
    // A line is kept only if its label is non-empty and holds no space before the colon, so prose
    // that contains ": " is skipped; "see the body: here" has a space at 3, before the colon at
    // 12.
    if (colon == std::string::npos || colon == 0 || line.find(' ') < colon) continue;
    const size_t value = line.find_first_not_of(' ', colon + 1);
    // The value is trimmed of leading spaces, a line with nothing after the colon is dropped, and
    // a later line with the same label overwrites an earlier one.
    if (value != std::string::npos) out[line.substr(0, colon)] = line.substr(value);
  }
  return out;
}

TEST(CloudDocTest, TheWorkedExamplesAreWhatTheCodeComputes) {
  std::map<std::string, std::string> ex = DocExamples();
  // If the document names a different secret, the test stops here before any signature is
  // compared.
  const std::string& secret = ex["secret"];
  ASSERT_EQ(secret, "example-device-secret");
  const int64_t timestamp = std::stoll(ex["timestamp"]);
  EXPECT_EQ(Sha256Hex(ex["body"]), ex["body-sha256"]);
  EXPECT_EQ(DeviceSignature(secret, ex["method"], ex["path"], timestamp, ex["nonce"], ex["body"]),
            ex["signature"]);
  // The GET example reuses the documented timestamp and nonce with an empty body.
  EXPECT_EQ(DeviceSignature(secret, "GET", ex["get-path"], timestamp, ex["nonce"], ""),
            ex["get-signature"]);
  Result<std::string> canonical = CanonicalJSON(ex["command-json"]);
  ASSERT_TRUE(canonical);
  EXPECT_EQ(*canonical, ex["command-canonical"]);
  EXPECT_EQ(HmacHex(secret, *canonical), ex["command-signature"]);
}

}  // namespace
}  // namespace kavro::sync
