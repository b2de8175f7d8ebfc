// The keys below the 32-byte shared key of a session: one per sealed phase,
// the verifier shown to the user, and the key handed to transit. Each is
// HKDF-SHA256 without salt, 32 bytes out, selected by a fixed label
// (docs/session.md lists the labels).
#ifndef ZW_WORMHOLE_SESSION_KEY_DERIVATION_H_
#define ZW_WORMHOLE_SESSION_KEY_DERIVATION_H_

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "internal/crypto/secretbox.h"

namespace wormhole::session {

// The key that seals (or opens) one mailbox message: side is the writer's
// side ID, phase the phase name ("version", "0", "1", ...).
crypto::Key derivePhaseKey(std::span<const std::uint8_t> key, std::string_view side, std::string_view phase);

// The key of the transit layer of a transfer under appID.
crypto::Key deriveTransitKey(std::span<const std::uint8_t> key, std::string_view appID);

// The value both users may compare to confirm they talk to each other. A
// plain value, not a Key: it is made to be shown (as hexadecimal text) and
// read out, and as an HKDF output under its own label it tells nothing
// about the shared key or any key derived from it.
std::array<std::uint8_t, 32> deriveVerifier(std::span<const std::uint8_t> key);

}  // namespace wormhole::session

#endif  // ZW_WORMHOLE_SESSION_KEY_DERIVATION_H_
