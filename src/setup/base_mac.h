#pragma once

#include <string>
#include <string_view>

#include "core/file_ops.h"

namespace kavro::setup {

// The router's base MAC as the cloud knows it from the box's label: the address of the first of
// the interfaces "wan", "lan1", "lan", "eth0", "eth1", "br-lan" and then every entry of `dir`
// in name order, read from "<dir>/<name>/address". An address counts when it is exactly 17
// characters after trimming and not all zero. The first universal address wins; failing that,
// the first locally administered one; empty when none was readable.
std::string BaseMacIn(const std::string& dir, FileOps& files = DefaultFileOps());

}  // namespace kavro::setup
