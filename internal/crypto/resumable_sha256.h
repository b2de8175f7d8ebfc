// SHA-256 whose state can be written down part way and taken up again
// later, in another process: a receiver records it beside the bytes it has
// kept, and a later run goes on from there without reading them again.
// The same OpenSSL code as Sha256 (the CPU's SHA instructions where
// present); the state is OpenSSL's own, which its header makes public.
#ifndef ZW_INTERNAL_CRYPTO_RESUMABLE_SHA256_H_
#define ZW_INTERNAL_CRYPTO_RESUMABLE_SHA256_H_

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "internal/crypto/sha256.h"

namespace crypto {

// The state after some bytes: their count, the chaining words after the
// last whole 64-byte block, and the bytes of the unfinished block (count
// % 64 of them; the rest of the array is zero).
struct Sha256State {
  static constexpr std::size_t kEncodedBytes = 8 + 32 + 64;

  std::uint64_t bytes = 0;
  std::array<std::uint32_t, 8> words{};
  std::array<std::uint8_t, 64> tail{};

  // kEncodedBytes, big-endian: count, words, tail.
  [[nodiscard]] std::array<std::uint8_t, kEncodedBytes> Encode() const;
  // Nothing when the tail holds bytes past count % 64 (not a state Encode
  // writes).
  [[nodiscard]] static std::optional<Sha256State> Decode(std::span<const std::uint8_t, kEncodedBytes> in);
  friend bool operator==(const Sha256State&, const Sha256State&) = default;
};

// A copyable incremental hasher; a copy goes on independently.
class ResumableSha256 {
 public:
  ResumableSha256();
  // Goes on from a state taken with State().
  explicit ResumableSha256(const Sha256State& state);

  void Update(std::span<const std::uint8_t> data);
  [[nodiscard]] Sha256State State() const;
  // The digest of every byte so far; the hasher itself is left as it was.
  [[nodiscard]] Digest Sum() const;
  [[nodiscard]] std::uint64_t Bytes() const { return State().bytes; }

 private:
  // OpenSSL's SHA256_CTX, kept as plain bytes (copied in and out of a
  // real one for each call) so that this header does not pull in
  // OpenSSL's.
  std::array<std::uint8_t, 112> ctx_{};
};

}  // namespace crypto

#endif  // ZW_INTERNAL_CRYPTO_RESUMABLE_SHA256_H_
