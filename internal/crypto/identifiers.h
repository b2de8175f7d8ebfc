// Random identifiers: side IDs, rendezvous message IDs, relay sides and
// nonces, all from the secure random source.
#ifndef ZW_INTERNAL_CRYPTO_IDENTIFIERS_H_
#define ZW_INTERNAL_CRYPTO_IDENTIFIERS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace crypto {

// byteCount random bytes as 2 * byteCount lowercase hexadecimal digits.
std::string RandHex(std::size_t byteCount);
// A side ID: 10 hexadecimal digits (5 bytes).
std::string RandSideID();
// 24 random bytes.
std::array<std::uint8_t, 24> RandNonce();

}  // namespace crypto

#endif  // ZW_INTERNAL_CRYPTO_IDENTIFIERS_H_
