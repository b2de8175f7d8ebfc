#include "internal/crypto/identifiers.h"

#include <vector>

#include "internal/crypto/hex.h"
#include "internal/crypto/random.h"

namespace crypto {

std::string RandHex(std::size_t byteCount) {
  std::vector<std::uint8_t> b(byteCount);
  randomBytes(b);
  return hexEncode(b);
}

std::string RandSideID() { return RandHex(5); }

std::array<std::uint8_t, 24> RandNonce() {
  std::array<std::uint8_t, 24> n{};
  randomBytes(n);
  return n;
}

}  // namespace crypto
