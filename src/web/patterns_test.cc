/*
 * Table tests for the path and chip id checks: each case pairs an input with the expected answer,
 * and a failing case prints its input.
 */
#include "web/patterns.h"

#include <gtest/gtest.h>

namespace kavro::web {
namespace {

TEST(MatchPaymentPath, Table) {
  const std::string id = "3f2b8c1e-9a4d-4e6f-8b7a-0c1d2e3f4a5b";
  // A match needs the exact prefix and exactly 36 lower hex or dash characters after it, so one
  // character short or over, a trailing slash or newline, upper case, or a doubled leading slash
  // all fail.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/api/portal/payments/" + id, id},
      {"/api/portal/payments/" + std::string(36, '-'), std::string(36, '-')},
      {"/api/portal/payments/" + std::string(36, 'f'), std::string(36, 'f')},
      {"/api/portal/payments/" + id.substr(1), std::nullopt},
      {"/api/portal/payments/" + id + "0", std::nullopt},
      {"/api/portal/payments/" + id + "/", std::nullopt},
      {"/api/portal/payments/" + id + "\n", std::nullopt},
      {"/api/portal/payments/3F2B8C1E-9A4D-4E6F-8B7A-0C1D2E3F4A5B", std::nullopt},
      {"/api/portal/payments/3f2b8c1e-9a4d-4e6f-8b7a-0c1d2e3f4a5g", std::nullopt},
      {"/api/portal/payments/", std::nullopt},
      {"/api/portal/payments", std::nullopt},
      {"/api/portal/payment/" + id + "x", std::nullopt},
      {"//api/portal/payments/" + id, std::nullopt},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(MatchPaymentPath(path), want) << path;
}

TEST(IsChipID, Table) {
  // These cases cover both length bounds, 6 and 16, the empty string, upper case and stray
  // characters.
  const std::pair<std::string_view, bool> cases[] = {
      {"a1b2c3", true},   {"0123456789abcdef", true},
      {"a1b2c", false},   {"0123456789abcdef0", false},
      {"", false},        {"A1B2C3", false},
      {"a1b2c3g", false}, {"a1b2-c3", false},
      {"a1b2c3/", false},
  };
  for (const auto& [chip, want] : cases) EXPECT_EQ(IsChipID(chip), want) << chip;
}

}  // namespace
}  // namespace kavro::web
