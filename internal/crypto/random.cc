/*
 * Wraps libsodium's random generator, initialising the library before its first use.
 */
#include "internal/crypto/random.h"

#include <sodium.h>

#include "internal/errors/error.h"

namespace crypto {

void EnsureSodium() {
  // A static local is initialised once, even with concurrent callers. sodium_init returns 1 when
  // already initialised, hence >= 0.
  static const bool kSodiumReady = sodium_init() >= 0;
  if (!kSodiumReady) InternalFault("libsodium could not be initialised");
}

void RandomBytes(std::span<std::uint8_t> out) {
  EnsureSodium();
  if (out.empty()) return;
  randombytes_buf(out.data(), out.size());
}

}  // namespace crypto
