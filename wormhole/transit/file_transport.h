// fileTransport: finds, opens and confirms the one TCP connection that
// carries a file. The file sender listens and waits at the relay
// (listen, startRelay, acceptConnection); the file receiver dials the
// sender's hints, direct first, then relayed (connectDirect,
// connectViaRelay), or both overlapping (connectAny). Handshakes and hints: docs/transit.md.
#ifndef ZW_WORMHOLE_TRANSIT_FILE_TRANSPORT_H_
#define ZW_WORMHOLE_TRANSIT_FILE_TRANSPORT_H_

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/async/context.h"
#include "internal/crypto/secretbox.h"
#include "internal/errors/error.h"
#include "wormhole/session/app_messages.h"

namespace wormhole::transit {

// This machine's non-loopback IPv4 interface addresses, as dotted text,
// without duplicates. Replaceable as a whole (tests advertise loopback).
extern std::function<std::vector<std::string>()> nonLocalhostAddresses;

// The deadline of the receiver's direct phase (the relayed phase has a
// fixed 5 seconds).
extern std::chrono::nanoseconds directConnectTimeout;

// The bound of the file sender's connect to its relay (10 seconds).
extern std::chrono::nanoseconds relayConnectTimeout;

// A confirmed connection of the file receiver, and the path it took.
struct TransitConnection {
  boost::asio::ip::tcp::socket sock;
  bool viaRelay = false;
};

class fileTransport {
 public:
  // An empty relayAddr means no relay is used. The transit key becomes the
  // transport's: it and every task it starts (handshakes, connection
  // attempts, which may end after it) share that one copy, wiped when the
  // last of them is done.
  fileTransport(async::Executor ex, crypto::Key transitKey, std::string appID, std::string relayAddr);
  ~fileTransport();
  fileTransport(const fileTransport&) = delete;
  fileTransport& operator=(const fileTransport&) = delete;

  // File sender: listen on all addresses, system-chosen port.
  [[nodiscard]] Status listen();
  // File sender: starts the relay task in the background and returns at
  // once; nothing when relayAddr is empty. The task connects to the relay
  // (for up to relayConnectTimeout), writes the relay request, waits for
  // the relay's "ok\n" and then runs the sender handshake like any
  // accepted connection, offering it to acceptConnection. The relay is a
  // fallback: a failure of the task is reported nowhere. It ends, closing
  // its connection, with ctx, once acceptConnection has decided, or when
  // the transport is destroyed. ctx is the transfer's: it bounds every
  // write of this transport's tasks; pass acceptConnection the same.
  // Error: that of ParseRelayAddress.
  [[nodiscard]] Status startRelay(const async::Context& ctx);
  // Abilities, direct hints (listener port on each nonLocalhostAddresses
  // entry), relay hint (once startRelay has started the relay task, whether
  // or not it has reached the relay: the peer's own attempt is the test).
  [[nodiscard]] Result<session::transitMsg> makeTransitMsg() const;
  // File sender: the first connection whose handshake completes, confirmed
  // with "go\n" (a write bound to ctx); the others get "nevermind\n".
  // Ends the relay task unless its connection is the one returned, and
  // closes the listener.
  async::Task<Result<boost::asio::ip::tcp::socket>> acceptConnection(const async::Context& ctx);
  // After acceptConnection: the connection it returned came through the
  // relay.
  [[nodiscard]] bool acceptedViaRelay() const;

  // File receiver: dial every direct hint in parallel for up to
  // directConnectTimeout (never past ctx); the first confirmed connection,
  // or none. The other attempts are cancelled as soon as one is confirmed.
  async::Task<std::optional<boost::asio::ip::tcp::socket>> connectDirect(const async::Context& ctx,
                                                                         const session::transitMsg& peer);
  // File receiver: the same through every relay hint, for up to 5 seconds.
  async::Task<std::optional<boost::asio::ip::tcp::socket>> connectViaRelay(const async::Context& ctx,
                                                                           const session::transitMsg& peer);
  // File receiver: both at once, overlapping. The direct hints are dialled
  // at once, for up to directConnectTimeout; the relay hints relayAfter
  // later, or as soon as every direct attempt has failed, for up to 5
  // seconds from then. The first confirmed connection of either kind is
  // returned and every other attempt is cancelled; none when every attempt
  // failed or ran out of time, or ctx ended.
  async::Task<std::optional<TransitConnection>> connectAny(const async::Context& ctx, const session::transitMsg& peer,
                                                           std::chrono::nanoseconds relayAfter);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace wormhole::transit

#endif  // ZW_WORMHOLE_TRANSIT_FILE_TRANSPORT_H_
