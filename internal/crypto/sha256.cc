/*
 * Computes SHA-256 through OpenSSL's EVP calls, in one go or piece by piece over a context held in
 * Impl. A failure the library reports ends the process, so callers have no status to check.
 */
#include "internal/crypto/sha256.h"

#include <openssl/evp.h>

#include "internal/errors/error.h"

namespace crypto {

Digest Sha256Of(std::span<const std::uint8_t> data) {
  Digest d{};
  Sha256Into(d, data);
  return d;
}

void Sha256Into(std::span<std::uint8_t, 32> out, std::span<const std::uint8_t> data) {
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr) != 1) InternalFault("sha256 failed");
}

struct Sha256::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  if (impl_->ctx == nullptr || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1)
    InternalFault("sha256 init failed");
}
// Defaulted here, where Impl is complete, because unique_ptr cannot delete an incomplete type.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

// Needs a hasher that has not been moved from, since the move leaves impl_ null.
void Sha256::Update(std::span<const std::uint8_t> data) {
  if (EVP_DigestUpdate(impl_->ctx, data.data(), data.size()) != 1) InternalFault("sha256 update failed");
}

Digest Sha256::Finish() {
  Digest d{};
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(impl_->ctx, d.data(), &n) != 1) InternalFault("sha256 final failed");
  return d;
}

}  // namespace crypto
