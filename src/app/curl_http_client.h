#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/http_client.h"

namespace kavro::app {

struct CurlHttpOptions {
  std::chrono::milliseconds overall_limit{20000};
  // PEM file of the certificate authorities to trust; empty means the system's store.
  std::string ca_file;
};

// The libcurl client: certificate verification always on, connections reused between calls.
std::shared_ptr<HttpClient> NewCurlHttpClient(const CurlHttpOptions& options);

}  // namespace kavro::app
