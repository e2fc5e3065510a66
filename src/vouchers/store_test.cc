/*
 * Exercises the voucher Store through its public calls: Open over a temporary directory, Apply of
 * item pages with a cursor, Lookup of a code at a given instant, Count, AddBatch, Revoke, Batches
 * and Prune. The fixture supplies a logger whose lines are captured under a mutex and whose clock
 * always answers kBase, and a FakeFileOps that can make chosen file steps fail. Tests can
 * therefore check the file on disk, the log messages and the store's memory together. Most tests
 * reopen the store from the same directory to show that a restart reads back what memory held.
 * Hash maps case and separator variants of one code, such as "ABCD 1234" and "abcd-1234", to the
 * same digest.
 */
#include "vouchers/store.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/atomic_file.h"
#include "tests/fake_file_ops.h"
#include "tests/temp_dir.h"

namespace kavro::vouchers {
namespace {

using namespace std::chrono;
using testing::FakeFileOps;
using testing::FileStep;

// 2025-03-01T00:05:09Z, the instant the expiry cases are written around.
const SysTime kBase = SysTime(sys_days{year{2025} / March / 1}) + 5min + 9s;

// Builds an item keyed by Hash(code), so the code itself never reaches the store. The defaults are
// an active voucher for one hour at 2000 centavos, and an empty expiry, which means it never
// expires.
Item Voucher(std::string_view code, std::string status = "active", int64_t seconds = 3600,
             int64_t price = 2000, std::string expires = "") {
  return {.Hash = Hash(code),
          .Status = std::move(status),
          .Seconds = seconds,
          .PriceCentavos = price,
          .ExpiresAt = std::move(expires)};
}

// Each test gets a fresh temporary directory, a fake file layer and a logger that records every
// line. log_ is declared last, so the mutex and vector its sink writes into are built before it
// and destroyed after it.
struct StoreTest : ::testing::Test {
  StoreTest()
      : log_(
            [this](std::string_view line) {
              // Lines can arrive from more than one thread, as in the reader test, so every append
              // takes log_mu_.
              std::lock_guard lock(log_mu_);
              log_lines_.emplace_back(line);
            },
            [] { return kBase; }) {}

  std::unique_ptr<Store> OpenStore() {
    // Only stores opened here see faults armed on files_. Stores opened with Store::Open and no
    // .files use the layer Store picks by default, which FailNext does not reach.
    return Store::Open({.dir = dir_.path(), .log = &log_, .files = &files_});
  }
  std::string FilePath() const { return dir_.File(kFileName); }
  std::string FileText() const { return testing::ReadFileOrDie(FilePath()); }

  std::vector<std::string> Logged(std::string_view msg) {
    std::lock_guard lock(log_mu_);
    std::vector<std::string> out;
    for (const std::string& line : log_lines_) {
      // Looks for the exact text "msg":"<msg>" with both quotes, so a message name only matches
      // itself and not a longer name that begins with it.
      if (line.find("\"msg\":\"" + std::string(msg) + "\"") != std::string::npos) {
        out.push_back(line);
      }
    }
    return out;
  }

  // Names in the data directory that begin with `prefix`.
  std::vector<std::string> FilesStartingWith(const std::string& prefix) const {
    std::vector<std::string> out;
    // An unopenable directory yields an empty list. readdir order is unspecified, so callers
    // compare counts or use a single entry.
    DIR* d = opendir(dir_.path().c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name.starts_with(prefix)) out.push_back(name);
    }
    closedir(d);
    return out;
  }

