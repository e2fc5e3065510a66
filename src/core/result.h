#pragma once

#include <cerrno>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace kavro {

// An error as a value. `text` is the system's fixed error text (or a system error's description);
// the other fields carry what callers must tell apart without parsing the text.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  // A plain error with the system's fixed text, such as "journal closed".
  static Error Plain(std::string text) { return Error(std::move(text)); }
  // A system call failure: "<what>: <strerror(errnum)>", keeping errnum for callers.
  static Error Errno(std::string_view what, int errnum);
  // An error with its own text that still carries an errno, such as ETIMEDOUT for a program
  // stopped at its time limit.
  static Error WithErrno(std::string text, int errnum);
  // A failed HTTP exchange with the peer's status and code.
  static Error Http(std::string text, int status, std::string code);

  const std::string& text() const { return text_; }
  int errnum() const { return errnum_; }
  int http_status() const { return http_status_; }
  const std::string& code() const { return code_; }

  // True when the error came from a file or directory that does not exist.
  bool NotFound() const { return errnum_ == ENOENT; }

  // Prefixes context: "<context>: <text>", keeping the fields.
  Error Wrap(std::string_view context) const;

 private:
  std::string text_;
  int errnum_ = 0;
  int http_status_ = 0;
  std::string code_;
};

// A value or an error. Dropping one unread is a warning (an error in our builds), so a failure
// can be ignored only on purpose: `(void)` and a comment that says why.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result() = default;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};

// The result of an operation that returns nothing but may fail.
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}
inline std::unexpected<Error> FailErrno(std::string_view what, int errnum = errno) {
  return std::unexpected<Error>(Error::Errno(what, errnum));
}

inline Status Ok() { return {}; }

}  // namespace kavro

// TRY(expr): evaluates a Result or Status; on error returns the error from the enclosing function,
// otherwise yields the value (nothing for Status).
#define KAVRO_TRY_CONCAT2(a, b) a##b
#define KAVRO_TRY_CONCAT(a, b) KAVRO_TRY_CONCAT2(a, b)
#define TRY(expr)                                                                             \
  ({                                                                                          \
    auto&& KAVRO_TRY_CONCAT(try_result_, __LINE__) = (expr);                                  \
    if (!KAVRO_TRY_CONCAT(try_result_, __LINE__).has_value())                                 \
      return ::std::unexpected(::std::move(KAVRO_TRY_CONCAT(try_result_, __LINE__)).error()); \
    ::std::move(KAVRO_TRY_CONCAT(try_result_, __LINE__)).value();                             \
  })

// MUST(expr): for calls whose failure is a bug; aborts with the error text.
#define MUST(expr) (::kavro::internal::MustValue((expr), #expr))

namespace kavro::internal {
[[noreturn]] void MustFailed(const char* expr, const Error& e);
template <class R>
decltype(auto) MustValue(R&& r, const char* expr) {
  if (!r.has_value()) MustFailed(expr, r.error());
  return std::forward<R>(r).value();
}
}  // namespace kavro::internal
