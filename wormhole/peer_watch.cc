#include "wormhole/peer_watch.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace wormhole {

std::shared_ptr<PeerWatch> PeerWatch::Start(async::Executor ex, std::shared_ptr<session::msgCollector> collector,
                                            async::CancelFunc stop) {
  auto w = std::make_shared<PeerWatch>(ex);
  w->stop_ = std::move(stop);
  async::Spawn(ex, watch(std::move(collector), w));
  return w;
}

async::Task<void> PeerWatch::watch(std::shared_ptr<session::msgCollector> collector, std::shared_ptr<PeerWatch> w) {
  // Any kind will do: the wait ends with the collector's failure, and a
  // report from the peer is one. A message of the kind waited for (a stray
  // second answer) is no failure: the watch goes on.
  Status r;
  do {
    session::answerMsg stray;
    r = co_await collector->waitFor(&stray);
  } while (r);
  if (ReportedByPeer(r.error().Kind())) {
    w->heard_ = r.error();
    if (w->stop_) w->stop_();
  }
  w->ended_.Fire();
}

async::Task<std::optional<Error>> PeerWatch::Reported(std::chrono::milliseconds grace) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (!heard_ && !ended_.Fired() && grace.count() > 0) {
    boost::asio::steady_timer t(ended_.GetExecutor(), grace);
    (void)co_await (ended_.Wait() || t.async_wait(boost::asio::use_awaitable));
  }
  co_return heard_;
}

}  // namespace wormhole