  testing::TempDir dir_;
  // Faults armed here with FailNext or FailAtStep hit the next matching file step of a store
  // opened through OpenStore.
  FakeFileOps files_;
  std::mutex log_mu_;  // guards log_lines_
  std::vector<std::string> log_lines_;
  Logger log_;
};

// An empty directory opens as an empty store. No file exists until the first Apply, and a missing
// file is not logged as unreadable.
TEST_F(StoreTest, FreshStoreIsEmptyAndWritesNothingUntilApply) {
  auto store = OpenStore();
  EXPECT_EQ(store->Cursor(), 0);
  EXPECT_EQ(store->Count(), 0);
  EXPECT_EQ(store->Lookup("ABCD1234", kBase).error().text(), kInvalidVoucher);
  EXPECT_TRUE(FilesStartingWith(kFileName).empty());
  EXPECT_TRUE(Logged("vouchers.file_unreadable").empty());
}

// The two items are applied in reverse order, so the file must list them by ascending hash rather
// than by input order. Each item's text comes from WriteItem, so this test pins the framing, the
// key order and the trailing newline rather than each item's field layout.
TEST_F(StoreTest, ApplyWritesTheWholeFileSortedWithOwnerOnlyPermission) {
  auto store = OpenStore();
  Item b = Voucher("bbbbbb", "active", 60, 500, "2025-03-01T08:05:09+08:00");
  Item a = Voucher("aaaaaa", "revoked", 120, 0);
  ASSERT_TRUE(store->Apply({b, a}, 41));

  // Whichever digest sorts lower must come first in the items map.
  const Item& first = a.Hash < b.Hash ? a : b;
  const Item& second = a.Hash < b.Hash ? b : a;
  auto item_json = [](const Item& i) {
    json::Writer w;
    WriteItem(w, i);
    return w.Take();
  };
  EXPECT_EQ(FileText(), R"({"cursor":41,"items":{")" + first.Hash + R"(":)" + item_json(first) +
                            R"(,")" + second.Hash + R"(":)" + item_json(second) + "}}\n");

  struct stat st {};
  ASSERT_EQ(stat(FilePath().c_str(), &st), 0);
  // 0600 means only the owner may read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A successful write leaves no temporary file behind.
  EXPECT_TRUE(FilesStartingWith(std::string(kFileName) + ".tmp").empty());
  // The codes are never written, only their digests.
  EXPECT_EQ(FileText().find("aaaaaa"), std::string::npos);
}

// Revoked and sold items are both written and reopened, but only "active" counts. Count is 1
// although three items were applied, revoked fails Lookup, and sold still looks up.
TEST_F(StoreTest, ReopenedStoreHasWhatWasApplied) {
  {
    auto store = OpenStore();
    ASSERT_TRUE(store->Apply({Voucher("abcd-1234", "active", 3600, 2000, "2025-03-01T00:05:09Z"),
                              Voucher("revoked-1", "revoked"), Voucher("sold-0001", "sold")},
                             7));
  }
  auto store = OpenStore();
  EXPECT_EQ(store->Cursor(), 7);
  EXPECT_EQ(store->Count(), 1);
  // The spaced, upper-case spelling reaches the item stored for "abcd-1234" because both hash
  // alike.
  Result<Item> item = store->Lookup("ABCD 1234", kBase);
  ASSERT_TRUE(item) << item.error().text();
  EXPECT_EQ(*item, Voucher("abcd-1234", "active", 3600, 2000, "2025-03-01T00:05:09Z"));
  EXPECT_EQ(store->Lookup("revoked-1", kBase).error().text(), kInvalidVoucher);
  EXPECT_TRUE(store->Lookup("sold-0001", kBase));
  EXPECT_TRUE(Logged("vouchers.file_unreadable").empty());
}

// Shows that a later Apply replaces an item whole rather than merging fields, and that items with
// a malformed digest are skipped while the rest of the page still applies.
TEST_F(StoreTest, ApplyReplacesItemsWholeAndSkipsBadHashes) {
  auto store = OpenStore();
  ASSERT_TRUE(
      store->Apply({Voucher("abcd-1234", "active", 3600, 2000, "2025-03-01T00:00:00Z")}, 1));

  Item short_hash = Voucher("short-hash");
  // Dropping one character makes the digest one short; the next item is made one too long. Both
  // must be refused.
  short_hash.Hash.pop_back();
  Item long_hash = Voucher("long-hash1");
  long_hash.Hash += "0";
  // The later of two items with one hash wins; the replacement drops the expiry.
  ASSERT_TRUE(store->Apply({Voucher("abcd1234", "revoked"), short_hash, long_hash,
                            Voucher("ABCD1234", "paused", 7200, 3000)},
                           2));

  // At kBase + 24h the old expiry of 2025-03-01T00:00:00Z would already have passed, so success
  // proves the replacement carried no expiry.
  Result<Item> item = store->Lookup("abcd-1234", kBase + 24h);
  ASSERT_TRUE(item) << item.error().text();
  EXPECT_EQ(*item, Voucher("abcd1234", "paused", 7200, 3000));
  EXPECT_EQ(store->Lookup("short-hash", kBase).error().text(), kInvalidVoucher);
  EXPECT_EQ(store->Lookup("long-hash1", kBase).error().text(), kInvalidVoucher);
  // The short digest is a prefix of a stored one, so the search includes the closing quote to
  // match only a whole key.
  EXPECT_EQ(FileText().find(short_hash.Hash + "\""), std::string::npos);
}

TEST_F(StoreTest, CursorNeverMovesBack) {
  // Each row gives the first cursor, the second cursor and the cursor expected after both; the
  // result is the larger of the two. For example, 9 then 5 stays 9, 0 then -3 stays 0, and
  // INT64_MAX - 1 then INT64_MAX gives INT64_MAX.
  const struct {
    int64_t stored;
    int64_t page;
    int64_t want;
  } cases[] = {
      {5, 9, 9}, {9, 5, 9}, {9, 9, 9}, {0, -3, 0}, {INT64_MAX - 1, INT64_MAX, INT64_MAX},
  };
  for (const auto& c : cases) {
    // Each row gets its own directory, so no row reads another's file.
    testing::TempDir dir;
    auto store = Store::Open({.dir = dir.path(), .log = &log_});
    ASSERT_TRUE(store->Apply({Voucher("first-1")}, c.stored));
    // A page with a lower cursor still merges its items.
    ASSERT_TRUE(store->Apply({Voucher("second-2")}, c.page));
    EXPECT_EQ(store->Cursor(), c.want) << c.stored << " then " << c.page;
    EXPECT_TRUE(store->Lookup("second-2", kBase));
    // A reopened store reports the same cursor, so the larger value is also what was written.
    EXPECT_EQ(Store::Open({.dir = dir.path(), .log = &log_})->Cursor(), c.want);
  }
}

// Only the exact status "active" counts; "Active", "sold" and "revoked" do not, which leaves 2 of
// the 5 items.
TEST_F(StoreTest, CountsOnlyExactlyActive) {
  auto store = OpenStore();
  ASSERT_TRUE(store->Apply({Voucher("one-111"), Voucher("two-222"), Voucher("three-3", "Active"),
                            Voucher("four-44", "sold"), Voucher("five-55", "revoked")},
                           1));
  EXPECT_EQ(store->Count(), 2);
  // One active item turns revoked and one sold item turns active, so the count stays 2.
  ASSERT_TRUE(store->Apply({Voucher("one-111", "revoked"), Voucher("four-44", "active")}, 2));
  EXPECT_EQ(store->Count(), 2);
  // Within one page the later item wins, so two-222 ends as sold and the count drops to 1.
  ASSERT_TRUE(store->Apply({Voucher("two-222", "active"), Voucher("two-222", "sold")}, 3));
  EXPECT_EQ(store->Count(), 1);
  EXPECT_EQ(OpenStore()->Count(), 1);
}

TEST_F(StoreTest, Lookup) {
  auto store = OpenStore();
  ASSERT_TRUE(store->Apply(
      {
          Voucher("GOOD-0001"),
          Voucher("EXP-UTC-1", "active", 60, 100, "2025-03-01T00:05:09Z"),
          Voucher("EXP-PH-01", "active", 60, 100, "2025-03-01T08:05:09+08:00"),
          Voucher("EXP-NY-01", "active", 60, 100, "2025-02-28T18:05:09-05:00"),
          Voucher("EXP-FRAC1", "active", 60, 100, "2025-03-01T00:05:09.5Z"),
          Voucher("EXP-9999", "active", 60, 100, "9999-12-31T23:59:59Z"),
          Voucher("BAD-EXP-1", "active", 60, 100, "2025-03-01 00:05:09"),
          Voucher("REVOKED-1", "revoked"),
          Voucher("REVOKED-2", "revoked", 60, 100, "2020-01-01T00:00:00Z"),
          Voucher("SOLD-0001", "sold"),
          Voucher("NO-STATUS", ""),
          Voucher("FREE-0001", "active", 60, 0),
          Voucher("NO-TIME-1", "active", 0),
          Voucher("NEG-TIME1", "active", -3600),
          Voucher("NEG-PRICE", "active", 60, -1),
          Voucher("MAX-TIME1", "active", 31 * 86400),
          Voucher("LONG-TIME", "active", 31 * 86400 + 1),
          Voucher("HUGE-TIME", "active", INT64_MAX),
          Voucher("HUGE-COST", "active", 60, INT64_MAX),
      },
      1));

  // Offsets are applied before comparing. 08:05:09+08:00 is 00:05:09Z, which is exactly kBase, and
  // 2025-02-28T18:05:09-05:00 is 23:05:09Z, one hour before kBase. Seconds must be positive and at
  // most 31 days (31 * 86400 = 2678400), so one second more is refused. Negative or INT64_MAX
  // prices are refused, while a price of 0 is accepted.
  const struct {
    const char* code;
    SysTime now;
    const char* want;  // "" for the item
  } cases[] = {
      {"good-0001", kBase, ""},
      {"Good 0001", kBase + 1000 * 24h, ""},
      {"GOOD-0002", kBase, kInvalidVoucher},
      {"", kBase, kInvalidVoucher},
      // Expiry: the instant itself is still good, the next nanosecond is not.
      {"EXP-UTC-1", kBase - 1h, ""},
      {"EXP-UTC-1", kBase, ""},
      {"EXP-UTC-1", kBase + 1ns, kVoucherExpired},
      {"EXP-PH-01", kBase, ""},
      {"EXP-PH-01", kBase + 1ns, kVoucherExpired},
      {"EXP-PH-01", kBase - 8h + 1s, ""},  // the local wall time is not UTC
      {"EXP-NY-01", kBase - 1h, ""},
      {"EXP-NY-01", kBase - 1h + 1ns, kVoucherExpired},
      {"EXP-FRAC1", kBase + 500ms, ""},
      {"EXP-FRAC1", kBase + 500ms + 1ns, kVoucherExpired},
      {"EXP-9999", kBase + 100 * 365 * 24h, ""},
      {"BAD-EXP-1", kBase + 1000 * 24h, ""},  // an unparseable expiry is no expiry
      {"REVOKED-1", kBase, kInvalidVoucher},
      {"REVOKED-2", kBase, kInvalidVoucher},  // revoked wins over expired
      {"SOLD-0001", kBase, ""},
      {"NO-STATUS", kBase, ""},
      {"FREE-0001", kBase, ""},
      {"NO-TIME-1", kBase, kInvalidVoucher},
      {"NEG-TIME1", kBase, kInvalidVoucher},
      {"NEG-PRICE", kBase, kInvalidVoucher},
      {"MAX-TIME1", kBase, ""},
      {"LONG-TIME", kBase, kInvalidVoucher},
      {"HUGE-TIME", kBase, kInvalidVoucher},
      {"HUGE-COST", kBase, kInvalidVoucher},
  };
  for (const auto& c : cases) {
    Result<Item> got = store->Lookup(c.code, c.now);
    // An empty want means the lookup must succeed.
    if (*c.want == '\0') {
      ASSERT_TRUE(got) << c.code << ": " << got.error().text();
      // The returned item is the one stored under this spelling's digest, so spelling variants
      // land on the same item.
      EXPECT_EQ(got->Hash, Hash(c.code));
    } else {
      ASSERT_FALSE(got) << c.code;
      EXPECT_EQ(got.error().text(), c.want) << c.code;
    }
  }
}

// A file that cannot be used starts an empty store (the cloud sends everything again from cursor
// 0), but is never overwritten: the first Apply moves it aside before writing.
TEST_F(StoreTest, UnusableFileIsKeptAsideNotOverwritten) {
  // The rows cover an empty file, text that is not JSON, an item field of the wrong type, a string
  // cursor, items as an array, a truncated document and a top-level array.
  const char* cases[] = {
      "",
      "not json",
      R"({"cursor":3,"items":{"x":{"hash":"x","seconds":"sixty"}}})",
      R"({"cursor":"3","items":{}})",
      R"({"cursor":3,"items":[]})",
      R"({"cursor":3,"items":{"x":{"hash":"x","seconds":60})",
      R"([{"cursor":3}])",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    testing::TempDir dir;
    const std::string path = dir.File(kFileName);
    testing::WriteFileOrDie(path, text);
    // log_lines_ is shared across rows, so it is cleared so that each row counts only its own
    // messages.
    log_lines_.clear();

    auto store = Store::Open({.dir = dir.path(), .log = &log_});
    EXPECT_EQ(store->Cursor(), 0);
    EXPECT_EQ(store->Count(), 0);
    ASSERT_EQ(Logged("vouchers.file_unreadable").size(), 1u);
    // Opening must leave the unusable file exactly as it was.
    EXPECT_EQ(testing::ReadFileOrDie(path), text);

    ASSERT_TRUE(store->Apply({Voucher("abcd-1234")}, 1));
    std::vector<std::string> kept = Logged("vouchers.file_kept");
    ASSERT_EQ(kept.size(), 1u);
    // The kept message names the side file as the data file's path followed by ".bad-" and a
    // suffix. The name is read up to the quote that closes that JSON value.
    const size_t at = kept[0].find(path + ".bad-");
    ASSERT_NE(at, std::string::npos) << kept[0];
    const std::string side = kept[0].substr(at, kept[0].find('"', at) - at);
    // The side file holds the original bytes unchanged.
    EXPECT_EQ(testing::ReadFileOrDie(side), text);
    EXPECT_TRUE(Store::Open({.dir = dir.path(), .log = &log_})->Lookup("abcd1234", kBase));

    // Only once: later writes replace the now valid file.
    ASSERT_TRUE(store->Apply({Voucher("efgh-5678")}, 2));
    // The first successful write made the file valid, so the second Apply moves nothing aside and
    // the kept message still appears just once.
    EXPECT_EQ(Logged("vouchers.file_kept").size(), 1u);
  }
}

// A document without an item table holds nothing to lose; it is simply replaced.
TEST_F(StoreTest, FileWithoutItemsIsAnEmptyStore) {
  // Documents with no items member, with items set to null, or with no members at all are replaced
  // without a side file. Their cursor of 12 is dropped along with them.
  const char* cases[] = {R"({"cursor":12})", R"({"cursor":12,"items":null})", "{}"};
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    testing::TempDir dir;
    testing::WriteFileOrDie(dir.File(kFileName), text);
    log_lines_.clear();
    auto store = Store::Open({.dir = dir.path(), .log = &log_});
    EXPECT_EQ(store->Cursor(), 0);
    // An empty page at cursor 0 still writes the file.
    ASSERT_TRUE(store->Apply({}, 0));
    EXPECT_TRUE(Logged("vouchers.file_unreadable").empty());
    EXPECT_TRUE(Logged("vouchers.file_kept").empty());
    EXPECT_EQ(testing::ReadFileOrDie(dir.File(kFileName)), "{\"cursor\":0,\"items\":{}}\n");
  }
}

