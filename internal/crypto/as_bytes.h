// The bytes of a text, as the hashing and sealing functions take them.
#ifndef ZW_INTERNAL_CRYPTO_AS_BYTES_H_
#define ZW_INTERNAL_CRYPTO_AS_BYTES_H_

#include <cstdint>
#include <span>
#include <string_view>

namespace crypto {

inline std::span<const std::uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace crypto

#endif  // ZW_INTERNAL_CRYPTO_AS_BYTES_H_
