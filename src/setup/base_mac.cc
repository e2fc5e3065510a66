#include "setup/base_mac.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "core/atomic_file.h"
#include "core/net.h"
#include "core/text.h"

namespace kavro::setup {
namespace {

constexpr std::string_view kPreferred[] = {"wan", "lan1", "lan", "eth0", "eth1", "br-lan"};
constexpr size_t kMacLength = 17;
// An address file holds one line; anything longer is not an address.
constexpr int64_t kAddressFileLimit = 64;

// The preferred names, then every entry of `dir` sorted by name; a preferred name that is also an
// entry is tried a second time, which changes nothing.
std::vector<std::string> Candidates(const std::string& dir) {
  std::vector<std::string> names(std::begin(kPreferred), std::end(kPreferred));
  std::vector<std::string> entries;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path().filename().string());
  }
  std::sort(entries.begin(), entries.end());
  names.insert(names.end(), entries.begin(), entries.end());
  return names;
}

}  // namespace

std::string BaseMacIn(const std::string& dir, FileOps& files) {
  std::string first_local;
  for (const std::string& name : Candidates(dir)) {
    Result<std::string> text = ReadFile(dir + "/" + name + "/address", files, kAddressFileLimit);
    if (!text) continue;
    std::string_view mac = TrimSpace(*text);
    if (mac.size() != kMacLength || mac == "00:00:00:00:00:00") continue;
    if (!IsLocallyAdministeredMac(mac)) return std::string(mac);
    if (first_local.empty()) first_local = mac;
  }
  return first_local;
}

}  // namespace kavro::setup
