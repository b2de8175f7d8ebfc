// spake2: one side of the password-authenticated key exchange of a session,
// in its symmetric mode over the Ed25519 group (both sides take the same
// role). docs/session.md gives the message and the transcript byte for byte.
//
// Secrets (the password digest, both scalars) live in SecretBytes and are
// wiped when the object is destroyed; so is every secret value computed on
// the way (x*B, p*S, K, the transcript). Hold it only from WritePake until
// ReadPake.
#ifndef ZW_WORMHOLE_SESSION_SPAKE2_H_
#define ZW_WORMHOLE_SESSION_SPAKE2_H_

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "internal/crypto/secretbox.h"
#include "internal/errors/error.h"

namespace wormhole::session {

class Spake2 {
 public:
  static constexpr std::size_t kElementBytes = 32;
  static constexpr std::size_t kMessageBytes = 1 + kElementBytes;
  // The side byte of the symmetric role, 'S'.
  static constexpr std::uint8_t kSymmetricSide = 0x53;

  // Starts an exchange keyed by password, bound to identity, with a secret
  // drawn from the secure random source.
  static std::unique_ptr<Spake2> Start(std::string_view password, std::string_view identity);
  // As start, with the 64 bytes that would otherwise be drawn at random.
  // Only for tests that need a fixed secret.
  static std::unique_ptr<Spake2> StartWithSecretBytes(std::string_view password, std::string_view identity,
                                                      std::span<const std::uint8_t, 64> secretBytes);

  Spake2(const Spake2&) = delete;
  Spake2& operator=(const Spake2&) = delete;
  ~Spake2();

  // The 33-byte message for the peer: side byte, then this side's element.
  [[nodiscard]] const std::array<std::uint8_t, kMessageBytes>& Message() const { return message_; }

  // Takes the peer's message apart and returns the 32-byte shared key.
  // Errors: "Element is zero", "Element is not in right group", "Reflection
  // attack  detected. Aborting", "I'm in symmetric mode but got side %c",
  // and, for a message that is not 33 bytes long, "SPAKE2 message is empty"
  // or "SPAKE2 message has %d bytes, want 33".
  [[nodiscard]] Result<crypto::Key> Finish(std::span<const std::uint8_t> peerMessage) const;

 private:
  Spake2() = default;
  void init(std::string_view password, std::string_view identity, std::span<const std::uint8_t, 64> secretBytes);

  crypto::SecretBytes<32> passwordDigest_;
  std::array<std::uint8_t, 32> identityDigest_{};
  crypto::SecretBytes<32> pw_;      // password scalar, little-endian
  crypto::SecretBytes<32> secret_;  // secret scalar, little-endian
  std::array<std::uint8_t, kElementBytes> element_{};
  std::array<std::uint8_t, kMessageBytes> message_{};
};

// The fixed element S of the symmetric mode, encoded.
const std::array<std::uint8_t, 32>& Spake2ElementS();

}  // namespace wormhole::session

#endif  // ZW_WORMHOLE_SESSION_SPAKE2_H_
