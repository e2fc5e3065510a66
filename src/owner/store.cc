#include "owner/store.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <utility>

#include "core/atomic_file.h"
#include "core/digest.h"
#include "core/fd.h"
#include "core/ids.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/text.h"

namespace kavro::owner {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr json::Field<StoredPassword> kStoredFields[] = {
    json::Member<&StoredPassword::Salt>("salt"),
    json::Member<&StoredPassword::Hash>("hash"),
    json::Member<&StoredPassword::SetAt>("setAt"),
    json::Member<&StoredPassword::LastResetAt>("lastResetAt", json::kOmitEmpty),
};

// The file holds a salt and a key; it never needs more than this.
constexpr int64_t kFileLimit = 4096;
constexpr int64_t kFlagLimit = 64;

// The bytes of `hex` up to its first character that is not a hex digit (or a lone last digit).
// A damaged hash then simply matches no password.
std::string HexPrefixBytes(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    const int hi = HexDigitValue(hex[i]);
    const int lo = HexDigitValue(hex[i + 1]);
    if (hi < 0 || lo < 0) break;
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

// Equal lengths and equal bytes, every byte looked at whatever the first difference.
bool SameBytes(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// RFC 3339 in UTC with whole seconds: ISO's text without its fraction.
std::string WholeSecondsUTC(SysTime t) {
  std::string iso = ISO(t);
  return iso.substr(0, 19) + "Z";
}

bool TrustedOwner(const struct stat& st) { return st.st_uid == 0 || st.st_uid == geteuid(); }

// Whether the flag could only have been written by this daemon's user or root: a regular file
// of theirs, not writable by others, in a directory nobody else can add files to (or a sticky
// one, where nobody else can replace them).
bool TrustedFlag(int fd, const std::string& path) {
  struct stat file;
  if (fstat(fd, &file) != 0 || !S_ISREG(file.st_mode) || !TrustedOwner(file) ||
      (file.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return false;
  }
  struct stat dir;
  if (stat(DirName(path).c_str(), &dir) != 0 || !TrustedOwner(dir)) return false;
  return (dir.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (dir.st_mode & S_ISVTX) != 0;
}

}  // namespace

Result<std::string> DeriveKey(std::string_view password, std::string_view salt) {
  std::string key(kKeyBytes, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), kKeyIterations, EVP_sha256(),
                        static_cast<int>(key.size()),
                        reinterpret_cast<unsigned char*>(key.data())) != 1) {
    return Fail("key derivation failed");
  }
  return key;
}

Store::Store(Options options)
    : path_(std::move(options.path)),
      reset_flag_(std::move(options.reset_flag)),
      clock_(options.clock ? *options.clock : DefaultClock()),
      files_(options.files ? *options.files : DefaultFileOps()),
      derive_(options.derive ? std::move(options.derive) : DeriveFn(DeriveKey)) {}

Result<std::optional<StoredPassword>> Store::LoadLocked() {
  Result<std::string> text = ReadFile(path_, files_, kFileLimit);
  if (!text) {
    if (text.error().NotFound()) return std::nullopt;
    return std::unexpected(text.error());
  }
  StoredPassword rec;
  json::Reader r(*text);
  if (!json::ReadObject(r, rec, json::FieldTable<StoredPassword>(kStoredFields)) ||
      rec.Hash.empty()) {
    return std::nullopt;
  }
  return rec;
}

bool Store::PasswordSet() {
  std::lock_guard lock(mu_);
  Result<std::optional<StoredPassword>> rec = LoadLocked();
  return rec && rec->has_value();
}

std::string Store::LastResetAt() {
  std::lock_guard lock(mu_);
  Result<std::optional<StoredPassword>> rec = LoadLocked();
  return rec && rec->has_value() ? (*rec)->LastResetAt : std::string();
}

Result<std::string> Store::Login(std::string_view password) {
  std::lock_guard serial(derive_mu_);
  std::optional<StoredPassword> rec;
  uint64_t generation;
  {
    std::lock_guard lock(mu_);
    Result<std::optional<StoredPassword>> loaded = LoadLocked();
    if (loaded) rec = std::move(*loaded);
    generation = generation_;
  }
  if (!rec) return Fail(kInvalidPassword);
  Result<std::string> key = derive_(password, HexPrefixBytes(rec->Salt));
  if (!key) return Fail(kInvalidPassword);
  const bool match = SameBytes(*key, HexPrefixBytes(rec->Hash));
  OPENSSL_cleanse(key->data(), key->size());
  if (!match) return Fail(kInvalidPassword);
  std::lock_guard lock(mu_);
  // The password changed, or every session was ended, while this one was being checked.
  if (generation != generation_) return Fail(kInvalidPassword);
  return NewSessionLocked();
}

std::string Store::NewSessionLocked() {
  const std::string token = RandomToken(kSessionTokenBytes);
  const SysTime now = clock_.Now();
  std::erase_if(sessions_, [&](const auto& entry) { return entry.second < now; });
  // A bound on memory that costs the owner at most one more login.
  if (sessions_.size() >= kMaxSessions) sessions_.clear();
  sessions_[Sha256Hex(token)] = now + kSessionLifetime;
  return token;
}

void Store::DropSessionsLocked() {
  sessions_.clear();
  ++generation_;
}

bool Store::LiveLocked(const std::string& digest) {
  auto it = sessions_.find(digest);
  return it != sessions_.end() && clock_.Now() < it->second;
}

bool Store::SessionOK(std::string_view token) {
  if (token.size() != 2 * kSessionTokenBytes) return false;
  const std::string digest = Sha256Hex(token);
  std::lock_guard lock(mu_);
  return LiveLocked(digest);
}

bool Store::EndSession(std::string_view token) {
  if (token.size() != 2 * kSessionTokenBytes) return false;
  const std::string digest = Sha256Hex(token);
  std::lock_guard lock(mu_);
  const bool live = LiveLocked(digest);
  sessions_.erase(digest);
  return live;
}

int64_t Store::FlagTime() {
  Fd fd(open(reset_flag_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0 || !TrustedFlag(fd.get(), reset_flag_)) return 0;
  char buf[kFlagLimit];
  const ssize_t n = read(fd.get(), buf, sizeof buf);
  if (n <= 0) return 0;
  const std::string_view text = TrimSpace(std::string_view(buf, static_cast<size_t>(n)));
  int64_t t = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), t);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return t;
}

milliseconds Store::WindowLeftLocked(int64_t t) {
  if (t == 0 || t == used_flag_time_) return milliseconds(0);
  const int64_t now_ms =
      std::chrono::duration_cast<milliseconds>(clock_.Now().time_since_epoch()).count();
  // Compared in seconds first, so that no flag value can overflow the millisecond arithmetic.
  const int64_t now_s = now_ms / 1000;
  if (t > now_s + kResetFlagLead.count() + 1 || t < now_s - kResetWindow.count() - 1) {
    return milliseconds(0);
  }
  const int64_t left = (t + kResetWindow.count()) * 1000 - now_ms;
  if (left < 0 || left > (kResetWindow + kResetFlagLead).count() * 1000) return milliseconds(0);
  return milliseconds(left);
}

milliseconds Store::WindowLeft() {
  std::lock_guard lock(mu_);
  return WindowLeftLocked(FlagTime());
}

Result<bool> Store::SetPassword(std::string_view password, const Changer& by) {
  if (password.size() < kMinPasswordBytes || password.size() > kMaxPasswordBytes) {
    return Fail(kPasswordTooShort);
  }
  const std::string session =
      by.session.size() == 2 * kSessionTokenBytes ? Sha256Hex(by.session) : std::string();
  int64_t flag_time = 0;
  bool open = false;
  std::optional<StoredPassword> old;
  // A load error counts as no password.
  auto allowed_locked = [&] {
    flag_time = FlagTime();
    open = WindowLeftLocked(flag_time) > milliseconds(0);
    Result<std::optional<StoredPassword>> rec = LoadLocked();
    old = rec ? std::move(*rec) : std::nullopt;
    const bool authorized = by.admin_token || (!session.empty() && LiveLocked(session));
    return open || (authorized && old);
  };
  {
    // Refused callers cost no derivation.
    std::lock_guard lock(mu_);
    if (!allowed_locked()) return Fail(kResetWindowClosed);
  }
  unsigned char salt_bytes[kSaltBytes];
  if (RAND_bytes(salt_bytes, sizeof salt_bytes) != 1) return Fail("random source failed");
  const std::string salt(reinterpret_cast<const char*>(salt_bytes), sizeof salt_bytes);
  std::string key;
  {
    std::lock_guard serial(derive_mu_);
    key = TRY(derive_(password, salt));
  }
  std::lock_guard lock(mu_);
  // Decided again: another caller may have used the window, the password file may have gone, or
  // the caller's session may have ended, during the derivation.
  if (!allowed_locked()) return Fail(kResetWindowClosed);
  StoredPassword rec{
      .Salt = HexLower(salt),
      .Hash = HexLower(key),
      .SetAt = WholeSecondsUTC(clock_.Now()),
      .LastResetAt = old ? old->LastResetAt : std::string(),
  };
  OPENSSL_cleanse(key.data(), key.size());
  if (open) {
    rec.LastResetAt = rec.SetAt;
    used_flag_time_ = flag_time;
    // The used flag time already keeps the window shut if the file stays.
    (void)unlink(reset_flag_.c_str());
    DropSessionsLocked();
  }
  json::Writer w;
  json::WriteObject(w, rec, json::FieldTable<StoredPassword>(kStoredFields));
  std::string text = w.Take();
  text += '\n';
  // The file holds the key: readable by the daemon only, from its first byte.
  TRY(WriteFileAtomic(path_, text, files_, 0600));
  // Whoever knew the old password, or held a session taken with it, is out.
  DropSessionsLocked();
  return open;
}

}  // namespace kavro::owner
