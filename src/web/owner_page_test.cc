#include "web/owner_page.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace kavro::web {
namespace {

std::string SourceFile(const std::string& name) {
  std::ifstream in(std::string(KAVRO_SOURCE_DIR) + "/src/web/owner_page/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The embedded bytes are the files byte for byte, non-ASCII text included.
TEST(OwnerPageTest, EmbedsTheFilesExactly) {
  EXPECT_EQ(OwnerPageHtml(), SourceFile("index.html"));
  EXPECT_EQ(OwnerPageScript(), SourceFile("page.js"));
  EXPECT_NE(OwnerPageScript().find("₱"), std::string_view::npos);
}

}  // namespace
}  // namespace kavro::web
