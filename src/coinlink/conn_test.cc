/*
 * Tests LineBuffer and Conn. LineBuffer gets chunked input and is checked for line splitting and
 * the length cap. Conn runs over a Unix socket pair: the fixture hands one end to Conn and keeps
 * the other as the peer, which tests write to, close or starve. The Conn cases cover reading data
 * then end of stream, a read timeout, Shutdown waking a blocked reader, a write timeout with small
 * buffers and EPIPE from a closed peer.
 */
#include "coinlink/conn.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

namespace kavro::coinlink {
namespace {

using namespace std::chrono_literals;

// Each case appends its chunks, takes the expected lines in order, then checks what one more Take
// returns.
TEST(LineBuffer, SplitsLinesAndDropsOverLongOnes) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;  // taken in order before the final result
    LineBuffer::Next last;
  };
  // 97 bytes plus a line feed is exactly kMaxLineBytes.
  const std::string c97(97, 'x');
  const Case cases[] = {
      {{"HB 1 EN*abc\n"}, {"HB 1 EN*abc\n"}, LineBuffer::Next::kMore},
      {{"HB 1", " EN\r\nCOIN 1 5\nCO"}, {"HB 1 EN\r\n", "COIN 1 5\n"}, LineBuffer::Next::kMore},
      // 98 bytes with the line feed is the longest line; 99 is too long.
      {{c97 + "\n"}, {c97 + "\n"}, LineBuffer::Next::kMore},
      {{c97 + "x\n"}, {}, LineBuffer::Next::kTooLong},
      // Known too long before its line feed arrives.
      {{c97}, {}, LineBuffer::Next::kMore},
      {{c97, "x"}, {}, LineBuffer::Next::kTooLong},
      {{"ok\n" + c97 + "xx\n"}, {"ok\n"}, LineBuffer::Next::kTooLong},
  };
  for (const Case& c : cases) {
    LineBuffer b;
    for (const std::string& chunk : c.chunks) b.Append(chunk);
    std::string line;
    for (const std::string& want : c.lines) {
      ASSERT_EQ(b.Take(line), LineBuffer::Next::kLine) << want;
      EXPECT_EQ(line, want);
    }
    EXPECT_EQ(b.Take(line), c.last) << c.chunks[0];
  }
}

class ConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int sv[2];
    // Conn uses only recv, send and poll, so a Unix stream pair stands in for TCP. Conn owns sv[0]
    // and closes it. TearDown closes peer_ unless a test already closed it and set it to -1.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_TRUE(MakeNonBlocking(sv[0]));
    conn_ = std::make_unique<Conn>(sv[0], "peer");
    peer_ = sv[1];
  }
  void TearDown() override {
    if (peer_ >= 0) close(peer_);
  }

  std::unique_ptr<Conn> conn_;
  int peer_ = -1;
};

TEST_F(ConnTest, ReadReturnsDataThenEndOfStream) {
  ASSERT_EQ(write(peer_, "HB", 2), 2);
  char buf[16];
  Result<size_t> got = conn_->Read(buf, sizeof buf, 5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(buf, *got), "HB");
  close(peer_);
  peer_ = -1;
  // Once the peer has closed, Read returns 0 rather than an error.
  got = conn_->Read(buf, sizeof buf, 5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 0u);
}

TEST_F(ConnTest, ReadFailsWhenNothingArrivesInTime) {
  char buf[16];
  // Nothing is written, so poll runs out after about 20 ms and the error carries ETIMEDOUT.
  Result<size_t> got = conn_->Read(buf, sizeof buf, 20ms);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().errnum(), ETIMEDOUT);
}

TEST_F(ConnTest, ShutdownWakesAWaitingReader) {
  // It starts as a failure, so a reader that never assigns it fails the test.
  Result<size_t> got = Fail("not read");
  std::thread reader([&] {
    char buf[16];
    got = conn_->Read(buf, sizeof buf, 60s);
  });
  // Shutdown may come before or after the reader enters poll. Either way recv then sees end of
  // stream and returns 0.
  conn_->Shutdown();
  reader.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 0u);
  EXPECT_TRUE(conn_->shut());
}

TEST_F(ConnTest, WriteGivesUpAtItsDeadlineWhenThePeerDoesNotRead) {
  int small = 4096;
  // With both buffers shrunk, 4 MiB (4 << 20 bytes) far exceeds what the pair can hold. send keeps
  // hitting EAGAIN until the 30 ms deadline passes.
  setsockopt(conn_->fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(peer_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  kavro::Status s = conn_->Write(std::string(4 << 20, 'x'), 30ms);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "write timeout");
}

TEST_F(ConnTest, WriteToAClosedPeerFailsWithoutSignal) {
  close(peer_);
  peer_ = -1;
  // Without MSG_NOSIGNAL in Conn::Write, this write would raise SIGPIPE and end the test process.
  kavro::Status s = conn_->Write("DISABLE*0011223344556677\n", 1s);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().errnum(), EPIPE);
}

}  // namespace
}  // namespace kavro::coinlink
