// SecretBytes<N>: the one holder of key material (keys, SPAKE2 scalars and
// the secret values computed from them). crypto::Key is SecretBytes<32>.
//
// The contract:
//  - Move-only. Copying does not compile; a second holder of the same bytes
//    is made with Clone(), so every copy of a secret shows in the code.
//  - A move hands the bytes over and leaves the source all zero; a
//    move-assignment first wipes what the target held.
//  - Destruction wipes the bytes with sodium_memzero, which the compiler
//    may not drop as a dead store.
//  - A default-made one is all zero; fill it through Writable() (HKDF,
//    SHA-256 and libsodium write straight into it, so no unwiped copy of the
//    value is ever made on the way).
//  - Bytes() is a view: never keep it past the holder. Nothing here turns
//    the bytes into text; a secret reaches a string only where someone
//    writes HexEncode(x.bytes()) on purpose.
#ifndef ZW_INTERNAL_CRYPTO_SECRET_BYTES_H_
#define ZW_INTERNAL_CRYPTO_SECRET_BYTES_H_

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace crypto {

template <std::size_t N>
class SecretBytes {
 public:
  static constexpr std::size_t kSize = N;

  SecretBytes() = default;
  explicit SecretBytes(std::span<const std::uint8_t, N> b) { std::copy(b.begin(), b.end(), bytes_.begin()); }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept : bytes_(other.bytes_) { other.Wipe(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      Wipe();
      bytes_ = other.bytes_;
      other.Wipe();
    }
    return *this;
  }
  ~SecretBytes() { Wipe(); }

  // A second, independent holder of the same bytes.
  [[nodiscard]] SecretBytes Clone() const { return SecretBytes(Bytes()); }

  [[nodiscard]] std::span<const std::uint8_t, N> Bytes() const { return bytes_; }
  [[nodiscard]] std::span<std::uint8_t, N> Writable() { return bytes_; }

  // Sets every byte to zero now.
  void Wipe() noexcept { sodium_memzero(bytes_.data(), bytes_.size()); }

 private:
  std::array<std::uint8_t, N> bytes_{};
};

}  // namespace crypto

#endif  // ZW_INTERNAL_CRYPTO_SECRET_BYTES_H_
