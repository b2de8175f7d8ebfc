#include "internal/crypto/secretbox.h"

#include "internal/crypto/random.h"
#include "internal/errors/error.h"

namespace crypto {

void sealInto(std::span<std::uint8_t> out, std::span<const std::uint8_t> msg, const Nonce& nonce, const Key& key) {
  ensureSodium();
  if (out.size() != msg.size() + kMacBytes) internalFault("secretbox: output size");
  if (crypto_secretbox_easy(out.data(), msg.data(), msg.size(), nonce.data(), key.bytes().data()) != 0)
    internalFault("secretbox: seal failed");
}

std::vector<std::uint8_t> seal(std::span<const std::uint8_t> msg, const Nonce& nonce, const Key& key) {
  std::vector<std::uint8_t> out(msg.size() + kMacBytes);
  sealInto(out, msg, nonce, key);
  return out;
}

bool openInto(std::span<std::uint8_t> out, std::span<const std::uint8_t> box, const Nonce& nonce, const Key& key) {
  ensureSodium();
  if (box.size() < kMacBytes || out.size() != box.size() - kMacBytes) return false;
  return crypto_secretbox_open_easy(out.data(), box.data(), box.size(), nonce.data(), key.bytes().data()) == 0;
}

bool open(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> box, const Nonce& nonce, const Key& key) {
  if (box.size() < kMacBytes) return false;
  out.resize(box.size() - kMacBytes);
  if (!openInto(out, box, nonce, key)) {
    out.clear();
    return false;
  }
  return true;
}

}  // namespace crypto
