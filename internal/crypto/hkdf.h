// HKDF with SHA-256 (RFC 5869). An empty salt means RFC 5869's default of
// 32 zero bytes. Every derivation of the system asks for far less than
// HKDF can give, so a failure is an internal fault.
#ifndef ZW_INTERNAL_CRYPTO_HKDF_H_
#define ZW_INTERNAL_CRYPTO_HKDF_H_

#include <cstdint>
#include <span>
#include <string_view>

#include "internal/crypto/secretbox.h"

namespace crypto {

// Derives out.size() bytes straight into out, so that secret output lives
// only where the caller keeps it.
void HkdfSha256Into(std::span<std::uint8_t> out, std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                    std::span<const std::uint8_t> info);

// The common case: no salt, a text label as info, a 32-byte key out. The
// key is derived inside the returned Key, never in a plain buffer.
Key Hkdf32(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> info);
inline Key Hkdf32(std::span<const std::uint8_t> ikm, std::string_view info) {
  return Hkdf32(ikm, {reinterpret_cast<const std::uint8_t*>(info.data()), info.size()});
}

}  // namespace crypto

#endif  // ZW_INTERNAL_CRYPTO_HKDF_H_
