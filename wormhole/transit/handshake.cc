/*
 * Turns a transit key into the texts that open a connection, and addresses into hints and back.
 * Each header derives its hexadecimal value from the same key under its own label. BuildTransitMsg
 * is the outgoing path: it filters the local addresses, parses the relay text and appends the
 * resulting hints. DirectAddresses and RelayAddresses are the incoming path, picking the hints
 * whose type matches and giving each a printable form. Nothing is kept between calls.
 */
#include "wormhole/transit/handshake.h"

#include <boost/asio/ip/address_v4.hpp>
#include <set>

#include "internal/crypto/hex.h"
#include "internal/crypto/hkdf.h"
#include "internal/crypto/identifiers.h"
#include "wormhole/transit/host_port.h"

namespace wormhole::transit {
namespace {

// The label separates the derived values, so sender, receiver and relay texts carry different
// digits for one key. The 32 derived bytes become 64 digits: 15 + 64 + 8 makes the 87 bytes of the
// sender text.
std::string keyedHex(TransitKeySpan transitKey, std::string_view label) {
  const crypto::Key k = crypto::Hkdf32(transitKey, label);
  return crypto::HexEncode(k.Bytes());
}

// The host stays bare while the text gets brackets when needed: "fe80::1" with 4000 gives
// "[fe80::1]:4000".
PeerAddress makePeerAddress(const std::string& host, int port) {
  return {host, port, JoinHostPort(host, std::to_string(port))};
}

// 169.254.0.0/16: an address a peer elsewhere can rarely reach.
bool isLinkLocalIPv4(const std::string& a) {
  boost::system::error_code ec;
  // The error_code overload reports text that is not IPv4 through ec instead of throwing, so an
  // IPv6 address simply counts as not link-local.
  auto v4 = boost::asio::ip::make_address_v4(a, ec);
  return !ec && (v4.to_uint() & 0xFFFF0000u) == 0xA9FE0000u;
}

// The local addresses that become direct hints. The addresses keep the
// order the system reports them in, except that link-local IPv4 addresses
// (169.254/16) go after all others; a repeated address is dropped; of what
// remains the first kMaxDirectHints are kept and the rest dropped, so that
// the transit message always fits the mailbox (see kMaxDirectHints).
std::vector<std::string> directHintAddresses(const std::vector<std::string>& localAddresses) {
  std::vector<std::string> first, linkLocal;
  std::set<std::string> seen;
  for (const auto& a : localAddresses) {
    // Repeats are judged by exact text, and the first occurrence fixes the position.
    if (!seen.insert(a).second) continue;
    (isLinkLocalIPv4(a) ? linkLocal : first).push_back(a);
  }
  // Joining before the cut makes link-local addresses the first to go: 63 others and 3 link-local
  // ones leave room for just one of the latter.
  first.insert(first.end(), linkLocal.begin(), linkLocal.end());
  if (first.size() > kMaxDirectHints) first.resize(kMaxDirectHints);
  return first;
}

}  // namespace

std::string senderHandshakeHeader(TransitKeySpan transitKey) {
  return "transit sender " + keyedHex(transitKey, "transit_sender") + " ready\n\n";
}

std::string receiverHandshakeHeader(TransitKeySpan transitKey) {
  return "transit receiver " + keyedHex(transitKey, "transit_receiver") + " ready\n\n";
}

std::string relayHandshakeHeader(TransitKeySpan transitKey) {
  return relayHandshakeHeader(transitKey, crypto::RandHex(8));
}

std::string relayHandshakeHeader(TransitKeySpan transitKey, std::string_view side) {
  return "please relay " + keyedHex(transitKey, "transit_relay_token") + " for side " + std::string(side) + "\n";
}

Result<session::transitMsg> BuildTransitMsg(std::optional<int> listenerPort,
                                            const std::vector<std::string>& localAddresses,
                                            std::optional<std::string_view> relayAddr) {
  session::transitMsg m;
  m.AbilitiesV1 = std::vector<session::transitAbility>{{std::string(kDirectHintType)}, {std::string(kRelayHintType)}};
  // The list is created even when no hint follows, so the message holds an empty list rather than
  // none.
  auto& hints = m.HintsV1.emplace();
  if (listenerPort) {
    for (const auto& a : directHintAddresses(localAddresses)) {
      hints.push_back(session::transitHintsV1{a, *listenerPort, 0, std::string(kDirectHintType), std::nullopt});
    }
  }
  if (relayAddr) {
    auto relay = ParseRelayAddress(*relayAddr);
    // A bad relay address fails the whole call; direct hints already gathered are discarded.
    if (!relay) return Fail(relay.error());
    // The outer hint has no address of its own; the relay's host and port sit in the inner hint,
    // where RelayAddresses looks.
    hints.push_back(session::transitHintsV1{
        "", 0, 0, std::string(kRelayHintType),
        std::vector<session::transitHintsV1Hint>{{relay->host, relay->port, 2.0, std::string(kDirectHintType)}}});
  }
  return m;
}

Result<PeerAddress> ParseRelayAddress(std::string_view relayAddr) {
  auto hp = SplitHostPort(relayAddr);
  if (!hp) return Fail(hp.error());
  auto port = ParsePort(hp->second);
  if (!port) return Fail("port isn't an integer? " + hp->second);
  // The text keeps the caller's spelling: "host:04001" gives port 4001 but is still shown as
  // "host:04001".
  return PeerAddress{hp->first, *port, std::string(relayAddr)};
}

std::vector<PeerAddress> DirectAddresses(const session::transitMsg& m) {
  std::vector<PeerAddress> out;
  if (!m.HintsV1) return out;
  for (const auto& h : *m.HintsV1) {
    if (h.Type == kDirectHintType) out.push_back(makePeerAddress(h.Hostname, h.Port));
  }
  return out;
}

std::vector<PeerAddress> RelayAddresses(const session::transitMsg& m) {
  std::vector<PeerAddress> out;
  if (!m.HintsV1) return out;
  for (const auto& h : *m.HintsV1) {
    // The inner list is optional, so its presence is checked before the loop below dereferences
    // it.
    if (h.Type != kRelayHintType || !h.Hints) continue;
    for (const auto& inner : *h.Hints) {
      if (inner.Type == kDirectHintType) out.push_back(makePeerAddress(inner.Hostname, inner.Port));
    }
  }
  return out;
}

}  // namespace wormhole::transit