// A file that differs from what Store writes is still read. The upper-case member names CURSOR and
// Items are accepted, unknown members such as version and note are ignored, trailing text after
// the document is ignored, and an item without a hash field takes its map key as its hash.
TEST_F(StoreTest, ToleratesWhatIsNotOurs) {
  testing::WriteFileOrDie(
      FilePath(), R"({"CURSOR":4,"version":2,"Items":{")" + Hash("abcd1234") +
                      R"(":{"Status":"active","seconds":60,"priceCentavos":1,"note":[1,2]}}}  x)");
  auto store = OpenStore();
  EXPECT_EQ(store->Cursor(), 4);
  EXPECT_EQ(store->Count(), 1);
  Result<Item> item = store->Lookup("abcd-1234", kBase);
  ASSERT_TRUE(item) << item.error().text();
  EXPECT_EQ(item->Hash, Hash("abcd1234"));  // the map key is the identity
}

// A read error at open is handled like a damaged file: the store starts empty, one unreadable
// message carries an err field, and the next Apply sets the intact file aside.
TEST_F(StoreTest, ReadFailureAtOpenIsTreatedLikeADamagedFile) {
  {
    auto store = OpenStore();
    ASSERT_TRUE(store->Apply({Voucher("abcd-1234")}, 3));
  }
  const std::string before = FileText();
  // Arms a failure for the next read through files_, which is the one OpenStore makes.
  files_.FailNext(FileStep::kRead);
  auto store = OpenStore();
  EXPECT_EQ(store->Cursor(), 0);
  ASSERT_EQ(Logged("vouchers.file_unreadable").size(), 1u);
  EXPECT_NE(Logged("vouchers.file_unreadable")[0].find("\"err\":"), std::string::npos);

  ASSERT_TRUE(store->Apply({Voucher("efgh-5678")}, 1));
  // Exactly one side file is expected, and it must hold the bytes written before the failed read.
  std::vector<std::string> kept = FilesStartingWith(std::string(kFileName) + ".bad-");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(testing::ReadFileOrDie(dir_.File(kept[0])), before);
}

