// Lowercase hexadecimal, the form of every byte string inside JSON,
// mailbox bodies and handshake lines.
#ifndef ZW_INTERNAL_CRYPTO_HEX_H_
#define ZW_INTERNAL_CRYPTO_HEX_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/crypto/as_bytes.h"
#include "internal/errors/error.h"

namespace crypto {

// Two lowercase digits per byte, high half first.
std::string HexEncode(std::span<const std::uint8_t> bytes);
inline std::string HexEncode(std::string_view s) { return HexEncode(AsBytes(s)); }

// Accepts upper- and lowercase digits. Fails with "encoding/hex: odd length
// hex string" or "encoding/hex: invalid byte: U+00XX 'c'".
[[nodiscard]] Result<std::vector<std::uint8_t>> HexDecode(std::string_view text);

}  // namespace crypto

#endif  // ZW_INTERNAL_CRYPTO_HEX_H_
