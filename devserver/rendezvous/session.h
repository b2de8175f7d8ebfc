// Session: one client's WebSocket connection to the rendezvous server, from
// the handshake until the client goes away. The records are described in
// devserver/README.md.
//
// A session reads records one by one and answers each at once; everything
// it sends goes through one outbox drained by a single writer, so acks,
// replies and mailbox deliveries leave in the order they were queued.
#ifndef ZW_DEVSERVER_RENDEZVOUS_SESSION_H_
#define ZW_DEVSERVER_RENDEZVOUS_SESSION_H_

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "devserver/common/report.h"
#include "devserver/rendezvous/hub.h"
#include "devserver/rendezvous/options.h"
#include "internal/async/task.h"

namespace devrendezvous {

class Session : public MailboxListener, public std::enable_shared_from_this<Session> {
 public:
  // hub, report and options must outlive the session.
  Session(boost::asio::ip::tcp::socket socket, Hub& hub, devserver::Report& report, const Options& options,
          HolderID id);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Serves the connection until it ends; never fails.
  async::Task<void> Run();

  void OnMessage(const MailboxMessage& m) override;

 private:
  using Record = nlohmann::ordered_json;

  async::Task<void> readLoop();
  async::Task<void> writeLoop();
  void handle(const std::string& text);
  void dispatch(const std::string& type, const Record& rec);

  // Queues text for the writer; after the welcome, nothing under --no-ack.
  void enqueue(std::string text);
  void reply(Record r);
  void replyError(const std::string& error, Record orig);

  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  Hub& hub_;
  devserver::Report& report_;
  const Options& options_;
  HolderID id_;

  std::optional<std::string> side_, appid_;  // set by "bind"
  std::optional<std::string> mailbox_;       // the open mailbox

  std::deque<std::string> outbox_;
  boost::asio::steady_timer wake_;  // woken when the outbox fills or the session ends
  bool welcomed_ = false;
  bool ended_ = false;
};

}  // namespace devrendezvous

#endif  // ZW_DEVSERVER_RENDEZVOUS_SESSION_H_
