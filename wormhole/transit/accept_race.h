// The file sender's race: connections accepted on the listener and the one
// through the relay each run the sender handshake; the first to complete
// it is confirmed with "go\n", any other that completes is told
// "nevermind\n". Internal to transit (fileTransport's sender side).
#ifndef ZW_WORMHOLE_TRANSIT_ACCEPT_RACE_H_
#define ZW_WORMHOLE_TRANSIT_ACCEPT_RACE_H_

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <optional>
#include <string>

#include "internal/async/context.h"
#include "internal/errors/error.h"
#include "wormhole/transit/file_transport.h"
#include "wormhole/transit/tcp_io.h"

namespace wormhole::transit {

// What the sender's tasks share (the relay task, the accept loop and one
// handshake task per connection); they may outlive the transport. ctx is
// the transfer's: every write of these tasks is bound to it.
struct AcceptState;
std::shared_ptr<AcceptState> NewAcceptState(const async::Context& ctx, SharedTransitKey key);

// Ends every task still running, closing their connections: once the
// acceptor has decided, and when the transport goes away without
// accepting.
void EndAcceptTasks(AcceptState& st);

// Starts the relay task on ex in the background: it connects to the relay
// (for up to relayConnectTimeout), writes the relay
// request, waits for the relay's "ok\n" and then runs the sender handshake
// like any accepted connection. Its failure is reported nowhere: the relay
// is a fallback.
void StartRelayTask(async::Executor ex, PeerAddress relay, std::shared_ptr<AcceptState> st);

// Accepts on the listener (if any) and takes the first connection whose
// handshake completes, relay or direct, and writes it "go\n" (bound to
// ctx). Ends every other task and closes the listener on every way out.
// Errors: the end of ctx, an accept error, or that of the "go\n" write.
async::Task<Result<TransitConnection>> AcceptFirst(const async::Context& ctx, std::shared_ptr<AcceptState> st,
                                                   std::optional<boost::asio::ip::tcp::acceptor> listener);

}  // namespace wormhole::transit

#endif  // ZW_WORMHOLE_TRANSIT_ACCEPT_RACE_H_