// A failure at any step of the write leaves the last good file whole, keeps the merged items in
// memory and is returned; the next Apply writes everything.
TEST_F(StoreTest, WriteFailureAtAnyStepKeepsTheOldFileAndTheMergedItems) {
  // k selects which file step of the write fails. The loop ends at the first k at which the fake
  // did not fire, meaning the write has fewer steps than k.
  for (int k = 0;; ++k) {
    SCOPED_TRACE(k);
    testing::TempDir dir;
    auto store = Store::Open({.dir = dir.path(), .log = &log_, .files = &files_});
    ASSERT_TRUE(store->Apply({Voucher("abcd-1234")}, 1));
    const std::string before = testing::ReadFileOrDie(dir.File(kFileName));

    files_.FailAtStep(k, /*tear=*/true);
    Status applied = store->Apply({Voucher("efgh-5678")}, 2);
    const bool fired = files_.fired();
    // Heal runs before any check can end the round, so the fault is never left armed for the final
    // Apply or for the next k.
    files_.Heal();
    if (!fired) {
      ASSERT_TRUE(applied);
      break;
    }
    EXPECT_FALSE(applied);
    EXPECT_EQ(testing::ReadFileOrDie(dir.File(kFileName)), before);
    EXPECT_TRUE(store->Lookup("efgh-5678", kBase));
    // The failed write still advanced the cursor in memory.
    EXPECT_EQ(store->Cursor(), 2);

    // An empty page at the same cursor writes everything held, including the item whose earlier
    // write failed.
    ASSERT_TRUE(store->Apply({}, 2));
    auto reopened = Store::Open({.dir = dir.path(), .log = &log_});
    EXPECT_EQ(reopened->Cursor(), 2);
    EXPECT_TRUE(reopened->Lookup("efgh-5678", kBase));
  }
}

