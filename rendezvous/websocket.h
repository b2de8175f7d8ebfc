// WebSocket: the one connection of a rendezvous client. Dials a "ws" or
// "wss" URL, reads whole messages, writes text messages, closes with status
// 1000. No subprotocol, no extra header and no compression are offered;
// "wss" verifies the server's certificate chain and host name.
//
// One read and one write may be outstanding at a time (the client's reader
// task reads; requests write one at a time). The end of the context given
// to an operation cancels every operation on the connection: a message cut
// in half leaves the stream unusable, so the connection is then broken and
// Close only drops the socket.
#ifndef ZW_RENDEZVOUS_WEBSOCKET_H_
#define ZW_RENDEZVOUS_WEBSOCKET_H_

#include <cstddef>
#include <memory>
#include <string>

#include "internal/async/context.h"
#include "internal/errors/error.h"

namespace boost::asio::ssl {
class context;  // NOLINT(readability-identifier-naming): Asio's name
}

namespace rendezvous {

// Longest incoming message; a longer one fails the read.
inline constexpr std::size_t kReadMessageMax = 32768;

class WebSocket {
 public:
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;
  ~WebSocket();

  // Resolves, connects, runs the TLS handshake for "wss" and the opening
  // handshake, all bounded by ctx. tls: the trust settings for "wss"; when
  // null, the system's default certificate store. The error text is the
  // cause only; the caller adds the URL.
  static async::Task<Result<std::shared_ptr<WebSocket>>> Dial(const async::Context& ctx, std::string url,
                                                              std::shared_ptr<boost::asio::ssl::context> tls = {});

  // The next whole data message, text or binary. When ctx ends during the
  // read the error is the context's error.
  async::Task<Result<std::string>> Read(const async::Context& ctx);
  // Writes text as one text message.
  async::Task<Status> Write(const async::Context& ctx, std::string text);
  // Sends a close frame (1000, empty reason) and waits for the server's,
  // within 5 seconds and only while ctx lasts (an ended ctx skips the
  // closing handshake); then closes the socket. Never fails; idempotent.
  async::Task<void> Close(const async::Context& ctx);

 private:
  // The Beast stream and its state, kept out of this header.
  class Conn;
  explicit WebSocket(std::shared_ptr<Conn> conn);
  std::shared_ptr<Conn> conn_;
};

}  // namespace rendezvous

#endif  // ZW_RENDEZVOUS_WEBSOCKET_H_
