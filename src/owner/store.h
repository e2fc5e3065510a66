#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/file_ops.h"
#include "core/result.h"

namespace kavro::owner {

inline constexpr size_t kMinPasswordBytes = 8;
inline constexpr size_t kMaxPasswordBytes = 200;
inline constexpr int kKeyIterations = 20000;
inline constexpr size_t kKeyBytes = 32;
inline constexpr size_t kSaltBytes = 16;
inline constexpr size_t kSessionTokenBytes = 24;  // written as 48 hexadecimal digits
inline constexpr std::chrono::hours kSessionLifetime{12};
inline constexpr size_t kMaxSessions = 20;
inline constexpr std::chrono::seconds kResetWindow{600};
// A button script whose clock runs a little ahead still opens the window.
inline constexpr std::chrono::seconds kResetFlagLead{60};

// Error texts the admin API tells apart.
inline constexpr char kInvalidPassword[] = "invalid_password";
inline constexpr char kPasswordTooShort[] = "password_too_short";
inline constexpr char kResetWindowClosed[] = "reset_window_closed";

// The content of "owner.json".
struct StoredPassword {
  std::string Salt;  // 16 random bytes in lower-case hex
  std::string Hash;  // DeriveKey of the password and the salt bytes, in lower-case hex
  std::string SetAt;
  std::string LastResetAt;  // when the reset button was last used; left out when empty
};

// Who asks to change the password: the bearer of an owner session, the holder of the admin
// token, or (neither) someone who can only use the reset window.
struct Changer {
  std::string_view session;  // the caller's bearer credential; empty without one
  bool admin_token = false;  // the credential is the admin token
};

// PBKDF2 with HMAC-SHA-256 over `password` and the `salt` bytes, kKeyIterations rounds, kKeyBytes
// of output. Fails only when the crypto library does.
Result<std::string> DeriveKey(std::string_view password, std::string_view salt);

// The one owner password of the router, kept as a salted key in "owner.json" (mode 0600), the
// reset window opened by the router's reset button through a flag file, and the owner's session
// tokens, which live in memory only.
//
// Thread-safe. `mu_` guards the sessions, the used flag time and every read and write of the
// file, and is never held during a key derivation: derivations take `derive_mu_` instead, so
// they run one at a time while session checks and state queries go on beside them. A login
// whose derivation overlapped a password change or a session purge is refused.
class Store {
 public:
  using DeriveFn =
      std::function<Result<std::string>(std::string_view password, std::string_view salt)>;

  struct Options {
    std::string path;          // "owner.json" in the data directory
    std::string reset_flag;    // KAVRO_RESET_FLAG
    Clock* clock = nullptr;    // the system clock when null
    FileOps* files = nullptr;  // the POSIX file layer when null
    DeriveFn derive;           // DeriveKey when null; tests step in while a derivation runs
  };

  // Everything given must outlive the store. Touches no file.
  explicit Store(Options options);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Whether a password is set: "owner.json" exists, decodes and has a hash.
  bool PasswordSet();
  // A new session token (48 hex digits) for the right password; otherwise kInvalidPassword, also
  // when no password is set or the file is damaged. Costs one key derivation.
  Result<std::string> Login(std::string_view password);
  // Whether `token` is a live session.
  bool SessionOK(std::string_view token);
  // Ends the session `token`; false when it was no live session.
  bool EndSession(std::string_view token);
  // Sets a new password and returns whether the reset window was used. Allowed while the window
  // is open, or when a password is already set and the caller `by` holds a live session or the
  // admin token; both are decided before the key derivation and again after it, so a session
  // that ended meanwhile (a logout, or a button reset) changes nothing. A change ends every
  // session: the caller logs in anew. Using the window closes it, deletes the flag file and ends
  // every session even when writing the file then fails. Errors: kPasswordTooShort (also for
  // more than kMaxPasswordBytes), kResetWindowClosed, or the file error. Costs one key
  // derivation.
  Result<bool> SetPassword(std::string_view password, const Changer& by);
  // How long the reset window stays open; zero when it is closed.
  std::chrono::milliseconds WindowLeft();
  // When the reset button was last used to set the password, or empty.
  std::string LastResetAt();

 private:
  // The record in the file; nothing when there is none or it is damaged. A read error other
  // than a missing file is returned.
  Result<std::optional<StoredPassword>> LoadLocked();
  // The reset flag's Unix time, or 0 when it is missing, unreadable, not a number, or in a place
  // another user could have written.
  int64_t FlagTime();
  // The window that the flag time `t` opens, unless it was used already.
  std::chrono::milliseconds WindowLeftLocked(int64_t t);
  std::string NewSessionLocked();
  // Whether the session whose token has the SHA-256 `digest` is live.
  bool LiveLocked(const std::string& digest);
  void DropSessionsLocked();

  const std::string path_;
  const std::string reset_flag_;
  Clock& clock_;
  FileOps& files_;
  const DeriveFn derive_;

  std::mutex derive_mu_;  // held for each key derivation, so that they run one at a time

  std::mutex mu_;  // guards the fields below and the file
  // SHA-256 of each live token -> its expiry. Keyed by digest so that a lookup's timing says
  // nothing about the tokens held.
  std::map<std::string, SysTime> sessions_;
  int64_t used_flag_time_ = 0;  // the flag time of the reset last used
  // Counts password changes and session purges; a login that began in an earlier one is refused.
  uint64_t generation_ = 0;
};

}  // namespace kavro::owner
