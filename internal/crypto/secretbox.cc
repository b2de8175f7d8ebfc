/*
 * Seals and opens boxes through libsodium. Seal and Open size a vector and hand it to SealInto and
 * OpenInto, which check the lengths and make the library call. A wrong output size when sealing
 * ends the process, while a box that does not open is an ordinary false.
 */
#include "internal/crypto/secretbox.h"

#include "internal/crypto/random.h"
#include "internal/errors/error.h"

namespace crypto {

void SealInto(std::span<std::uint8_t> out, std::span<const std::uint8_t> msg, const Nonce& nonce, const Key& key) {
  EnsureSodium();
  if (out.size() != msg.size() + kMacBytes) InternalFault("secretbox: output size");
  if (crypto_secretbox_easy(out.data(), msg.data(), msg.size(), nonce.data(), key.Bytes().data()) != 0)
    InternalFault("secretbox: seal failed");
}

std::vector<std::uint8_t> Seal(std::span<const std::uint8_t> msg, const Nonce& nonce, const Key& key) {
  std::vector<std::uint8_t> out(msg.size() + kMacBytes);
  SealInto(out, msg, nonce, key);
  return out;
}

bool OpenInto(std::span<std::uint8_t> out, std::span<const std::uint8_t> box, const Nonce& nonce, const Key& key) {
  EnsureSodium();
  if (box.size() < kMacBytes || out.size() != box.size() - kMacBytes) return false;
  return crypto_secretbox_open_easy(out.data(), box.data(), box.size(), nonce.data(), key.Bytes().data()) == 0;
}

bool Open(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> box, const Nonce& nonce, const Key& key) {
  // Must come before the resize: for a 10-byte box, 10 - 16 would wrap to a huge unsigned size.
  if (box.size() < kMacBytes) return false;
  out.resize(box.size() - kMacBytes);
  if (!OpenInto(out, box, nonce, key)) {
    out.clear();
    return false;
  }
  return true;
}

}  // namespace crypto
