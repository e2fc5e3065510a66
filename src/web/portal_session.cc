// The customer's pause and resume of its own session.

#include <string_view>

#include "http/respond.h"
#include "web/portal.h"

namespace kavro::web {

http::Response Portal::HoldSession(const std::string& ip, bool pause) {
  // A device the router does not know has no session to hold.
  const std::string mac = MacOf(ip);
  if (mac.empty()) return http::ErrorResponse(404, engine::kNoSession);
  kavro::Status done = pause ? engine_->PauseSession(mac) : engine_->ResumeSession(mac);
  if (!done) {
    const std::string_view code = done.error().text();
    if (code == engine::kPauseDisabled) return http::ErrorResponse(403, code);
    if (code == engine::kNoSession) return http::ErrorResponse(404, code);
    if (code == engine::kAlreadyPaused || code == engine::kNotPaused) {
      return http::ErrorResponse(409, code);
    }
    // The record could not be written; the page may try again.
    return http::ErrorResponse(503, engine::kStorageError);
  }
  // Built after the change, so the page shows the paused or running session at once.
  return http::JSONReply(200, [&](json::Writer& w) { WriteStatus(w, ip); });
}

}  // namespace kavro::web
