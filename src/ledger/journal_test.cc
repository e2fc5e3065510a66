/*
 * Tests Journal in a real temporary directory, with every file step going through FakeFileOps,
 * which can fail, tear or count steps; the last fixture tests WriteFileAtomic the same way.
 * Helpers build coin batches and the exact line Append writes for each, so expected file contents,
 * sizes and line ends are computed, not stored. The fault tests raise a step index k until the
 * fake's `fired()` turns false, so each step of Append, Reset, Open and WriteFileAtomic fails once
 * in turn. Every test then reopens the journal and checks that it holds exactly the batches
 * reported as written.
 */
#include "ledger/journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/atomic_file.h"
#include "tests/fake_file_ops.h"
#include "tests/temp_dir.h"

namespace kavro::ledger {
namespace {

using ::kavro::testing::FakeFileOps;
using ::kavro::testing::FileStep;
using ::kavro::testing::ReadFileOrDie;
using ::kavro::testing::TempDir;
using ::kavro::testing::WriteFileOrDie;

// Every field that varies is derived from n, so batches built from different n differ and their
// order can be checked after a reopen; n = 3 gives OSeq 3 and SrcSeq 3.
Record Coin(int64_t n) {
  return Record{.T = kCoin,
                .At = "2025-03-01T08:05:09.120Z",
                .EventID = "7d3f1c2e-9b4a-4e6f-8a21-" + std::to_string(100000000000 + n),
                .OSeq = n,
                .ID = "0b6e9f5a-2c1d-4f3e-9a8b-" + std::to_string(200000000000 + n),
                .Chip = "a1b2c3",
                .SrcSeq = static_cast<uint32_t>(n),
                .Pulses = 5,
                .Value = 500,
                .Status = "accepted",
                .Window = "5c0d8e7f-3a2b-4c1d-8e9f-0a1b2c3d4e5f"};
}

Batch CoinBatch(int64_t n) { return {Coin(n)}; }

// The bytes Append writes for one batch, line feed included; sums of these predict Size() and the
// file's contents.
std::string Line(const Batch& b) { return EncodeBatch(b) + "\n"; }

// Keeps only the permission bits (07777 drops the file type); a failed stat gives -1, which
// matches no expected mode.
int Mode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// std::filesystem::file_size throws if the file is missing, which fails the test.
int64_t FileSize(const std::string& path) {
  return static_cast<int64_t>(std::filesystem::file_size(path));
}

class JournalTest : public ::testing::Test {
 protected:
  // Opens through the fake; fails the test (and returns an empty result) on error.
  Journal::OpenResult OpenOk() {
    // Goes through ops_, so any fault the test has armed hits Open's own steps.
    auto opened = Journal::Open(path_, ops_);
    EXPECT_TRUE(opened) << opened.error().text();
    // The empty result has a null journal, so callers ASSERT on r.journal before using it.
    if (!opened) return {};
    return std::move(*opened);
  }

  // The batches a fresh Open finds, closing that journal again.
  std::vector<Batch> Reopen() {
    Journal::OpenResult r = OpenOk();
    if (r.journal) {
      EXPECT_TRUE(r.journal->Close());
    }
    return std::move(r.batches);
  }

  // Writes the file directly, not through ops_, so an armed fault is left for Open.
  void Seed(const std::string& content) {
    std::filesystem::create_directories(DirName(path_));
    WriteFileOrDie(path_, content);
  }

  std::vector<std::string> SideFiles() const {
    std::vector<std::string> found;
    if (!std::filesystem::exists(DirName(path_))) return found;
    for (const auto& entry : std::filesystem::directory_iterator(DirName(path_))) {
      std::string name = entry.path().filename().string();
      // Side files are named after the journal file plus ".cut-", so this finds every one of them
      // and nothing else.
      if (name.starts_with("journal.jsonl.cut-")) found.push_back(entry.path().string());
    }
    return found;
  }

