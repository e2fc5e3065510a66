/*
 * Builds the Error variants declared in the header, each setting its text plus only the field its
 * kind carries, and holds MUST's failure path, which reports to stderr and aborts.
 */
#include "core/result.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kavro {

Error Error::Errno(std::string_view what, int errnum) {
  std::string text(what);
  text += ": ";
  text += std::strerror(errnum);
  Error e(std::move(text));
  e.errnum_ = errnum;
  return e;
}

Error Error::WithErrno(std::string text, int errnum) {
  Error e(std::move(text));
  e.errnum_ = errnum;
  return e;
}

Error Error::Http(std::string text, int status, std::string code) {
  Error e(std::move(text));
  e.http_status_ = status;
  e.code_ = std::move(code);
  return e;
}

Error Error::Wrap(std::string_view context) const {
  // The copy keeps errnum and the HTTP fields, so NotFound() still holds after wrapping.
  Error e = *this;
  e.text_ = std::string(context) + ": " + text_;
  return e;
}

namespace internal {
void MustFailed(const char* expr, const Error& e) {
  std::fprintf(stderr, "MUST(%s) failed: %s\n", expr, e.text().c_str());
  std::abort();
}
}  // namespace internal

}  // namespace kavro
