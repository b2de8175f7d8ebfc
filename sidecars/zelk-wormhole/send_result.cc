/*
 * Turns the one result a send delivers into the run's final status, and on failure holds the run
 * open while the send closes down.
 */
#include "sidecars/zelk-wormhole/send_result.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "sidecars/zelk-wormhole/event.h"
#include "wormhole/closing.h"

namespace sidecar {

async::Task<Status> AwaitSendResult(const async::Context& ctx, const wormhole::SendHandle& handle) {
  using namespace boost::asio::experimental::awaitable_operators;
  using namespace std::chrono_literals;
  auto result = co_await handle.result->Receive(ctx);
  Status outcome;
  if (!result) {
    outcome = Fail(result.error());
  } else if (result->Error) {
    outcome = Fail(*result->Error);
  } else if (!result->OK) {
    outcome = Fail("send failed");
  }
  if (outcome) {
    Emit({.Type = "complete"});
    co_return outcome;
  }
  // Whichever ends first cancels the other. The extra second lets closing steps that use up their
  // whole limit still finish ahead of the timer.
  boost::asio::steady_timer limit(ctx.GetExecutor(), wormhole::kFarewellLimit + 1s);
  (void)co_await (handle.finished->Wait() || limit.async_wait(boost::asio::use_awaitable));
  co_return outcome;
}

}  // namespace sidecar
