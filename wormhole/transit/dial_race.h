// The file receiver's race: one attempt per address of the sender's hints
// (dial, for a relay the relay request, then the receiver handshake), the
// first confirmed connection taken and every other attempt cancelled.
// Internal to transit (fileTransport's receiver side).
#ifndef ZW_WORMHOLE_TRANSIT_DIAL_RACE_H_
#define ZW_WORMHOLE_TRANSIT_DIAL_RACE_H_

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <optional>
#include <vector>

#include "internal/async/context.h"
#include "wormhole/transit/file_transport.h"
#include "wormhole/transit/handshake.h"
#include "wormhole/transit/tcp_io.h"

namespace wormhole::transit {

// How long the relayed attempts may take from their start.
inline constexpr std::chrono::seconds kRelayPhaseTimeout{5};

// Runs one attempt per address at the same time, for up to `limit` and no
// longer than ctx. The first confirmed connection decides the phase: every
// other attempt is cancelled at once (a dial still in progress stops, a
// handshake waiting on a silent peer is closed), rather than waited for.
// Without a confirmed connection the phase ends when every attempt has
// failed or at its deadline.
async::Task<std::optional<boost::asio::ip::tcp::socket>> RunPhase(const async::Context& ctx,
                                                                  std::vector<PeerAddress> addrs,
                                                                  std::chrono::nanoseconds limit, bool viaRelay,
                                                                  SharedTransitKey key);

// Both kinds of attempt, overlapping: the direct ones at once, for up to
// directConnectTimeout; the relay ones `relayAfter` later, or as soon as
// every direct attempt has failed, each for up to kRelayPhaseTimeout from
// their start. The first confirmed connection, of either kind, decides:
// every other attempt is cancelled then. Without one, the search ends once
// every attempt has failed or reached its deadline, or with ctx.
async::Task<std::optional<TransitConnection>> RunOverlapped(const async::Context& ctx, std::vector<PeerAddress> direct,
                                                            std::vector<PeerAddress> relays,
                                                            std::chrono::nanoseconds relayAfter, SharedTransitKey key);

}  // namespace wormhole::transit

#endif  // ZW_WORMHOLE_TRANSIT_DIAL_RACE_H_