  TempDir dir_;
  // Declared after dir_, so dir_ already exists when this initializer runs; the "data/" directory
  // is not made, which leaves Open to create it.
  std::string path_ = dir_.File("data/journal.jsonl");
  FakeFileOps ops_;
};

TEST_F(JournalTest, MissingFileAndDirectoryAreCreated) {
  // Under umask 022 neither 0640 nor 0750 loses a bit, so the modes seen below are the ones Open
  // asked for; the old mask is restored at once.
  mode_t old_mask = ::umask(022);
  Journal::OpenResult r = OpenOk();
  ::umask(old_mask);
  ASSERT_TRUE(r.journal);
  EXPECT_TRUE(r.batches.empty());
  EXPECT_FALSE(r.cut);
  EXPECT_EQ(r.journal->Size(), 0);
  EXPECT_EQ(Mode(path_), 0640);
  EXPECT_EQ(Mode(DirName(path_)), 0750);
  EXPECT_EQ(ReadFileOrDie(path_), "");
}

TEST_F(JournalTest, AppendedBatchesComeBackInOrder) {
  Batch a = {Coin(1), Record{.T = kWindowOpen, .At = "t", .ID = "w", .Mac = "aa:bb"}};
  Batch b = CoinBatch(2);
  {
    Journal::OpenResult r = OpenOk();
    ASSERT_TRUE(r.journal->Append(a));
    ASSERT_TRUE(r.journal->Append(b));
    // Size grows by each full line: two appends give the length of Line(a) plus the length of
    // Line(b).
    EXPECT_EQ(r.journal->Size(), static_cast<int64_t>(Line(a).size() + Line(b).size()));
    ASSERT_TRUE(r.journal->Close());
  }
  EXPECT_EQ(ReadFileOrDie(path_), Line(a) + Line(b));
  Journal::OpenResult r = OpenOk();
  EXPECT_EQ(r.batches, (std::vector<Batch>{a, b}));
  int64_t end_a = static_cast<int64_t>(Line(a).size());
  // Ends are running totals: the first is the length of a's line and the second adds the length of
  // b's line.
  EXPECT_EQ(r.ends, (std::vector<int64_t>{end_a, end_a + static_cast<int64_t>(Line(b).size())}));
  EXPECT_EQ(r.journal->Size(), FileSize(path_));
  EXPECT_FALSE(r.cut);
}

TEST_F(JournalTest, TornLastLineIsCutSilently) {
  const std::string good = Line(CoinBatch(1));
  // A crash mid-write leaves a prefix; even a complete array is not accepted without its line
  // feed, because the write that made it did not finish.
  for (const std::string& tail : {Line(CoinBatch(2)).substr(0, 40), EncodeBatch(CoinBatch(2))}) {
    SCOPED_TRACE(tail);
    Seed(good + tail);
    Journal::OpenResult r = OpenOk();
    ASSERT_TRUE(r.journal);
    EXPECT_EQ(r.batches, std::vector<Batch>{CoinBatch(1)});
    EXPECT_EQ(r.journal->Size(), static_cast<int64_t>(good.size()));
    ASSERT_TRUE(r.cut);
    EXPECT_FALSE(r.cut->damaged);
    EXPECT_EQ(r.cut->offset, static_cast<int64_t>(good.size()));
    // A torn cut removes just the tail and saves nothing, since it is not damaged.
    EXPECT_EQ(r.cut->bytes, static_cast<int64_t>(tail.size()));
    EXPECT_EQ(r.cut->saved_path, "");
    EXPECT_EQ(ReadFileOrDie(path_), good);
    EXPECT_TRUE(SideFiles().empty());
  }
}

TEST_F(JournalTest, DamagedLineIsSetAsideWithEverythingAfterIt) {
  const std::string first = Line(CoinBatch(1));
  const std::string third = Line(CoinBatch(3));
  struct Case {
    const char* name;
    std::string rest;  // what follows the first good line
  };
  // Each rest goes whole into the side file, including the good third line or the torn bytes after
  // the bad one.
  const Case cases[] = {
      {"invalid JSON", "{\"t\":\"coin\"\n" + third},
      {"blank line", "\n" + third},
      {"white space only", "  \t\r\n" + third},
      {"empty batch", "[]\n" + third},
      {"not an array of records", "[1,2]\n" + third},
      // A bad last line that has its line feed is not what a crash during our write leaves, so
      // it is kept for inspection too.
      {"bad final line", "garbage\n"},
      {"bad line then torn tail", "garbage\n" + third.substr(0, 30)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears earlier cases' side files, so the check below can expect exactly one.
    for (const std::string& old : SideFiles()) std::filesystem::remove(old);
    Seed(first + c.rest);
    mode_t old_mask = ::umask(022);
    Journal::OpenResult r = OpenOk();
    ::umask(old_mask);
    ASSERT_TRUE(r.journal);
    EXPECT_EQ(r.batches, std::vector<Batch>{CoinBatch(1)});
    EXPECT_EQ(r.journal->Size(), static_cast<int64_t>(first.size()));
    EXPECT_EQ(ReadFileOrDie(path_), first);
    ASSERT_TRUE(r.cut);
    EXPECT_TRUE(r.cut->damaged);
    EXPECT_EQ(r.cut->offset, static_cast<int64_t>(first.size()));
    EXPECT_EQ(r.cut->bytes, static_cast<int64_t>(c.rest.size()));
    EXPECT_NE(r.cut->reason, "");
    ASSERT_EQ(SideFiles(), std::vector<std::string>{r.cut->saved_path});
    EXPECT_TRUE(r.cut->saved_path.starts_with(path_ + ".cut-"));
    EXPECT_EQ(ReadFileOrDie(r.cut->saved_path), c.rest);
    EXPECT_EQ(Mode(r.cut->saved_path), 0640);

    // New batches follow the last good line directly.
    ASSERT_TRUE(r.journal->Append(CoinBatch(4)));
    ASSERT_TRUE(r.journal->Close());
    EXPECT_EQ(Reopen(), (std::vector<Batch>{CoinBatch(1), CoinBatch(4)}));
  }
}

// Three Opens in quick succession may share a millisecond; the numbered retry in the side-file
// name keeps all three copies apart, each holding its own bad line.
TEST_F(JournalTest, SideFileNeverReplacesAnEarlierOne) {
  const std::string first = Line(CoinBatch(1));
  std::vector<std::string> saved;
  for (int i = 0; i < 3; ++i) {
    Seed(first + "bad " + std::to_string(i) + "\n");
    Journal::OpenResult r = OpenOk();
    ASSERT_TRUE(r.cut);
    saved.push_back(r.cut->saved_path);
  }
  ASSERT_EQ(SideFiles().size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ReadFileOrDie(saved[i]), "bad " + std::to_string(i) + "\n");
}

// The decoder accepts spaces, tabs and a carriage return around a line, and Size counts those
// bytes, so nothing is cut or rewritten.
TEST_F(JournalTest, LeadingSpacesAndCarriageReturnAreAcceptedAndCounted) {
  const std::string content =
      "   " + EncodeBatch(CoinBatch(1)) + "\r\n" + "\t" + EncodeBatch(CoinBatch(2)) + " \r\n";
  Seed(content);
  Journal::OpenResult r = OpenOk();
  EXPECT_EQ(r.batches, (std::vector<Batch>{CoinBatch(1), CoinBatch(2)}));
  EXPECT_EQ(r.journal->Size(), static_cast<int64_t>(content.size()));
  EXPECT_FALSE(r.cut);
  EXPECT_EQ(ReadFileOrDie(path_), content);
}

// The 200 KiB raw line spans several 64 KiB read buffers and the 70 KiB reason spans two, which
// exercises the pending-line path of the scan.
TEST_F(JournalTest, LinesLongerThanTheReadBufferWork) {
  Batch big = {Record{.T = kConfig,
                      .At = "t",
                      .Version = 3,
                      .Raw = "{\"text\":\"" + std::string(200 * 1024, 'x') + "\"}"}};
  Batch huge_reason = {Record{.T = kTx, .At = "t", .Reason = std::string(70 * 1024, 'r')}};
  {
    Journal::OpenResult r = OpenOk();
    ASSERT_TRUE(r.journal->Append(CoinBatch(1)));
    ASSERT_TRUE(r.journal->Append(big));
    ASSERT_TRUE(r.journal->Append(huge_reason));
    ASSERT_TRUE(r.journal->Append(CoinBatch(2)));
    ASSERT_TRUE(r.journal->Close());
  }
  Journal::OpenResult r = OpenOk();
  EXPECT_EQ(r.batches, (std::vector<Batch>{CoinBatch(1), big, huge_reason, CoinBatch(2)}));
  EXPECT_EQ(r.journal->Size(), FileSize(path_));
  EXPECT_FALSE(r.cut);
  ASSERT_TRUE(r.journal->Close());

  // A long torn tail is cut at its start.
  const std::string good = ReadFileOrDie(path_);
  // A 150 KiB prefix of the big line, with no line feed, spans several buffers and is cut back to
  // the end of the four good lines.
  Seed(good + Line(big).substr(0, 150 * 1024));
  r = OpenOk();
  EXPECT_EQ(r.batches.size(), 4u);
  EXPECT_EQ(r.journal->Size(), static_cast<int64_t>(good.size()));
  EXPECT_EQ(ReadFileOrDie(path_), good);
}

TEST_F(JournalTest, OverlongLineIsDamaged) {
  const std::string first = Line(CoinBatch(1));
  // Four MiB plus eleven bytes, line feed included: rejected on length alone, so the cut is
  // damaged and the good line after it goes to the side file too.
  const std::string overlong = std::string(Journal::kMaxLineBytes + 10, ' ') + "\n";
  Seed(first + overlong + Line(CoinBatch(2)));
  Journal::OpenResult r = OpenOk();
  EXPECT_EQ(r.batches, std::vector<Batch>{CoinBatch(1)});
  ASSERT_TRUE(r.cut);
  EXPECT_TRUE(r.cut->damaged);
  EXPECT_EQ(r.cut->bytes, static_cast<int64_t>(overlong.size() + Line(CoinBatch(2)).size()));
  EXPECT_EQ(FileSize(r.cut->saved_path), r.cut->bytes);
}

TEST_F(JournalTest, EmptyAppendTouchesNothing) {
  Journal::OpenResult r = OpenOk();
  // An unchanged step count shows that an empty append returns before touching the file.
  int steps = ops_.steps();
  EXPECT_TRUE(r.journal->Append({}));
  EXPECT_EQ(ops_.steps(), steps);
  EXPECT_EQ(r.journal->Size(), 0);
  EXPECT_EQ(ReadFileOrDie(path_), "");
}

TEST_F(JournalTest, UnwritableRecordsAreRefusedBeforeTheFile) {
  Journal::OpenResult r = OpenOk();
  ASSERT_TRUE(r.journal->Append(CoinBatch(1)));
  const std::string before = ReadFileOrDie(path_);
  // A raw document is embedded as it is, so a pretty-printed one would split the line and an
  // invalid one would make the line unreadable.
  for (const char* raw : {"{\n\"a\": 1\n}", "{\"a\":", "1 2"}) {
    SCOPED_TRACE(raw);
    auto appended = r.journal->Append({Record{.T = kConfig, .At = "t", .Raw = raw}});
    ASSERT_FALSE(appended);
    EXPECT_TRUE(appended.error().text().starts_with("journal record cannot be encoded"))
        << appended.error().text();
  }
  EXPECT_EQ(ReadFileOrDie(path_), before);
  EXPECT_EQ(r.journal->Size(), static_cast<int64_t>(before.size()));
  // A carriage return and a tab are accepted: the line holds no line feed and still decodes.
  EXPECT_TRUE(r.journal->Append({Record{.T = kConfig, .At = "t", .Raw = "{\r\"a\": 1\t}"}}));
}

TEST_F(JournalTest, ClosedJournalRefusesWork) {
  Journal::OpenResult r = OpenOk();
  ASSERT_TRUE(r.journal->Close());
  auto appended = r.journal->Append(CoinBatch(1));
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().text(), "journal closed");
  auto reset = r.journal->Reset();
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().text(), "journal closed");
  // Close after Close is a no-op that succeeds.
  EXPECT_TRUE(r.journal->Close());
  EXPECT_EQ(ReadFileOrDie(path_), "");
}

TEST_F(JournalTest, ResetEmptiesTheFileAndAppendsStartAtZero) {
  Journal::OpenResult r = OpenOk();
  ASSERT_TRUE(r.journal->Append(CoinBatch(1)));
  ASSERT_TRUE(r.journal->Append(CoinBatch(2)));
  ASSERT_TRUE(r.journal->Reset());
  EXPECT_EQ(r.journal->Size(), 0);
  EXPECT_EQ(ReadFileOrDie(path_), "");
  ASSERT_TRUE(r.journal->Append(CoinBatch(3)));
  EXPECT_EQ(ReadFileOrDie(path_), Line(CoinBatch(3)));
  ASSERT_TRUE(r.journal->Close());
  EXPECT_EQ(Reopen(), std::vector<Batch>{CoinBatch(3)});
}

// A failed append must leave nothing that could come back: the next append follows the last
// good line and the next Open finds exactly the batches that were reported written.
TEST_F(JournalTest, FailedAppendIsCutBeforeTheNextOne) {
  struct Case {
    const char* name;
    void (*arm)(FakeFileOps&);
  };
  // A torn write leaves a fragment and a failed flush leaves a whole but unflushed line; in the
  // last two cases the immediate cut-back also fails, so the next Append must do it first.
  const Case cases[] = {
      {"write fails", [](FakeFileOps& f) { f.FailNext(FileStep::kWrite); }},
      {"torn write", [](FakeFileOps& f) { f.TearNextWrite(); }},
      {"flush fails", [](FakeFileOps& f) { f.FailNext(FileStep::kSync); }},
      {"torn write, cut fails at once",
       [](FakeFileOps& f) {
         f.TearNextWrite();
         f.FailNext(FileStep::kTruncate);
       }},
      {"flush fails, cut fails at once",
       [](FakeFileOps& f) {
         f.FailNext(FileStep::kSync);
         f.FailNext(FileStep::kTruncate);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty file.
    std::filesystem::remove(path_);
    Journal::OpenResult r = OpenOk();
    ASSERT_TRUE(r.journal->Append(CoinBatch(1)));
    c.arm(ops_);
    EXPECT_FALSE(r.journal->Append(CoinBatch(2)));
    // The failed batch never counts toward Size.
    EXPECT_EQ(r.journal->Size(), static_cast<int64_t>(Line(CoinBatch(1)).size()));
    ASSERT_TRUE(r.journal->Append(CoinBatch(3)));
    EXPECT_EQ(ReadFileOrDie(path_), Line(CoinBatch(1)) + Line(CoinBatch(3)));
    EXPECT_EQ(r.journal->Size(), FileSize(path_));
    ASSERT_TRUE(r.journal->Close());
    Journal::OpenResult again = OpenOk();
    EXPECT_EQ(again.batches, (std::vector<Batch>{CoinBatch(1), CoinBatch(3)}));
    EXPECT_FALSE(again.cut);
  }
}

TEST_F(JournalTest, AppendWritesNothingWhileTheFailedLineCannotBeCut) {
  Journal::OpenResult r = OpenOk();
  ASSERT_TRUE(r.journal->Append(CoinBatch(1)));
  ops_.FailNext(FileStep::kSync);
  // With truncate failing every time the journal stays dirty, so the next Append fails at its
  // cut-back and issues no write, which the write count below confirms.
  ops_.FailAlways(FileStep::kTruncate);
  EXPECT_FALSE(r.journal->Append(CoinBatch(2)));
  int writes = ops_.count(FileStep::kWrite);
  EXPECT_FALSE(r.journal->Append(CoinBatch(3)));
  EXPECT_EQ(ops_.count(FileStep::kWrite), writes);
  ops_.Heal();
  ASSERT_TRUE(r.journal->Append(CoinBatch(4)));
  EXPECT_EQ(ReadFileOrDie(path_), Line(CoinBatch(1)) + Line(CoinBatch(4)));
}

TEST_F(JournalTest, CloseCutsAFailedLineThatCouldNotBeCutEarlier) {
  Journal::OpenResult r = OpenOk();
  ASSERT_TRUE(r.journal->Append(CoinBatch(1)));
  ops_.FailNext(FileStep::kSync);
  ops_.FailNext(FileStep::kTruncate);
  EXPECT_FALSE(r.journal->Append(CoinBatch(2)));
  EXPECT_EQ(ReadFileOrDie(path_), Line(CoinBatch(1)) + Line(CoinBatch(2)));
  ASSERT_TRUE(r.journal->Close());
  EXPECT_EQ(Reopen(), std::vector<Batch>{CoinBatch(1)});
}

// A first fault fails an append; a second one then hits each later step in turn (the cut-back
// right after, the next append's cut-back, its write and its flush) until both appends go
// through. Whatever happened, the next good append and the next Open see exactly the batches
// reported written.
TEST_F(JournalTest, AppendSurvivesAFailureAtEveryStep) {
  struct First {
    const char* name;
    void (*arm)(FakeFileOps&);
  };
  const First firsts[] = {
      {"none", [](FakeFileOps&) {}},
      {"write fails", [](FakeFileOps& f) { f.FailNext(FileStep::kWrite); }},
      {"torn write", [](FakeFileOps& f) { f.TearNextWrite(); }},
      {"flush fails", [](FakeFileOps& f) { f.FailNext(FileStep::kSync); }},
  };
  for (const First& first : firsts) {
    bool none = std::string_view(first.name) == "none";
    for (int k = none ? 0 : 1;; ++k) {
      SCOPED_TRACE(std::string(first.name) + ", then step " + std::to_string(k));
      ops_.Heal();
      std::filesystem::remove(path_);
      Journal::OpenResult r = OpenOk();
      ASSERT_TRUE(r.journal->Append(CoinBatch(1)));
      int start = ops_.steps();
      first.arm(ops_);
      ops_.FailAtStep(k, /*tear=*/true);
      // Whatever each append reported is what the reopen must find, so the expected list is built
      // from these results.
      bool wrote2 = r.journal->Append(CoinBatch(2)).has_value();
      bool wrote3 = r.journal->Append(CoinBatch(3)).has_value();
      // False once step k lies beyond every step the two appends took, which ends the loop for
      // this first fault.
      bool reached = ops_.steps() > start + k;
      ops_.Heal();
      ASSERT_TRUE(r.journal->Append(CoinBatch(4)));
      EXPECT_EQ(r.journal->Size(), FileSize(path_));
      ASSERT_TRUE(r.journal->Close());
      std::vector<Batch> want = {CoinBatch(1)};
      if (wrote2) want.push_back(CoinBatch(2));
      if (wrote3) want.push_back(CoinBatch(3));
      want.push_back(CoinBatch(4));
      EXPECT_EQ(Reopen(), want);
      if (!reached) {
        EXPECT_EQ(wrote2, none);
        EXPECT_TRUE(wrote3);
        // The fault at k never hit, so the two appends took fewer than k + 1 steps; they always
        // take at least four, a write and a flush each.
        EXPECT_GE(k, 4);
        break;
      }
    }
  }
}

TEST_F(JournalTest, ResetSurvivesAFailureAtEveryStep) {
  for (int k = 0;; ++k) {
    SCOPED_TRACE("step " + std::to_string(k));
    ops_.Heal();
    std::filesystem::remove(path_);
    Journal::OpenResult r = OpenOk();
    ASSERT_TRUE(r.journal->Append(CoinBatch(1)));
    ASSERT_TRUE(r.journal->Append(CoinBatch(2)));
    // No tear here: Reset only truncates, seeks and flushes, so there is no write to tear.
    ops_.FailAtStep(k);
    bool reset = r.journal->Reset().has_value();
    bool fired = ops_.fired();
    ops_.Heal();
    ASSERT_TRUE(r.journal->Append(CoinBatch(3)));
    EXPECT_EQ(r.journal->Size(), FileSize(path_));
    ASSERT_TRUE(r.journal->Close());
    std::vector<Batch> got = Reopen();
    if (reset) {
      EXPECT_EQ(got, std::vector<Batch>{CoinBatch(3)});
    } else {
      // A failed reset either did nothing or emptied the file; never a mixture.
      EXPECT_TRUE(got == std::vector<Batch>{CoinBatch(3)} ||
                  got == (std::vector<Batch>{CoinBatch(1), CoinBatch(2), CoinBatch(3)}));
    }
    if (!fired) break;
  }
}

TEST_F(JournalTest, OpenFailuresReturnTheErrorAndCutNothing) {
  struct Case {
    const char* name;
    FileStep step;
    std::string want;  // start of the error text
  };
  const Case cases[] = {
      {"mkdir", FileStep::kMkdirAll, "mkdir "}, {"open", FileStep::kOpen, "open "},
      {"read", FileStep::kRead, "read "},       {"truncate", FileStep::kTruncate, "truncate "},
      {"seek", FileStep::kSeek, "seek "},
  };
  // The torn tail after the good line means a successful Open would cut; each failure must stop it
  // first.
  const std::string content = Line(CoinBatch(1)) + "[{\"t\":\"co";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seed(content);
    ops_.FailNext(c.step);
    auto opened = Journal::Open(path_, ops_);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().text().starts_with(c.want)) << opened.error().text();
    // The fake reports every injected failure as EIO.
    EXPECT_EQ(opened.error().errnum(), EIO);
    ops_.Heal();
    // Seek comes after the truncate, so a failed seek finds the file already cut.
    if (c.step != FileStep::kSeek) {
      EXPECT_EQ(ReadFileOrDie(path_), content);
    }
  }
}

// The damaged bytes are cut only once they are safe in the side file.
TEST_F(JournalTest, DamagedCutSurvivesAFailureAtEveryStep) {
  // The middle line is damaged, so Open must copy it and the line after it to a side file before
  // truncating.
  const std::string content = Line(CoinBatch(1)) + "damaged\n" + Line(CoinBatch(2));
  for (int k = 0;; ++k) {
    SCOPED_TRACE("step " + std::to_string(k));
    ops_.Heal();
    for (const std::string& old : SideFiles()) std::filesystem::remove(old);
    Seed(content);
    ops_.FailAtStep(k, /*tear=*/true);
    auto opened = Journal::Open(path_, ops_);
    bool fired = ops_.fired();
    ops_.Heal();
    if (!opened) {
      // Any failure up to the cut itself leaves the journal whole for the next start; only a
      // failed final seek comes after the cut.
      std::string now = ReadFileOrDie(path_);
      // Any failure before the truncate leaves the content whole; after it, only the first line
      // remains.
      EXPECT_TRUE(now == content || now == Line(CoinBatch(1)));
      EXPECT_TRUE(fired);
      continue;
    }
    ASSERT_TRUE(opened->cut);
    // A successful Open always saved the whole damaged tail before cutting it.
    EXPECT_EQ(ReadFileOrDie(opened->cut->saved_path), "damaged\n" + Line(CoinBatch(2)));
    EXPECT_EQ(ReadFileOrDie(path_), Line(CoinBatch(1)));
    if (!fired) break;
  }
}

TEST_F(JournalTest, ConcurrentAppendsNeverInterleave) {
  Journal::OpenResult r = OpenOk();
  Journal& journal = *r.journal;
  constexpr int kThreads = 4, kEach = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&journal, t] {
      for (int i = 0; i < kEach; ++i) {
        // Thread t writes OSeq t*1000+i and t*1000+i+500 in one batch; t = 2, i = 7 gives 2007 and
        // 2507, and dividing by 1000 recovers the thread.
        EXPECT_TRUE(journal.Append({Coin(t * 1000 + i), Coin(t * 1000 + i + 500)}));
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(journal.Size(), FileSize(path_));
  ASSERT_TRUE(journal.Close());
  std::vector<Batch> got = Reopen();
  ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kEach));
  std::vector<int> next(kThreads, 0);
  for (const Batch& b : got) {
    ASSERT_EQ(b.size(), 2u);
    int t = static_cast<int>(b[0].OSeq / 1000);
    // Each thread's batches must come back in the order that thread appended them.
    EXPECT_EQ(b[0], Coin(t * 1000 + next[t]));
    // Both records of a batch arrive together, so no other thread's line was interleaved.
    EXPECT_EQ(b[1].OSeq, b[0].OSeq + 500);
    ++next[t];
  }
}

class WriteFileAtomicTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string path_ = dir_.File("bindings.json");
  FakeFileOps ops_;
};

TEST_F(WriteFileAtomicTest, ReplacesTheWholeFile) {
  WriteFileOrDie(path_, std::string(1000, 'o'));
  mode_t old_mask = ::umask(022);
  ASSERT_TRUE(WriteFileAtomic(path_, "{\"new\":true}\n", ops_));
  ::umask(old_mask);
  EXPECT_EQ(ReadFileOrDie(path_), "{\"new\":true}\n");
  EXPECT_EQ(Mode(path_), 0640);
  // The temporary copy beside the target is gone after success.
  EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));
}

TEST_F(WriteFileAtomicTest, StaleTemporaryFileIsOverwritten) {
  // 5000 bytes, longer than the new content, so any leftover bytes would show in the result.
  WriteFileOrDie(path_ + ".tmp", std::string(5000, 'x'));
  ASSERT_TRUE(WriteFileAtomic(path_, "short", ops_));
  EXPECT_EQ(ReadFileOrDie(path_), "short");
  EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));
}

// A secret written with 0600 must not take the wider bits of a leftover temporary file.
TEST_F(WriteFileAtomicTest, AStaleTemporaryFileLendsNoPermissions) {
  WriteFileOrDie(path_ + ".tmp", "old");
  ASSERT_EQ(::chmod((path_ + ".tmp").c_str(), 0644), 0);
  // The last argument asks for mode 0600, which must win over the leftover's 0644.
  ASSERT_TRUE(WriteFileAtomic(path_, "secret", ops_, 0600));
  EXPECT_EQ(Mode(path_), 0600);
}

TEST_F(WriteFileAtomicTest, FailureAtAnyStepLeavesTheTargetIntact) {
  int failures = 0;
  for (int k = 0;; ++k) {
    SCOPED_TRACE("step " + std::to_string(k));
    WriteFileOrDie(path_, "old content");
    ops_.FailAtStep(k, /*tear=*/true);
    auto written = WriteFileAtomic(path_, "new content, longer than the old", ops_);
    bool fired = ops_.fired();
    ops_.Heal();
    // The first k that fires no fault is past the last step, so that write must succeed.
    if (!fired) {
      ASSERT_TRUE(written);
      EXPECT_EQ(ReadFileOrDie(path_), "new content, longer than the old");
      break;
    }
    ++failures;
    EXPECT_FALSE(written);
    EXPECT_EQ(ReadFileOrDie(path_), "old content");
    // A copy left behind would hold the space a full flash needs for its next append.
    EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));
    // The next attempt succeeds.
    ASSERT_TRUE(WriteFileAtomic(path_, "retry", ops_));
    EXPECT_EQ(ReadFileOrDie(path_), "retry");
  }
  EXPECT_EQ(failures, 5);  // open, write, flush, close, rename
}

}  // namespace
}  // namespace kavro::ledger