// If the damaged file cannot be renamed aside, Apply fails and writes nothing over it, yet the
// item stays in memory. The next Apply repeats both the rename and the write.
TEST_F(StoreTest, FailureToSetTheDamagedFileAsideStopsTheWrite) {
  testing::WriteFileOrDie(FilePath(), "{damaged");
  auto store = OpenStore();
  files_.FailNext(FileStep::kRename);
  EXPECT_FALSE(store->Apply({Voucher("abcd-1234")}, 1));
  EXPECT_EQ(FileText(), "{damaged");
  EXPECT_TRUE(store->Lookup("abcd-1234", kBase));

  ASSERT_TRUE(store->Apply({}, 1));
  EXPECT_EQ(FilesStartingWith(std::string(kFileName) + ".bad-").size(), 1u);
  EXPECT_TRUE(Store::Open({.dir = dir_.path(), .log = &log_})->Lookup("abcd-1234", kBase));
}

// If the damaged file disappeared between Open and Apply, there is nothing left to keep. Apply
// succeeds with no kept message and no side file.
TEST_F(StoreTest, DamagedFileRemovedMeanwhileIsNoError) {
  testing::WriteFileOrDie(FilePath(), "{damaged");
  auto store = OpenStore();
  ASSERT_EQ(std::remove(FilePath().c_str()), 0);
  ASSERT_TRUE(store->Apply({Voucher("abcd-1234")}, 1));
  EXPECT_TRUE(Logged("vouchers.file_kept").empty());
  EXPECT_TRUE(FilesStartingWith(std::string(kFileName) + ".bad-").empty());
}

