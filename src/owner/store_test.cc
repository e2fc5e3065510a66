/*
 * Exercises Store against a temporary data directory, a fake clock and a fake file layer that can
 * fail a chosen step once. Press writes the reset flag as the fake clock's Unix seconds, which
 * opens the reset window. Most tests first set a password through the button, then drive logins,
 * sessions, changes and window checks, advancing the clock to cross expiries. Some tests swap in
 * their own FileOps or derive hook, to watch a rename or to act while a key derivation runs. One
 * test runs logins, changes and checks on several threads at once.
 */
#include "owner/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/digest.h"
#include "tests/fake_engine_deps.h"
#include "tests/fake_file_ops.h"
#include "tests/temp_dir.h"

namespace kavro::owner {
namespace {

using namespace std::chrono_literals;
using testing::FileStep;
using testing::ReadFileOrDie;
using testing::WriteFileOrDie;

constexpr char kPassword[] = "correct horse";
// Holds the admin token without a session, so it may change a password only when one is already
// set or when the window is open.
constexpr Changer kAdmin{.admin_token = true};

int64_t UnixSeconds(SysTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

struct StoreTest : ::testing::Test {
  StoreTest() {
    // The flag directory is 0700, so the store trusts the flag files the tests write in it.
    EXPECT_EQ(mkdir(flag_dir.c_str(), 0700), 0);
    Build();
  }
  // A fresh Store over the same file. Sessions and the used flag time live in memory, so they
  // start empty.
  void Build() {
    store = std::make_unique<Store>(Store::Options{
        .path = data.File("owner.json"), .reset_flag = flag, .clock = &clock, .files = &files});
  }
  // The reset button, pressed `ago` before now (negative: a clock running ahead).
  void Press(std::chrono::milliseconds ago = 0ms) {
    // The flag holds whole seconds, so a press keeps only the current second of the fake clock.
    WriteFlag(std::to_string(UnixSeconds(clock.Now() - ago)));
  }
  void WriteFlag(const std::string& text) { WriteFileOrDie(flag, text); }
  bool FlagExists() { return access(flag.c_str(), F_OK) == 0; }
  // A password set through the button, the window then used up.
  void SetThroughButton(const std::string& password = kPassword) {
    Press();
    Result<bool> set = store->SetPassword(password, {});
    ASSERT_TRUE(set) << set.error().text();
    ASSERT_TRUE(*set);
  }

  testing::TempDir data;
  std::string flag_dir = data.File("reset");
  std::string flag = flag_dir + "/owner-reset";
  testing::FakeClock clock;
  testing::FakeFileOps files;
  std::unique_ptr<Store> store;
};

// The salt is the 16 raw bytes 0 through 15, not hex text.
TEST(DeriveKey, IsPBKDF2WithHMACSHA256Over20000Rounds) {
  std::string salt;
  for (char c = 0; c < 16; ++c) salt += c;
  Result<std::string> key = DeriveKey(kPassword, salt);
  ASSERT_TRUE(key);
  // Computed independently of this code.
  EXPECT_EQ(HexLower(*key), "f353b5100691ea4531a49c82821a088e2083178c2c6954a17a1ec53b3900da25");
}

// Without a file, neither login nor the admin token works, because a change by credential needs an
// existing password. Only the open window sets the first password, and using it deletes the flag.
TEST_F(StoreTest, WithoutAFileNothingLogsInAndOnlyTheButtonSetsThePassword) {
  EXPECT_FALSE(store->PasswordSet());
  EXPECT_EQ(store->Login(kPassword).error().text(), kInvalidPassword);
  EXPECT_EQ(store->SetPassword(kPassword, kAdmin).error().text(), kResetWindowClosed);
  EXPECT_FALSE(store->PasswordSet());

  Press();
  Result<bool> set = store->SetPassword(kPassword, {});
  ASSERT_TRUE(set) << set.error().text();
  EXPECT_TRUE(*set);
  EXPECT_TRUE(store->PasswordSet());
  EXPECT_FALSE(FlagExists());
  EXPECT_EQ(store->WindowLeft(), 0ms);
  EXPECT_EQ(store->LastResetAt(), "2025-01-01T00:00:00Z");
}

TEST_F(StoreTest, FileHoldsSaltAndKeyOnlyWithMode0600) {
  // The half second is cut from setAt, which then reads 00:00:01 with no fraction.
  clock.Advance(1500ms);
  SetThroughButton();
  const std::string text = ReadFileOrDie(data.File("owner.json"));
  EXPECT_EQ(text.find(kPassword), std::string::npos);
  // {"salt":"<32>","hash":"<64>","setAt":"...","lastResetAt":"..."}
  ASSERT_EQ(text.size(), 9 + 32 + 10 + 64 + 11 + 20 + 17 + 20 + 3);
  EXPECT_EQ(text.substr(0, 9), R"({"salt":")");
  EXPECT_EQ(text.substr(41, 10), R"(","hash":")");
  // Offset 115 is 9 + 32 + 10 + 64, the end of the hash digits.
  EXPECT_EQ(text.substr(115),
            R"(","setAt":"2025-01-01T00:00:01Z","lastResetAt":"2025-01-01T00:00:01Z"})"
            "\n");
  std::string salt;
  // The hex salt is turned back into bytes, because the key is derived from the salt bytes and not
  // from their hex text.
  for (size_t i = 9; i < 41; i += 2) salt += static_cast<char>(std::stoi(text.substr(i, 2), 0, 16));
  EXPECT_EQ(HexLower(*DeriveKey(kPassword, salt)), text.substr(51, 64));
  struct stat st;
  ASSERT_EQ(stat(data.File("owner.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The key is never in a file with wider bits, not even before the rename (a failed write
  // removes its temporary file, so its bits are looked at as the rename is tried).
  struct RenameWatch final : FileOps {
    explicit RenameWatch(FileOps& inner) : inner(inner) {}
    Result<std::unique_ptr<File>> Open(const std::string& path, int flags, mode_t mode) override {
      return inner.Open(path, flags, mode);
    }
    Status MkdirAll(const std::string& path, mode_t mode) override {
      return inner.MkdirAll(path, mode);
    }
    Status Rename(const std::string& from, const std::string& to) override {
      struct stat from_st;
      modes.push_back(stat(from.c_str(), &from_st) == 0 ? from_st.st_mode & 0777 : 0);
      return inner.Rename(from, to);
    }
    FileOps& inner;
    std::vector<mode_t> modes;
  } watch(files);
  store = std::make_unique<Store>(Store::Options{
      .path = data.File("owner.json"), .reset_flag = flag, .clock = &clock, .files = &watch});
  clock.Advance(1s);
  Press();
  files.FailNext(FileStep::kRename);
  ASSERT_FALSE(store->SetPassword("another password", {}));
  EXPECT_EQ(watch.modes, std::vector<mode_t>{0600u});
  EXPECT_NE(stat(data.File("owner.json.tmp").c_str(), &st), 0) << "a failed write leaves no copy";
  // The store holds a reference to watch, so it is destroyed before watch leaves scope.
  store.reset();
}

TEST_F(StoreTest, PasswordLengthBounds) {
  const struct {
    size_t bytes;
    bool ok;
  } cases[] = {{7, false}, {8, true}, {200, true}, {201, false}, {0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    // Each case needs a flag second not used yet. A successful set records its second and keeps
    // the window shut for that second.
    Press();
    Result<bool> set = store->SetPassword(std::string(c.bytes, 'p'), {});
    if (c.ok) {
      EXPECT_TRUE(set);
      EXPECT_TRUE(store->Login(std::string(c.bytes, 'p')));
    } else {
      EXPECT_EQ(set.error().text(), kPasswordTooShort);
    }
    clock.Advance(1s);  // each press a new flag time
  }
}

TEST_F(StoreTest, ResetWindowFollowsTheFlagTime) {
  const struct {
    std::string name;
    std::string flag;  // empty: no file
    std::chrono::milliseconds left;
  } cases[] = {
      {"no file", "", 0ms},
      {"just pressed", "=0", 600s},
      {"30 s ahead", "=-30", 630s},
      {"60 s ahead", "=-60", 660s},
      {"61 s ahead", "=-61", 0ms},
      {"599 s ago", "=599", 1s},
      {"600 s ago", "=600", 0ms},
      {"601 s ago", "=601", 0ms},
      {"not a number", "soon", 0ms},
      {"number and text", "1735689600x", 0ms},
      {"zero", "0", 0ms},
      {"huge", "9223372036854775807", 0ms},
      {"very negative", "-9223372036854775807", 0ms},
      {"white space around", " \t1735689600\n", 600s},
  };
  // For 30 s ahead, the flag is now + 30 and the window ends at flag + 600 s, which is 630 s away.
  // At 61 s ahead it would end 661 s away, past the 660 s that the lead allows, so the window is
  // closed. The huge and very negative values fail the seconds comparison before any
  // multiplication by 1000.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(flag.c_str());
    if (c.flag.starts_with("=")) {
      Press(std::chrono::seconds(std::stoll(c.flag.substr(1))));
    } else if (!c.flag.empty()) {
      WriteFlag(c.flag);
    }
    EXPECT_EQ(store->WindowLeft(), c.left);
  }
}

TEST_F(StoreTest, WindowKeepsItsFraction) {
  Press();
  clock.Advance(100ms);
  // The flag time is a whole second and the clock has moved 100 ms past it, so 600000 − 100 ms
  // remain.
  EXPECT_EQ(store->WindowLeft(), 599900ms);
}

TEST_F(StoreTest, FlagAnotherUserCouldWriteIsIgnored) {
  Press();
  // A world-writable directory without the sticky bit lets anyone place the flag, so the flag is
  // ignored.
  ASSERT_EQ(chmod(flag_dir.c_str(), 0777), 0);
  EXPECT_EQ(store->WindowLeft(), 0ms);
  ASSERT_EQ(chmod(flag_dir.c_str(), 01777), 0);  // sticky, like /tmp
  EXPECT_EQ(store->WindowLeft(), 600s);
  // Group or other write permission on the flag itself also closes the window, even in the sticky
  // directory.
  ASSERT_EQ(chmod(flag.c_str(), 0666), 0);
  EXPECT_EQ(store->WindowLeft(), 0ms);
  ASSERT_EQ(chmod(flag.c_str(), 0644), 0);
  ASSERT_EQ(chmod(flag_dir.c_str(), 0700), 0);

  ASSERT_EQ(rename(flag.c_str(), data.File("elsewhere").c_str()), 0);
  // The flag is opened with O_NOFOLLOW, so a symlink at its path opens nothing and reads as no
  // flag.
  ASSERT_EQ(symlink(data.File("elsewhere").c_str(), flag.c_str()), 0);
  EXPECT_EQ(store->WindowLeft(), 0ms);
  EXPECT_EQ(store->SetPassword(kPassword, {}).error().text(), kResetWindowClosed);
}

TEST_F(StoreTest, AUsedFlagTimeStaysClosedUntilANewPress) {
  SetThroughButton();
  // As if deleting the flag had failed: the same time is back in the file.
  clock.Advance(5s);
  // Five seconds after the reset, a flag pressed five seconds ago carries the same second as the
  // used one.
  Press(5s);
  EXPECT_EQ(store->WindowLeft(), 0ms);
  EXPECT_EQ(store->SetPassword("another one", {}).error().text(), kResetWindowClosed);
  Press();
  EXPECT_EQ(store->WindowLeft(), 600s);
}

TEST_F(StoreTest, LoginChecksThePassword) {
  SetThroughButton();
  EXPECT_EQ(store->Login("correct horsE").error().text(), kInvalidPassword);
  EXPECT_EQ(store->Login("").error().text(), kInvalidPassword);
  Result<std::string> token = store->Login(kPassword);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), 48u);
  EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(store->SessionOK(*token));
  // 47 and 49 characters fail the length test before any hashing.
  EXPECT_FALSE(store->SessionOK(token->substr(0, 47)));
  EXPECT_FALSE(store->SessionOK(*token + "0"));
  // The right length, but a digest that is not in the map.
  EXPECT_FALSE(store->SessionOK(std::string(48, '0')));
  // Sessions live in memory only.
  Build();
  EXPECT_FALSE(store->SessionOK(*token));
}

TEST_F(StoreTest, SessionsLastTwelveHours) {
  SetThroughButton();
  std::string token = *store->Login(kPassword);
  clock.Advance(12h - 1ms);
  EXPECT_TRUE(store->SessionOK(token));
  // Expiry is exclusive: at exactly 12 h the session is dead.
  clock.Advance(1ms);
  EXPECT_FALSE(store->SessionOK(token));
}

TEST_F(StoreTest, TwentyLiveSessionsMakeRoomByDroppingAll) {
  SetThroughButton();
  std::vector<std::string> tokens;
  for (int i = 0; i < 20; ++i) tokens.push_back(*store->Login(kPassword));
  for (const std::string& t : tokens) EXPECT_TRUE(store->SessionOK(t));
  // The map holds 20 live sessions, the kMaxSessions bound, so this login clears them all before
  // adding its own.
  const std::string newest = *store->Login(kPassword);
  for (const std::string& t : tokens) EXPECT_FALSE(store->SessionOK(t));
  EXPECT_TRUE(store->SessionOK(newest));
}

TEST_F(StoreTest, ExpiredSessionsGoFirst) {
  SetThroughButton();
  std::vector<std::string> old;
  for (int i = 0; i < 19; ++i) old.push_back(*store->Login(kPassword));
  clock.Advance(12h + 1s);
  // This login first erases the 19 expired sessions, so it and the next one both fit without a
  // clear.
  std::string fresh = *store->Login(kPassword);
  std::string next = *store->Login(kPassword);
  EXPECT_TRUE(store->SessionOK(fresh));
  EXPECT_TRUE(store->SessionOK(next));
}

TEST_F(StoreTest, ChangeBySessionEndsEverySessionAndKeepsLastReset) {
  SetThroughButton();
  const std::string token = *store->Login(kPassword);
  const std::string other = *store->Login(kPassword);
  clock.Advance(1h);
  EXPECT_EQ(store->SetPassword("new password", {}).error().text(), kResetWindowClosed);
  std::string forged = token;
  // Flipping the first digit keeps the length, so the refusal comes from the session lookup.
  forged[0] = forged[0] == '0' ? '1' : '0';
  EXPECT_EQ(store->SetPassword("new password", {.session = forged}).error().text(),
            kResetWindowClosed);
  Result<bool> changed = store->SetPassword("new password", {.session = token});
  ASSERT_TRUE(changed);
  // False because the window was not used, so the stored lastResetAt stays the one from the button
  // reset.
  EXPECT_FALSE(*changed);
  EXPECT_FALSE(store->SessionOK(token));
  EXPECT_FALSE(store->SessionOK(other));
  EXPECT_EQ(store->LastResetAt(), "2025-01-01T00:00:00Z");
  EXPECT_NE(ReadFileOrDie(data.File("owner.json")).find(R"("setAt":"2025-01-01T01:00:00Z")"),
            std::string::npos);
  EXPECT_EQ(store->Login(kPassword).error().text(), kInvalidPassword);
  EXPECT_TRUE(store->Login("new password"));
}

TEST_F(StoreTest, EndSessionEndsThatOneOnly) {
  SetThroughButton();
  const std::string token = *store->Login(kPassword);
  const std::string other = *store->Login(kPassword);
  EXPECT_FALSE(store->EndSession(token.substr(1)));
  EXPECT_TRUE(store->EndSession(token));
  EXPECT_FALSE(store->SessionOK(token));
  EXPECT_TRUE(store->SessionOK(other));
  EXPECT_FALSE(store->EndSession(token));
  clock.Advance(12h);
  // Twelve hours on, the remaining session has expired, so ending it reports false.
  EXPECT_FALSE(store->EndSession(other));
}

// The caller's right is looked at again once the key is derived: a session that ended while it
// ran (the owner logging out, or a button reset ending every session) changes nothing.
TEST_F(StoreTest, ChangeBySessionThatEndsDuringTheDerivationIsRefused) {
  std::function<void()> meanwhile;
  store = std::make_unique<Store>(Store::Options{
      .path = data.File("owner.json"),
      .reset_flag = flag,
      .clock = &clock,
      .files = &files,
      .derive =
          [&](std::string_view password, std::string_view salt) {
            // std::exchange empties the hook before calling it. It therefore runs once, during
            // SetPassword's derivation, and the logins after it derive normally.
            if (meanwhile) std::exchange(meanwhile, nullptr)();
            return DeriveKey(password, salt);
          },
  });
  SetThroughButton();
  const std::string before = ReadFileOrDie(data.File("owner.json"));
  struct Case {
    std::string name;
    bool admin_token;
    std::function<void(const std::string& session)> meanwhile;
    bool changed;
  };
  // Logout and expiry end the session during the derivation, so the second check refuses the
  // change. With the admin token, expiry does not matter.
  const Case cases[] = {
      {"logout", false, [&](const std::string& t) { store->EndSession(t); }, false},
      {"expiry", false, [&](const std::string&) { clock.Advance(12h); }, false},
      {"nothing", false, [](const std::string&) {}, true},
      {"admin token", true, [&](const std::string&) { clock.Advance(12h); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the first password; otherwise a case that changes it would leave the
    // next case unable to log in.
    WriteFileOrDie(data.File("owner.json"), before);
    const std::string session = *store->Login(kPassword);
    meanwhile = [&] { c.meanwhile(session); };
    Result<bool> set =
        store->SetPassword("stolen password", {.session = session, .admin_token = c.admin_token});
    EXPECT_FALSE(meanwhile);
    EXPECT_EQ(set.has_value(), c.changed);
    if (!c.changed) {
      EXPECT_EQ(set.error().text(), kResetWindowClosed);
    }
    // A refused change leaves the old password working, and a change that went through replaces
    // it.
    EXPECT_EQ(store->Login(kPassword).has_value(), !c.changed);
    EXPECT_EQ(store->Login("stolen password").has_value(), c.changed);
  }
}

TEST_F(StoreTest, ButtonResetEndsEverySession) {
  SetThroughButton();
  const std::string token = *store->Login(kPassword);
  clock.Advance(1s);
  Press();
  // The window is open, so it is used even though the admin token alone would have been enough.
  // The call returns true and stamps lastResetAt.
  ASSERT_TRUE(store->SetPassword("new password", kAdmin));
  EXPECT_FALSE(store->SessionOK(token));
  EXPECT_EQ(store->LastResetAt(), "2025-01-01T00:00:01Z");
}

TEST_F(StoreTest, DamagedFileCountsAsNoPassword) {
  // Empty input, truncated JSON, an array, null and an empty hash all load as no record.
  const std::string damaged[] = {"", "{", "[]", R"({"salt":"00","hash":""})", "null"};
  for (const std::string& text : damaged) {
    SCOPED_TRACE(text);
    WriteFileOrDie(data.File("owner.json"), text);
    EXPECT_FALSE(store->PasswordSet());
    EXPECT_EQ(store->Login(kPassword).error().text(), kInvalidPassword);
    EXPECT_EQ(store->SetPassword(kPassword, kAdmin).error().text(), kResetWindowClosed);
  }
  // A hash that stops being hex matches nothing.
  SetThroughButton();
  std::string text = ReadFileOrDie(data.File("owner.json"));
  // Offset 60 lies inside the hash digits (51 to 114), so the decoded key is cut short and cannot
  // match. The hash is not empty, so a password still counts as set.
  text[60] = 'x';
  WriteFileOrDie(data.File("owner.json"), text);
  EXPECT_TRUE(store->PasswordSet());
  EXPECT_EQ(store->Login(kPassword).error().text(), kInvalidPassword);
}

TEST_F(StoreTest, FailedWriteKeepsTheOldFileButUsesTheWindow) {
  SetThroughButton();
  const std::string before = ReadFileOrDie(data.File("owner.json"));
  const std::string token = *store->Login(kPassword);
  clock.Advance(1s);
  Press();
  // Each step of the atomic write fails once, in turn.
  for (FileStep step : {FileStep::kWrite, FileStep::kSync, FileStep::kRename}) {
    SCOPED_TRACE(static_cast<int>(step));
    files.FailNext(step);
    Press();
    Result<bool> set = store->SetPassword("new password", {});
    ASSERT_FALSE(set);
    EXPECT_NE(set.error().text(), kResetWindowClosed);
    EXPECT_EQ(ReadFileOrDie(data.File("owner.json")), before);
    // The window is used up before the write: the flag is deleted, its time recorded and the
    // sessions dropped. The old file and password still survive.
    EXPECT_FALSE(store->SessionOK(token));
    EXPECT_EQ(store->WindowLeft(), 0ms);
    EXPECT_FALSE(FlagExists());
    EXPECT_TRUE(store->Login(kPassword));
    clock.Advance(1s);
  }
}

TEST_F(StoreTest, UnreadableFileRefusesLogin) {
  SetThroughButton();
  // A read error other than a missing file also refuses login. The failure is one-shot, so the
  // next login succeeds.
  files.FailNext(FileStep::kOpen);
  EXPECT_EQ(store->Login(kPassword).error().text(), kInvalidPassword);
  EXPECT_TRUE(store->Login(kPassword));
}

TEST_F(StoreTest, ConcurrentLoginsChangesAndChecksAgree) {
  SetThroughButton();
  const std::string session = *store->Login(kPassword);
  std::atomic<bool> done{false};
  std::atomic<int> checks{0};
  std::vector<std::thread> threads;
  // Three threads log in alternately with both passwords while another thread changes the password
  // twice; each token returned is checked at once.
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < 2; ++n) {
        Result<std::string> token = store->Login(n % 2 ? kPassword : "new password");
        if (token) {
          EXPECT_TRUE(store->SessionOK(*token));
        }
      }
    });
  }
  // The admin token is enough because a password is always set here. The first change sets the new
  // password and the second restores kPassword.
  threads.emplace_back([&] {
    for (int n = 0; n < 2; ++n) {
      EXPECT_TRUE(store->SetPassword(n % 2 ? kPassword : "new password", kAdmin));
    }
  });
  std::thread checker([&] {
    while (!done.load()) {
      (void)store->SessionOK(session);
      // The file is replaced atomically, so it is never seen missing, and the button's window
      // stays used up.
      EXPECT_TRUE(store->PasswordSet());
      EXPECT_EQ(store->WindowLeft(), 0ms);
      checks.fetch_add(1);
    }
  });
  for (std::thread& t : threads) t.join();
  done.store(true);
  checker.join();
  EXPECT_GT(checks.load(), 0);
  // The changes ended the session; the last one set kPassword.
  EXPECT_FALSE(store->SessionOK(session));
  EXPECT_TRUE(store->Login(kPassword));
  EXPECT_EQ(store->Login("new password").error().text(), kInvalidPassword);
}

}  // namespace
}  // namespace kavro::owner
