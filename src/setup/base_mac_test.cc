/*
 * Checks BaseMacIn against fake interface directories in a temporary directory: candidate order,
 * universal addresses before local ones, skipped malformed addresses and empty results.
 */
#include "setup/base_mac.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "tests/temp_dir.h"

namespace kavro::setup {
namespace {

using testing::TempDir;

// A fake "/sys/class/net": one directory per interface holding its "address" file.
void WriteInterfaces(const TempDir& dir, const std::map<std::string, std::string>& addresses) {
  for (const auto& [name, address] : addresses) {
    std::filesystem::create_directories(dir.File(name));
    testing::WriteFileOrDie(dir.File(name) + "/address", address);
  }
}

TEST(BaseMacTest, PicksTheFirstUniversalAddressInCandidateOrder) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> interfaces;
    std::string want;
  };
  // First octets 02, 06 and fe have the locally administered bit set, and a4 and 00 do not. The
  // eth1 case shows that surrounding blanks are trimmed before the 17-character check.
  const Case cases[] = {
      {"local wan loses to universal eth0",
       {{"wan", "02:11:22:33:44:55\n"}, {"eth0", "a4:11:22:33:44:55\n"}},
       "a4:11:22:33:44:55"},
      {"only local: the first candidate's",
       {{"lan", "06:00:00:00:00:01\n"}, {"br-lan", "02:00:00:00:00:02\n"}},
       "06:00:00:00:00:01"},
      {"preferred names before the others",
       {{"aaa0", "a4:00:00:00:00:01\n"}, {"lan1", "a4:00:00:00:00:02\n"}},
       "a4:00:00:00:00:02"},
      {"other entries in name order",
       {{"wlan1", "a4:00:00:00:00:03\n"}, {"wlan0", "a4:00:00:00:00:04\n"}},
       "a4:00:00:00:00:04"},
      {"zero, short and long addresses are skipped",
       {{"wan", "00:00:00:00:00:00\n"},
        {"lan", "a4:00:00:00:00\n"},
        {"eth0", "a4:00:00:00:00:01:02\n"},
        {"eth1", "  a4:00:00:00:00:05 \n"}},
       "a4:00:00:00:00:05"},
      {"a local wan loses to a universal address of any later entry",
       {{"wan", "fe:00:00:00:00:01\n"}, {"zz", "00:00:00:00:00:07\n"}},
       "00:00:00:00:00:07"},
      {"nothing readable", {}, ""},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh directory, so one case's interfaces cannot answer for another.
    TempDir dir;
    WriteInterfaces(dir, c.interfaces);
    EXPECT_EQ(BaseMacIn(dir.path()), c.want) << c.name;
  }
}

TEST(BaseMacTest, MissingDirectoryGivesNoAddress) {
  TempDir dir;
  // The directory cannot be listed and no preferred address file exists, so nothing is read.
  EXPECT_EQ(BaseMacIn(dir.File("absent")), "");
}

}  // namespace
}  // namespace kavro::setup