// A file layer whose Open runs a hook first: the moment at which Apply writes.
class HookedFileOps final : public FileOps {
 public:
  Result<std::unique_ptr<File>> Open(const std::string& path, int flags, mode_t mode) override {
    // std::exchange clears on_open before the hook runs, so the hook fires once, on the first
    // Open, and an Open made inside the hook does not run it again.
    if (std::function<void()> hook = std::exchange(on_open, nullptr)) hook();
    return DefaultFileOps().Open(path, flags, mode);
  }
  Status MkdirAll(const std::string& path, mode_t mode) override {
    return DefaultFileOps().MkdirAll(path, mode);
  }
  Status Rename(const std::string& from, const std::string& to) override {
    return DefaultFileOps().Rename(from, to);
  }
  std::function<void()> on_open;
};

// Portal requests read the store while the sync task writes it; a slow flash must not hold them.
TEST_F(StoreTest, ReadersDoNotWaitForTheFileWrite) {
  HookedFileOps ops;
  auto store = Store::Open({.dir = dir_.path(), .log = &log_, .files = &ops});
  // Declared out here so that a reader stuck behind the store's lock is waited for only after
  // Apply has returned.
  std::future<bool> reader;
  bool answered_during_write = false;
  // The hook runs inside Apply when the file is opened, so the reader starts during the write. It
  // must see the new item, a count of 1 and cursor 5, which means Apply has already updated memory
  // and released readers by the time it opens the file.
  ops.on_open = [&] {
    reader = std::async(std::launch::async, [&] {
      return store->Lookup("abcd-1234", kBase).has_value() && store->Count() == 1 &&
             store->Cursor() == 5;
    });
    // Bounded only so that a regression fails instead of hanging the run.
    answered_during_write = reader.wait_for(30s) == std::future_status::ready;
  };
  ASSERT_TRUE(store->Apply({Voucher("abcd-1234")}, 5));
  EXPECT_TRUE(answered_during_write);
  // Reading the future's value also waits for the reader thread before the locals it captures go
  // away.
  EXPECT_TRUE(reader.get());
}

