#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/settings.h"
#include "sync/credentials.h"

namespace kavro::app {

// The options of the enrollment command.
struct EnrollRequest {
  std::string cloud;
  std::string claim;
  std::string name;
  std::string out;  // the credentials file to write
};

using EnrollFn = std::function<Result<sync::Credentials>(const EnrollRequest&)>;
using TextOut = std::function<void(std::string_view)>;

// The enrollment command ("kavrod enroll ..."): parses `args`, the arguments after "enroll",
// calls `enroll` once and returns the exit status: 0 when enrolled (or help was asked for), 1
// when enrollment failed, 2 on a usage error, in which case nothing is contacted.
//
// Each option may be written with one or two dashes, its value as the next argument or after
// "="; parsing stops at the first argument that is not an option (or after "--").
int EnrollCommand(const std::vector<std::string>& args, const EnvLookup& env,
                  const EnrollFn& enroll, const TextOut& out, const TextOut& err);

// Enrolls through the libcurl client, without an overall time limit.
Result<sync::Credentials> EnrollWithCloud(const EnrollRequest& request);

}  // namespace kavro::app
