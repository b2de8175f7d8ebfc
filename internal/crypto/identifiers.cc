/*
 * Draws random bytes and, for the text forms, encodes them as hexadecimal, which doubles the
 * length: RandSideID's 5 bytes become 10 digits.
 */
#include "internal/crypto/identifiers.h"

#include <vector>

#include "internal/crypto/hex.h"
#include "internal/crypto/random.h"

namespace crypto {

std::string RandHex(std::size_t byteCount) {
  std::vector<std::uint8_t> b(byteCount);
  RandomBytes(b);
  return HexEncode(b);
}

std::string RandSideID() { return RandHex(5); }

std::array<std::uint8_t, 24> RandNonce() {
  std::array<std::uint8_t, 24> n{};
  RandomBytes(n);
  return n;
}

}  // namespace crypto
