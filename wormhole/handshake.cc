/*
 * Builds the texts and address hints with which two peers set up their transit connection. The
 * three handshake lines each carry a value derived from the transit key under a label of their
 * own, so the key itself is never written out. buildTransitMsg turns this side's listener and
 * relay into hints; directAddresses and relayAddresses go the other way and flatten a message's
 * hints into addresses, in the order they were listed.
 */
#include "wormhole/handshake.h"

#include <sodium.h>

#include <charconv>

#include "internal/crypto/hex.h"
#include "internal/crypto/hkdf.h"
#include "internal/crypto/identifiers.h"
#include "wormhole/settings.h"

namespace wormhole {
namespace {

std::string keyedHex(transitKeySpan transitKey, std::string_view label) {
  auto k = crypto::hkdf32(transitKey, label);
  std::string hex = crypto::hexEncode(k);
  // Only the raw derived bytes are wiped; their hex form is returned, since it goes into the
  // handshake line.
  sodium_memzero(k.data(), k.size());
  return hex;
}

// A decimal integer with an optional sign that fits an int.
std::optional<int> parsePort(std::string_view s) {
  // from_chars takes a leading '-' but no '+', so the plus is removed first: "+4001" gives 4001,
  // while "++4001" is refused by the next check.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Both tests are needed: "80x" parses as 80 without an error but stops before the x, and a
  // number too large for an int sets ec.
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

peerAddress makePeerAddress(const std::string& host, int port) {
  return {host, port, joinHostPort(host, std::to_string(port))};
}

}  // namespace

std::string senderHandshakeHeader(transitKeySpan transitKey) {
  return "transit sender " + keyedHex(transitKey, "transit_sender") + " ready\n\n";
}

std::string receiverHandshakeHeader(transitKeySpan transitKey) {
  return "transit receiver " + keyedHex(transitKey, "transit_receiver") + " ready\n\n";
}

std::string relayHandshakeHeader(transitKeySpan transitKey) {
  return relayHandshakeHeader(transitKey, crypto::RandHex(8));
}

std::string relayHandshakeHeader(transitKeySpan transitKey, std::string_view side) {
  return "please relay " + keyedHex(transitKey, "transit_relay_token") + " for side " + std::string(side) + "\n";
}

Result<transitMsg> buildTransitMsg(std::optional<int> listenerPort, const std::vector<std::string>& localAddresses,
                                   std::optional<std::string_view> relayAddr) {
  transitMsg m;
  m.AbilitiesV1 = std::vector<transitAbility>{{std::string(kDirectHintType)}, {std::string(kRelayHintType)}};
  // The list is created even if nothing is added below, so without a listener or relay the message
  // carries an empty list rather than none.
  auto& hints = m.HintsV1.emplace();
  if (listenerPort) {
    for (const auto& a : localAddresses) {
      hints.push_back(transitHintsV1{a, *listenerPort, 0, std::string(kDirectHintType), std::nullopt});
    }
  }
  if (relayAddr) {
    auto hp = splitHostPort(*relayAddr);
    if (!hp) return fail(hp.error());
    auto port = parsePort(hp->second);
    if (!port) return fail("port isn't an integer? " + hp->second);
    // The outer hint has no address of its own; the relay's host and port sit in a nested hint of
    // the direct type, which is where relayAddresses looks for them.
    hints.push_back(transitHintsV1{"", 0, 0, std::string(kRelayHintType),
                                   std::vector<transitHintsV1Hint>{{hp->first, *port, 2.0, std::string(kDirectHintType)}}});
  }
  return m;
}

std::vector<peerAddress> directAddresses(const transitMsg& m) {
  std::vector<peerAddress> out;
  if (!m.HintsV1) return out;
  for (const auto& h : *m.HintsV1) {
    if (h.Type == kDirectHintType) out.push_back(makePeerAddress(h.Hostname, h.Port));
  }
  return out;
}

std::vector<peerAddress> relayAddresses(const transitMsg& m) {
  std::vector<peerAddress> out;
  if (!m.HintsV1) return out;
  for (const auto& h : *m.HintsV1) {
    if (h.Type != kRelayHintType || !h.Hints) continue;
    for (const auto& inner : *h.Hints) {
      if (inner.Type == kDirectHintType) out.push_back(makePeerAddress(inner.Hostname, inner.Port));
    }
  }
  return out;
}

}  // namespace wormhole
