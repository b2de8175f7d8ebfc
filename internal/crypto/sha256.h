// SHA-256 (OpenSSL, which uses the CPU's SHA instructions where present).
#ifndef ZW_INTERNAL_CRYPTO_SHA256_H_
#define ZW_INTERNAL_CRYPTO_SHA256_H_

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "internal/crypto/as_bytes.h"

namespace crypto {

using Digest = std::array<std::uint8_t, 32>;

Digest Sha256Of(std::span<const std::uint8_t> data);
inline Digest Sha256Of(std::string_view s) { return Sha256Of(AsBytes(s)); }
// The digest written straight into out: for a digest that is secret (of a
// password, of a key exchange), so that no copy is left on the way.
void Sha256Into(std::span<std::uint8_t, 32> out, std::span<const std::uint8_t> data);

// Incremental hasher: update any number of times, then finish once.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void Update(std::span<const std::uint8_t> data);
  Digest Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace crypto

#endif  // ZW_INTERNAL_CRYPTO_SHA256_H_
