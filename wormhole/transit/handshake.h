// The texts that open a transit connection, and the transit hints: what a
// side advertises in its transit message and the addresses a peer's
// message names. Formats: docs/transit.md.
#ifndef ZW_WORMHOLE_TRANSIT_HANDSHAKE_H_
#define ZW_WORMHOLE_TRANSIT_HANDSHAKE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "wormhole/session/app_messages.h"

namespace wormhole::transit {

using TransitKeySpan = std::span<const std::uint8_t, 32>;

// "transit sender <hex> ready\n\n" (87 bytes), built anew on every call.
std::string senderHandshakeHeader(TransitKeySpan transitKey);
// "transit receiver <hex> ready\n\n" (89 bytes).
std::string receiverHandshakeHeader(TransitKeySpan transitKey);
// "please relay <hex> for side <side>\n" (104 bytes); the side is 16 fresh
// random hexadecimal digits on every call, the token the same for both
// peers of a transfer.
std::string relayHandshakeHeader(TransitKeySpan transitKey);
// The same request for the given side (16 hexadecimal digits).
std::string relayHandshakeHeader(TransitKeySpan transitKey, std::string_view side);

inline constexpr std::string_view kRelayOk = "ok\n";
inline constexpr std::string_view kGo = "go\n";
inline constexpr std::string_view kNevermind = "nevermind\n";

inline constexpr std::string_view kDirectHintType = "direct-tcp-v1";
inline constexpr std::string_view kRelayHintType = "relay-v1";

// The most direct hints a transit message carries. A direct hint for an
// IPv4 address takes at most 93 bytes of JSON with its comma, so 64 of
// them with the abilities and a relay hint make about 6 KB of plaintext,
// some 12.5 KB as the sealed hexadecimal body: well within the 32768 bytes a peer reads
// per mailbox message, however many addresses the machine has.
inline constexpr std::size_t kMaxDirectHints = 64;

// The transit message of a side: both abilities; when it listens on
// listenerPort, one direct hint per local address, in the order given but
// with link-local IPv4 addresses (169.254/16) last, without repeats, and at
// most kMaxDirectHints of them; the relay hint when it holds a relay
// connection to relayAddr. Fails as ParseRelayAddress does.
[[nodiscard]] Result<session::transitMsg> BuildTransitMsg(std::optional<int> listenerPort,
                                                          const std::vector<std::string>& localAddresses,
                                                          std::optional<std::string_view> relayAddr);

// An address to dial: one named by a peer's hint, or the relay's.
struct PeerAddress {
  std::string host;
  int port = 0;
  std::string text;  // host:port as errors name it (an IPv6 host in brackets)
};

// The relay address as host:port text, with the text itself. Fails with
// the splitting error of SplitHostPort, or "port isn't an integer? %s"
// when the port is not a port number (ParsePort).
[[nodiscard]] Result<PeerAddress> ParseRelayAddress(std::string_view relayAddr);

// The top-level hints of type "direct-tcp-v1", in hint order.
std::vector<PeerAddress> DirectAddresses(const session::transitMsg& m);
// The "direct-tcp-v1" inner hints of the "relay-v1" hints, in hint order.
std::vector<PeerAddress> RelayAddresses(const session::transitMsg& m);

}  // namespace wormhole::transit

#endif  // ZW_WORMHOLE_TRANSIT_HANDSHAKE_H_
