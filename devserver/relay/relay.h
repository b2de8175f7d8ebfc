// Relay: the transit relay's accept loop and its table of connections
// waiting for a partner.
//
// Each connection sends one request line (request.h). Two connections with
// the same token and different sides are paired: both get "ok\n", the
// first-arrived (a) first, and their bytes are then pumped (pump.h). A
// connection waits in the table until its partner arrives or it closes;
// connections with the same token and the same side never pair, and a
// malformed request is closed at once.
#ifndef ZW_DEVSERVER_RELAY_RELAY_H_
#define ZW_DEVSERVER_RELAY_RELAY_H_

#include <boost/asio/ip/tcp.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "devserver/common/report.h"
#include "devserver/relay/options.h"
#include "internal/async/task.h"

namespace devrelay {

class Relay {
 public:
  // report and options must outlive the relay.
  Relay(devserver::Report& report, const Options& options) : report_(report), options_(options) {}
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Accepts connections on acceptor (already listening) until it is
  // closed.
  async::Task<void> Serve(boost::asio::ip::tcp::acceptor& acceptor);

 private:
  struct Conn {
    explicit Conn(boost::asio::ip::tcp::socket s) : socket(std::move(s)) {}
    boost::asio::ip::tcp::socket socket;
    std::string token, side;
    bool paired = false;  // then owned by the partner's coroutine
  };

  async::Task<void> handle(std::shared_ptr<Conn> conn);
  async::Task<void> waitForPartner(std::shared_ptr<Conn> conn);
  async::Task<void> relayPair(std::shared_ptr<Conn> a, std::shared_ptr<Conn> b);

  devserver::Report& report_;
  const Options& options_;
  // Connections waiting for a partner, by token, oldest first.
  std::map<std::string, std::vector<std::shared_ptr<Conn>>> waiting_;
};

}  // namespace devrelay

#endif  // ZW_DEVSERVER_RELAY_RELAY_H_