TEST_F(StoreTest, BatchesAreKeptByHashListedAndRevokedButForTheRedeemed) {
  auto store = OpenStore();
  // The expiry is seven days after kBase.
  const Batch batch{.BatchID = "b1",
                    .CreatedAt = "2025-03-01T00:05:09.000Z",
                    .Count = 3,
                    .Seconds = 600,
                    .PriceCentavos = 500,
                    .ExpiresAt = "2025-03-08T00:05:09.000Z"};
  std::vector<std::string> codes;
  std::vector<std::string> hashes;
  for (int i = 0; i < 3; ++i) {
    codes.push_back(NewCode());
    hashes.push_back(Hash(codes.back()));
  }
  // Only the digests are passed to AddBatch, so the codes never reach the file.
  ASSERT_TRUE(store->AddBatch(batch, hashes));
  // A cloud voucher is never part of a batch, whatever it says.
  Item cloud = Voucher("cloud-code-1");
  cloud.Batch = "b1";
  ASSERT_TRUE(store->Apply({cloud}, 1));
  // The three batch codes plus the cloud item make 4 active items.
  EXPECT_EQ(store->Count(), 4);
  for (const std::string& code : codes) {
    EXPECT_EQ(FileText().find(code), std::string::npos) << "no code in the clear";
    Result<Item> item = store->Lookup(code, kBase);
    ASSERT_TRUE(item) << code;
    EXPECT_EQ(item->Seconds, 600);
    EXPECT_EQ(item->PriceCentavos, 500);
    EXPECT_EQ(item->Batch, "b1");
  }
  // Eight days after kBase is past the batch's seven-day expiry.
  EXPECT_EQ(store->Lookup(codes[0], kBase + days(8)).error().text(), kVoucherExpired);

  auto reopened = OpenStore();
  std::vector<Store::BatchState> listed = reopened->Batches();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Batch, batch);
  std::vector<std::string> sorted = hashes;
  std::sort(sorted.begin(), sorted.end());
  // Active lists the batch's active hashes in ascending order.
  EXPECT_EQ(listed[0].Active, sorted);

  EXPECT_EQ(reopened->Revoke("b2", {}).error().text(), "not_found");
  // The listed hash is spared as redeemed; the other two codes of b1 are revoked, so the call
  // returns 2.
  Result<int64_t> revoked = reopened->Revoke("b1", {hashes[1]});
  ASSERT_TRUE(revoked);
  EXPECT_EQ(*revoked, 2);
  EXPECT_EQ(reopened->Count(), 2) << "the kept code and the cloud's";
  EXPECT_EQ(reopened->Lookup(codes[0], kBase).error().text(), kInvalidVoucher);
  EXPECT_TRUE(reopened->Lookup(codes[1], kBase));
  EXPECT_TRUE(reopened->Lookup("cloud-code-1", kBase));
  // On a freshly opened store only the spared code is still active, so revoking again returns 1.
  // That shows the first revocation reached the file.
  EXPECT_EQ(*OpenStore()->Revoke("b1", {}), 1) << "the revocation was saved";
}

// Unlike Apply, a batch whose write fails is not kept in memory either: nothing counts, looks up
// or lists.
TEST_F(StoreTest, BatchThatCannotBeSavedIsNotRedeemable) {
  auto store = OpenStore();
  const std::string code = NewCode();
  files_.FailNext(FileStep::kWrite);
  EXPECT_FALSE(store->AddBatch({.BatchID = "b1", .Count = 1, .Seconds = 60}, {Hash(code)}));
  EXPECT_EQ(store->Count(), 0);
  EXPECT_FALSE(store->Lookup(code, kBase));
  EXPECT_TRUE(store->Batches().empty());
}

