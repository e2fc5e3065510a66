#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/http_client.h"

namespace kavro::app {

struct CurlHttpOptions {
  std::chrono::milliseconds overall_limit{20000};
  // PEM file of certificate authorities to trust besides the system's; empty for none.
  std::string ca_file;
  // The system's PEM bundle that `ca_file` is added to; empty means the one libcurl uses.
  std::string system_ca_file;
};

// The libcurl client: certificate verification always on, connections reused between calls.
std::shared_ptr<HttpClient> NewCurlHttpClient(const CurlHttpOptions& options);

}  // namespace kavro::app
