/*
 * Derives key material through OpenSSL's EVP_PKEY interface. HkdfSha256Into does the work and
 * writes into the caller's buffer; Hkdf32 calls it on the storage of a new Key. A failed step ends
 * in InternalFault rather than a returned error.
 */
#include "internal/crypto/hkdf.h"

#include <openssl/evp.h>
#include <openssl/kdf.h>

#include "internal/errors/error.h"

namespace crypto {

void HkdfSha256Into(std::span<std::uint8_t> out, std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                    std::span<const std::uint8_t> info) {
  const std::size_t length = out.size();
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  static const std::uint8_t kZeroSalt[32] = {};
  if (salt.empty()) salt = kZeroSalt;
  // OpenSSL refuses an empty key; HKDF with an empty IKM is still defined.
  static const std::uint8_t kNone[1] = {0};
  // The chain stops at the first failure, so a null pctx never reaches the calls after it.
  bool ok = pctx != nullptr && EVP_PKEY_derive_init(pctx) == 1 && EVP_PKEY_CTX_set_hkdf_md(pctx, EVP_sha256()) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_salt(pctx, salt.data(), static_cast<int>(salt.size())) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_key(pctx, ikm.empty() ? kNone : ikm.data(), static_cast<int>(ikm.size())) == 1 &&
            (info.empty() || EVP_PKEY_CTX_add1_hkdf_info(pctx, info.data(), static_cast<int>(info.size())) == 1);
  // In and out: the room in the buffer going in, the bytes written coming out.
  std::size_t n = length;
  ok = ok && EVP_PKEY_derive(pctx, out.data(), &n) == 1 && n == length;
  // Runs on failure too, before the fault is raised; OpenSSL accepts null here.
  EVP_PKEY_CTX_free(pctx);
  if (!ok) InternalFault("hkdf failed");
}

Key Hkdf32(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> info) {
  Key key;
  HkdfSha256Into(key.Writable(), ikm, {}, info);
  return key;
}

}  // namespace crypto
