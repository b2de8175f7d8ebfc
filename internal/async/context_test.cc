/*
 * Checks how contexts end: by deadline, by cancel and through a parent, and which error each end
 * leaves behind. Tests that must wait drive one coroutine through runTask on their own io_context;
 * the others need no event loop, because cancelling and zero timeouts take effect inside the call.
 * The last test covers the error comparison that the others rely on.
 */
#include "internal/async/context.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <tuple>

#include "internal/async/queue.h"

namespace async {
namespace {

using namespace std::chrono_literals;

// Runs t to completion on io and returns its value; an exception from t comes out of io.run(). The
// task must finish before io runs out of work, since out is read unchecked.
template <class T>
T runTask(boost::asio::io_context& io, Task<T> t) {
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(t), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
    io.stop();  // a context's deadline timer may still be pending
  });
  io.run();
  return std::move(*out);
}

TEST(Context, DeadlineEndsWaitWithDeadlineError) {
  boost::asio::io_context io;
  auto bg = Context::Background(io.get_executor());
  auto [ctx, cancel] = bg.WithTimeout(20ms);
  // Nothing is ever sent, so only the deadline can end the Receive.
  Queue<int> q(io.get_executor(), 0);
  auto r = runTask(io, q.Receive(ctx));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error() == ErrDeadlineExceeded());
  EXPECT_EQ(r.error().Text(), "context deadline exceeded");
}

TEST(Context, ZeroTimeoutHasEndedAtOnce) {
  boost::asio::io_context io;
  auto [ctx, cancel] = Context::Background(io.get_executor()).WithTimeout(0s);
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(*ctx.Err() == ErrDeadlineExceeded());
}

TEST(Context, CancelOfParentEndsChildWithParentsError) {
  boost::asio::io_context io;
  auto [parent, cancelParent] = Context::Background(io.get_executor()).WithCancel();
  // The child has its own deadline, an hour away, so the ErrCanceled seen below can only have come
  // from the parent.
  auto [child, cancelChild] = parent.WithTimeout(1h);
  cancelParent();
  ASSERT_TRUE(child.Done());
  EXPECT_TRUE(*child.Err() == ErrCanceled());
  cancelChild();  // no effect once ended
  EXPECT_TRUE(*child.Err() == ErrCanceled());
}

TEST(Context, BoundedReturnsOperationResultWhenItWins) {
  boost::asio::io_context io;
  auto [ctx, cancel] = Context::Background(io.get_executor()).WithTimeout(1h);
  auto op = []() -> Task<Result<int>> { co_return 7; };
  auto r = runTask(io, Bounded<int>(ctx, op()));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 7);
}

TEST(Context, BoundedCancelsSlowOperation) {
  boost::asio::io_context io;
  auto [ctx, cancel] = Context::Background(io.get_executor()).WithTimeout(20ms);
  // op stays a named variable because the coroutine reaches io through the lambda object, which
  // must outlive it.
  auto op = [&]() -> Task<Result<int>> {
    boost::asio::steady_timer t(io, 1h);
    co_await t.async_wait(kUseTuple);
    co_return 1;
  };
  auto start = std::chrono::steady_clock::now();
  auto r = runTask(io, Bounded<int>(ctx, op()));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error() == ErrDeadlineExceeded());
  // Bounded awaits the operation it gives up on, so returning well before the hour shows that the
  // timer wait was really cancelled.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// OnDone on a context that has already ended calls its function at once,
// whatever ended it, so that an end which came first is never missed; on
// a running context it calls it once, at the end, unless the registration
// is gone by then.
TEST(Context, OnDoneCallsOnceWhenTheContextEnds) {
  enum class When { endedByCancel, endedByDeadline, endedWithParent, childOfEnded, endsLater, droppedBeforeEnd };
  // For endsLater, nothing runs at registration (0), cancel() brings the count to 1, and
  // cancelParent() adds nothing because ctx has already ended.
  const struct {
    const char* name;
    When w;
    int callsAtOnce, callsAfterEnd;
  } cases[] = {
      // Ended before OnDone: called at once, and never again.
      {"cancelled", When::endedByCancel, 1, 1},
      {"deadline passed", When::endedByDeadline, 1, 1},
      {"parent cancelled", When::endedWithParent, 1, 1},
      {"child of an ended context", When::childOfEnded, 1, 1},
      // Running: called at its end, unless the registration is gone.
      {"ends after registering", When::endsLater, 0, 1},
      {"registration dropped first", When::droppedBeforeEnd, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    auto bg = Context::Background(io.get_executor());
    auto [parent, cancelParent] = bg.WithCancel();
    auto [ctx, cancel] = parent.WithCancel();
    if (c.w == When::endedByCancel) cancel();
    // Replaces both halves with a child of bg, so the cancel() below acts on the new context and
    // cancelParent() no longer reaches ctx.
    if (c.w == When::endedByDeadline) std::tie(ctx, cancel) = bg.WithTimeout(0s);
    if (c.w == When::endedWithParent) cancelParent();
    if (c.w == When::childOfEnded) {
      cancelParent();
      std::tie(ctx, cancel) = parent.WithCancel();
    }
    int calls = 0;
    auto reg = ctx.OnDone([&calls] { ++calls; });
    EXPECT_EQ(calls, c.callsAtOnce);
    if (c.w == When::droppedBeforeEnd) reg.Reset();
    cancel();
    cancelParent();
    reg.Reset();
    EXPECT_EQ(calls, c.callsAfterEnd);
  }
}

// A copy equals its source, while an error built from text or wrapped around another is a
// different one.
TEST(Context, ErrorIdentityIsNotText) {
  Error a("decrypt message failed");
  EXPECT_FALSE(a == errDecryptFailed());
  Error copy = errDecryptFailed();
  EXPECT_TRUE(copy == errDecryptFailed());
  EXPECT_FALSE(Error::Wrap("x", errDecryptFailed()) == errDecryptFailed());
}

}  // namespace
}  // namespace async
