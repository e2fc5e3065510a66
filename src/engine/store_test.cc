#include <gtest/gtest.h>

#include "engine/engine.h"
#include "ledger/journal.h"
#include "tests/fake_engine_deps.h"
#include "tests/temp_dir.h"

namespace kavro::engine {
namespace {

using testing::FakeClock;
using testing::FakeCoinLink;
using testing::FakeRouter;
using testing::TempDir;

class StoreTest : public ::testing::Test {
 protected:
  std::unique_ptr<Engine> OpenEngine() {
    auto e = Engine::Open({.dir = dir_.path(),
                           .clock = &clock_,
                           .router = &router_,
                           .link = &link_,
                           .log = &Logger::Discard()});
    EXPECT_TRUE(e) << e.error().text();
    return e ? std::move(*e) : nullptr;
  }
  std::vector<ledger::Batch> Journal() {
    auto opened = ledger::Journal::Open(dir_.File("journal.jsonl"));
    EXPECT_TRUE(opened);
    return opened ? opened->batches : std::vector<ledger::Batch>{};
  }

  TempDir dir_;
  FakeClock clock_;
  FakeRouter router_;
  FakeCoinLink link_;
};

TEST_F(StoreTest, FreshDirectoryGetsTheDefaultConfigOnce) {
  {
    auto e = OpenEngine();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Config().ConfigVersion, 1);
    ASSERT_TRUE(e->Close());
  }
  auto batches = Journal();
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches[0].size(), 1u);
  const ledger::Record& r = batches[0][0];
  EXPECT_EQ(r.T, "config");
  EXPECT_EQ(r.OSeq, 1);
  EXPECT_EQ(r.EventID.size(), 36u);
  EXPECT_EQ(r.At, "2025-01-01T00:00:00.000Z");
  {
    auto e = OpenEngine();
    ASSERT_TRUE(e);
    ASSERT_TRUE(e->Close());
  }
  EXPECT_EQ(Journal().size(), 1u) << "a second start writes no further config";
}

}  // namespace
}  // namespace kavro::engine
