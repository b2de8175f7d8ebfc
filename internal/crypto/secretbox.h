// NaCl secretbox (XSalsa20-Poly1305, libsodium). A box is the 16-byte
// authenticator followed by the ciphertext, as long as the plaintext.
#ifndef ZW_INTERNAL_CRYPTO_SECRETBOX_H_
#define ZW_INTERNAL_CRYPTO_SECRETBOX_H_

#include <sodium.h>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "internal/crypto/secret_bytes.h"

namespace crypto {

inline constexpr std::size_t kKeyBytes = crypto_secretbox_KEYBYTES;      // 32
inline constexpr std::size_t kNonceBytes = crypto_secretbox_NONCEBYTES;  // 24
inline constexpr std::size_t kMacBytes = crypto_secretbox_MACBYTES;      // 16

// A 32-byte secret key: move-only, wiped on destruction and when moved
// from (secret_bytes.h gives the contract).
using Key = SecretBytes<kKeyBytes>;

using Nonce = std::array<std::uint8_t, kNonceBytes>;

// Seals msg into out, which must hold msg.size() + kMacBytes bytes. out
// may not overlap msg.
void SealInto(std::span<std::uint8_t> out, std::span<const std::uint8_t> msg, const Nonce& nonce, const Key& key);
std::vector<std::uint8_t> Seal(std::span<const std::uint8_t> msg, const Nonce& nonce, const Key& key);

// Opens box into out (box.size() - kMacBytes bytes). False when the box is
// shorter than the authenticator or does not verify; nothing is then
// written to out. The length is checked before the MAC size is subtracted.
[[nodiscard]] bool OpenInto(std::span<std::uint8_t> out, std::span<const std::uint8_t> box, const Nonce& nonce,
                            const Key& key);
// Opens box; empty optional-like result signalled by returning false.
[[nodiscard]] bool Open(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> box, const Nonce& nonce,
                        const Key& key);

}  // namespace crypto

#endif  // ZW_INTERNAL_CRYPTO_SECRETBOX_H_
