#pragma once

#include <string_view>

namespace kavro::web {

// The owner page, carried inside the daemon so that it works without any file on the router:
// the HTML document (styles inline) and the one script it loads from "/local/page.js".
std::string_view OwnerPageHtml();
std::string_view OwnerPageScript();

}  // namespace kavro::web
