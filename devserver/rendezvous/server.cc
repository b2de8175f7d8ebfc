#include "devserver/rendezvous/server.h"

#include "devserver/rendezvous/hub.h"
#include "devserver/rendezvous/session.h"

namespace devrendezvous {

async::Task<void> Serve(boost::asio::ip::tcp::acceptor& acceptor, devserver::Report& report, const Options& options) {
  Hub hub;
  HolderID next = 1;
  while (true) {
    auto [ec, socket] = co_await acceptor.async_accept(async::kUseTuple);
    if (ec) {
      if (ec == boost::asio::error::operation_aborted) co_return;
      continue;  // e.g. out of descriptors for a moment; keep serving the others
    }
    // Small replies follow each other ("ack", then "allocated"): send each at once.
    boost::system::error_code nodelayError;
    socket.set_option(boost::asio::ip::tcp::no_delay(true), nodelayError);
    auto session = std::make_shared<Session>(std::move(socket), hub, report, options, next++);
    // The coroutine keeps the session alive; the hub outlives every session
    // because this loop never returns while the io_context runs.
    async::Spawn(acceptor.get_executor(), session->Run());
  }
}

}  // namespace devrendezvous
