#include "internal/crypto/random.h"

#include <sodium.h>

#include "internal/errors/error.h"

namespace crypto {

void ensureSodium() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) internalFault("libsodium could not be initialised");
}

void randomBytes(std::span<std::uint8_t> out) {
  ensureSodium();
  if (out.empty()) return;
  randombytes_buf(out.data(), out.size());
}

}  // namespace crypto
