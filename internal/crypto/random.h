// The secure random source (libsodium's, which asks the operating system).
// It cannot fail once sodium is initialised; failure to initialise is an
// internal fault.
#ifndef ZW_INTERNAL_CRYPTO_RANDOM_H_
#define ZW_INTERNAL_CRYPTO_RANDOM_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace crypto {

// Initialises libsodium once; every function of this folder calls it.
void EnsureSodium();

// Fills out with random bytes.
void RandomBytes(std::span<std::uint8_t> out);

}  // namespace crypto

#endif  // ZW_INTERNAL_CRYPTO_RANDOM_H_