// Generates 200 codes; each must be kCodeLength long, contain only kCodeAlphabet characters with
// none of 0, 1, I, L, O and their lower case forms, and differ from every other.
TEST(NewCodeTest, TenCharactersWithoutLookAlikes) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string code = NewCode();
    ASSERT_EQ(code.size(), kCodeLength);
    EXPECT_EQ(code.find_first_of("01ILOilo"), std::string::npos) << code;
    EXPECT_EQ(code.find_first_not_of(kCodeAlphabet), std::string::npos) << code;
    seen.insert(code);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
// Items leave a month after they can no longer be redeemed, by expiry, revocation or redemption
// (the first Prune that sees the last two stamps them, and the stamp survives a restart); a batch
// made at the router leaves with its last item. Redeemable items stay whatever their age.
TEST_F(StoreTest, PruneDropsWhatCanNoLongerBeRedeemedAfterAMonth) {
  auto store = OpenStore();
  const std::string expiry = "2025-03-01T08:05:09+08:00";  // kBase
  ASSERT_TRUE(
      store->Apply({Voucher("EXPIRED1", "active", 60, 0, expiry), Voucher("REVOKED1", "revoked"),
                    Voucher("REDEEMED1"), Voucher("ACTIVE01"),
                    Voucher("FUTURE01", "active", 60, 0, "2099-01-01T00:00:00Z")},
                   1));
  // b-gone holds two items and b-live holds one; together with the five cloud items that makes
  // eight.
  ASSERT_TRUE(store->AddBatch(
      {.BatchID = "b-gone", .CreatedAt = "2025-02-01T00:00:00.000Z", .Count = 2, .Seconds = 60},
      {Hash("BATCHUSED"), Hash("BATCHREVOKED")}));
  ASSERT_TRUE(store->AddBatch(
      {.BatchID = "b-live", .CreatedAt = "2025-02-02T00:00:00.000Z", .Count = 1, .Seconds = 60},
      {Hash("BATCHLIVE")}));
  // Sparing BATCHUSED revokes only BATCHREVOKED, hence 1.
  ASSERT_EQ(MUST(store->Revoke("b-gone", {Hash("BATCHUSED")})), 1);
  const std::set<std::string> redeemed = {Hash("REDEEMED1"), Hash("BATCHUSED")};
  // Tells Prune which hashes count as redeemed.
  auto is_redeemed = [&](const std::string& hash) { return redeemed.contains(hash); };

  EXPECT_EQ(MUST(store->Prune(kBase, is_redeemed)), 0);  // stamps the revoked and redeemed
  // Reopening shows the stamps made by the first Prune were saved.
  store = OpenStore();

  // Every stamp and EXPIRED1's expiry fall at kBase. At exactly kBase + kKeepGoneItem all eight
  // items remain, and one second later the expired, revoked and redeemed items leave, taking
  // b-gone with them. A hundred years on, FUTURE01 is also more than a month past its 2099 expiry.
  struct Case {
    SysTime now;
    std::vector<std::string> kept;  // codes still in the store
    size_t batches;
  } cases[] = {
      {kBase + kKeepGoneItem,
       {"EXPIRED1", "REVOKED1", "REDEEMED1", "ACTIVE01", "FUTURE01", "BATCHUSED", "BATCHREVOKED",
        "BATCHLIVE"},
       2},
      {kBase + kKeepGoneItem + 1s, {"ACTIVE01", "FUTURE01", "BATCHLIVE"}, 1},
      {kBase + years(100), {"ACTIVE01", "BATCHLIVE"}, 1},  // past FUTURE01 too
  };
  // Each row restores the same saved file, so every Prune starts from the stamped state.
  const std::string before = FileText();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.kept));
    testing::WriteFileOrDie(FilePath(), before);
    store = OpenStore();
    const int64_t held = 8;
    // Prune returns how many items it dropped from the eight held.
    EXPECT_EQ(MUST(store->Prune(c.now, is_redeemed)), held - static_cast<int64_t>(c.kept.size()));
    // What the file holds is what a restart has.
    std::vector<std::string> kept;
    for (const char* code : {"EXPIRED1", "REVOKED1", "REDEEMED1", "ACTIVE01", "FUTURE01",
                             "BATCHUSED", "BATCHREVOKED", "BATCHLIVE"}) {
      // An item counts as present when its digest appears in the file text.
      if (FileText().find(Hash(code)) != std::string::npos) kept.push_back(code);
    }
    EXPECT_EQ(kept, c.kept);
    auto reopened = OpenStore();
    for (Store* s : {store.get(), reopened.get()}) {
      EXPECT_EQ(s->Batches().size(), c.batches);
    }
  }
}

}  // namespace kavro::vouchers
