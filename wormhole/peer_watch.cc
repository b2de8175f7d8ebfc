#include "wormhole/peer_watch.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace wormhole {

std::shared_ptr<peerWatch> peerWatch::start(async::Executor ex, std::shared_ptr<msgCollector> collector,
                                            async::CancelFunc stop) {
  auto w = std::make_shared<peerWatch>(ex);
  w->stop_ = std::move(stop);
  async::spawn(ex, watch(std::move(collector), w));
  return w;
}

async::Task<void> peerWatch::watch(std::shared_ptr<msgCollector> collector, std::shared_ptr<peerWatch> w) {
  // Any kind will do: the wait ends with the collector's failure, and a
  // report from the peer is one. A message of the kind waited for (a stray
  // second answer) is no failure: the watch goes on.
  Status r;
  do {
    answerMsg stray;
    r = co_await collector->waitFor(&stray);
  } while (r);
  if (reportedByPeer(r.error().kind())) {
    w->heard_ = r.error();
    if (w->stop_) w->stop_();
  }
  w->ended_.fire();
}

async::Task<std::optional<Error>> peerWatch::reported(std::chrono::milliseconds grace) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (!heard_ && !ended_.fired() && grace.count() > 0) {
    boost::asio::steady_timer t(ended_.executor(), grace);
    (void)co_await (ended_.wait() || t.async_wait(boost::asio::use_awaitable));
  }
  co_return heard_;
}

}  // namespace wormhole
