#include "devserver/relay/relay.h"

#include <algorithm>
#include <boost/asio/write.hpp>

#include "devserver/relay/pump.h"
#include "devserver/relay/request.h"

namespace devrelay {

using boost::asio::ip::tcp;

async::Task<void> Relay::Serve(tcp::acceptor& acceptor) {
  while (true) {
    auto [ec, socket] = co_await acceptor.async_accept(async::kUseTuple);
    if (ec) {
      if (ec == boost::asio::error::operation_aborted) co_return;
      continue;  // e.g. out of descriptors for a moment; keep serving the others
    }
    async::Spawn(acceptor.get_executor(), handle(std::make_shared<Conn>(std::move(socket))));
  }
}

async::Task<void> Relay::handle(std::shared_ptr<Conn> conn) {
  // One byte at a time: nothing after the line feed may be taken from the
  // stream, it belongs to the partner.
  std::string line;
  while (line.size() < kMaxRequestLine && !line.ends_with('\n')) {
    char c;
    auto [ec, n] = co_await conn->socket.async_read_some(boost::asio::buffer(&c, 1), async::kUseTuple);
    if (ec) co_return;
    line += c;
  }
  auto request = ParseRelayRequest(line);
  if (!request) {
    report_.Write({{"event", "rejected"}, {"line", line}});
    co_return;  // the socket closes with conn
  }
  conn->token = request->token;
  conn->side = request->side;
  report_.Write({{"event", "request"}, {"token", conn->token}, {"side", conn->side}});
  boost::system::error_code ignored;
  conn->socket.set_option(tcp::no_delay(true), ignored);

  auto& queue = waiting_[conn->token];
  auto partner = std::find_if(queue.begin(), queue.end(), [&](const auto& w) { return w->side != conn->side; });
  if (partner == queue.end()) {
    queue.push_back(conn);
    co_await waitForPartner(conn);
    co_return;
  }
  std::shared_ptr<Conn> a = *partner;
  queue.erase(partner);
  if (queue.empty()) waiting_.erase(conn->token);
  a->paired = true;
  a->socket.cancel(ignored);  // ends a's wait in waitForPartner
  co_await relayPair(a, conn);
}

async::Task<void> Relay::waitForPartner(std::shared_ptr<Conn> conn) {
  // Peeking notices a client that gives up while waiting, without taking
  // any byte it may already have sent for its partner.
  char c;
  auto [ec, n] =
      co_await conn->socket.async_receive(boost::asio::buffer(&c, 1), tcp::socket::message_peek, async::kUseTuple);
  if (conn->paired) co_return;
  if (!ec && n > 0) co_return;  // early bytes: stays in the table, unwatched
  report_.Write({{"event", "abandoned"}, {"token", conn->token}, {"side", conn->side}});
  auto it = waiting_.find(conn->token);
  if (it != waiting_.end()) {
    std::erase(it->second, conn);
    if (it->second.empty()) waiting_.erase(it);
  }
}

async::Task<void> Relay::relayPair(std::shared_ptr<Conn> a, std::shared_ptr<Conn> b) {
  report_.Write({{"event", "paired"}, {"token", a->token}});
  std::string answer = options_.answer.value_or("ok\n");
  PumpCounts counts;
  auto [aec, an] = co_await boost::asio::async_write(a->socket, boost::asio::buffer(answer), async::kUseTuple);
  auto [bec, bn] = co_await boost::asio::async_write(b->socket, boost::asio::buffer(answer), async::kUseTuple);
  if (!aec && !bec && !options_.answer) {
    counts = co_await PumpPair(a->socket, b->socket, {options_.cutAfter, options_.flipOffset});
  }
  boost::system::error_code ignored;
  a->socket.close(ignored);
  b->socket.close(ignored);
  report_.Write({{"event", "closed"}, {"token", a->token}, {"a_to_b", counts.aToB}, {"b_to_a", counts.bToA}});
}

}  // namespace devrelay
