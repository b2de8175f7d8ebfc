#include "rendezvous/reply_board.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace rendezvous {
namespace {

// Runs what is ready; also after a poll that ran out of work, which stops
// the io_context.
void settle(boost::asio::io_context& io) {
  io.restart();
  io.poll();
}

// A wait for the oldest record of one type, run as a task of its own; its
// outcome is "<raw>" or "error: <text>", empty while it waits.
struct WaitFor {
  std::optional<std::string> outcome;
  std::optional<Error> err;

  void Start(boost::asio::io_context& io, ReplyBoard& b, const async::Context& ctx, std::string type) {
    async::Spawn(io.get_executor(), Run(b, ctx, std::move(type)));
  }
  async::Task<void> Run(ReplyBoard& b, async::Context ctx, std::string type) {
    auto taken = [&b, type]() -> std::optional<Result<std::string>> {
      if (auto raw = b.Take(type)) return Result<std::string>(std::move(*raw));
      return std::nullopt;
    };
    auto r = co_await b.WaitUntil<std::string>(ctx, taken);
    if (r) {
      outcome = *r;
    } else {
      err = r.error();
      outcome = "error: " + r.error().Text();
    }
  }
};

TEST(ReplyBoard, TakesTheOldestOfItsTypeAndLeavesTheOthers) {
  boost::asio::io_context io;
  ReplyBoard b(io.get_executor());
  b.Post("allocated", "a1");
  b.Post("claimed", "c1");
  b.Post("allocated", "a2");
  EXPECT_EQ(b.Take("allocated"), "a1");
  EXPECT_EQ(b.Take("released"), std::nullopt);
  EXPECT_EQ(b.Take("allocated"), "a2");
  EXPECT_EQ(b.Take("allocated"), std::nullopt);
  EXPECT_EQ(b.Take("claimed"), "c1");
}

// A record is found whether it came before the wait or during it; a record
// of another type does not end the wait.
TEST(ReplyBoard, WaitFindsRecordsPostedBeforeAndDuring) {
  boost::asio::io_context io;
  ReplyBoard b(io.get_executor());
  auto ctx = async::Context::Background(io.get_executor());
  b.Post("welcome", "w");
  WaitFor early, late;
  early.Start(io, b, ctx, "welcome");
  late.Start(io, b, ctx, "closed");
  settle(io);
  EXPECT_EQ(early.outcome, "w");
  EXPECT_EQ(late.outcome, std::nullopt);
  b.Post("released", "r");
  settle(io);
  EXPECT_EQ(late.outcome, std::nullopt);
  b.Post("closed", "c");
  settle(io);
  EXPECT_EQ(late.outcome, "c");
  EXPECT_EQ(b.Take("released"), "r");
}

// WakeAll makes a wait look again at what its check reads.
TEST(ReplyBoard, WakeAllRunsTheChecksAgain) {
  boost::asio::io_context io;
  ReplyBoard b(io.get_executor());
  auto ctx = async::Context::Background(io.get_executor());
  bool acked = false;
  std::optional<Result<int>> got;
  async::Spawn(
      io.get_executor(),
      [](ReplyBoard& b, async::Context ctx, bool& acked, std::optional<Result<int>>& got) -> async::Task<void> {
        auto check = [&acked]() -> std::optional<Result<int>> {
          if (acked) return Result<int>(7);
          return std::nullopt;
        };
        got = co_await b.WaitUntil<int>(ctx, check);
      }(b, ctx, acked, got));
  settle(io);
  EXPECT_FALSE(got.has_value());
  acked = true;
  settle(io);
  EXPECT_FALSE(got.has_value()) << "nothing woke the wait";
  b.WakeAll();
  settle(io);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(**got, 7);
}

// After the end, a wait takes what was posted before, and otherwise fails
// with the end's error itself, whether it was waiting or came later.
TEST(ReplyBoard, EndFailsWaitsWithItsErrorAfterALastLook) {
  boost::asio::io_context io;
  ReplyBoard b(io.get_executor());
  auto ctx = async::Context::Background(io.get_executor());
  const Error readerStopped("WS Read: connection reset");
  WaitFor waiting;
  waiting.Start(io, b, ctx, "claimed");
  settle(io);
  b.Post("released", "r");
  b.End(readerStopped);
  b.End(Error("a second end is ignored"));
  EXPECT_EQ(b.Ended(), readerStopped);
  settle(io);
  EXPECT_EQ(waiting.outcome, "error: WS Read: connection reset");
  ASSERT_TRUE(waiting.err.has_value());
  EXPECT_TRUE(*waiting.err == readerStopped) << "a copy, not the reader's error itself";

  WaitFor posted, missing;
  posted.Start(io, b, ctx, "released");
  missing.Start(io, b, ctx, "closed");
  settle(io);
  EXPECT_EQ(posted.outcome, "r");
  EXPECT_EQ(missing.outcome, "error: WS Read: connection reset");
}

TEST(ReplyBoard, ContextEndFailsTheWaitWithTheContextsError) {
  boost::asio::io_context io;
  ReplyBoard b(io.get_executor());
  auto [ctx, cancel] = async::Context::Background(io.get_executor()).WithCancel();
  WaitFor w;
  w.Start(io, b, ctx, "claimed");
  settle(io);
  cancel();
  settle(io);
  ASSERT_TRUE(w.err.has_value());
  EXPECT_TRUE(*w.err == *ctx.Err());
  // The wait is gone from the board: a later post reaches nobody.
  b.Post("claimed", "c");
  settle(io);
  EXPECT_EQ(b.Take("claimed"), "c");
}

}  // namespace
}  // namespace rendezvous
